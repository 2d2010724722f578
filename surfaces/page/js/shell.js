// The rack window's page: the header (the rack's name, undo and redo, the link), the restore
// strip, the compact layout, and the start. It hands each state the poll takes to every view,
// draws the views another one asks for, and wires each view to the others' events: the views
// know nothing of each other.
import { obj, str } from './values.js';
import { $, reducedMotion, setDisabled, setLabel, setText, setTitle, show } from './dom.js';
import { chainOf, chatOf, overlayOpen, pluginsLoaded, redoCount, scanReported, setRedoCount, setRenderer, state, trackOf,
  trayKey } from './state.js';
import { plainError, plainRestore, plainStep } from './words.js';
import { sayUnrestored, showError, showNote, wireToast } from './toast.js';
import { backend, connect, native, noteLively, poll, schedulePoll, tool } from './bridge.js';
import { closeOverlay, cycleFocus, notePointer, wireOverlays } from './overlay.js';
import { markSizes, measureCanvases, wake, wireFrame } from './frame.js';
import { inputLevelDb, renderMeterTargets, wakeForState, wireMeters } from './meters.js';
import { setKnobPhase, startKnobFlash, wireKnob } from './knob.js';
import { wireTurn } from './turn.js';
import { drawHistory, readActivity, setActivityIntent, wireActivity } from './activity.js';
import { closeTray, closeTrayOutside, glowSlotOf, renderChain, wireChain } from './chain.js';
import { renderOutput, wireOutput } from './output.js';
import { backToPresetList, closePresetMenu, closePresetMenuOutside, closeSavePanel, wirePresets } from './presets.js';
import { loadPlugins, renderLibrary, wireLibrary } from './library.js';
import { readMatchLoudness, releaseB, renderCompare, wireCompare } from './compare.js';
import { renderAudioLine, renderChat, takeDraft, wireChat } from './chat.js';

let restoreShown = '';
let restoreTimer = null;
let typingSaid = null;

// ---------------------------------------------------------------- render
// The views another one may ask for, by name. The chain's draws the line under the composer
// that says whether audio was heard, from the chain's capture.
const views = {
  chain: () => { renderChain(); renderAudioLine(); },
  chat: renderChat,
  compare: renderCompare,
  library: renderLibrary,
};
function render() {
  renderTop();
  renderRestore();
  views.chain();
  renderChat();
  renderMeterTargets();
  renderOutput();
  renderUndo();
  renderCompare();
  renderLibrary();
}

function shownName() {
  const name = typeof state.name === 'string' ? state.name : '';
  const track = str(trackOf(state).name);
  return track !== '' && (name === '' || name === 'Rack') ? track : name;
}
function renderTop() {
  const field = $('name');
  if (document.activeElement !== field && field.value !== shownName()) field.value = shownName();
  const track = str(trackOf(state).name);
  setTitle($('instance'), track !== '' ? 'Track "' + track + '" in the host. Type to name this rack.' : 'The name of this rack');
  // Only a plain colour reaches the style: nothing else of the host's text is taken as CSS.
  const colour = str(trackOf(state).colour);
  const dot = $('trackDot');
  if (/^#[0-9a-fA-F]{6}$/.test(colour)) {
    dot.style.background = colour;
    show(dot, true);
  } else {
    show(dot, false);
  }
  const chat = chatOf(state);
  const ready = !!chat.available && !chat.needs_setup;
  const running = !!(obj(state.link) && state.link.running);
  const busy = !!chat.busy;
  const link = $('link');
  setText(link, !ready ? 'Not set up' : !running ? 'Offline' : busy ? 'Working' : 'Ready');
  link.classList.toggle('online', ready && running);
  link.classList.toggle('working', ready && running && busy);
  $('mark').classList.toggle('turning', busy && !reducedMotion());
}

function renderRestore() {
  const text = str(state.restore);
  if (text === restoreShown) return;
  restoreShown = text;
  const line = $('restore');
  clearTimeout(restoreTimer);
  restoreTimer = null;
  // An empty rack restored has nothing to tell.
  if (text === '' || plainRestore(text) === '') {
    show(line, false);
    return;
  }
  setText(line, plainRestore(text));
  const trouble = /missing|held|error|not |fail|could not/i.test(text);
  line.classList.toggle('routine', !trouble);
  show(line, true);
  if (!trouble) restoreTimer = setTimeout(() => show(line, false), 6000);
}

function renderUndo() {
  const chain = chainOf(state);
  const undo = $('undo');
  const redo = $('redo');
  setDisabled(undo, state.can_undo !== true);
  setDisabled(redo, typeof chain.can_redo === 'boolean' ? !chain.can_redo : redoCount <= 0);
  const undoWords = plainStep(chain.undo_label, '');
  const redoWords = plainStep(chain.redo_label, '');
  const undoText = undoWords ? 'Undo: ' + undoWords : 'Undo';
  const redoText = redoWords ? 'Redo: ' + redoWords : 'Redo';
  setTitle(undo, undoText);
  setLabel(undo, undoText);
  setTitle(redo, redoText);
  setLabel(redo, redoText);
}
async function undoRedo(which) {
  const result = await tool(which, {});
  if (result) {
    setRedoCount(which === 'undo' ? redoCount + 1 : Math.max(0, redoCount - 1));
    if (!sayUnrestored(result)) {
      const label = which === 'undo' ? result.undone : result.redone;
      showNote((which === 'undo' ? 'Undone: ' : 'Redone: ') + plainStep(label));
    }
  } else if (which === 'redo') {
    setRedoCount(0);
  }
  await poll();
}
async function rename() {
  const field = $('name');
  const answer = await native('setName', field.value);
  if (!obj(answer) || answer.ok !== true) {
    showError(plainError(answer && answer.error, 'setName'));
    if (state) field.value = shownName();
  }
  await poll();
}

// ---------------------------------------------------------------- wiring
function wire() {
  document.addEventListener('pointerdown', () => { notePointer(true); noteLively(); }, true);
  document.addEventListener('keydown', (event) => {
    noteLively();
    if (!['Shift', 'Meta', 'Alt', 'Control'].includes(event.key)) notePointer(false);
  }, true);
  document.addEventListener('wheel', () => { noteLively(); }, { capture: true, passive: true });
  document.addEventListener('click', (event) => {
    const button = event.target instanceof Element ? event.target.closest('button') : null;
    if (button && event.detail > 0 && document.activeElement === button) button.blur();
  });
  document.addEventListener('click', (event) => {
    closeTrayOutside(event.target);
    closePresetMenuOutside(event.target);
  });
  document.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') {
      if (trayKey) closeTray(true);
      else if (overlayOpen) closeOverlay();
      else if (!$('presetMenu').hidden) {
        if (!$('presetConfirm').hidden) backToPresetList(); else closePresetMenu(true);
      } else if (!$('savePanel').hidden) closeSavePanel(true);
    } else if (event.key === 'Tab' && overlayOpen) {
      cycleFocus(event);
    }
  });

  // The typing notice: whether a text field has the caret, sent only when it changes.
  const NOT_TEXT = ['button', 'checkbox', 'radio', 'range', 'submit', 'reset', 'file', 'color'];
  const decideTyping = () => {
    const focused = document.activeElement;
    let typing = false;
    if (focused && focused !== document.body) {
      if (focused.isContentEditable || focused.tagName === 'TEXTAREA') typing = true;
      else if (focused.tagName === 'INPUT') typing = !NOT_TEXT.includes(str(focused.getAttribute('type')).toLowerCase());
    }
    if (document.hasFocus && !document.hasFocus()) typing = false;
    if (typing !== typingSaid && backend()) {
      typingSaid = typing;
      native('typing', typing);
    }
  };
  document.addEventListener('focusin', decideTyping);
  document.addEventListener('focusout', () => setTimeout(decideTyping, 0));
  window.addEventListener('blur', () => setTimeout(decideTyping, 0));

  $('undo').addEventListener('click', () => undoRedo('undo'));
  $('redo').addEventListener('click', () => undoRedo('redo'));
  $('name').addEventListener('change', rename);
  $('name').addEventListener('keydown', (event) => { if (event.key === 'Enter') { event.preventDefault(); $('name').blur(); } });
  // What moves in the frames: the slot glows, the meters, the knob, whose ring follows the input
  // as the IN meter shows it, and the turn's marks.
  wireChain();
  wireMeters();
  wireKnob(inputLevelDb);
  wireTurn();
  // A change of the assistant's makes its slot glow; an open drawer or preset panel closes the
  // chain's tray; the conversation's ask and turn show on the activity line and the knob.
  wireActivity({ aiChanged: glowSlotOf });
  wireToast();
  wireOverlays({ opening: () => closeTray(false) });
  wireLibrary();
  wireCompare();
  wirePresets({ opening: () => closeTray(false) });
  wireOutput();
  wireChat({ ask: setActivityIntent, phase: setKnobPhase, turnEnded: startKnobFlash });
  setRenderer((names) => { for (const name of names) views[name](); });

  const setView = (chain) => {
    document.body.classList.toggle('chain-view', chain);
    $('showChain').setAttribute('aria-pressed', chain ? 'true' : 'false');
    $('showChat').setAttribute('aria-pressed', chain ? 'false' : 'true');
    markSizes();
  };
  $('showChat').addEventListener('click', () => setView(false));
  $('showChain').addEventListener('click', () => { setView(true); releaseB(); });
  const narrow = window.matchMedia('(max-width: 760px)');
  const placeCompare = () => {
    const row = $('compareRow');
    if (narrow.matches) $('compactCompareHost').appendChild(row);
    else $('chatPanel').insertBefore(row, document.querySelector('.composer-wrap'));
    markSizes();
  };
  narrow.addEventListener('change', placeCompare);
  placeCompare();

  wireFrame();
}

// ---------------------------------------------------------------- start
// Every state the poll takes.
function took() {
  render();
  wakeForState();
  readActivity();
  if (!pluginsLoaded && !scanReported(state)) loadPlugins();
}

function boot() {
  connect(took);
  poll();
  readMatchLoudness();
  takeDraft();
  schedulePoll();
  wake();
}

wire();
drawHistory();
measureCanvases();
renderChat();
setTimeout(() => document.body.classList.remove('intro'), 1100);
if (window.__JUCE__) {
  boot();
} else {
  const script = document.createElement('script');
  script.src = 'dev/mock-host.js';
  script.onload = () => { if (window.__JUCE__) boot(); };
  script.onerror = () => showError('This page is the window of Halvardin. Open it in the plugin.');
  document.head.appendChild(script);
}
