// The main window. Its state and the talk with the window shell live in mainPage/
// (state.js: what the window knows; useMainPage.js: events, hosting, commands); each box
// it shows is a component of its own there.
import { translate as t } from './i18n.js';
import { Logo } from './Logo.jsx';
import { ConsentDialog } from './mainPage/ConsentDialog.jsx';
import { DragStrip } from './mainPage/DragStrip.jsx';
import { Footer } from './mainPage/Footer.jsx';
import { HostCard } from './mainPage/HostCard.jsx';
import { LiveBox } from './mainPage/LiveBox.jsx';
import { PermissionsBox } from './mainPage/PermissionsBox.jsx';
import { UpdateBox } from './mainPage/UpdateBox.jsx';
import { useMainPage } from './mainPage/useMainPage.js';
import { TalkPanel } from './TalkPanel.jsx';
import { useLanguage } from './useLanguage.js';

export function MainPage() {
  useLanguage();
  const page = useMainPage();
  const { hostInfo, errorLine, requests, liveSession, sessionSerial, note, busy, copied, version, update, progress } =
    page.state;
  const inSession = !!liveSession;
  // One request shows at a time, the oldest first; the window behind it takes no input.
  const request = requests.length > 0 ? requests[0] : null;

  return (
    <>
      <DragStrip />
      <main class="main" inert={request !== null}>
        <header class="header">
          <Logo size={44} />
          <div>
            <h1>Nivra Remote</h1>
            <p class="sub">{t('Let someone you trust help you on this computer.')}</p>
          </div>
        </header>

        {liveSession && (
          <>
            <LiveBox session={liveSession} onEnd={page.endSession} />
            <TalkPanel key={sessionSerial} />
          </>
        )}

        <HostCard
          hostInfo={hostInfo}
          errorLine={errorLine}
          copied={copied}
          inSession={inSession}
          busy={busy}
          onCopy={page.copy}
          onNewCode={page.renewCode}
        />
        <PermissionsBox
          hostInfo={hostInfo}
          screenAsked={page.state.screenAsked}
          onAllow={page.allow}
          onRelaunch={page.relaunch}
        />

        {hostInfo && errorLine && <p class="err">{t(errorLine)}</p>}
        {note && <p class="note">{t(...note)}</p>}

        {update && (
          <UpdateBox update={update} progress={progress} inSession={inSession} onInstall={page.installUpdate} />
        )}

        <Footer version={version} onLicences={page.openLicences} />
      </main>

      {request && <ConsentDialog request={request} hostInfo={hostInfo} busy={busy} decide={page.decide} />}
    </>
  );
}
