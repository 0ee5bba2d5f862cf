// The per-launch secret in a real browser: without it every page and file is refused; the
// private page the program hands the browser, and the URL that carries the secret, both end
// on the clean page URL; a page of another site (or of another port of this host) cannot
// play a song through /file; and our pages refuse to be shown in a frame. Runs its own copy
// of the program.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { mkdirSync, mkdtempSync, readdirSync, copyFileSync } from 'node:fs';
import { join } from 'node:path';
import { openBrowser, openBareBrowser, startServer, fetchWithoutSecret, demoClips, LIBRARY } from './browser.mjs';

let base, srv, other, otherPort, ctx, bare;

before(async () => {
  assert.ok(LIBRARY, 'run through tests/e2e/run');
  base = mkdtempSync(join(process.env.OV_TMP, 'secret-'));
  const music = join(base, 'music');
  mkdirSync(music, { recursive: true });
  copyFileSync(demoClips(1)[0].p, join(music, 'Artist - Song.mp3'));
  srv = await startServer(base);
  const scan = await fetch(srv.url + '/scan', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ folder: music, quick: true }),
  }).then(r => r.json());
  assert.equal(scan.ok, true, JSON.stringify(scan));
  // Another site: a page whose <audio> points at the app's /file.
  other = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(`<!doctype html><title>other</title>
<audio id="a" preload="auto" src="${srv.url}/file?i=0"></audio>
<script>
  const a = document.getElementById('a');
  a.addEventListener('loadedmetadata', () => { window.result = 'loaded'; });
  a.addEventListener('error', () => { window.result = 'error'; });
  fetch('${srv.url}/progress', { credentials: 'include', mode: 'no-cors' }).then(() => {}, () => {});
</script>`);
  });
  await new Promise(r => other.listen(0, '127.0.0.1', r));
  otherPort = other.address().port;
  ctx = await openBrowser();
  bare = await openBareBrowser();
});

after(async () => {
  if (ctx) await ctx.close();
  if (bare) await bare.close();
  if (other) other.close();
  if (srv) await srv.stop();
});

test('without the secret every request is refused with 403 {}', async () => {
  for (const path of ['/', '/progress', '/data', '/file?i=0', '/history', `/?k=${'0'.repeat(64)}`]) {
    const r = await fetchWithoutSecret(srv.url + path, { redirect: 'manual' });
    assert.equal(r.status, 403, path);
    assert.equal(await r.text(), '{}', path);
  }
  const post = await fetchWithoutSecret(srv.url + '/cancel', { method: 'POST', body: '{}' });
  assert.equal(post.status, 403);
  // A browser that never saw the secret gets the same.
  const page = await bare.newPage();
  const r = await page.goto(srv.url + '/');
  assert.equal(r.status(), 403);
  assert.equal(await page.evaluate(() => document.body.innerText.trim()), '{}');
  await page.close();
});

test('the URL with the secret and the private page both end on the clean page URL', async () => {
  // A scan is loaded, so the page at / is the results page.
  const page = await bare.newPage();
  const r = await page.goto(`${srv.url}/?k=${srv.key}`);
  assert.equal(r.status(), 200);
  assert.equal(page.url(), srv.url + '/', 'the address bar keeps no secret');
  assert.equal(await page.title(), 'Orvanta BETA');
  assert.equal((await page.evaluate(() => fetch('/progress').then(x => x.status))), 200);
  // The cookie is not readable by the page's scripts.
  assert.equal(await page.evaluate(() => document.cookie), '');
  await page.close();

  // The private page the program gave the browser, opened by a fresh browser as the
  // default browser would open it.
  const fresh = await openBareBrowser();
  try {
    const p = await fresh.newPage();
    await p.goto('file://' + join(base, 'opened.html'));
    await p.waitForURL(srv.url + '/', { timeout: 20000 });
    await p.waitForLoadState('load');
    assert.equal(await p.title(), 'Orvanta BETA');
    assert.equal((await p.evaluate(() => fetch('/progress').then(r => r.status))), 200);
  } finally {
    await fresh.close();
  }
});

test('another site cannot play a song through /file; our own page can', async () => {
  const page = await ctx.newPage();
  await page.goto(srv.url + '/');
  const own = await page.evaluate(() => new Promise(res => {
    const a = new Audio('/file?i=0');
    a.addEventListener('loadedmetadata', () => res('loaded'));
    a.addEventListener('error', () => res('error'));
  }));
  assert.equal(own, 'loaded');

  // Another host (cross-site: the SameSite cookie stays home) and another port of this host
  // (same site, so the cookie goes along, and the browser says where the request came from).
  for (const origin of [`http://localhost:${otherPort}`, `http://127.0.0.1:${otherPort}`]) {
    const statuses = [];
    const watch = r => { if (r.url().startsWith(srv.url)) statuses.push(r.status()); };
    page.on('response', watch);
    await page.goto(origin + '/');
    await page.waitForFunction(() => window.result, null, { timeout: 20000 });
    assert.equal(await page.evaluate(() => window.result), 'error', origin);
    page.off('response', watch);
    assert.ok(statuses.length > 0 && statuses.every(s => s === 403), `${origin}: ${statuses}`);
  }
  await page.close();
});

test('our pages refuse to be shown in a frame', async () => {
  const page = await ctx.newPage();
  const r = await page.goto(srv.url + '/');
  assert.equal(r.headers()['x-frame-options'], 'DENY');
  assert.equal(r.headers()['content-security-policy'], "frame-ancestors 'none'");
  // Even our own origin may not frame them: the frame gets the browser's error page.
  const framed = await page.evaluate(() => new Promise(res => {
    const f = document.createElement('iframe');
    f.src = '/start';
    f.addEventListener('load', () => {
      let href = null;
      try { href = f.contentDocument && f.contentDocument.location.href; } catch { href = null; }
      res(href);
    });
    document.body.appendChild(f);
  }));
  assert.notEqual(framed, srv.url + '/start', 'the start page showed inside a frame');
  await page.close();
});
