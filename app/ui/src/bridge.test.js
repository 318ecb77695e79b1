import { afterEach, describe, expect, test } from 'vitest';
import { errorText, invoke, listen } from './bridge.js';
import { setLanguage } from './i18n.js';

afterEach(() => {
  setLanguage('en');
  delete window.__nivra;
});

describe('errors shown by the page', () => {
  test.each([
    [new Error('That request is no longer waiting.'), 'Questa richiesta non è più in attesa.'],
    [new Error('channel: closed'), 'channel: closed'],
    [{ message: 'No session is running.' }, 'Nessuna sessione in corso.'],
    ['End the session first.', 'Termina prima la sessione.'],
    [42, '42'],
    [null, 'null'],
  ])('%s', (rejection, shown) => {
    setLanguage('it');
    expect(errorText(rejection)).toBe(shown);
  });

  test('without the window shell a call fails and listening is harmless', async () => {
    await expect(invoke('host_start')).rejects.toThrow('the window shell is not available');
    expect(listen('remote-chat', () => {})).toBeTypeOf('function');
  });

  test('a shell that throws while called gives a rejection, not an exception', async () => {
    window.__nivra = {
      invoke() {
        throw new Error('postMessage failed');
      },
    };
    await expect(invoke('permissions')).rejects.toThrow('postMessage failed');
  });
});
