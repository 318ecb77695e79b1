import { cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { setLanguage } from './i18n.js';
import { MainPage } from './MainPage.jsx';
import { advance, installShell, settle } from './testShell.js';

const HOST = { id: '123 456 789', code: '1234 5678', screen_allowed: true, input_allowed: true };
const NO_SERVER = 'No connection to the Nivra server. Check the internet connection; Nivra Remote keeps trying.';

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
  vi.setSystemTime(1_000_000);
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
  setLanguage('en');
  localStorage.clear();
});

async function mount(answers) {
  const shell = installShell({ host_start: { value: HOST }, ...answers });
  const view = render(<MainPage />);
  await settle();
  return { shell, view };
}

const dialogHeading = () => screen.queryByRole('alertdialog')?.querySelector('h2')?.textContent ?? null;
const request = (id, name) => ({ request_id: id, name });

describe('mounting', () => {
  test('listens, asks for the version, starts hosting and checks for updates, in that order', async () => {
    const { shell } = await mount({ update_check: { value: { version: '1.2.0', notes: '' } } });
    expect(shell.calls.map((c) => c.command)).toEqual(['host_start', 'update_check']);
    for (const e of ['remote-request', 'remote-session', 'update-progress']) expect(shell.listening(e)).toBe(1);
    expect(screen.getByText(/Nivra Remote 1\.1\.2/)).toBeTruthy();
    expect(screen.getByText('Version 1.2.0 is available.')).toBeTruthy();
  });

  test('a failed start shows its text, in the chosen language, and is retried every 5,000 ms until it works', async () => {
    setLanguage('it');
    const { shell } = await mount({ host_start: [{ error: NO_SERVER }, { error: 'weird failure' }, { value: HOST }] });
    expect(screen.getByText(/Nessuna connessione al server Nivra/)).toBeTruthy();
    setLanguage('sq');
    await settle();
    expect(screen.getByText(/Nuk ka lidhje me serverin Nivra/)).toBeTruthy();
    await advance(4_999);
    expect(shell.called('host_start')).toHaveLength(1);
    await advance(1);
    expect(shell.called('host_start')).toHaveLength(2);
    expect(screen.getByText('weird failure')).toBeTruthy();
    await advance(5_000);
    expect(screen.getByText('123 456 789')).toBeTruthy();
    expect(screen.queryByText('weird failure')).toBeNull();
    await advance(60_000);
    expect(shell.called('host_start')).toHaveLength(3);
  });

  test('update_check every 6 hours; a failure keeps the offer; permissions refresh on focus', async () => {
    const { shell } = await mount({
      update_check: [
        { value: { version: '1.2.0', notes: '' } },
        { error: 'No connection to the update server.' },
        { value: null },
      ],
      permissions: [{ value: { screen: false, input: true } }, { error: 'broken' }],
    });
    await advance(21_600_000);
    expect(shell.called('update_check')).toHaveLength(2);
    expect(screen.getByText('Version 1.2.0 is available.')).toBeTruthy();
    await advance(21_600_000);
    expect(screen.queryByText('Version 1.2.0 is available.')).toBeNull();

    expect(screen.queryByText('Allow on this computer')).toBeNull();
    fireEvent.focus(window);
    await settle();
    expect(screen.getByText('Allow on this computer')).toBeTruthy();
    fireEvent.focus(window);
    await settle();
    expect(screen.getByText('Allow on this computer')).toBeTruthy();
  });

  test('unmounting ends the listenings and timers', async () => {
    const { shell, view } = await mount({ host_start: { error: 'down' } });
    view.unmount();
    for (const e of ['remote-request', 'remote-session', 'update-progress']) expect(shell.listening(e)).toBe(0);
    await advance(21_600_000);
    expect(shell.called('host_start')).toHaveLength(1);
    expect(shell.called('update_check')).toHaveLength(1);
  });
});

describe('requests', () => {
  test('a request goes 110,000 ms after it came, by the sweep at 111,000 ms at the latest', async () => {
    const { shell } = await mount();
    shell.emit('remote-request', request('r1', 'Ana'));
    await advance(60_000);
    shell.emit('remote-request', request('r2', 'Bo'));
    expect(dialogHeading()).toBe('Ana wants to connect to this computer');
    await advance(50_999);
    expect(dialogHeading()).toBe('Ana wants to connect to this computer');
    await advance(1);
    expect(dialogHeading()).toBe('Bo wants to connect to this computer');
    await advance(60_000);
    expect(screen.queryByRole('alertdialog')).toBeNull();
  });

  test('an arriving request drops those 110,000 ms old or older first', async () => {
    const { shell } = await mount();
    shell.emit('remote-request', request('r1', 'Ana'));
    await advance(110_000); // the sweep for r1 is still 1,000 ms away
    shell.emit('remote-request', request('r2', 'Bo'));
    expect(dialogHeading()).toBe('Bo wants to connect to this computer');
  });

  test('decide: the request leaves at once, control asks for input permission first, errors in the error line', async () => {
    const { shell } = await mount({
      host_start: { value: { ...HOST, input_allowed: false } },
      request_permission: { hold: true },
      answer: [{ hold: true }, { value: null }],
    });
    shell.emit('remote-request', request('r1', 'Ana'));
    shell.emit('remote-request', request('r2', ''));
    fireEvent.click(screen.getByRole('button', { name: 'Allow control' }));
    await settle();
    expect(dialogHeading()).toBe('Someone wants to connect to this computer');
    expect(screen.getByRole('button', { name: 'View only' }).disabled).toBe(true);
    expect(screen.getByRole('button', { name: 'New code' }).disabled).toBe(true);
    expect(shell.called('answer')).toHaveLength(0);
    await shell.release('request_permission', false, 'refused');
    expect(shell.called('answer').map((c) => c.args)).toEqual([{ requestId: 'r1', decision: 'control' }]);
    setLanguage('it');
    await shell.release('answer', false, 'End the session first.');
    expect(screen.getByText('Termina prima la sessione.')).toBeTruthy();
    setLanguage('ro');
    await settle();
    expect(screen.getByText('Încheie mai întâi sesiunea.')).toBeTruthy(); // follows the language
    setLanguage('en');
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'View only' }));
    await settle();
    expect(shell.called('request_permission')).toHaveLength(1);
    expect(shell.called('answer')[1].args).toEqual({ requestId: 'r2', decision: 'view' });
    expect(screen.queryByText('End the session first.')).toBeNull();
    expect(screen.queryByRole('alertdialog')).toBeNull();
  });

  test.each([
    ['Decline', 'decline', []],
    ['View only', 'view', []],
    ['Allow control', 'control', ['request_permission']],
  ])('"%s" answers %s; only control asks for input permission first', async (button, decision, before) => {
    const { shell } = await mount({ host_start: { value: { ...HOST, input_allowed: false } } });
    shell.emit('remote-request', request('r1', 'Ana'));
    fireEvent.click(screen.getByRole('button', { name: button }));
    await settle();
    const sent = shell.calls.filter((c) => ['request_permission', 'answer'].includes(c.command));
    expect(sent.map((c) => c.command)).toEqual([...before, 'answer']);
    expect(sent.at(-1).args).toEqual({ requestId: 'r1', decision });
    expect(screen.queryByRole('alertdialog')).toBeNull();
  });
});

describe('sessions', () => {
  test.each([
    [
      { here: true, reason: 'the person at the other computer ended the session' },
      'it',
      'Hai terminato la sessione.',
      'sq',
      'Ju e mbyllët seancën.',
    ],
    [{ here: false, reason: 'the session ended' }, 'en', 'They ended the session.', 'ro', 'A încheiat sesiunea.'],
    [{ here: false, reason: '' }, 'it', 'Ha terminato la sessione.', 'en', 'They ended the session.'],
    [{ here: true, reason: 'x' }, 'ro', 'Ai încheiat sesiunea.', 'it', 'Hai terminato la sessione.'],
    [
      { here: false, reason: 'screen capture failed' },
      'it',
      'La sessione è terminata: screen capture failed',
      'sq',
      'Seanca u mbyll: screen capture failed',
    ],
  ])('an end %j in %s leaves the note %s, and in %s it reads %s', async (end, lang, note, later, laterNote) => {
    const { shell } = await mount();
    setLanguage(lang);
    shell.emit('remote-session', { active: true, name: 'Ana', control: false, reason: '', here: false });
    shell.emit('remote-session', { active: false, name: '', control: false, ...end });
    expect(document.querySelector('.note').textContent).toBe(note);
    setLanguage(later);
    await settle();
    expect(document.querySelector('.note').textContent).toBe(laterNote);
  });

  test('control that ends mid-session: the box says viewing and why, the talk panel stays', async () => {
    const { shell } = await mount();
    shell.emit('remote-session', { active: true, name: 'Ana', control: true, reason: '', here: false });
    shell.emit('remote-chat', { from: 'them', text: 'hello' });
    const why = 'This desktop does not let them use the keyboard and mouse.';
    expect(screen.queryByText(why)).toBeNull();
    shell.emit('remote-session', {
      active: true,
      name: 'Ana',
      control: false,
      reason: 'this desktop stopped taking input',
      here: false,
    });
    expect(screen.getByText('Ana is viewing this computer')).toBeTruthy();
    expect(screen.queryByText('Ana is controlling this computer')).toBeNull();
    expect(screen.getByText(why)).toBeTruthy();
    expect(screen.getByText('hello')).toBeTruthy();
    expect(document.querySelector('.note')).toBeNull();
    setLanguage('it');
    await settle();
    expect(screen.getByText('Questo desktop non gli consente di usare tastiera e mouse.')).toBeTruthy();
    // The next session starts afresh: its own panel, and no word of the last one's input.
    shell.emit('remote-session', { active: false, name: '', control: false, reason: 'the session ended', here: false });
    shell.emit('remote-session', { active: true, name: 'Bo', control: false, reason: '', here: false });
    expect(screen.getByText('Bo sta guardando questo computer')).toBeTruthy();
    expect(screen.queryByText('Questo desktop non gli consente di usare tastiera e mouse.')).toBeNull();
    expect(screen.queryByText('hello')).toBeNull();
  });

  test('an end without a shown session leaves no note; the next session clears the note', async () => {
    const { shell } = await mount();
    shell.emit('remote-session', { active: false, name: '', control: false, reason: 'x', here: true });
    expect(document.querySelector('.note')).toBeNull();
    shell.emit('remote-session', { active: true, name: 'Ana', control: true, reason: '', here: false });
    expect(screen.getByText('Ana is controlling this computer')).toBeTruthy();
    shell.emit('remote-session', { active: false, name: '', control: false, reason: 'x', here: true });
    expect(document.querySelector('.note')).not.toBeNull();
    shell.emit('remote-session', { active: true, name: 'Bo', control: false, reason: '', here: false });
    expect(document.querySelector('.note')).toBeNull();
    expect(screen.getByText('Bo is viewing this computer')).toBeTruthy();
  });
});

describe('card, permissions and update', () => {
  test('copying puts the digits alone on the clipboard and shows "Copied" for 1,500 ms', async () => {
    const writeText = vi.fn(() => Promise.resolve());
    vi.spyOn(navigator, 'clipboard', 'get').mockReturnValue({ writeText });
    await mount();
    fireEvent.click(screen.getByRole('button', { name: '123 456 789' }));
    await settle();
    expect(writeText).toHaveBeenCalledWith('123456789');
    expect(screen.getAllByText('Copied')).toHaveLength(1);
    await advance(1_000);
    fireEvent.click(screen.getByRole('button', { name: '1234 5678' }));
    await settle();
    expect(writeText).toHaveBeenLastCalledWith('12345678');
    await advance(1_499);
    expect(screen.getAllByText('Copied')).toHaveLength(1);
    await advance(1);
    expect(screen.queryByText('Copied')).toBeNull();
  });

  test('a failed copy shows nothing', async () => {
    vi.spyOn(navigator, 'clipboard', 'get').mockReturnValue({ writeText: () => Promise.reject(new Error('no')) });
    await mount();
    fireEvent.click(screen.getByRole('button', { name: '123 456 789' }));
    await settle();
    expect(screen.queryByText('Copied')).toBeNull();
  });

  test('allow screen: asks, opens the settings when refused, then offers a restart and shows the hint', async () => {
    const { shell } = await mount({
      host_start: { value: { ...HOST, screen_allowed: false, input_allowed: false } },
      request_permission: { value: false },
      open_settings: { error: 'cannot open' },
      permissions: { value: { screen: false, input: false } },
    });
    expect(screen.getByText('!')).toBeTruthy();
    expect(screen.getByText('–')).toBeTruthy();
    // Only the screen has something to allow: nothing on this desktop grants keyboard and mouse.
    expect(screen.getAllByRole('button', { name: 'Allow' })).toHaveLength(1);
    fireEvent.click(screen.getAllByRole('button', { name: 'Allow' })[0]);
    await settle();
    expect(shell.calls.slice(-3)).toEqual([
      { command: 'request_permission', args: { kind: 'screen' } },
      { command: 'open_settings', args: { kind: 'screen' } },
      { command: 'permissions', args: null },
    ]);
    expect(screen.getByRole('button', { name: 'Restart Nivra Remote' })).toBeTruthy();
    expect(screen.getByText(/desktop session on Xorg/)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Restart Nivra Remote' }));
    expect(shell.calls.at(-1).command).toBe('relaunch');
  });

  test('new code: replaces the ID, keeps an earlier error; a failure goes to the error line', async () => {
    const { shell } = await mount({
      host_new_code: [{ hold: true }, { error: 'End the session first.' }],
    });
    fireEvent.click(screen.getByRole('button', { name: 'New code' }));
    await settle();
    expect(screen.getByRole('button', { name: 'New code' }).disabled).toBe(true);
    await shell.release('host_new_code', true, { ...HOST, id: '987 654 321' });
    expect(screen.getByText('987 654 321')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'New code' }).disabled).toBe(false);
    fireEvent.click(screen.getByRole('button', { name: 'New code' }));
    await settle();
    expect(document.querySelector('.err').textContent).toBe('End the session first.');
  });

  test('install: progress with a percentage only when the size is known; a failure offers the version again', async () => {
    const { shell } = await mount({
      update_check: { value: { version: '1.2.0', notes: '' } },
      update_install: { hold: true },
    });
    fireEvent.click(screen.getByRole('button', { name: 'Install and restart' }));
    await settle();
    expect(shell.called('update_install')[0].args).toEqual({ version: '1.2.0' });
    expect(screen.getByText('Downloading the update…')).toBeTruthy();
    shell.emit('update-progress', { done: 512, total: 2048 });
    expect(screen.getByText('Downloading the update… 25%')).toBeTruthy();
    shell.emit('update-progress', { done: 4096, total: null });
    expect(screen.getByText('Downloading the update…')).toBeTruthy();
    setLanguage('it');
    await shell.release('update_install', false, 'No connection to the update server.');
    expect(screen.getByText('No connection to the update server.')).toBeTruthy();
    expect(screen.getByText('È disponibile la versione 1.2.0.')).toBeTruthy();
  });

  test('during a session "Install and restart" and "New code" are disabled', async () => {
    const { shell } = await mount({ update_check: { value: { version: '1.2.0', notes: '' } } });
    shell.emit('remote-session', { active: true, name: 'Ana', control: true, reason: '', here: false });
    expect(screen.getByRole('button', { name: 'Install and restart' }).disabled).toBe(true);
    expect(screen.getByRole('button', { name: 'New code' }).disabled).toBe(true);
    expect(screen.getByText('In a session')).toBeTruthy();
  });
});
