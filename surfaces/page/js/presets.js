// Rack presets: the menu of saved racks, the question before one replaces the chain, and the
// panel that saves this rack.
import { obj, str } from './values.js';
import { $, el, setText, show } from './dom.js';
import { plainError } from './words.js';
import { sayUnrestored, showNote } from './toast.js';
import { native, poll, tool } from './bridge.js';
import { closeOverlay, refocus } from './overlay.js';

let presetWaiting = '';
let onOpen = () => {}; // what the shell closes as the menu or the save panel opens
function presetView(confirming) {
  show($('presetChoose'), !confirming);
  show($('presetConfirm'), confirming);
}
async function openPresetMenu() {
  closeOverlay();
  onOpen();
  show($('savePanel'), false);
  const menu = $('presetMenu');
  presetView(false);
  show($('presetHead'), false);
  show($('presetList'), false);
  $('presetList').textContent = '';
  show(menu, true);
  $('presetToggle').setAttribute('aria-expanded', 'true');
  $('presetSave').focus();
  const answer = await native('call', 'list_rack_presets', {});
  if (menu.hidden || !obj(answer) || answer.ok !== true || !obj(answer.result) || !Array.isArray(answer.result.presets)) return;
  const names = answer.result.presets.map((e) => str(obj(e) ? e.name : '')).filter((n) => n !== '');
  const list = $('presetList');
  setText($('presetHead'), names.length ? 'Saved racks' : 'No saved racks yet');
  show($('presetHead'), true);
  for (const name of names) {
    const button = list.appendChild(el('button', 'text-btn', name));
    button.type = 'button';
    button.title = 'Load ' + name;
    button.addEventListener('click', () => askPreset(name));
  }
  show(list, names.length > 0);
}
/** A click anywhere but in the open menu or on its toggle closes it. */
export function closePresetMenuOutside(target) {
  if ($('presetMenu').hidden || !(target instanceof Node) || !target.isConnected) return;
  if ($('presetMenu').contains(target) || $('presetToggle').contains(target)) return;
  closePresetMenu(false);
}
export function closePresetMenu(focusBack) {
  show($('presetMenu'), false);
  $('presetToggle').setAttribute('aria-expanded', 'false');
  if (focusBack) refocus($('presetToggle'));
}
function askPreset(name) {
  presetWaiting = name;
  const question = $('presetQuestion');
  question.textContent = '';
  question.appendChild(document.createTextNode('Load '));
  question.appendChild(el('b', '', name));
  question.appendChild(document.createTextNode('? It replaces every plugin in this rack. Undo brings them back.'));
  presetView(true);
  $('presetLoad').focus();
}
export function backToPresetList() {
  presetWaiting = '';
  presetView(false);
  $('presetSave').focus();
}
async function loadPreset() {
  const name = presetWaiting;
  const button = $('presetLoad');
  button.disabled = true;
  try {
    const result = await tool('load_rack_preset', { name: name });
    if (result) {
      closePresetMenu(true);
      if (!sayUnrestored(result)) showNote('Loaded \u201c' + name + '\u201d. Undo brings the old chain back.');
    } else {
      backToPresetList();
    }
  } finally {
    button.disabled = false;
    await poll();
  }
}
function openSavePanel() {
  closeOverlay();
  onOpen();
  closePresetMenu(false);
  show($('overwrite'), false);
  show($('saveError'), false);
  show($('savePanel'), true);
  $('saveName').focus();
}
export function closeSavePanel(focusBack) {
  show($('savePanel'), false);
  if (focusBack) refocus($('presetToggle'));
}
function saySaveError(text) {
  setText($('saveError'), text);
  show($('saveError'), true);
}
async function savePreset(overwrite) {
  const field = $('saveName');
  const name = field.value.trim();
  if (name === '') {
    saySaveError('Give the preset a name first.');
    field.focus();
    return;
  }
  $('save').disabled = true;
  $('overwrite').disabled = true;
  try {
    const answer = await native('call', 'save_rack_preset', { name: name, overwrite: !!overwrite });
    if (obj(answer) && answer.ok === true) {
      field.value = '';
      closeSavePanel(true);
      return;
    }
    const error = str(obj(answer) ? answer.error : '');
    if (/already exists/i.test(error)) {
      saySaveError('A preset called \u201c' + name + '\u201d already exists.');
      show($('overwrite'), true);
    } else {
      saySaveError(error === '' ? 'The preset could not be saved.' : plainError(error, 'save_rack_preset'));
    }
    field.focus();
  } finally {
    $('save').disabled = false;
    $('overwrite').disabled = false;
  }
}

/** `opening` runs as the menu or the save panel opens, once the drawer is closed. */
export function wirePresets({ opening }) {
  onOpen = opening;
  $('presetToggle').addEventListener('click', () => {
    if ($('presetMenu').hidden) openPresetMenu(); else closePresetMenu(true);
  });
  $('presetSave').addEventListener('click', openSavePanel);
  $('presetLoad').addEventListener('click', loadPreset);
  $('presetCancel').addEventListener('click', backToPresetList);
  $('savePanel').addEventListener('submit', (event) => { event.preventDefault(); savePreset(false); });
  $('overwrite').addEventListener('click', () => savePreset(true));
  $('saveCancel').addEventListener('click', () => closeSavePanel(true));
  $('saveName').addEventListener('input', () => { show($('overwrite'), false); show($('saveError'), false); });
}
