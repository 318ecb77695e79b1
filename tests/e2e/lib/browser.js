// Starts Debian's Chromium headless through playwright-core, with a fresh profile that is
// removed again on close.
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const CHROMIUM = process.env.NIVRA_CHROMIUM || '/usr/bin/chromium';

// Flags without which Chromium's connections are refused on the test machines.
const FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// `visible`: a window on the display instead of a headless browser (the interactive viewer).
// `desktop`: "wayland" or "x11", the desktop that window opens on; without it Chromium picks,
// and it picks X11 unless the session type says Wayland.
export async function launchBrowser({ visible = false, desktop = '' } = {}) {
  const onDesktop = visible && desktop ? [`--ozone-platform=${desktop}`] : [];
  const profile = await mkdtemp(join(tmpdir(), 'nivra-viewer-'));
  let context;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: !visible,
      args: visible ? [...FLAGS.filter((f) => f !== '--headless'), ...onDesktop] : FLAGS,
      viewport: visible ? null : undefined,
    });
  } catch (err) {
    await rm(profile, { recursive: true, force: true });
    throw err;
  }
  const page = context.pages()[0] || (await context.newPage());
  return {
    page,
    async close() {
      try {
        await context.close();
      } finally {
        await rm(profile, { recursive: true, force: true });
      }
    },
  };
}
