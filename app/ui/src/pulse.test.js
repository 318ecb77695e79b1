import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { addPulse, PULSE_MS, PULSE_STEPS, pulseOpacity } from './pulse.js';

const STEP = PULSE_MS / PULSE_STEPS.length;

function setHidden(hidden) {
  Object.defineProperty(document, 'hidden', { configurable: true, get: () => hidden });
  document.dispatchEvent(new Event('visibilitychange'));
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] });
  vi.setSystemTime(10 * PULSE_MS);
});
afterEach(() => {
  setHidden(false);
  vi.useRealTimers();
});

describe('pulse', () => {
  test('the ease-in-out curve in held steps: 1 at the start and end, 0.35 half-way', () => {
    const cases = [
      [0, 1],
      [STEP - 1, 1],
      [STEP, 0.98],
      [PULSE_MS / 2, 0.35],
      [PULSE_MS / 2 + STEP - 1, 0.35],
      [PULSE_MS - 1, 0.98],
      [PULSE_MS, 1],
      [123 * PULSE_MS + 4 * STEP, 0.675],
      [-STEP, 0.98],
    ];
    for (const [at, opacity] of cases) expect(pulseOpacity(at), `at ${at} ms`).toBe(opacity);
    // Symmetric about half-way, and never below 0.35.
    for (let i = 1; i < PULSE_STEPS.length; i++) expect(PULSE_STEPS[i]).toBe(PULSE_STEPS[PULSE_STEPS.length - i]);
    expect(Math.min(...PULSE_STEPS)).toBe(0.35);
  });

  test('dots change once a step, together, and no timer is left once the last one goes', async () => {
    const a = document.createElement('span');
    const b = document.createElement('span');
    const stopA = addPulse(a);
    vi.advanceTimersByTime(3 * STEP + 5);
    const stopB = addPulse(b);
    expect(a.style.opacity).toBe('0.81');
    expect(b.style.opacity).toBe('0.81');

    const writes = [];
    const watch = new MutationObserver((records) => writes.push(...records));
    watch.observe(a, { attributes: true });
    const seen = [];
    for (let i = 0; i < PULSE_STEPS.length; i++) {
      vi.advanceTimersByTime(STEP);
      seen.push(a.style.opacity);
      expect(b.style.opacity).toBe(a.style.opacity);
    }
    await Promise.resolve();
    watch.disconnect();
    // Each step of a whole cycle in turn, with one write each and none in between.
    expect(seen).toEqual([...PULSE_STEPS.slice(4), ...PULSE_STEPS.slice(0, 4)].map(String));
    expect(writes.length).toBe(PULSE_STEPS.length);
    stopA();
    expect(vi.getTimerCount()).toBe(1);
    stopB();
    expect(vi.getTimerCount()).toBe(0);
  });

  test('a hidden page stops the pulse and a shown one takes it up at the current step', () => {
    const dot = document.createElement('span');
    const stop = addPulse(dot);
    expect(dot.style.opacity).toBe('1');
    setHidden(true);
    expect(vi.getTimerCount()).toBe(0);
    vi.advanceTimersByTime(PULSE_MS / 2);
    expect(dot.style.opacity).toBe('1');
    setHidden(false);
    expect(dot.style.opacity).toBe('0.35');
    expect(vi.getTimerCount()).toBe(1);
    stop();
    expect(vi.getTimerCount()).toBe(0);
  });
});
