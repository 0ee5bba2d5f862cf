// The genre agreement, Quick Scan, the genre panel and Help Mode in a real browser. Runs
// its own copy of the program on a fresh home (no agreement yet) over a small library whose
// songs carry genre tags written here: nine genres, so the panel folds three away.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { openBrowser, watchErrors, shot, serverRows, startServer, demoClips, LIBRARY } from './browser.mjs';

let srv, ctx, page, errors, music;

// The clip's bytes without its own ID3v2 tag, behind a tag of ours that holds only `genre`.
function tagged(clip, genre) {
  let audio = clip;
  if (audio.subarray(0, 3).toString('latin1') === 'ID3') {
    const size = (audio[6] << 21) | (audio[7] << 14) | (audio[8] << 7) | audio[9];
    audio = audio.subarray(10 + size + ((audio[5] & 0x10) ? 10 : 0));
  }
  const text = Buffer.concat([Buffer.from([0]), Buffer.from(genre, 'latin1')]);
  const frame = Buffer.concat([Buffer.from('TCON', 'latin1'), Buffer.from([0, 0, 0, text.length, 0, 0]), text]);
  const n = frame.length;
  const head = Buffer.from([0x49, 0x44, 0x33, 3, 0, 0, (n >> 21) & 127, (n >> 14) & 127, (n >> 7) & 127, n & 127]);
  return Buffer.concat([head, frame, audio]);
}

// Nine genres, Hip Hop the largest; one song without a real genre.
const GENRES = ['Hip Hop', 'Hip Hop', 'Hip Hop', 'R&B', 'Latin', 'Latin', 'House', 'Rock', 'Oldies', 'Pop', 'Reggae', 'Freestyle', 'N/A'];

before(async () => {
  assert.ok(LIBRARY && process.env.OV_TMP, 'run through tests/e2e/run');
  const home = mkdtempSync(join(process.env.OV_TMP, 'genre-'));
  music = join(home, 'music');
  mkdirSync(music, { recursive: true });
  const clip = readFileSync(demoClips(1)[0].p);
  GENRES.forEach((g, k) => writeFileSync(join(music, `Artist ${k} - Song ${k}.mp3`), tagged(clip, g)));
  srv = await startServer(home);
  ctx = await openBrowser();
  page = await ctx.newPage();
  errors = watchErrors(page);
});
after(async () => {
  if (ctx) await ctx.close();
  if (srv) await srv.stop();
});

test('start page: the scan waits for the genre agreement', async () => {
  await page.goto(srv.url + '/start');
  await page.waitForSelector('#lmAgree');
  assert.equal(await page.locator('#lmAgree h3').innerText(), 'Genre Breakdown');
  assert.match(await page.locator('#lmAgree p').innerText(), /never add, change or erase your tags/);
  for (const id of ['#scan', '#lmQuick']) {
    assert.ok(await page.isDisabled(id), `${id} disabled`);
    assert.equal(await page.getAttribute(id, 'title'), 'Tick the box above first.');
  }
  // Quick Scan stands before the scan button; the slow-drive note after the time left.
  assert.ok(await page.evaluate(() => document.getElementById('lmQuick').nextElementSibling.id === 'scan'));
  assert.ok(await page.evaluate(() => document.getElementById('pleft').nextElementSibling.id === 'pnote'));
  assert.equal(await page.evaluate(() => lmSlowNote({ slow_drive: true })), 'Slow drive detected. Scanning from your fastest drive is quicker.');
  assert.equal(await page.evaluate(() => lmSlowNote({ slow_drive: false })), '');
  await shot(page, 'genre-agree.png');

  await page.check('#lmAgreeBox');
  await page.waitForFunction(() => !document.getElementById('scan').disabled);
  assert.ok(await page.isEnabled('#lmQuick'));
  assert.ok(await page.isHidden('#lmAgree'));
  const state = await fetch(srv.url + '/genre/state').then(r => r.json());
  assert.equal(state.agreed, true);

  // A fresh load of an agreed home shows no card and ready buttons.
  await page.reload();
  await page.waitForFunction(() => !document.getElementById('scan').disabled);
  assert.equal(await page.locator('#lmAgree').count(), 0);
});

test('Quick Scan sends a quick scan, then the panel lists the genres', async () => {
  const scans = [];
  page.on('request', r => { if (r.url().endsWith('/scan')) scans.push(r.postDataJSON()); });
  await page.fill('#path', music);
  await page.click('#lmQuick');
  await page.waitForURL(/\/app$/, { timeout: 120000 });
  assert.equal(scans.length, 1);
  assert.equal(scans[0].quick, true);

  await page.waitForSelector('.gpie .bar');
  assert.equal(await page.locator('.gpie .gh b').innerText(), 'Your crate by genre');
  assert.equal(await page.locator('.gpie .gcount').innerText(), '12 songs');
  const names = () => page.$$eval('.gpie .bar', bs => bs.map(b => b.dataset.g));
  assert.deepEqual(await names(), ['Hip Hop', 'Latin', 'R&B / Soul', 'House / Dance', 'Rock / Alt', 'Oldies / 80s']);
  assert.equal(await page.locator('.gpie .more').innerText(), '+ 3 more ▾');
  assert.match(await page.locator('.gpie .unt').innerText(), /Not sorted: 1 untagged/);
  await page.click('.gpie .more');
  await page.waitForFunction(() => document.querySelectorAll('.gpie .bar').length === 9);
  assert.equal(await page.locator('.gpie .more').innerText(), 'Show less ▴');
  await shot(page, 'genre-panel.png');
});

test('a genre bar filters the rows to it; a second click clears it', async () => {
  const rowsGenres = async () => (await serverRows(page)).rows.map(r => r.gn);
  await page.click('.gpie .bar[data-g="Latin"]');
  await page.waitForFunction(() => window.lmGN === 'Latin' && TOTAL === 2);
  const latin = await rowsGenres();
  assert.equal(latin.length, 2);
  assert.ok(latin.every(g => g === 'Latin'), JSON.stringify(latin));
  assert.equal(await page.getAttribute('.gpie .bar[data-g="Latin"]', 'aria-pressed'), 'true');
  assert.ok(await page.evaluate(() => document.querySelector('.gpie .bar[data-g="Hip Hop"]').classList.contains('dim')));

  await page.click('.gpie .bar[data-g="Latin"]');
  await page.waitForFunction(() => window.lmGN === '' && TOTAL === 13);
  assert.ok(new Set(await rowsGenres()).size > 2);
});

test('Help Mode: tips for buttons, rows and categories; hover texts come back', async () => {
  assert.equal(await page.getAttribute('#lmHelp', 'aria-pressed'), 'false');
  assert.ok(await page.evaluate(() => document.getElementById('lmHelp').classList.contains('lmPulse')), 'pulses until first used');
  const seen = page.waitForResponse(r => r.url().endsWith('/help/seen'));
  await page.click('#lmHelp');
  await seen;
  assert.equal(await page.getAttribute('#lmHelp', 'aria-label'), 'Help Mode: on. Click to turn off.');
  assert.ok(await page.evaluate(() => document.body.classList.contains('lmHelpOn')));
  assert.equal((await fetch(srv.url + '/help/state').then(r => r.json())).seen, true);

  // The tip shown once the pointer is over `sel` (waits for `want` a little, so a tip still
  // showing from the last element is not taken for this one's).
  const tipAt = async (sel, want) => {
    await page.hover(sel);
    await page.waitForFunction(t => {
      const b = document.getElementById('lmTip');
      return !b.hidden && b.textContent === t;
    }, want, { timeout: 5000 }).catch(() => {});
    return page.evaluate(() => { const b = document.getElementById('lmTip'); return b.hidden ? null : b.textContent; });
  };
  const expectTip = async (sel, want) => assert.equal(await tipAt(sel, want), want, sel);
  const hist = await page.getAttribute('#bHist', 'title');
  assert.ok(hist, 'the button has a hover text');
  await expectTip('#bHist', 'Undo screen: put back the last move, or see your history and undo any clean-up.');
  assert.equal(await page.getAttribute('#bHist', 'title'), null, 'no native tooltip on top of the tip');
  await expectTip('#tb tr[data-r] td:nth-child(4)', 'Click to select. Drag it onto the turntable to listen.');
  await expectTip('#navT [data-t="dupes"]', 'Same song found more than once. Pick which copy to keep.');
  await expectTip('th[data-k="name"] .sh', 'Click to sort by this column; click again to reverse.');
  await expectTip('.gpie .bar[data-g="Latin"]', 'Songs in this genre. Click to show only these songs; click again to clear.');

  // Hover texts may carry file names: they show as text, never as markup.
  await page.evaluate(() => {
    const s = document.createElement('span');
    s.id = 'lmNameProbe';
    s.title = '<img src=x onerror="window.lmInjected=1">Song.mp3';
    s.textContent = 'probe';
    s.style.cssText = 'position:fixed;left:300px;top:300px;z-index:99';
    document.body.appendChild(s);
  });
  await expectTip('#lmNameProbe', '<img src=x onerror="window.lmInjected=1">Song.mp3');
  assert.equal(await page.evaluate(() => document.getElementById('lmTip').children.length), 0);
  assert.equal(await page.evaluate(() => window.lmInjected), undefined);

  await page.click('#lmHelp');
  assert.ok(await page.isHidden('#lmTip'));
  assert.equal(await page.getAttribute('#bHist', 'title'), hist, 'the hover text is back');
  assert.equal(await page.locator('[data-tip]').count(), 0);
  assert.deepEqual(errors, []);
});

test('the tip table follows the feature switches', async () => {
  const count = p => p.evaluate(() => ({ n: lmTips.length, sels: lmTips.map(t => t[0]), routes: LM_ROUTES }));
  const def = await count(page);
  for (const off of ['.thm button', '#bWatch', '#bHealth', '.nv[data-t="mp4"]']) assert.ok(!def.sels.includes(off), off);
  // Controls of routes the server does not answer yet lose their tips too.
  const routed = { '#bOrg': 'POST /organize/preview', '#bShare': 'POST /card', '#bSer': 'POST /serato/review', '#go': 'GET /cleanup' };
  let missing = 0;
  for (const [sel, route] of Object.entries(routed)) {
    const served = def.routes.includes(route);
    assert.equal(def.sels.includes(sel), served, sel);
    if (!served) missing += sel === '#go' ? 4 : 1;  // the orange-files page takes four tips with it
  }
  assert.equal(def.n, 72 - missing);

  const home = mkdtempSync(join(process.env.OV_TMP, 'genre-legacy-'));
  const legacy = await startServer(home, { LM_LEGACY_UI: '1' });
  try {
    const p2 = await ctx.newPage();
    await p2.goto(legacy.url + '/start');
    await p2.waitForSelector('#lmHelp');
    const all = await count(p2);
    // Watch folder, library health and the video category come back; the look switcher
    // too once its route is served.
    assert.equal(all.n, def.n + 3 + (def.routes.includes('POST /settings') ? 1 : 0));
    for (const on of ['#bWatch', '#bHealth', '.nv[data-t="mp4"]']) assert.ok(all.sels.includes(on), on);
    await p2.close();
  } finally {
    await legacy.stop();
  }
});
