// The page's languages: the current language, `translate` and the translation table.
// English texts are the keys; every other language maps each key to its own text.

export const LANGUAGES = [
  { code: 'en', name: 'English' },
  { code: 'sq', name: 'Shqip' },
  { code: 'it', name: 'Italiano' },
  { code: 'ro', name: 'Română' },
];

const CODES = new Set(LANGUAGES.map((l) => l.code));
export const STORAGE_KEY = 'lang';

// [English key, sq, it, ro]
const ROWS = [
  [
    'Let someone you trust help you on this computer.',
    "Lejo dikë të besuar t'ju ndihmojë në këtë kompjuter.",
    'Fatti aiutare su questo computer da una persona di fiducia.',
    'Lasă pe cineva de încredere să te ajute pe acest calculator.',
  ],
  [
    '{name} is controlling this computer',
    '{name} po e kontrollon këtë kompjuter',
    '{name} sta controllando questo computer',
    '{name} controlează acest calculator',
  ],
  [
    '{name} is viewing this computer',
    '{name} po e shikon këtë kompjuter',
    '{name} sta guardando questo computer',
    '{name} vede acest calculator',
  ],
  [
    'This desktop does not let them use the keyboard and mouse.',
    'Ky desktop nuk i lejon të përdorin tastierën dhe miun.',
    'Questo desktop non gli consente di usare tastiera e mouse.',
    'Acest desktop nu îi lasă să folosească tastatura și mouse-ul.',
  ],
  [
    'You can end the session at any time.',
    'Mund ta mbyllni seancën në çdo kohë.',
    'Puoi terminare la sessione in qualsiasi momento.',
    'Poți încheia sesiunea oricând.',
  ],
  ['End session', 'Mbyll seancën', 'Termina sessione', 'Încheie sesiunea'],
  ['Your ID', 'ID-ja juaj', 'Il tuo ID', 'ID-ul tău'],
  ['Session code', 'Kodi i seancës', 'Codice di sessione', 'Codul sesiunii'],
  ['Copy', 'Kopjo', 'Copia', 'Copiază'],
  ['Copied', 'U kopjua', 'Copiato', 'Copiat'],
  [
    'Give these to the person helping you. They connect from Nivra Gate and can see or control this computer only after you accept.',
    'Jepjani këto personit që ju ndihmon. Ai lidhet nga Nivra Gate dhe mund ta shohë ose kontrollojë këtë kompjuter vetëm pasi ju të pranoni.',
    'Comunicali a chi ti aiuta. Si collega da Nivra Gate e può vedere o controllare questo computer solo dopo che hai accettato.',
    'Dă-le persoanei care te ajută. Se conectează din Nivra Gate și poate vedea sau controla acest calculator doar după ce accepți.',
  ],
  ['In a session', 'Në seancë', 'In sessione', 'În sesiune'],
  ['Ready for a connection', 'Gati për lidhje', 'Pronto per una connessione', 'Pregătit pentru conectare'],
  ['New code', 'Kod i ri', 'Nuovo codice', 'Cod nou'],
  [
    'Connecting to the Nivra server…',
    'Po lidhet me serverin Nivra…',
    'Connessione al server Nivra…',
    'Se conectează la serverul Nivra…',
  ],
  ['Allow on this computer', 'Lejoni në këtë kompjuter', 'Consenti su questo computer', 'Permite pe acest calculator'],
  ['Screen Recording', 'Regjistrimi i ekranit', 'Registrazione schermo', 'Înregistrarea ecranului'],
  [
    'Needed so they can see the screen.',
    'Duhet që ata të shohin ekranin.',
    'Serve perché possa vedere lo schermo.',
    'Necesar ca să poată vedea ecranul.',
  ],
  ['Restart Nivra Remote', 'Rinis Nivra Remote', 'Riavvia Nivra Remote', 'Repornește Nivra Remote'],
  ['Allow', 'Lejo', 'Consenti', 'Permite'],
  ['Accessibility', 'Aksesueshmëria', 'Accessibilità', 'Accesibilitate'],
  [
    'Only if they should use the keyboard and mouse.',
    'Vetëm nëse duhet të përdorin tastierën dhe miun.',
    'Solo se deve usare tastiera e mouse.',
    'Doar dacă trebuie să folosească tastatura și mouse-ul.',
  ],
  [
    'Sign in to a desktop session on Xorg (pick it on the login screen), then restart Nivra Remote.',
    'Hyni në një seancë desktopi me Xorg (zgjidheni në ekranin e hyrjes), pastaj rinisni Nivra Remote.',
    'Accedi a una sessione desktop su Xorg (sceglila nella schermata di accesso), poi riavvia Nivra Remote.',
    'Conectează-te la o sesiune de desktop pe Xorg (alege-o în ecranul de autentificare), apoi repornește Nivra Remote.',
  ],
  ['They ended the session.', 'Ata e mbyllën seancën.', 'Ha terminato la sessione.', 'A încheiat sesiunea.'],
  ['You ended the session.', 'Ju e mbyllët seancën.', 'Hai terminato la sessione.', 'Ai încheiat sesiunea.'],
  [
    'The session ended: {reason}',
    'Seanca u mbyll: {reason}',
    'La sessione è terminata: {reason}',
    'Sesiunea s-a încheiat: {reason}',
  ],
  [
    'Downloading the update… {p}%',
    'Po shkarkohet përditësimi… {p}%',
    "Download dell'aggiornamento… {p}%",
    'Se descarcă actualizarea… {p}%',
  ],
  [
    'Downloading the update…',
    'Po shkarkohet përditësimi…',
    "Download dell'aggiornamento…",
    'Se descarcă actualizarea…',
  ],
  [
    'Version {v} is available.',
    'Versioni {v} është gati.',
    'È disponibile la versione {v}.',
    'Versiunea {v} este disponibilă.',
  ],
  ['Install and restart', 'Instalo dhe rinis', 'Installa e riavvia', 'Instalează și repornește'],
  ['Licences', 'Licencat', 'Licenze', 'Licențe'],
  ['Language', 'Gjuha', 'Lingua', 'Limba'],
  ['Connection request', 'Kërkesë për lidhje', 'Richiesta di connessione', 'Cerere de conectare'],
  [
    '{name} wants to connect to this computer',
    '{name} kërkon të lidhet me këtë kompjuter',
    '{name} vuole collegarsi a questo computer',
    '{name} vrea să se conecteze la acest calculator',
  ],
  ['Someone', 'Dikush', 'Qualcuno', 'Cineva'],
  [
    "They entered this computer's ID and session code. Choose what they may do; you can end the session at any time.",
    'Ata futën ID-në dhe kodin e seancës së këtij kompjuteri. Zgjidhni çfarë mund të bëjnë; mund ta mbyllni seancën në çdo kohë.',
    "Ha inserito l'ID e il codice di sessione di questo computer. Scegli cosa può fare; puoi terminare la sessione in qualsiasi momento.",
    'A introdus ID-ul și codul sesiunii acestui calculator. Alege ce poate face; poți încheia sesiunea oricând.',
  ],
  [
    'Nivra Remote may not record the screen yet, so they would see nothing. Allow Screen Recording first.',
    'Nivra Remote ende nuk lejohet të regjistrojë ekranin, ndaj nuk do të shihnin asgjë. Lejoni fillimisht Regjistrimin e ekranit.',
    'Nivra Remote non può ancora registrare lo schermo, quindi non vedrebbe nulla. Consenti prima la Registrazione schermo.',
    'Nivra Remote nu are încă voie să înregistreze ecranul, deci nu ar vedea nimic. Permite mai întâi înregistrarea ecranului.',
  ],
  [
    'To let them use the keyboard and mouse, your desktop may ask you to allow Nivra Remote in Accessibility the first time.',
    "Që të përdorin tastierën dhe miun, desktopi juaj mund t'ju kërkojë herën e parë të lejoni Nivra Remote te Aksesueshmëria.",
    'Per fargli usare tastiera e mouse, la prima volta il desktop potrebbe chiederti di consentire Nivra Remote in Accessibilità.',
    'Ca să poată folosi tastatura și mouse-ul, desktopul îți poate cere prima dată să permiți Nivra Remote la Accesibilitate.',
  ],
  ['Decline', 'Refuzo', 'Rifiuta', 'Refuză'],
  ['View only', 'Vetëm shikim', 'Solo visione', 'Doar vizualizare'],
  ['Allow control', 'Lejo kontrollin', 'Consenti il controllo', 'Permite controlul'],
  ['Remote session', 'Seancë në distancë', 'Sessione remota', 'Sesiune la distanță'],
  [
    'End the session first.',
    'Mbyllni fillimisht seancën.',
    'Termina prima la sessione.',
    'Încheie mai întâi sesiunea.',
  ],
  [
    'That request is no longer waiting.',
    'Kjo kërkesë nuk pret më.',
    'Questa richiesta non è più in attesa.',
    'Această cerere nu mai așteaptă.',
  ],
  [
    'Nivra Remote is not connected to the server.',
    'Nivra Remote nuk është i lidhur me serverin.',
    'Nivra Remote non è collegato al server.',
    'Nivra Remote nu este conectat la server.',
  ],
  [
    'That request waited too long. Ask them to connect again.',
    'Kjo kërkesë priti shumë gjatë. Kërkojuni të lidhen sërish.',
    'Questa richiesta ha atteso troppo. Chiedigli di collegarsi di nuovo.',
    'Cererea a așteptat prea mult. Roagă-i să se conecteze din nou.',
  ],
  [
    'The connection could not be set up. Ask them to connect again.',
    'Lidhja nuk u krijua dot. Kërkojuni të lidhen sërish.',
    'Non è stato possibile stabilire la connessione. Chiedigli di collegarsi di nuovo.',
    'Conexiunea nu a putut fi stabilită. Roagă-i să se conecteze din nou.',
  ],
  [
    'Nivra Remote cannot record this screen. Sign in to a desktop session on Xorg, then restart Nivra Remote.',
    'Nivra Remote nuk mund ta regjistrojë këtë ekran. Hyni në një seancë desktopi me Xorg, pastaj rinisni Nivra Remote.',
    'Nivra Remote non può registrare questo schermo. Accedi a una sessione desktop su Xorg, poi riavvia Nivra Remote.',
    'Nivra Remote nu poate înregistra acest ecran. Conectează-te la o sesiune de desktop pe Xorg, apoi repornește Nivra Remote.',
  ],
  [
    'No connection to the Nivra server. Check the internet connection; Nivra Remote keeps trying.',
    'Nuk ka lidhje me serverin Nivra. Kontrolloni internetin; Nivra Remote vazhdon të provojë.',
    'Nessuna connessione al server Nivra. Controlla la connessione a internet; Nivra Remote continua a riprovare.',
    'Nu există conexiune la serverul Nivra. Verifică internetul; Nivra Remote încearcă în continuare.',
  ],
  [
    'Messages with the person helping you appear here.',
    'Mesazhet me personin që ju ndihmon shfaqen këtu.',
    'Qui compaiono i messaggi con la persona che ti aiuta.',
    'Aici apar mesajele cu persoana care te ajută.',
  ],
  ['Write a message…', 'Shkruani një mesazh…', 'Scrivi un messaggio…', 'Scrie un mesaj…'],
  ['Message', 'Mesazh', 'Messaggio', 'Mesaj'],
  ['Send', 'Dërgo', 'Invia', 'Trimite'],
  ['Send files…', 'Dërgo skedarë…', 'Invia file…', 'Trimite fișiere…'],
  ['Show in folder', 'Shfaq në dosje', 'Mostra nella cartella', 'Arată în dosar'],
  ['sent', 'u dërgua', 'inviato', 'trimis'],
  ['stopped', 'u ndal', 'interrotto', 'oprit'],
  ['No session is running.', 'Nuk ka seancë aktive.', 'Nessuna sessione in corso.', 'Nu rulează nicio sesiune.'],
  [
    'Only received files are shown.',
    'Shfaqen vetëm skedarët e marrë.',
    'Si mostrano solo i file ricevuti.',
    'Se arată doar fișierele primite.',
  ],
];

/** English key -> { sq, it, ro }. */
export const TABLE = new Map(ROWS.map(([en, sq, it, ro]) => [en, { sq, it, ro }]));

let current = 'en';
const subscribers = new Set();

function readStored() {
  try {
    return window.localStorage.getItem(STORAGE_KEY);
  } catch {
    return null;
  }
}

/** The first language: the stored one, else the browser's first two letters, else English. */
export function chooseLanguage(stored, browserLanguage) {
  if (typeof stored === 'string' && CODES.has(stored)) return stored;
  const prefix = String(browserLanguage || 'en')
    .slice(0, 2)
    .toLowerCase();
  return CODES.has(prefix) ? prefix : 'en';
}

export function isLanguage(code) {
  return CODES.has(code);
}

export function currentLanguage() {
  return current;
}

function apply(code) {
  if (code === current) return;
  current = code;
  if (typeof document !== 'undefined') document.documentElement.lang = code;
  for (const fn of subscribers) fn(code);
}

/** Picks the language the page starts with (called once when the page loads). */
export function initLanguage() {
  const nav = typeof navigator !== 'undefined' ? navigator.language : '';
  current = chooseLanguage(readStored(), nav);
  if (typeof document !== 'undefined') document.documentElement.lang = current;
  return current;
}

/** Makes `code` the page's language and stores it; a failure to store is ignored. */
export function setLanguage(code) {
  if (!CODES.has(code)) return;
  try {
    window.localStorage.setItem(STORAGE_KEY, code);
  } catch {
    // Not kept for the next start; the page still switches.
  }
  apply(code);
}

/** Follows a language chosen in the application's other window. */
export function followStorage(event) {
  if (event.key === STORAGE_KEY && CODES.has(event.newValue)) apply(event.newValue);
}

export function onLanguageChange(fn) {
  subscribers.add(fn);
  return () => subscribers.delete(fn);
}

/**
 * The text of `key` in the current language, with each {placeholder} replaced by its
 * value from `values`. Values are put in after translating and are never translated.
 * A key the table lacks comes back as it is.
 */
export function translate(key, values) {
  const text = String(key);
  let out = text;
  if (current !== 'en') {
    const entry = TABLE.get(text);
    const t = entry && entry[current];
    if (t) out = t;
  }
  if (!values) return out;
  return out.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name) =>
    Object.prototype.hasOwnProperty.call(values, name) && values[name] !== undefined ? String(values[name]) : whole,
  );
}
