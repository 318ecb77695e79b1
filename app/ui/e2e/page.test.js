// The built page in Chromium with a scripted window shell.
import assert from 'node:assert/strict';
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';
import {
  calls,
  commandsCalled,
  emit,
  listening,
  openBrowser,
  paintsDuring,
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

    // The desktop stops taking their input: the box says so, and the talk panel goes on.
    const ended = {
      active: true,
      name: 'Ana',
      control: false,
      reason: 'this desktop stopped taking input',
      here: false,
    };
    await emit(page, 'remote-session', ended);
    await live.getByText('Ana is viewing this computer').waitFor();
    await live.getByText('This desktop does not let them use the keyboard and mouse.').waitFor();
    assert.equal(await rows.count(), 4, 'the talk panel goes on');
    await page.locator('.line', { hasText: 'line 29' }).waitFor();
    await screenshot(page, 'session-control-ended');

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
      '--bg': '#0f1117',
      '--bg-surface': '#171a24',
      '--bg-raised': '#1e2230',
      '--border': '#2a2f42',
      '--text-main': '#e6e9f2',
      '--text-dim': '#9aa3b8',
      '--accent': '#38bdf8',
      '--ok': '#10b981',
      '--danger': '#ff5c6c',
      '--warn': '#f5b942',
    },
    light: {
      '--bg': '#f4f6fa',
      '--bg-surface': '#fff',
      '--bg-raised': '#eef1f7',
      '--border': '#d8dde8',
      '--text-main': '#151925',
      '--text-dim': '#5b6479',
      '--accent': '#0284c7',
      '--ok': '#059669',
      '--danger': '#dc2f45',
      '--warn': '#b7791f',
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
        ['.lang', 'color', rgb(set['--text-dim'])],
        ['.lang', 'appearance', 'none'],
      ];
      for (const [sel, prop, want] of checks)
        assert.equal(await style(page, sel, prop), want, `${scheme} ${sel} ${prop}`);
      assert.equal(await page.getByRole('img', { name: 'Nivra Remote' }).getAttribute('width'), '44');
      await screenshot(page, `main-${scheme}`);

      await emit(page, 'remote-session', { active: true, name: 'Ana', control: true, reason: '', here: false });
      assert.equal(await style(page, '.live', 'border-top-color'), rgb(set['--danger']));
      assert.equal(await style(page, '.live .dot', 'background-color'), rgb(set['--danger']));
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

  // A dot that repaints, or changes at every display refresh, keeps the web view and the
  // screen capture busy for the whole session.
  test('the live dots pulse by opacity alone, in held steps on the wall clock, without repainting the page', async () => {
    const steps = [1, 0.98, 0.916, 0.81, 0.675, 0.54, 0.434, 0.37, 0.35, 0.37, 0.434, 0.54, 0.675, 0.81, 0.916, 0.98];
    const windows = [
      { where: 'main window', dot: '.live .dot', opts: { script: { answers: { host_start: { value: HOST } } } } },
      {
        where: 'session bar',
        dot: '.bar .dot',
        opts: {
          query: '?sessionbar=1',
          viewport: { width: 460, height: 46 },
          script: { answers: { session_info: { value: { name: 'Ana', control: true } } } },
        },
      },
    ];
    for (const { where, dot, opts } of windows) {
      const page = await open(opts);
      await emit(page, 'remote-session', { active: true, name: 'Ana', control: true, reason: '', here: false });
      await page.locator(dot).waitFor();
      // Every change of the dot over two cycles, with the wall-clock time it was made at.
      const seen = await page.$eval(
        dot,
        (el, ms) =>
          new Promise((done) => {
            const changes = [];
            const watch = new MutationObserver(() =>
              changes.push({ at: Date.now(), opacity: Number(getComputedStyle(el).opacity) }),
            );
            watch.observe(el, { attributes: true });
            setTimeout(() => {
              watch.disconnect();
              done({
                changes,
                animations: el.getAnimations().length,
                willChange: getComputedStyle(el).willChange,
              });
            }, ms);
          }),
        2800,
      );
      assert.equal(seen.animations, 0, `${where}: an animation runs at the display's rate`);
      assert.equal(seen.willChange, 'opacity', where);
      const values = seen.changes.map((c) => c.opacity);
      // The steps of the curve and nothing in between (a busy machine may skip a few).
      assert.deepEqual(
        values.filter((v) => !steps.includes(v)),
        [],
        where,
      );
      assert.ok(new Set(values).size >= 8, `${where}: only ${[...new Set(values)]} show`);
      const perSecond = seen.changes.length / 2.8;
      assert.ok(perSecond <= 15, `${where}: the dot changes ${perSecond} times a second`);
      // The step follows the wall clock, the same for both windows (87.5 ms a step).
      const late = seen.changes.filter(({ at, opacity }) => opacity !== steps[Math.floor((at % 1400) / 87.5)]);
      assert.ok(late.length <= seen.changes.length / 10, `${where}: out of phase: ${JSON.stringify(late)}`);
      assert.equal(await paintsDuring(page, 1500), 0, `${where}: the pulse repaints the page`);
      await page.close();
    }
  });

  test('the drag strip moves the window, but not from a right click', async () => {
    const page = await open({ script: { answers: { host_start: { value: HOST } } } });
    await page.mouse.click(300, 10, { button: 'right' });
    await page.mouse.click(300, 10);
    assert.equal((await commandsCalled(page)).filter((c) => c === '__start_drag').length, 1);
  });
});

// Long names and long translations: what must stay in view is measured where it is drawn.
describe('fitting', () => {
  test('long received file names are cut and every row keeps its link or status in view', async () => {
    const long = 'Quarterly report for the regional office with all appendices and signatures.pdf';
    const noSpaces = `${'x'.repeat(140)}.tar.gz`;
    for (const lang of ['en', 'ro']) {
      const page = await open({ script: { browserLanguage: lang, answers: { host_start: { value: ALL_GRANTED } } } });
      await listening(page, 'remote-session');
      await emit(page, 'remote-session', { active: true, name: 'Ana', control: true, reason: '', here: false });
      await listening(page, 'remote-file');
      await emit(page, 'remote-file', { dir: 'in', done: true, name: long, path: `/home/u/Downloads/${long}` });
      await emit(page, 'remote-file', { dir: 'in', done: true, name: 'a.txt', path: '/home/u/Downloads/a.txt' });
      await emit(page, 'remote-file', { dir: 'in', done: true, name: noSpaces, path: `/home/u/Downloads/${noSpaces}` });
      await emit(page, 'remote-file', { dir: 'in', done: true, name: noSpaces, error: 'the file is too large' });
      await emit(page, 'remote-file', { dir: 'out', id: 7, name: long, sent: 1, size: 4, done: false, error: '' });
      await page.locator('.filelist li').nth(4).waitFor();
      const fit = await page.$eval('.filelist', (list) => {
        // Bring each row into the list's view by scrolling up and down only.
        list.scrollIntoView({ block: 'center', inline: 'start' });
        const r = list.getBoundingClientRect();
        const visible = { left: r.left, right: r.left + list.clientLeft + list.clientWidth };
        const rows = [...list.querySelectorAll('li')].map((li) => {
          list.scrollTop += li.getBoundingClientRect().top - list.getBoundingClientRect().top;
          const name = li.querySelector('.name');
          const end = li.lastElementChild.getBoundingClientRect();
          const hit = document.elementFromPoint((end.left + end.right) / 2, (end.top + end.bottom) / 2);
          return {
            name: name.title,
            endInView: end.left >= visible.left && end.right <= visible.right + 0.5,
            endOnTop: !!hit && li.lastElementChild.contains(hit),
            cut: name.scrollWidth > name.clientWidth,
          };
        });
        return { scrollsSideways: list.scrollWidth > list.clientWidth, inWindow: r.right <= innerWidth, rows };
      });
      assert.equal(fit.scrollsSideways, false, `${lang}: the file list scrolls sideways`);
      assert.equal(fit.inWindow, true, `${lang}: the file list is wider than the window`);
      for (const row of fit.rows) {
        assert.equal(row.endInView, true, `${lang}: ${row.name}: its link or status is out of view`);
        assert.equal(row.endOnTop, true, `${lang}: ${row.name}: its link or status is covered`);
        assert.equal(row.cut, row.name !== 'a.txt', `${lang}: ${row.name}: cut or not`);
      }
      await screenshot(page, `files-long-names-${lang}`);
      await page.locator('.filelist li').first().getByRole('button').click();
      const reveal = (await calls(page)).find((c) => c.command === 'reveal');
      assert.deepEqual(reveal.args, { path: `/home/u/Downloads/${long}` });
      await page.close();
    }
  });

  test('chat bubbles wrap between words and break only words too long for a line', async () => {
    const sentence =
      'This bubble holds ordinary words that should wrap between them, never inside one, across several lines here.';
    const page = await open({ script: { answers: { host_start: { value: ALL_GRANTED } } } });
    await listening(page, 'remote-session');
    await emit(page, 'remote-session', { active: true, name: 'Ana', control: true, reason: '', here: false });
    await listening(page, 'remote-chat');
    await emit(page, 'remote-chat', { from: 'them', text: sentence });
    await page.locator('.line').waitFor();
    await screenshot(page, 'chat-words');
    const words = await page.$eval('.line > span', (span) => {
      const node = span.firstChild;
      const out = [];
      for (const m of node.data.matchAll(/\S+/g)) {
        const range = document.createRange();
        range.setStart(node, m.index);
        range.setEnd(node, m.index + m[0].length);
        const tops = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
        out.push({ word: m[0], lines: tops.size });
      }
      const lineHeight = parseFloat(getComputedStyle(span).lineHeight);
      return { lines: Math.round(span.getBoundingClientRect().height / lineHeight), words: out };
    });
    assert.ok(words.lines >= 2, `the sentence should wrap (${words.lines} line)`);
    const broken = words.words.filter((w) => w.lines !== 1).map((w) => w.word);
    assert.deepEqual(broken, [], 'words broken across lines');
    await emit(page, 'remote-chat', { from: 'them', text: 'y'.repeat(400) });
    await page.locator('.line').nth(1).waitFor();
    const longWord = await page.$eval('.log', (log) => {
      const span = log.querySelectorAll('.line > span')[1];
      return {
        inside: span.getBoundingClientRect().right <= log.getBoundingClientRect().right,
        sideways: log.scrollWidth > log.clientWidth,
      };
    });
    assert.deepEqual(longWord, { inside: true, sideways: false }, 'a word too long for a line is broken');
  });

  test('the consent buttons: "Decline" at the left, "Allow control" at the right, also when the row wraps', async () => {
    // 400 is the main window's narrowest; 340 wraps the row in every language whatever the font.
    for (const width of [440, 400, 340]) {
      for (const lang of ['en', 'sq', 'it', 'ro']) {
        const page = await open({
          viewport: { width, height: 660 },
          script: { browserLanguage: lang, answers: { host_start: { value: HOST } } },
        });
        await listening(page, 'remote-request');
        await emit(page, 'remote-request', { request_id: 'AAAAAAAAAAAA', name: 'Ana' });
        await page.locator('.consent .acts').waitFor();
        const row = await page.$eval('.consent .acts', (acts) => {
          const r = (el) => el.getBoundingClientRect();
          const box = r(acts);
          const [decline, view, control] = [...acts.querySelectorAll('button')].map(r);
          return {
            declineLeft: Math.abs(decline.left - box.left) <= 1,
            controlRight: Math.abs(control.right - box.right) <= 1,
            viewInside: view.left >= box.left && view.right <= box.right + 1,
            wrapped: control.top > decline.bottom - 1,
          };
        });
        const where = `${lang} at ${width} px${row.wrapped ? ' (wrapped)' : ''}`;
        assert.equal(row.declineLeft, true, `${where}: "Decline" is not at the left`);
        assert.equal(row.controlRight, true, `${where}: "Allow control" is not at the right`);
        assert.equal(row.viewInside, true, `${where}: "View only" leaves the row`);
        if (width === 340) assert.equal(row.wrapped, true, `${where}: the row should wrap`);
        if (width === 340 || lang === 'it') await screenshot(page, `dialog-buttons-${lang}-${width}`);
        await page.close();
      }
    }
  });

  test('a long name without spaces wraps in the live box and the dialog; every button stays in view', async () => {
    const name = 'W'.repeat(64);
    const page = await open({ script: { answers: { host_start: { value: ALL_GRANTED } } } });
    await listening(page, 'remote-request');
    await emit(page, 'remote-session', { active: true, name, control: true, reason: '', here: false });
    await emit(page, 'remote-request', { request_id: 'AAAAAAAAAAAA', name });
    await page.locator('.consent .acts').waitFor();
    const fit = await page.evaluate(() => {
      const inside = (el, box) => {
        const r = el.getBoundingClientRect();
        const b = box.getBoundingClientRect();
        return r.left >= b.left - 0.5 && r.right <= b.right + 0.5;
      };
      const whole = (el, box) => inside(el, box) && el.scrollWidth <= el.clientWidth;
      const consent = document.querySelector('.consent');
      const live = document.querySelector('.live');
      return {
        sideways: document.documentElement.scrollWidth > innerWidth,
        heading: whole(consent.querySelector('h2'), consent),
        buttons: [...consent.querySelectorAll('button')].map((b) => inside(b, consent)),
        liveText: whole(live.querySelector('p'), live),
        endButton: inside(live.querySelector('button'), live),
      };
    });
    assert.deepEqual(fit, {
      sideways: false,
      heading: true,
      buttons: [true, true, true],
      liveText: true,
      endButton: true,
    });
    await screenshot(page, 'long-name-dialog');
  });

  // Who is connected must always be readable: at least the first ten characters of a long
  // name, in every language, at the bar's own size; the sentence around it gives way instead
  // (it may take a second line), and neither is cut from view.
  test('the session bar keeps a long name readable and whether they view or control whole', async () => {
    const long = 'Maximilian Alexander Fitzgerald-Worthington III';
    const modes = {
      en: ['is controlling this computer', 'is viewing this computer'],
      sq: ['po e kontrollon këtë kompjuter', 'po e shikon këtë kompjuter'],
      it: ['sta controllando questo computer', 'sta guardando questo computer'],
      ro: ['controlează acest calculator', 'vede acest calculator'],
    };
    const cases = [
      ['ro', 'Alexandrina', true],
      ['ro', 'Alexandrina', false],
      ['it', 'Ana', true],
    ];
    for (const lang of Object.keys(modes)) for (const control of [true, false]) cases.push([lang, long, control]);
    for (const [lang, name, control] of cases) {
      const mode = modes[lang][control ? 0 : 1];
      const page = await open({
        query: '?sessionbar=1',
        viewport: { width: 460, height: 46 },
        script: { browserLanguage: lang, answers: { session_info: { value: { name, control } } } },
      });
      await page.locator('.bar .txt', { hasText: mode }).waitFor();
      const where = `${lang} ${name} ${control ? 'controlling' : 'viewing'}`;
      // Where a text is drawn and how much of it is in view: its range clipped by every
      // element between it and the bar that hides what overflows.
      const shown = (wanted) =>
        page.$eval(
          '.bar',
          (bar, wanted) => {
            const walker = document.createTreeWalker(bar.querySelector('.txt'), NodeFilter.SHOW_TEXT);
            let all = '';
            const nodes = [];
            for (let n = walker.nextNode(); n; n = walker.nextNode()) {
              nodes.push([n, all.length]);
              all += n.data;
            }
            const at = all.indexOf(wanted);
            if (at < 0) return null;
            const place = (i, end) => {
              for (const [n, off] of nodes) {
                if (i < off + n.data.length || (end && i === off + n.data.length)) return [n, i - off];
              }
              return null;
            };
            const range = document.createRange();
            range.setStart(...place(at, false));
            range.setEnd(...place(at + wanted.length, true));
            const laid = range.getBoundingClientRect();
            let clip = { left: 0, top: 0, right: innerWidth, bottom: innerHeight };
            for (let el = range.startContainer.parentElement; el && el !== bar.parentElement; el = el.parentElement) {
              if (getComputedStyle(el).overflow === 'visible') continue;
              const r = el.getBoundingClientRect();
              clip = {
                left: Math.max(clip.left, r.left),
                top: Math.max(clip.top, r.top),
                right: Math.min(clip.right, r.right),
                bottom: Math.min(clip.bottom, r.bottom),
              };
            }
            const button = bar.querySelector('button').getBoundingClientRect();
            return {
              whole:
                laid.left >= clip.left - 0.5 &&
                laid.right <= clip.right + 0.5 &&
                laid.top >= clip.top - 0.5 &&
                laid.bottom <= clip.bottom + 0.5 &&
                laid.right <= button.left,
              cut: all.includes('…') || laid.right > clip.right + 0.5,
            };
          },
          wanted,
        );
      const mine = await shown(mode);
      assert.ok(mine, `${where}: "${mode}" is not in the bar`);
      assert.equal(mine.whole, true, `${where}: "${mode}" is cut`);
      const start = await shown(name.slice(0, 10));
      assert.equal(start.whole, true, `${where}: fewer than ten characters of the name are in view`);
      if (name === long) {
        assert.equal((await shown(name)).whole, false, `${where}: the long name should be cut`);
      } else {
        assert.equal((await shown(name)).whole, true, `${where}: the short name should be whole`);
      }
      assert.equal(await page.$eval('.bar .txt', (el) => el.title), `${name} ${mode}`);
      await screenshot(page, `sessionbar-${lang}-${control ? 'control' : 'view'}${name === long ? '' : '-short'}`);
      await page.close();
    }
  });
});
