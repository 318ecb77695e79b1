import { cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { afterEach, describe, expect, test } from 'vitest';
import { setLanguage } from './i18n.js';
import { SessionBarPage } from './SessionBarPage.jsx';
import { TalkPanel } from './TalkPanel.jsx';
import { installShell, settle } from './testShell.js';

afterEach(() => {
  cleanup();
  setLanguage('en');
});

const rowTexts = () => [...document.querySelectorAll('.filelist li')].map((li) => li.textContent);

describe('talk panel', () => {
  test('the 201st line drops the oldest; the 31st file row drops the oldest row', async () => {
    const shell = installShell();
    render(<TalkPanel />);
    for (let i = 0; i < 201; i++) shell.emit('remote-chat', { from: 'them', text: `line ${i}` });
    const lines = document.querySelectorAll('.log .line');
    expect(lines).toHaveLength(200);
    expect(lines[0].textContent).toBe('line 1');
    for (let i = 0; i < 31; i++) {
      shell.emit('remote-file', { dir: 'in', done: true, name: `f${i}`, path: `/d/f${i}` });
    }
    const rows = rowTexts();
    expect(rows).toHaveLength(30);
    expect(rows[0]).toContain('f1');
  });

  test('file rows: one per transfer, in the order of their last news, each with its state', async () => {
    const shell = installShell();
    render(<TalkPanel />);
    const out = { dir: 'out', id: 2147483648, name: 'empty.txt', sent: 0, size: 0, done: false, error: '' };
    shell.emit('remote-file', out);
    expect(rowTexts()).toEqual(['↑empty.txt100%']);
    shell.emit('remote-file', { dir: 'in', done: true, name: 'a.txt', path: '/d/a.txt' });
    shell.emit('remote-file', { dir: 'in', done: true, name: 'a.txt', error: 'too large' });
    shell.emit('remote-file', { ...out, done: true, error: 'stopped' });
    expect(rowTexts()).toEqual(['↓a.txtShow in folder', '↓a.txtstopped', '↑empty.txtstopped']);
    fireEvent.click(screen.getByRole('button', { name: 'Show in folder' }));
    expect(shell.calls.at(-1)).toEqual({ command: 'reveal', args: { path: '/d/a.txt' } });
  });

  test('sending: trimmed, not for white space; a refusal keeps the line and shows the text as it came', async () => {
    setLanguage('it');
    const shell = installShell({ session_chat: [{ error: 'a chat line is empty or too long' }, { value: null }] });
    render(<TalkPanel />);
    const field = screen.getByRole('textbox', { name: 'Messaggio' });
    const send = screen.getByRole('button', { name: 'Invia' });
    fireEvent.input(field, { target: { value: ' \t ' } });
    expect(send.disabled).toBe(true);
    fireEvent.submit(field.form);
    await settle();
    expect(shell.called('session_chat')).toHaveLength(0);

    const long = 'ü'.repeat(4000);
    fireEvent.input(field, { target: { value: long } });
    fireEvent.submit(field.form);
    await settle();
    expect(screen.getByText('a chat line is empty or too long')).toBeTruthy();
    expect(field.value).toBe(long);

    fireEvent.input(field, { target: { value: '  ciao  ' } });
    fireEvent.submit(field.form);
    await settle();
    expect(shell.called('session_chat').at(-1).args).toEqual({ text: 'ciao' });
    expect(field.value).toBe('');
    expect(document.querySelector('.line.me').textContent).toBe('ciao');
    expect(document.querySelector('.talk .err')).toBeNull();
  });

  test('"Send files…": a failure shows its translation, which follows the language; a success clears it', async () => {
    const shell = installShell({ session_send_files: [{ error: 'No session is running.' }, { value: 2 }] });
    render(<TalkPanel />);
    setLanguage('ro');
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Trimite fișiere…' }));
    await settle();
    expect(screen.getByText('Nu rulează nicio sesiune.')).toBeTruthy();
    setLanguage('it');
    await settle();
    expect(screen.getByText('Nessuna sessione in corso.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Invia file…' }));
    await settle();
    expect(document.querySelector('.talk .err')).toBeNull();
    expect(shell.called('session_send_files')).toHaveLength(2);
  });
});

describe('session bar', () => {
  test.each([
    [{ value: null }, 'Remote session'],
    [{ error: 'boom' }, 'Remote session'],
    [{ value: { control: true, name: 'Ana' } }, 'Ana is controlling this computer'],
    [{ value: { control: false, name: 'Ana' } }, 'Ana is viewing this computer'],
  ])('session_info %j: %s', async (answer, text) => {
    installShell({ session_info: answer });
    render(<SessionBarPage />);
    await settle();
    expect(screen.getByRole('status').textContent).toContain(text);
  });

  test('control that ends mid-session turns the bar to viewing, also before a late session_info answer', async () => {
    const ended = { active: true, name: 'Ana', control: false, reason: 'input went away', here: false };
    let shell = installShell({ session_info: { value: { control: true, name: 'Ana' } } });
    let view = render(<SessionBarPage />);
    await settle();
    expect(screen.getByRole('status').textContent).toContain('Ana is controlling this computer');
    shell.emit('remote-session', ended);
    expect(screen.getByRole('status').textContent).toContain('Ana is viewing this computer');
    view.unmount();

    // The answer was made before control ended and arrives after the event: the event is newer.
    shell = installShell({ session_info: { hold: true } });
    view = render(<SessionBarPage />);
    shell.emit('remote-session', ended);
    await shell.release('session_info', true, { control: true, name: 'Ana' });
    expect(screen.getByRole('status').textContent).toContain('Ana is viewing this computer');
  });

  test('an active event sets the name; an end changes nothing; unmounting stops listening', async () => {
    const shell = installShell({ session_info: { hold: true } });
    const view = render(<SessionBarPage />);
    shell.emit('remote-session', { active: true, name: 'Bo', control: false, reason: '', here: false });
    shell.emit('remote-session', { active: false, name: '', control: false, reason: 'x', here: true });
    expect(screen.getByRole('status').textContent).toContain('Bo is viewing this computer');
    view.unmount();
    expect(shell.listening('remote-session')).toBe(0);
  });
});
