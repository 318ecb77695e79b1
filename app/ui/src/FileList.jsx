import { invoke } from './bridge.js';
import { translate as t } from './i18n.js';
import { fileStatus } from './logic.js';

/** The session's file transfers, one row each, newest last; nothing while there are none. */
export function FileList({ files }) {
  if (files.length === 0) return null;
  return (
    <ul class="filelist">
      {files.map((f) => (
        <FileRow key={f.key} file={f} />
      ))}
    </ul>
  );
}

function FileRow({ file }) {
  const [kind, pct] = fileStatus(file);
  return (
    <li>
      <span class="dim">{file.dir === 'in' ? '↓' : '↑'}</span>
      <span class="name" title={file.name}>
        {file.name}
      </span>
      {kind === 'bad' && <span class="bad">{t('stopped')}</span>}
      {kind === 'reveal' && (
        <button
          type="button"
          class="link"
          onClick={() => invoke('reveal', { path: String(file.path ?? '') }).catch(() => {})}
        >
          {t('Show in folder')}
        </button>
      )}
      {kind === 'ok' && <span class="ok">{t('sent')}</span>}
      {kind === 'pct' && <span class="dim">{pct}%</span>}
    </li>
  );
}
