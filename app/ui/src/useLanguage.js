import { useEffect, useState } from 'preact/hooks';
import { currentLanguage, followStorage, onLanguageChange } from './i18n.js';

/** Re-renders the calling view whenever the page's language changes. */
export function useLanguage() {
  const [lang, setLang] = useState(currentLanguage());
  useEffect(() => {
    const stop = onLanguageChange(setLang);
    window.addEventListener('storage', followStorage);
    return () => {
      stop();
      window.removeEventListener('storage', followStorage);
    };
  }, []);
  return lang;
}
