import { describe, expect, test } from 'vitest';
import { initialState, reducer } from './state.js';

const HOST = { id: '1', code: '2', screen_allowed: false, input_allowed: false };
const run = (state, ...actions) => actions.reduce(reducer, state);

describe('main window state', () => {
  // Actions that must leave the state untouched, so the page neither re-renders nor
  // shows something out of turn.
  test.each([
    ['an end without a shown session', initialState, { type: 'session-ended', note: ['They ended the session.'] }],
    ['permissions before hosting started', initialState, { type: 'permissions-read', screen: true, input: true }],
    [
      'a sweep with no request old enough',
      run(initialState, { type: 'request-arrived', id: 'A', name: '', at: 1_000 }),
      { type: 'requests-swept', now: 110_999 },
    ],
  ])('%s changes nothing', (_, state, action) => {
    expect(reducer(state, action)).toBe(state);
  });

  test('a session: the note of the last end stays until the next session starts', () => {
    let s = run(
      initialState,
      { type: 'hosting-started', info: HOST },
      { type: 'session-started', name: 'Ana', control: true },
      { type: 'session-ended', note: ['You ended the session.'] },
      { type: 'session-ended', note: ['They ended the session.'] },
    );
    expect(s).toMatchObject({ liveSession: null, note: ['You ended the session.'], sessionSerial: 1 });
    s = reducer(s, { type: 'session-started', name: 'Bo', control: false });
    expect(s).toMatchObject({ liveSession: { name: 'Bo', control: false }, note: null, sessionSerial: 2 });
  });

  test('requests: an arrival drops the expired ones, an answer removes its own and marks the page busy', () => {
    let s = run(
      initialState,
      { type: 'request-arrived', id: 'A', name: 'Ana', at: 0 },
      { type: 'request-arrived', id: 'B', name: '', at: 50_000 },
      { type: 'request-arrived', id: 'C', name: '', at: 110_000 },
    );
    expect(s.requests.map((r) => r.request_id)).toEqual(['B', 'C']);
    s = reducer(s, { type: 'request-answered', id: 'C' });
    expect(s.requests.map((r) => r.request_id)).toEqual(['B']);
    expect(s.busy).toBe(true);
  });

  test('an unknown action is a programming fault', () => {
    expect(() => reducer(initialState, { type: 'no-such-thing' })).toThrow('unknown action no-such-thing');
  });
});
