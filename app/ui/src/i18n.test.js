import { afterEach, describe, expect, test, vi } from 'vitest';
import {
  TABLE,
  chooseLanguage,
  currentLanguage,
  initLanguage,
  onLanguageChange,
  setLanguage,
  translate,
} from './i18n.js';

afterEach(() => {
  vi.restoreAllMocks();
  setLanguage('en');
  localStorage.clear();
});

describe('translate', () => {
  test.each([
    ['it', 'Version {v} is available.', { v: '1.1.2' }, 'È disponibile la versione 1.1.2.'],
    ['ro', 'Downloading the update… {p}%', { p: 42 }, 'Se descarcă actualizarea… 42%'],
    ['en', '{name} wants to connect to this computer', { name: 'Ana' }, 'Ana wants to connect to this computer'],
    // Values go in after translating and are not translated themselves.
    ['it', 'The session ended: {reason}', { reason: 'Copy' }, 'La sessione è terminata: Copy'],
    // A value that looks like a placeholder is not filled in again.
    ['sq', '{name} is viewing this computer', { name: '{name}' }, '{name} po e shikon këtë kompjuter'],
    // A placeholder without a value stays as it is.
    ['it', 'Version {v} is available.', {}, 'È disponibile la versione {v}.'],
    ['it', 'Version {v} is available.', undefined, 'È disponibile la versione {v}.'],
    // Texts the table does not hold come back unchanged, in every language.
    ['ro', 'a chat line is empty or too long', undefined, 'a chat line is empty or too long'],
    ['sq', 'No connection to the update server.', undefined, 'No connection to the update server.'],
    ['it', 'constructor', undefined, 'constructor'],
    ['it', 'Only received files are shown.', undefined, 'Si mostrano solo i file ricevuti.'],
    // The native side's sentence for a connection that could not be set up, in every language.
    [
      'sq',
      'The connection could not be set up. Ask them to connect again.',
      undefined,
      'Lidhja nuk u krijua dot. Kërkojuni të lidhen sërish.',
    ],
    [
      'it',
      'The connection could not be set up. Ask them to connect again.',
      undefined,
      'Non è stato possibile stabilire la connessione. Chiedigli di collegarsi di nuovo.',
    ],
    [
      'ro',
      'The connection could not be set up. Ask them to connect again.',
      undefined,
      'Conexiunea nu a putut fi stabilită. Roagă-i să se conecteze din nou.',
    ],
  ])('in %s: %s', (lang, key, values, expected) => {
    setLanguage(lang);
    expect(translate(key, values)).toBe(expected);
  });
});

describe('the table', () => {
  test('59 entries, each with a text for every language and the key’s placeholders', () => {
    expect(TABLE.size).toBe(59);
    for (const [key, texts] of TABLE) {
      const wanted = (key.match(/\{\w+\}/g) || []).sort();
      for (const lang of ['sq', 'it', 'ro']) {
        expect(texts[lang], `${lang}: ${key}`).toBeTruthy();
        expect((texts[lang].match(/\{\w+\}/g) || []).sort(), `${lang}: ${key}`).toEqual(wanted);
      }
    }
  });

  test('no text names places of another desktop', () => {
    for (const [key, texts] of TABLE) {
      for (const text of [key, texts.sq, texts.it, texts.ro]) {
        expect(text).not.toMatch(/\bMac\b|macOS|Finder|System Settings|Mac-u/);
      }
    }
  });
});

describe('language choice', () => {
  test.each([
    ['ro', 'en-US', 'ro'],
    [null, 'it-CH', 'it'],
    [null, 'de-DE', 'en'],
    ['de', 'sq-AL', 'sq'], // a stored value that is not one of ours is ignored
    ['', 'RO', 'ro'],
    [null, '', 'en'],
    [null, undefined, 'en'],
    [null, 'i', 'en'],
  ])('stored %s, browser %s: %s', (stored, browser, expected) => {
    expect(chooseLanguage(stored, browser)).toBe(expected);
  });

  test('the stored choice is read at start and a new one is stored and announced', () => {
    localStorage.setItem('lang', 'sq');
    expect(initLanguage()).toBe('sq');
    const seen = [];
    const stop = onLanguageChange((code) => seen.push(code));
    setLanguage('it');
    setLanguage('xx');
    stop();
    expect(seen).toEqual(['it']);
    expect(localStorage.getItem('lang')).toBe('it');
    expect(document.documentElement.lang).toBe('it');
  });

  test('storage that fails: the language still changes, and the start falls back', () => {
    vi.spyOn(window, 'localStorage', 'get').mockImplementation(() => {
      throw new Error('denied');
    });
    setLanguage('ro');
    expect(currentLanguage()).toBe('ro');
    vi.spyOn(navigator, 'language', 'get').mockReturnValue('it-IT');
    expect(initLanguage()).toBe('it');
  });
});
