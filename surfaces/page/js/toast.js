// The toast: one line at the foot of the window, an error that stays until closed or a note
// that goes by itself.
import { arr, obj } from './values.js';
import { $, setText, show } from './dom.js';

let toastTimer = null;

function showToast(text, note) {
  const toast = $('error');
  setText($('errorText'), text);
  toast.classList.toggle('note', !!note);
  toast.classList.toggle('lifted', !$('savePanel').hidden || !$('presetMenu').hidden);
  toast.setAttribute('role', note ? 'status' : 'alert');
  $('errorClose').hidden = !!note;
  toast.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = note ? setTimeout(() => { toast.hidden = true; }, 3200) : null;
}
export const showError = (text) => showToast(text, false);
export const showNote = (text) => showToast(text, true);
/** Takes the error away if it is the one that says this: what it said is no longer true. */
export function clearError(text) {
  const toast = $('error');
  if (!toast.hidden && !toast.classList.contains('note') && $('errorText').textContent === text) {
    toast.hidden = true;
    clearTimeout(toastTimer);
  }
}

export function sayUnrestored(result) {
  const errors = arr(obj(result) && result.restore_errors);
  if (errors.length === 0) return false;
  showError(errors.length === 1 ? '1 plugin could not be restored; its slot keeps the settings.'
    : errors.length + ' plugins could not be restored; their slots keep the settings.');
  return true;
}

export function wireToast() {
  $('errorClose').addEventListener('click', () => { show($('error'), false); clearTimeout(toastTimer); });
}
