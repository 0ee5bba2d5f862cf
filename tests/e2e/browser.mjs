// Debian's Chromium driven by playwright-core: a fresh profile per run, no downloads.
// Every server wants its per-launch secret: the browser contexts opened here get it as the
// program's pages get it (the URL that carries it once sets the cookie), and fetch() from
// the tests sends the cookie to every server started here.
import { chromium } from 'playwright-core';
import { mkdtempSync, readFileSync, writeFileSync, chmodSync, existsSync, readdirSync } from 'node:fs';
import { createHash } from 'node:crypto';
import { join, basename } from 'node:path';
import { tmpdir } from 'node:os';

export const BASE = process.env.OV_URL;       // the running server, e.g. http://127.0.0.1:8899
export const KEY = process.env.OV_KEY;        // its per-launch secret
export const LIBRARY = process.env.OV_LIBRARY; // the demo library to scan
export const SCREENS = process.env.OV_SCREENS; // where screenshots go (optional)

// MP3 clips of the demo library, outside hidden, Serato and holding folders. `distinct`
// keeps one per content and per file name, and only plain names a test can type.
export function demoClips(want, { distinct = false } = {}) {
  const found = [];
  const sha = p => createHash('sha256').update(readFileSync(p)).digest('hex');
  const walk = dir => {
    for (const e of readdirSync(dir, { withFileTypes: true })) {
      if (found.length >= want) return;
      if (e.name.startsWith('.') || e.name.startsWith('_') || e.name === 'Pellwick') continue;
      const p = join(dir, e.name);
      if (e.isDirectory()) walk(p);
      else if (!distinct && e.name.endsWith('.mp3')) found.push({ p });
      else if (distinct && /^[\w .,()&'-]+\.mp3$/.test(e.name)) {
        const h = sha(p);
        if (!found.some(x => x.h === h || basename(x.p) === e.name)) found.push({ p, h });
      }
    }
  };
  walk(LIBRARY);
  return found;
}

const secrets = new Map();  // server origin -> secret
const contexts = new Set(); // open browser contexts, which get the cookie of every server
if (BASE && KEY) secrets.set(new URL(BASE).origin, KEY);

// The cookie that carries the secret of the server at `origin` ('' when unknown).
export function cookieFor(origin) {
  const key = secrets.get(new URL(origin).origin);
  return key ? `lm_key_${new URL(origin).port}=${key}` : '';
}

// A context takes the cookie the way a browser does: by opening the URL with the secret.
async function admit(ctx, origin) {
  const r = await ctx.request.get(`${origin}/?k=${secrets.get(origin)}`, { maxRedirects: 0 });
  if (r.status() !== 302) throw new Error(`${origin}: the URL with the secret answered ${r.status()}`);
}

// The tests' own requests carry the cookie, as the pages' requests do.
const plainFetch = globalThis.fetch;
export const fetchWithoutSecret = (...args) => plainFetch(...args);
globalThis.fetch = (input, init = {}) => {
  const url = typeof input === 'string' || input instanceof URL ? String(input) : input.url;
  const cookie = /^https?:/.test(url) ? cookieFor(url) : '';
  const headers = new Headers(init.headers || {});
  if (cookie && !headers.has('cookie')) headers.set('cookie', cookie);
  return plainFetch(input, { ...init, headers });
};

export async function openBrowser() {
  const profile = mkdtempSync(join(process.env.OV_TMP || tmpdir(), 'chromium-'));
  const ctx = await launch(profile);
  contexts.add(ctx);
  ctx.on('close', () => contexts.delete(ctx));
  for (const origin of secrets.keys()) await admit(ctx, origin);
  return ctx;
}

// A browser context without any secret (for the tests of the guard itself).
export async function openBareBrowser() {
  return launch(mkdtempSync(join(process.env.OV_TMP || tmpdir(), 'chromium-')));
}

function launch(profile) {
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

// A copy of the program of its own, on a home of its own, for tests that change files (so
// they never disturb the shared server). `env` adds to the environment; the folders of the
// home are made here. Resolves when it serves.
export async function startServer(home, env = {}) {
  const { spawn } = await import('node:child_process');
  const { mkdirSync } = await import('node:fs');
  const bin = process.env.OV_BIN;
  if (!bin) throw new Error('run through tests/e2e/run (OV_BIN)');
  // The stand-in browser keeps the private page it is given: it forwards to the URL with
  // the secret.
  const opened = join(home, 'opened.html');
  const browser = join(home, 'browser');
  writeFileSync(browser, `#!/bin/bash\ncp "$(printf '%b' "$(printf '%s' "\${1#file://}" | sed 's/%\\([0-9A-F][0-9A-F]\\)/\\\\x\\1/g')")" '${opened}'\n`);
  chmodSync(browser, 0o755);
  const e = Object.assign({}, process.env, {
    HOME: join(home, 'home'), OV_HOME: join(home, 'ov-home'), XDG_DATA_HOME: join(home, 'home/.local/share'),
    XDG_CONFIG_HOME: join(home, 'home/.config'), XDG_CACHE_HOME: join(home, 'home/.cache'), BROWSER: browser,
  }, env);
  for (const d of [e.HOME, e.OV_HOME]) mkdirSync(d, { recursive: true });
  // Port 0 is not offered by the program: ask for a high port; it moves on when that is taken.
  const port = 20000 + Math.floor(Math.random() * 20000);
  const proc = spawn(bin, ['--port', String(port)], { env: e, stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  proc.stdout.on('data', d => { log += d; });
  proc.stderr.on('data', d => { log += d; });
  const t0 = Date.now();
  let url = null;
  while (!url && Date.now() - t0 < 20000) {
    if (proc.exitCode != null) throw new Error('the program exited:\n' + log);
    const m = /http:\/\/127\.0\.0\.1:\d+/.exec(log);
    const k = existsSync(opened) && /\?k=([0-9a-f]+)/.exec(readFileSync(opened, 'utf8'));
    if (m && k) {
      secrets.set(m[0], k[1]);
      const ok = await fetch(m[0] + '/progress').then(r => r.ok, () => false);
      if (ok) url = m[0];
    }
    if (!url) await new Promise(r => setTimeout(r, 100));
  }
  if (!url) { proc.kill(); throw new Error('the program did not start serving:\n' + log); }
  for (const ctx of contexts) await admit(ctx, url);
  return {
    url, key: secrets.get(url), env: e, proc,
    log: () => log,
    stop: () => new Promise(r => { if (proc.exitCode != null) return r(); proc.once('exit', r); proc.kill('SIGINT'); }),
  };
}

// Scans `folder` on a server of `startServer` in the background, as the start page does,
// and answers the scan's result once it is posted.
export async function scanned(srv, folder, { quick }) {
  const { until } = await import('./gate.mjs');
  const r = await fetch(srv.url + '/scan', {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ folder, min_kbps: 0, bg: true, quick }),
  }).then(x => x.json());
  if (r.error) throw new Error(`the scan was refused: ${JSON.stringify(r)}`);
  return until(async () => {
    const p = await fetch(srv.url + '/progress').then(x => x.json());
    return p.scan_result && typeof p.scan_result === 'object' ? p.scan_result : null;
  }, 'the scan to end', 120000);
}
