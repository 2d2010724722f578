// Writing the page. Everything shown here that comes from the rack, a plug-in or the
// assistant is written as text (textContent, title, aria-label) through these: no outside
// text ever becomes markup.
import { str } from './values.js';

export const $ = (id) => document.getElementById(id);
// One query, asked once: its answer follows the setting, and every frame asks it.
const lessMotion = window.matchMedia('(prefers-reduced-motion: reduce)');
export const reducedMotion = () => lessMotion.matches;

export function el(tag, cls, text) {
  const node = document.createElement(tag);
  if (cls) node.className = cls;
  if (text !== undefined && text !== null) node.textContent = text;
  return node;
}
export function setText(node, text) {
  text = str(text);
  if (node.textContent !== text) node.textContent = text;
}
export function setTitle(node, text) {
  text = str(text);
  if (node.title !== text) node.title = text;
}
export function setLabel(node, text) {
  text = str(text);
  if (node.getAttribute('aria-label') !== text) node.setAttribute('aria-label', text);
}
// Attributes too are written only when they change: writing the same value again still makes
// the engine look at the element's style, on every poll.
export function setDisabled(node, on) {
  if (node.disabled !== !!on) node.disabled = !!on;
}
export function setAttr(node, name, value) {
  value = str(value);
  if (node.getAttribute(name) !== value) node.setAttribute(name, value);
}
export function show(node, on) {
  if (node.hidden === !!on) node.hidden = !on;
}

export const cssColour = (name) => getComputedStyle(document.documentElement).getPropertyValue(name).trim();
