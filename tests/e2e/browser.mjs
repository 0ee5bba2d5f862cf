// Debian's Chromium driven by playwright-core: a fresh profile per run, no downloads.
import { chromium } from 'playwright-core';
import { mkdtempSync } from 'node:fs';
import { join } from 'node:path';
import { tmpdir } from 'node:os';

export const BASE = process.env.OV_URL;       // the running server, e.g. http://127.0.0.1:8899
export const LIBRARY = process.env.OV_LIBRARY; // the demo library to scan
export const SCREENS = process.env.OV_SCREENS; // where screenshots go (optional)

export async function openBrowser() {
  const profile = mkdtempSync(join(process.env.OV_TMP || tmpdir(), 'chromium-'));
  return chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1440, height: 900 },
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      // The preview must start without a click on the page.
      '--autoplay-policy=no-user-gesture-required',
    ],
  });
}

// Fails the test on any script error of the page.
export function watchErrors(page) {
  const errors = [];
  page.on('pageerror', e => errors.push(String(e && e.stack || e)));
  return errors;
}

export async function shot(page, name) {
  if (!SCREENS) return;
  await page.screenshot({ path: join(SCREENS, name), fullPage: false });
}

// The page's own helpers, so the checks ask the server exactly what the page asked.
export async function serverRows(page, extra = {}) {
  return page.evaluate(async x => {
    const b = Object.assign(vq(), { offset: 0, limit: 500 }, x);
    return post('/rows', b);
  }, extra);
}
