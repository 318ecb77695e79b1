import { useEffect, useRef } from 'preact/hooks';

/**
 * The live dots' pulse: opacity falls to 0.35 half-way through a 1.4 s ease-in-out cycle,
 * held in 16 steps (one every 87.5 ms).
 *
 * A timer sets each step rather than a CSS animation: while a CSS animation runs, the web
 * view wakes at every display refresh to check it, even when its steps hold the dot still for
 * 87.5 ms; a timer wakes only when the dot changes. The phase comes from the wall clock, so
 * the main window and the session bar (two pages) pulse together, and the pulse stops while
 * the page is hidden (minimised).
 */
export const PULSE_MS = 1400;
export const PULSE_STEPS = [
  1, 0.98, 0.916, 0.81, 0.675, 0.54, 0.434, 0.37, 0.35, 0.37, 0.434, 0.54, 0.675, 0.81, 0.916, 0.98,
];
const STEP_MS = PULSE_MS / PULSE_STEPS.length;

/** The dot's opacity at wall-clock time `now` (ms). */
export function pulseOpacity(now) {
  const at = ((now % PULSE_MS) + PULSE_MS) % PULSE_MS;
  return PULSE_STEPS[Math.min(PULSE_STEPS.length - 1, Math.floor(at / STEP_MS))];
}

const dots = new Set();
let timer = null;
let watching = false;

function stop() {
  if (timer !== null) clearTimeout(timer);
  timer = null;
}

function step() {
  timer = null;
  if (dots.size === 0 || document.hidden) return;
  const now = Date.now();
  const value = String(pulseOpacity(now));
  for (const el of dots) if (el.style.opacity !== value) el.style.opacity = value;
  // To just past the next step's start, so that the clock reads the new step.
  const at = ((now % STEP_MS) + STEP_MS) % STEP_MS;
  timer = setTimeout(step, Math.ceil(STEP_MS - at) + 1);
}

function onVisibility() {
  stop();
  step();
}

/** Pulses `el` until the returned function is called. */
export function addPulse(el) {
  if (!watching) {
    document.addEventListener('visibilitychange', onVisibility);
    watching = true;
  }
  dots.add(el);
  stop();
  step();
  return () => {
    dots.delete(el);
    if (dots.size === 0) stop();
  };
}

/** A ref for an element that pulses while it is mounted. */
export function usePulse() {
  const ref = useRef(null);
  useEffect(() => {
    if (!ref.current) return undefined;
    return addPulse(ref.current);
  }, []);
  return ref;
}
