// The conversation panel: the welcome, the thread, the working row, the set-up notice and the
// composer; where the knob sits; and the line that says whether audio was heard.
import { num, obj, str } from './values.js';
import { $, el, reducedMotion, setDisabled, setText, show } from './dom.js';
import { activityOf, atPrevious, busyTurn, chainOf, chatOf, messagesOf, pluginRows, pluginsLoaded, scanEnded, scanReported,
  setBusyTurn, shownLines, state } from './state.js';
import { plainLabel } from './words.js';
import { showError, showNote } from './toast.js';
import { backend, native, poll } from './bridge.js';
import { changeGroupRange, intentsByLine, isRackNote, keyOf, planOf, roleOf } from './thread.js';
import { drawMessage } from './message.js';
import { animate } from './frame.js';

const messageNodes = new Map();
let lastChatSignature = null;
let seenMessages = 0;
let chatSending = false;
let busySince = 0;
let heardThisTurn = false;
let setupDetails = '';
let setupDetailsFor = '';
let chatPinned = true;
let heardOnce = false;
let ownScrollTop = -1;
let wasBusy = false;
// What the shell connects to the conversation: the ask shown on the activity line, and the
// knob that shows what the assistant does.
let on = { ask: () => {}, phase: () => {}, turnEnded: () => {} };

const PHASE_WORDS = new Map([
  ['reading_rack', 'Reading the rack\u2026'], ['planning', 'Planning the chain\u2026'], ['building', 'Loading the plugins\u2026'],
  ['thinking', 'Thinking\u2026'], ['applying', 'Changing settings\u2026'], ['reading', 'Reading the plugins\u2026'],
  ['measuring', 'Measuring\u2026'], ['verifying', 'Checking the result\u2026'], ['finishing', 'Wrapping up\u2026'],
  ['reconnecting', 'Reconnecting\u2026'],
]);
const atEnd = (scroller) => scroller.scrollHeight - scroller.scrollTop - scroller.clientHeight < 48;
function scrollTo(scroller, top) {
  scroller.scrollTop = top;
  ownScrollTop = scroller.scrollTop;
}

export function renderChat() {
  const known = !!state;
  const chat = chatOf(state);
  const available = !!chat.available;
  const busy = !!chat.busy;
  const messages = messagesOf(state);
  show($('compactStop'), busy);

  // The rack's notes stand under the first screen; they start no conversation.
  const welcome = messages.every(isRackNote) && !busy;
  show($('welcome'), welcome);
  const aiText = known && !available ? 'AI not available' : '';
  setText($('welcomeAiText'), aiText);
  show($('welcomeAiText'), aiText !== '');
  let pluginsLine;
  if (!pluginsLoaded || scanReported(state)) pluginsLine = 'Scanning your plugins\u2026';
  else if (pluginRows.length === 0 && !scanEnded) pluginsLine = 'Your plugins have not been scanned yet. Choose Add plugin to scan them.';
  else {
    const n = pluginRows.length;
    pluginsLine = (n === 0 ? 'No compatible plugins found' : n === 1 ? '1 plugin found' : n + ' plugins found') + (known ? '. ' : ' ');
    if (known && n === 0) pluginsLine += 'Halvardin hosts VST3 plugins. Your DAW\u2019s built-in effects are not available to other hosts.';
  }
  setText($('welcomePlugins'), pluginsLine);

  const problem = known && (!available || !!chat.needs_setup);
  if (problem) {
    setText($('chatNoticeText'), available ? 'Whoever set this computer up can put it right.'
      : 'Halvardin is not set up on this computer yet. The rack works without it.');
    refreshSetupDetails(available, chat);
  }
  show($('chatNotice'), problem);

  const input = $('chatInput');
  $('chatForm').classList.toggle('off', !available);
  const locked = available && atPrevious();
  setDisabled(input, !available || locked);
  const captured = num(chainOf(state).capture_s) && chainOf(state).capture_s > 0;
  let placeholder;
  if (known && !available) placeholder = 'Halvardin is not set up yet';
  else if (locked) placeholder = 'Switch back to Current to keep talking';
  else if (!captured) placeholder = 'Play the track first, then say what you hear';
  else if (messages.some((m) => roleOf(m) === 'ai')) placeholder = 'What should I change next?';
  else placeholder = 'What are you hearing?';
  if (input.placeholder !== placeholder) input.placeholder = placeholder;

  if (!available) {
    on.ask('');
    show($('working'), false);
    show($('chatSend'), true);
    setDisabled($('chatSend'), true);
    show($('chatStop'), false);
    placeKnob(welcome, false, messages);
    finishChatFrame(chat, busy, messages);
    return;
  }

  const scroller = $('messages');
  const wasAtEnd = drawThreadIfChanged(chat, messages, busy);

  const group = changeGroupRange(messages);
  const activity = activityOf(state);
  const lastEntry = activity.length ? activity[activity.length - 1] : null;
  let ask = '';
  if (group && lastEntry && lastEntry.source === 'ai' && plainLabel(messages[group.end].text) === plainLabel(lastEntry.label)) {
    ask = intentsByLine(messages).get(group.start) || '';
  }
  on.ask(ask);

  finishChatFrame(chat, busy, messages);

  // The working row.
  const working = $('working');
  const rowWasShown = !working.hidden;
  if (busy) {
    if (!busyTurn) {
      setBusyTurn(true);
      heardThisTurn = false;
      const lastUser = [...messages].reverse().find((m) => roleOf(m) === 'user');
      const ts = lastUser && num(lastUser.ts) ? lastUser.ts : 0;
      busySince = ts > 1e12 && ts <= Date.now() ? ts : Date.now();
    }
    const inPeak = obj(state.meters) ? state.meters.in_peak_db : undefined;
    if (num(inPeak) && inPeak > -120) heardThisTurn = true;
    drawWorkingTime();
    show($('workingTime'), heardThisTurn);
    show($('workingPlay'), !heardThisTurn);
    setText($('workingText'), PHASE_WORDS.get(str(chat.phase)) || 'Halvardin is working\u2026');
  } else {
    setBusyTurn(false);
    setText($('workingText'), 'Halvardin is working\u2026');
  }
  show(working, busy);
  if (rowWasShown !== busy && wasAtEnd) scrollTo(scroller, scroller.scrollHeight);

  show($('chatSend'), !busy);
  show($('chatStop'), busy);
  setDisabled($('chatSend'), busy || chatSending || input.disabled || input.value.trim() === '');

  placeKnob(welcome, busy && !working.hidden, messages);

  // Scrolling: held at the end, then a finished long answer is read from its start.
  if (chatPinned && messages.length > 0) scrollTo(scroller, scroller.scrollHeight);
  const newest = messages[messages.length - 1];
  if (!busy && newest && roleOf(newest) === 'ai' && !planOf(newest.text)) {
    const node = messageNodes.get(keyOf(newest, messages.length - 1));
    if (node && lastScrolledFor !== node.dataset.answer) {
      const top = node.getBoundingClientRect().top - scroller.getBoundingClientRect().top;
      if (top < 0) {
        scrollTo(scroller, scroller.scrollTop + top - 8);
        chatPinned = false;
      }
      lastScrolledFor = node.dataset.answer;
    }
  }
}
let lastScrolledFor = '';

function finishChatFrame(chat, busy, messages) {
  show($('newChat'), messages.some((m) => roleOf(m) === 'user') && !busy);
  document.body.classList.toggle('busy', busy);
  on.phase(busy ? (str(chat.phase) || 'thinking') : '');
  if (wasBusy && !busy) on.turnEnded();
  wasBusy = busy;
}

/** How long until the working time shows its next second, in ms. */
function workingTimeTicksIn() {
  return 1000 - (Math.max(0, Date.now() - busySince) % 1000);
}
function drawWorkingTime() {
  const seconds = Math.max(0, Math.floor((Date.now() - busySince) / 1000));
  setText($('workingTime'), Math.floor(seconds / 60) + ':' + String(seconds % 60).padStart(2, '0'));
}
// While the turn works, the working time asks for the frame in which its next second begins.
function stepWorkingTime(dt, now, working) {
  if (!working) return false;
  drawWorkingTime();
  return now + workingTimeTicksIn();
}

export function renderAudioLine() {
  const capture = chainOf(state).capture_s;
  const line = $('audioState');
  if (num(capture) && capture > 0) {
    heardOnce = true;
    setText(line, 'Heard ' + Math.round(capture) + ' s of the track');
    line.classList.toggle('waiting', false);
  } else {
    setText(line, heardOnce ? 'Nothing has played for a while: play the track again so the next change is measured on it.'
      : 'No audio yet: play the track in your DAW so Halvardin can measure what it changes.');
    line.classList.toggle('waiting', true);
  }
}

// Redraws the thread when its signature moved; answers whether the scroller was at its end.
function drawThreadIfChanged(chat, messages, busy) {
  const scroller = $('messages');
  const wasAtEnd = atEnd(scroller);
  const newest = messages[messages.length - 1];
  const signature = (chat.rev !== undefined ? 'rev:' + chat.rev
    : messages.length + ':' + (newest ? str(newest.id) : '') + ':' + (newest ? str(newest.text).length : 0)) + ':busy:' + busy;
  if (signature === lastChatSignature) return wasAtEnd;
  const firstDrawing = lastChatSignature === null || seenMessages === 0;
  lastChatSignature = signature;
  const thread = $('thread');
  const hadMessages = messageNodes.size > 0;
  const intents = intentsByLine(messages);
  const group = changeGroupRange(messages);
  const lastUserAt = messages.reduce((at, m, i) => (roleOf(m) === 'user' ? i : at), -1);
  const seen = new Set();
  let arrivals = 0;
  messages.forEach((message, index) => {
    let key = keyOf(message, index);
    if (seen.has(key)) key = 'at:' + index;
    seen.add(key);
    let node = messageNodes.get(key);
    const fresh = !node;
    if (fresh) {
      node = el('article');
      node.appendChild(el('div', 'who'));
      node.appendChild(el('p', 'body'));
      node.record = { key: key };
      messageNodes.set(key, node);
      shownLines.add(key);
    }
    if (thread.children[index] !== node) thread.insertBefore(node, thread.children[index] || null);
    const role = roleOf(message);
    const cls = 'message ' + role;
    if (!node.classList.contains(role)) node.className = cls;
    drawMessage(node, message, index, messages, { intents: intents, group: group, busy: busy, lastUserAt: lastUserAt });
    if (fresh && hadMessages && !reducedMotion()) {
      const delay = 70 * arrivals;
      node.style.animationDelay = delay + 'ms';
      node.classList.add('enter');
      setTimeout(() => { node.classList.remove('enter'); node.style.animationDelay = ''; }, 460 + delay);
      ++arrivals;
    }
  });
  for (const [key, node] of [...messageNodes]) {
    if (seen.has(key)) continue;
    node.remove();
    messageNodes.delete(key);
    shownLines.delete(key);
  }
  if (messages.length > 0 && (wasAtEnd || firstDrawing)) chatPinned = true;
  seenMessages = messages.length;
  return wasAtEnd;
}

function placeKnob(welcome, besideWorking, messages) {
  const dial = $('dial');
  let home = $('tarvoHome');
  if (!welcome && chatOf(state).available) {
    if (besideWorking) home = $('workingKnob');
    else {
      let newest = null;
      for (let i = messages.length - 1; i >= 0; --i) if (roleOf(messages[i]) === 'ai') { newest = messageNodes.get(keyOf(messages[i], i)); break; }
      if (newest) {
        let spot = newest.querySelector(':scope > .knob-spot');
        if (!spot) spot = newest.insertBefore(el('div', 'knob-spot'), newest.firstChild);
        home = spot;
      }
    }
  }
  for (const spot of document.querySelectorAll('#thread .knob-spot')) if (spot !== home) spot.remove();
  if (dial.parentNode !== home) home.appendChild(dial);
}

// ---------------------------------------------------------------- composer, stop, new, set-up details
function growInput() {
  const input = $('chatInput');
  input.style.height = 'auto';
  if (input.value === '') return;
  const style = getComputedStyle(input);
  const pad = parseFloat(style.paddingTop) + parseFloat(style.paddingBottom);
  const most = parseFloat(style.lineHeight) * 5 + pad;
  input.style.height = Math.min(input.scrollHeight, most) + 'px';
}
// The unsent draft: the rack keeps it while it lives, so a window that the host closes and
// opens again gives it back. One call at a time; the newest text follows when it is answered.
let draftKept = '';
let draftSending = false;
async function keepDraft() {
  const text = $('chatInput').value;
  if (draftSending || text === draftKept || !backend()) return;
  draftSending = true;
  let kept = false;
  try {
    const answer = await native('draft', text);
    kept = obj(answer) && answer.ok === true;
    if (kept) draftKept = text;
  } finally {
    draftSending = false;
  }
  if (kept) keepDraft();
}
/** Puts the draft the rack kept into an empty composer. */
export async function takeDraft() {
  const answer = await native('draft');
  if (!obj(answer) || answer.ok !== true || typeof answer.result !== 'string') return;
  draftKept = answer.result;
  const input = $('chatInput');
  if (input.value !== '' || answer.result === '') return;
  input.value = answer.result;
  growInput();
  renderChat();
}
async function sendChat() {
  const input = $('chatInput');
  const text = input.value.trim();
  const chat = chatOf(state);
  if (text === '' || chatSending || !state || !chat.available || chat.busy || input.disabled || atPrevious()) return;
  chatSending = true;
  renderChat();
  try {
    const answer = await native('chatSend', text);
    if (obj(answer) && answer.ok === true) {
      if (input.value.trim() === text) {
        input.value = '';
        growInput();
        keepDraft();
      }
    } else {
      showError(obj(answer) && answer.error !== undefined ? str(answer.error) : 'Halvardin is offline.');
    }
  } finally {
    chatSending = false;
    await poll();
    renderChat();
  }
}
async function stopChat() {
  const answer = await native('chatStop');
  if (obj(answer) && answer.ok === false) showError('Halvardin could not be stopped. Try again.');
  await poll();
}
async function newChat() {
  const answer = await native('chatNew');
  if (!obj(answer) || answer.ok !== true) {
    showError(obj(answer) && answer.error !== undefined ? str(answer.error) : 'A new conversation could not be started.');
    return;
  }
  await poll();
  $('chatInput').focus();
}
async function fetchSetupDetails() {
  const answer = await native('chatDiagnostics');
  const result = obj(answer) && obj(answer.result) ? answer.result : {};
  setupDetails = [str(result.log_path), str(result.config_path), str(result.last_error)].join('\n');
  return setupDetails;
}
function refreshSetupDetails(available, chat) {
  const key = (available ? 'set-up:' : 'not-set-up:') + (chat.rev !== undefined ? str(chat.rev) : '0');
  if (key === setupDetailsFor) return;
  setupDetailsFor = key;
  fetchSetupDetails().catch(() => {});
}
async function copyText(text) {
  const area = document.createElement('textarea');
  area.value = text;
  area.setAttribute('readonly', '');
  area.style.position = 'fixed';
  area.style.opacity = '0';
  document.body.appendChild(area);
  area.select();
  let done = false;
  try { done = document.execCommand('copy'); } catch (error) { done = false; }
  area.remove();
  if (done) return true;
  if (!navigator.clipboard) return false;
  const limit = new Promise((resolve) => setTimeout(() => resolve(false), 1500));
  return Promise.race([navigator.clipboard.writeText(text).then(() => true, () => false), limit]);
}
async function copySetupDetails() {
  let text = setupDetails;
  if (text.trim() === '') {
    try { text = await fetchSetupDetails(); } catch (error) { text = ''; }
  }
  const copied = text.trim() !== '' && await copyText(text);
  if (copied) showNote('Details copied. Send them to whoever set up Halvardin here.');
  else showError('The details could not be copied.');
}

/** `ask(text)` shows what the person asked for the assistant's latest changes ('' for none);
    `phase(phase)` what the assistant does now ('' while idle); `turnEnded()` runs as a turn ends. */
export function wireChat({ ask, phase, turnEnded }) {
  on = { ask, phase, turnEnded };
  animate(stepWorkingTime);
  $('chatForm').addEventListener('submit', (event) => { event.preventDefault(); sendChat(); });
  $('chatInput').addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && !event.shiftKey && !event.isComposing) {
      event.preventDefault();
      sendChat();
    }
  });
  $('chatInput').addEventListener('input', () => { growInput(); renderChat(); keepDraft(); });
  $('chatStop').addEventListener('click', stopChat);
  $('compactStop').addEventListener('click', () => $('chatStop').click());
  $('newChat').addEventListener('click', newChat);
  $('chatDetails').addEventListener('click', copySetupDetails);
  for (const button of document.querySelectorAll('.prompts button')) {
    button.addEventListener('click', () => {
      const input = $('chatInput');
      input.value = button.dataset.prompt;
      growInput();
      renderChat();
      keepDraft();
      input.focus();
    });
  }
  $('messages').addEventListener('scroll', () => {
    const scroller = $('messages');
    if (scroller.scrollTop === ownScrollTop) return;
    chatPinned = atEnd(scroller);
  });
  const follow = new ResizeObserver(() => {
    const scroller = $('messages');
    if (chatPinned && $('welcome').hidden) scrollTo(scroller, scroller.scrollHeight);
  });
  for (const id of ['messages', 'thread', 'working', 'chatNotice']) follow.observe($(id));
}
