// The drawers (history, library) over the page, and where the focus goes back after one:
// to the control that opened it from the keyboard, nowhere after a pointer.
import { $, show } from './dom.js';
import { overlayOpen, setOverlayOpen } from './state.js';

let pointerDriven = false;
let overlayReturn = null;
let onOpen = () => {}; // what the shell closes as a drawer opens

/** Whether the person uses the pointer (true) or the keyboard (false) now. */
export function notePointer(driven) {
  pointerDriven = driven;
}
export function openOverlay(id, firstControl) {
  onOpen();
  show($('savePanel'), false);
  show($('presetMenu'), false);
  $('presetToggle').setAttribute('aria-expanded', 'false');
  if (overlayOpen && overlayOpen !== id) show($(overlayOpen), false);
  overlayReturn = overlayOpen ? overlayReturn : document.activeElement;
  setOverlayOpen(id);
  const overlay = $(id);
  show(overlay, true);
  overlay.classList.add('opening');
  setTimeout(() => overlay.classList.remove('opening'), 300);
  $(firstControl).focus();
}
export function closeOverlay() {
  if (!overlayOpen) return;
  show($(overlayOpen), false);
  setOverlayOpen(null);
  const back = overlayReturn;
  overlayReturn = null;
  if (back) refocus(back);
}
export function refocus(element) {
  if (!pointerDriven) {
    if (element && document.contains(element)) element.focus();
  } else if (document.activeElement && document.activeElement.tagName === 'BUTTON') {
    document.activeElement.blur();
  }
}
export function cycleFocus(event) {
  const overlay = $(overlayOpen);
  const controls = [...overlay.querySelectorAll('button, input')].filter((c) => !c.disabled && c.offsetParent !== null && !c.closest('[hidden]'));
  if (controls.length === 0) return;
  const first = controls[0];
  const last = controls[controls.length - 1];
  if (!event.shiftKey && document.activeElement === last) { event.preventDefault(); first.focus(); }
  else if (event.shiftKey && document.activeElement === first) { event.preventDefault(); last.focus(); }
}

/** `opening` runs first as a drawer opens. */
export function wireOverlays({ opening }) {
  onOpen = opening;
  for (const id of ['history', 'library']) {
    $(id).addEventListener('click', (event) => { if (event.target === $(id)) closeOverlay(); });
  }
}
