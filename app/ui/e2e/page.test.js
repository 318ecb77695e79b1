// The built page in Chromium with a scripted window shell.
import assert from 'node:assert/strict';
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';
import {
  calls,
  commandsCalled,
  emit,
  openBrowser,
  release,
  rgb,
  screenshot,
  startServer,
  style,
} from './harness.js';

const HOST = { id: '123 456 789', code: '1234 5678', screen_allowed: true, input_allowed: false };
const ALL_GRANTED = { ...HOST, input_allowed: true };

let server;
let browser;
before(async () => {
  server = await startServer();
});
after(async () => {
  await server.close();
});
beforeEach(async () => {
  browser = await openBrowser();
});
afterEach(async () => {
  const problems = [...browser.problems];
  await browser.close();
  assert.deepEqual(problems, [], 'the page logged errors');
});

const open = (opts) => browser.open(server.origin, opts);
const dialog = (page) => page.getByRole('alertdialog', { name: 'Connection request' });

describe('consent', () => {
  test('two requests: the oldest first, the next after a decision, control asks for input first', async () => {
    const page = await open({
      script: {
        answers: {
          host_start: { value: HOST },
          permissions: { value: { screen: true, input: false } },
          answer: { hold: true },
        },
      },
    });
    await page.getByText('123 456 789').waitFor();
    await emit(page, 'remote-request', { request_id: 'AAAAAAAAAAAA', name: 'Ana' });
    await emit(page, 'remote-request', { request_id: 'BBBBBBBBBBBB', name: '' });

    const d = dialog(page);
    await d.getByRole('heading', { name: 'Ana wants to connect to this computer' }).waitFor();
    assert.equal(await page.getByRole('presentation').count(), 1);
    assert.equal(await d.getByRole('img', { name: 'Nivra Remote' }).getAttribute('width'), '34');
    assert.equal(await d.locator('.small').count(), 1, 'the accessibility note shows while input is missing');
    assert.equal(await d.locator('.warn').count(), 0, 'no screen warning while screen recording is granted');
    // The window behind the veil takes no focus or clicks while the dialog shows.
    assert.equal(await page.locator('main').evaluate((m) => m.inert), true);
    assert.equal(await d.evaluate((el) => el === document.activeElement), true);
    await screenshot(page, 'dialog-dark');
    await page.emulateMedia({ colorScheme: 'light' });
    await screenshot(page, 'dialog-light');
    await page.emulateMedia({ colorScheme: 'dark' });

    await d.getByRole('button', { name: 'Allow control' }).click();
    // The request left before the answer came back: the next one shows, its buttons disabled.
    await d.getByRole('heading', { name: 'Someone wants to connect to this computer' }).waitFor();
    for (const name of ['Decline', 'View only', 'Allow control']) {
      assert.equal(await d.getByRole('button', { name }).isDisabled(), true, name);
    }
    assert.equal(await page.getByRole('button', { name: 'New code' }).isDisabled(), true);
    const sent = (await calls(page)).filter((c) => ['request_permission', 'answer'].includes(c.command));
    assert.deepEqual(sent, [
      { command: 'request_permission', args: { kind: 'input' } },
      { command: 'answer', args: { requestId: 'AAAAAAAAAAAA', decision: 'control' } },
    ]);

    await release(page, 'answer', false, 'Nivra Remote is not connected to the server.');
    await page.locator('.err', { hasText: 'Nivra Remote is not connected to the server.' }).waitFor();
    assert.equal(await d.getByRole('button', { name: 'Decline' }).isDisabled(), false);

    await d.getByRole('button', { name: 'Decline' }).click();
    await release(page, 'answer', true, null);
    await d.waitFor({ state: 'detached' });
    assert.equal(await page.locator('main').evaluate((m) => m.inert), false);
    const last = (await calls(page)).filter((c) => c.command === 'answer').pop();
    assert.deepEqual(last.args, { requestId: 'BBBBBBBBBBBB', decision: 'decline' });
    assert.equal(await page.locator('.err').count(), 0, 'a successful answer clears the error line');
    assert.equal((await commandsCalled(page)).filter((c) => c === 'request_permission').length, 1);
  });

  test('a request during a session shows over the live box; the screen warning shows while recording is missing', async () => {
    const page = await open({
      script: { answers: { host_start: { value: { ...HOST, screen_allowed: false } } } },
    });
    await page.getByText('123 456 789').waitFor();
    await emit(page, 'remote-session', { active: true, name: 'Ana', control: false, reason: '', here: false });
    await emit(page, 'remote-request', { request_id: 'CCCCCCCCCCCC', name: 'Bo' });
    const d = dialog(page);
    await d.locator('.warn').waitFor();
    // The dialog is the topmost thing in the middle of the window.
    const onTop = await page.evaluate(() => {
      const el = document.elementFromPoint(220, 330);
      return !!el && !!el.closest('.scrim');
    });
    assert.equal(onTop, true);
    await d.getByRole('button', { name: 'View only' }).click();
    await d.waitFor({ state: 'detached' });
    assert.equal(await page.getByRole('status').filter({ hasText: 'Ana is viewing this computer' }).count(), 1);
  });
});

describe('session', () => {
  test('chat, files, ending and a fresh panel for the next session', async () => {
    const page = await open({
      script: {
        answers: {
          host_start: { value: ALL_GRANTED },
          session_chat: [{ value: null }, { error: 'a chat line is empty or too long' }],
        },
      },
    });
    await page.getByText('123 456 789').waitFor();
    await emit(page, 'remote-session', { active: true, name: 'Ana', control: true, reason: '', here: false });
    const live = page.locator('.live');
    await live.getByText('Ana is controlling this computer').waitFor();
    assert.equal(await live.getAttribute('role'), 'status');
    await page.getByText('Messages with the person helping you appear here.').waitFor();
    assert.equal(await page.getByText('In a session').count(), 1);
    assert.equal(await page.getByRole('button', { name: 'New code' }).isDisabled(), true);

    const field = page.getByRole('textbox', { name: 'Message' });
    const send = page.getByRole('button', { name: 'Send', exact: true });
    assert.equal(await field.getAttribute('maxlength'), '4000');
    await field.fill('   ');
    assert.equal(await send.isDisabled(), true, 'white space alone cannot be sent');
    await field.fill('  hello there  ');
    await field.press('Enter');
    await page.locator('.line.me', { hasText: 'hello there' }).waitFor();
    assert.equal(await field.inputValue(), '');
    const chat = (await calls(page)).find((c) => c.command === 'session_chat');
    assert.deepEqual(chat.args, { text: 'hello there' });

    await field.fill('too long');
    await send.click();
    await page.locator('.talk .err', { hasText: 'a chat line is empty or too long' }).waitFor();
    assert.equal(await field.inputValue(), 'too long', 'a refused line stays in the field');

    for (let i = 0; i < 30; i++) await emit(page, 'remote-chat', { from: 'them', text: `line ${i}` });
    await page.locator('.line', { hasText: 'line 29' }).waitFor();
    const atEnd = await page.$eval('.log', (el) => Math.abs(el.scrollTop + el.clientHeight - el.scrollHeight) <= 1);
    assert.equal(atEnd, true, 'the chat log scrolls to its end');
    assert.equal(await style(page, '.line.me > span', 'background-color'), rgb('#38bdf8'));

    const out = { dir: 'out', id: 2147483648, name: 'report.pdf', sent: 50, size: 200, done: false, error: '' };
    await emit(page, 'remote-file', out);
    await page.locator('.filelist li', { hasText: '25%' }).waitFor();
    await emit(page, 'remote-file', { dir: 'in', done: true, name: 'a.txt', path: '/home/u/Downloads/a.txt' });
    await emit(page, 'remote-file', { dir: 'in', done: true, name: 'a.txt', path: '/home/u/Downloads/a (1).txt' });
    await emit(page, 'remote-file', { dir: 'in', done: true, name: 'b.bin', error: 'the file is too large' });
    await emit(page, 'remote-file', { ...out, sent: 200, done: true });
    const rows = page.locator('.filelist li');
    await rows.last().getByText('sent').waitFor();
    assert.equal(await rows.count(), 4, 'progress of one transfer updates its row');
    assert.match(await rows.last().innerText(), /report\.pdf/);
    assert.equal(await rows.nth(2).getByText('stopped').count(), 1);
    assert.equal(await rows.nth(2).getByRole('button').count(), 0, 'no folder link for a failed file');
    assert.equal(await style(page, '.filelist .bad', 'color'), rgb('#ff5c6c'));
    assert.equal(await rows.first().locator('.name').getAttribute('title'), 'a.txt');
    await rows.nth(1).getByRole('button', { name: 'Show in folder' }).click();
    const reveal = (await calls(page)).find((c) => c.command === 'reveal');
    assert.deepEqual(reveal.args, { path: '/home/u/Downloads/a (1).txt' });
    await screenshot(page, 'session-dark');

    await live.getByRole('button', { name: 'End session' }).click();
    assert.ok((await commandsCalled(page)).includes('session_end'));
    await emit(page, 'remote-session', { active: false, name: '', control: false, reason: 'x', here: true });
    await page.locator('.note', { hasText: 'You ended the session.' }).waitFor();
    assert.equal(await page.locator('.talk').count(), 0);
    assert.equal(await page.getByText('Ready for a connection').count(), 1);

    await emit(page, 'remote-session', { active: true, name: 'Bo', control: false, reason: '', here: false });
    await page.getByText('Messages with the person helping you appear here.').waitFor();
    assert.equal(await page.locator('.filelist').count(), 0, 'the next session starts with an empty panel');
    assert.equal(await page.locator('.note').count(), 0, 'the note goes when the next session begins');
  });

  test('the session bar: "Remote session" until it knows the name, then the name and mode', async () => {
    for (const colorScheme of ['dark', 'light']) {
      const page = await open({
        query: '?sessionbar=1',
        viewport: { width: 460, height: 46 },
        colorScheme,
        script: { answers: { session_info: { hold: true } } },
      });
      const bar = page.getByRole('status');
      await bar.getByText('Remote session').waitFor();
      await release(page, 'session_info', true, { control: false, name: 'Ana' });
      await bar.getByText('Ana is viewing this computer').waitFor();
      await emit(page, 'remote-session', { active: true, name: 'Ana', control: true, reason: '', here: false });
      await bar.getByText('Ana is controlling this computer').waitFor();
      await emit(page, 'remote-session', { active: false, name: '', control: false, reason: 'gone', here: false });
      assert.equal(await bar.getByText('Ana is controlling this computer').count(), 1, 'an end changes nothing');

      assert.equal(await style(page, 'body', 'background-color'), rgb('#3a0d16'));
      assert.equal(await style(page, '.bar', 'background-color'), rgb('#3a0d16'));
      assert.equal(await style(page, '.bar', 'color'), rgb('#ffd7dd'));
      assert.equal(await style(page, '.bar button', 'border-top-left-radius'), '999px');
      const scroll = await page.evaluate(() => ({
        overflow: getComputedStyle(document.documentElement).overflow,
        fits: document.documentElement.scrollHeight <= window.innerHeight,
      }));
      assert.deepEqual(scroll, { overflow: 'hidden', fits: true });
      await screenshot(page, `sessionbar-${colorScheme}`);
      await bar.getByRole('button', { name: 'End session' }).click();
      assert.ok((await commandsCalled(page)).includes('session_end'));
      await page.close();
    }
  });
});

describe('languages', () => {
  const SAMPLES = {
    en: ['Let someone you trust help you on this computer.', 'Remote session'],
    sq: ["Lejo dikë të besuar t'ju ndihmojë në këtë kompjuter.", 'Seancë në distancë'],
    it: ['Fatti aiutare su questo computer da una persona di fiducia.', 'Sessione remota'],
    ro: ['Lasă pe cineva de încredere să te ajute pe acest calculator.', 'Sesiune la distanță'],
  };

  test('each language is chosen from the list, kept, and used by the session bar window', async () => {
    const page = await open({ script: { answers: { host_start: { value: HOST } } } });
    await page.getByText('123 456 789').waitFor();
    for (const code of ['sq', 'it', 'ro', 'en']) {
      const [subtitle, barText] = SAMPLES[code];
      await page.locator('select.lang').selectOption(code);
      await page.getByText(subtitle).waitFor();
      assert.equal(await page.evaluate(() => localStorage.getItem('lang')), code);
      await page.reload();
      await page.getByText(subtitle).waitFor();
      const bar = await open({ query: '?sessionbar=1', viewport: { width: 460, height: 46 } });
      await bar.getByText(barText).waitFor();
      await bar.close();
    }
    const names = await page.locator('select.lang option').allInnerTexts();
    assert.deepEqual(names, ['English', 'Shqip', 'Italiano', 'Română']);
  });

  test('nothing stored: the browser language decides when it is one of ours', async () => {
    for (const [browserLanguage, expected] of [
      ['it-CH', 'Connessione al server Nivra…'],
      ['de-DE', 'Connecting to the Nivra server…'],
      ['RO', 'Se conectează la serverul Nivra…'],
    ]) {
      const page = await open({ script: { browserLanguage, answers: { host_start: { hold: true } } } });
      await page.getByText(expected).waitFor();
      await page.close();
    }
  });
});

describe('look', () => {
  const SETS = {
    dark: {
      '--bg': '#0f1117', '--bg-surface': '#171a24', '--bg-raised': '#1e2230', '--border': '#2a2f42',
      '--text-main': '#e6e9f2', '--text-dim': '#9aa3b8', '--accent': '#38bdf8', '--ok': '#10b981',
      '--danger': '#ff5c6c', '--warn': '#f5b942',
    },
    light: {
      '--bg': '#f4f6fa', '--bg-surface': '#fff', '--bg-raised': '#eef1f7', '--border': '#d8dde8',
      '--text-main': '#151925', '--text-dim': '#5b6479', '--accent': '#0284c7', '--ok': '#059669',
      '--danger': '#dc2f45', '--warn': '#b7791f',
    },
  };

  test('dark and light appearance: the named colours reach the elements', async () => {
    for (const scheme of ['dark', 'light']) {
      const set = SETS[scheme];
      const page = await open({
        colorScheme: scheme,
        script: {
          answers: {
            host_start: { value: { ...HOST, screen_allowed: false } },
            update_check: { value: { version: '1.2.0', notes: '' } },
          },
        },
      });
      await page.getByText('Version 1.2.0 is available.').waitFor();
      const vars = await page.evaluate(
        (names) => names.map((n) => getComputedStyle(document.documentElement).getPropertyValue(n).trim()),
        Object.keys(set),
      );
      assert.deepEqual(vars, Object.values(set), `${scheme} colour set`);
      const checks = [
        ['html', 'color-scheme', scheme],
        ['body', 'background-color', rgb(set['--bg'])],
        ['body', 'color', rgb(set['--text-main'])],
        ['.card', 'background-color', rgb(set['--bg-surface'])],
        ['.card', 'border-top-color', rgb(set['--border'])],
        ['.label', 'color', rgb(set['--text-dim'])],
        ['.update .go', 'background-color', rgb(set['--accent'])],
        ['.update .go', 'color', rgb('#04121c')],
        ['.perms .no', 'color', rgb(set['--warn'])],
        ['.ready .ok', 'background-color', rgb(set['--ok'])],
        ['.lang', 'background-color', rgb(set['--bg-raised'])],
      ];
      for (const [sel, prop, want] of checks) assert.equal(await style(page, sel, prop), want, `${scheme} ${sel} ${prop}`);
      assert.equal(await page.getByRole('img', { name: 'Nivra Remote' }).getAttribute('width'), '44');
      await screenshot(page, `main-${scheme}`);

      await emit(page, 'remote-session', { active: true, name: 'Ana', control: true, reason: '', here: false });
      assert.equal(await style(page, '.live', 'border-top-color'), rgb(set['--danger']));
      assert.equal(await style(page, '.live .dot', 'animation-duration'), '1.4s');
      await page.close();
    }
  });

  test('the main window scrolls when its content is taller, over the page background', async () => {
    const page = await open({
      viewport: { width: 440, height: 480 },
      script: {
        answers: {
          host_start: { value: { ...HOST, screen_allowed: false } },
          update_check: { value: { version: '1.2.0', notes: '' } },
        },
      },
    });
    await page.getByText('Version 1.2.0 is available.').waitFor();
    await emit(page, 'remote-session', { active: true, name: 'Ana', control: true, reason: '', here: false });
    await page.locator('.talk').waitFor();
    const before = await page.evaluate(() => ({ tall: document.documentElement.scrollHeight > innerHeight + 100 }));
    assert.deepEqual(before, { tall: true });
    await page.mouse.move(220, 300);
    await page.mouse.wheel(0, 5000);
    await page.waitForFunction(() => scrollY > 0);
    await page.locator('footer').getByRole('button', { name: 'Licences' }).click();
    assert.ok((await commandsCalled(page)).includes('open_licenses'));
    const bottom = await page.evaluate(() => {
      const f = document.querySelector('footer').getBoundingClientRect();
      return { footerInView: f.bottom <= innerHeight + 1, bg: getComputedStyle(document.body).backgroundColor };
    });
    assert.deepEqual(bottom, { footerInView: true, bg: 'rgb(15, 17, 23)' });
  });

  test('the drag strip moves the window, but not from a right click', async () => {
    const page = await open({ script: { answers: { host_start: { value: HOST } } } });
    await page.mouse.click(300, 10, { button: 'right' });
    await page.mouse.click(300, 10);
    assert.equal((await commandsCalled(page)).filter((c) => c === '__start_drag').length, 1);
  });
});
