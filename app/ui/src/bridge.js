// The page's only way to the native side: the `window.__nivra` object that the window
// shell installs before any script of the page runs.

import { translate } from './i18n.js';

function shell() {
  return typeof window !== 'undefined' ? window.__nivra : undefined;
}

/** Calls a command; resolves with its JSON answer or rejects with its error text. */
export function invoke(command, args) {
  const s = shell();
  if (!s) return Promise.reject(new Error('the window shell is not available'));
  try {
    return Promise.resolve(args === undefined ? s.invoke(command) : s.invoke(command, args));
  } catch (e) {
    return Promise.reject(e);
  }
}

/** Listens to a named event; the answer ends the listening. */
export function listen(event, handler) {
  const s = shell();
  if (!s) return () => {};
  const stop = s.listen(event, handler);
  return typeof stop === 'function' ? stop : () => {};
}

export function appVersion() {
  const s = shell();
  if (!s) return Promise.reject(new Error('the window shell is not available'));
  return Promise.resolve().then(() => s.version());
}

export function startDrag() {
  const s = shell();
  if (s && typeof s.startDrag === 'function') s.startDrag();
}

/** The text of a failed call as the native side gave it: a key of the table or a text of its own. */
export function errorMessage(e) {
  return String(e !== null && typeof e === 'object' && 'message' in e ? e.message : e);
}

/** The text of a failed call, in the current language when the table has it. */
export function errorText(e) {
  return translate(errorMessage(e));
}
