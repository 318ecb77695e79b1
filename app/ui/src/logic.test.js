import { describe, expect, test } from 'vitest';
import {
  endNote,
  fileKey,
  fileStatus,
  liveRequests,
  progressLine,
  withFile,
  withMessage,
  withoutWhiteSpace,
} from './logic.js';

describe('file rows', () => {
  test.each([
    [{ dir: 'out', id: 2147483650, name: 'a.txt', error: '' }, 'out-2147483650'],
    [{ dir: 'out', id: 7, name: 'a.txt', error: 'stopped' }, 'out-7'],
    [{ dir: 'in', name: 'a.txt', path: '/d/a.txt', done: true }, 'in-a.txt-/d/a.txt'],
    [{ dir: 'in', name: 'a.txt', error: 'too large', done: true }, 'in-a.txt-too large'],
    [{ dir: 'in', name: 'a.txt', done: true }, 'in-a.txt-'],
  ])('key of %j', (payload, key) => {
    expect(fileKey(payload)).toBe(key);
  });

  test('a transfer’s new state replaces its row and moves it to the end', () => {
    let rows = [];
    rows = withFile(rows, { dir: 'out', id: 1, name: 'x', sent: 0, size: 10, done: false, error: '' });
    rows = withFile(rows, { dir: 'in', name: 'y', path: '/d/y', done: true });
    rows = withFile(rows, { dir: 'in', name: 'y', path: '/d/y (1)', done: true });
    rows = withFile(rows, { dir: 'out', id: 1, name: 'x', sent: 10, size: 10, done: true, error: '' });
    expect(rows.map((r) => r.key)).toEqual(['in-y-/d/y', 'in-y-/d/y (1)', 'out-1']);
    expect(rows[2].done).toBe(true);
  });

  test('at most 30 rows and 200 lines, the oldest dropped', () => {
    let rows = [];
    for (let i = 0; i < 31; i++)
      rows = withFile(rows, { dir: 'out', id: i, name: 'f', sent: 0, size: 1, done: false, error: '' });
    expect(rows).toHaveLength(30);
    expect(rows[0].key).toBe('out-1');
    let lines = [];
    for (let i = 0; i < 201; i++) lines = withMessage(lines, { from: 'them', text: String(i) });
    expect(lines).toHaveLength(200);
    expect(lines[0].text).toBe('1');
    expect(lines[199].text).toBe('200');
  });

  test.each([
    [{ dir: 'out', error: 'the connection closed', done: true, sent: 5, size: 5 }, ['bad']],
    [{ dir: 'in', error: 'too large', done: true }, ['bad']],
    [{ dir: 'in', path: '/d/a', done: true }, ['reveal']],
    [{ dir: 'out', error: '', done: true, sent: 5, size: 5 }, ['ok']],
    [{ dir: 'out', error: '', done: false, sent: 1, size: 3 }, ['pct', 33]],
    [{ dir: 'out', error: '', done: false, sent: 2, size: 3 }, ['pct', 67]],
    [{ dir: 'out', error: '', done: false, sent: 0, size: 0 }, ['pct', 100]],
  ])('status of %j', (file, status) => {
    expect(fileStatus(file)).toEqual(status);
  });
});

describe('texts', () => {
  test.each([
    [{ here: true, reason: 'the person at the other computer ended the session' }, ['You ended the session.']],
    [{ here: false, reason: 'the session ended' }, ['They ended the session.']],
    [{ here: false, reason: '' }, ['They ended the session.']],
    [{ here: false, reason: 'the session ended.' }, ['The session ended: {reason}', { reason: 'the session ended.' }]],
    [{ here: false, reason: 'heartbeat: revoked' }, ['The session ended: {reason}', { reason: 'heartbeat: revoked' }]],
  ])('end note of %j', (payload, note) => {
    expect(endNote(payload)).toEqual(note);
  });

  test.each([
    [{ done: 0, total: 0 }, ['Downloading the update…']],
    [{ done: 10, total: null }, ['Downloading the update…']],
    [{ done: 1, total: 3 }, ['Downloading the update… {p}%', { p: 33 }]],
    [{ done: 1000, total: 1000 }, ['Downloading the update… {p}%', { p: 100 }]],
  ])('download line of %j', (progress, line) => {
    expect(progressLine(progress)).toEqual(line);
  });

  test('copying keeps no white space', () => {
    expect(withoutWhiteSpace('123 456\u00a0789\t')).toBe('123456789');
  });

  test('a request is shown for less than 110,000 ms', () => {
    const list = [{ at: 0 }, { at: 1 }];
    expect(liveRequests(list, 109_999)).toHaveLength(2);
    expect(liveRequests(list, 110_000)).toEqual([{ at: 1 }]);
  });
});
