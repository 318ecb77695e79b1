// A scripted window shell for the component tests: commands answer from a table
// (a value, an error text, or held until the test lets it go), events are emitted by hand.
import { act } from '@testing-library/preact';
import { vi } from 'vitest';

export function installShell(answers = {}) {
  const handlers = new Map();
  const held = [];
  const shell = {
    calls: [],
    answers,
    version: '1.1.2',
    emit(event, payload) {
      act(() => {
        for (const h of [...(handlers.get(event) || [])]) h(payload);
      });
    },
    listening(event) {
      return handlers.get(event)?.size ?? 0;
    },
    called(command) {
      return shell.calls.filter((c) => c.command === command);
    },
    async release(command, ok, value) {
      const i = held.findIndex((h) => h.command === command);
      if (i < 0) throw new Error(`no held call of ${command}`);
      const [h] = held.splice(i, 1);
      await act(async () => (ok ? h.resolve(value) : h.reject(new Error(value))));
    },
  };
  window.__nivra = {
    invoke(command, args) {
      shell.calls.push({ command, args: args === undefined ? null : args });
      let a = shell.answers[command];
      if (Array.isArray(a)) a = a.length > 1 ? a.shift() : a[0];
      return new Promise((resolve, reject) => {
        if (a === undefined) resolve(null);
        else if (a.hold) held.push({ command, resolve, reject });
        else if ('error' in a) reject(new Error(a.error));
        else resolve(a.value);
      });
    },
    listen(event, handler) {
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event).add(handler);
      return () => handlers.get(event).delete(handler);
    },
    version: () => Promise.resolve(shell.version),
    startDrag() {},
  };
  return shell;
}

/** Lets pending promise callbacks and the renders they cause run. */
export async function settle() {
  await act(async () => {
    for (let i = 0; i < 5; i++) await Promise.resolve();
  });
}

/** Moves the fake clock and runs what falls due, promises included. */
export async function advance(ms) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}
