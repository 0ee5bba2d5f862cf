// The start and results pages in a real browser, against the real program serving a
// generated library. One browser page walks the whole road, so the tests run in order. The
// program runs on a home of its own with a gated ffmpeg (gate.mjs), so the scan can be held
// inside its fake-320 check while the test watches the bar.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { openBrowser, watchErrors, shot, serverRows, startServer, LIBRARY } from './browser.mjs';
import { FfmpegGate, until } from './gate.mjs';

let BASE, srv, gate, ctx, page, errors;
const answers = [];  // every reply the pages got: method, path, status
const inflight = new Set();  // requests of the pages still waiting for their end
const sleep = ms => new Promise(r => setTimeout(r, ms));

before(async () => {
  assert.ok(LIBRARY && process.env.OV_TMP, 'run through tests/e2e/run');
  const home = mkdtempSync(join(process.env.OV_TMP, 'pages-'));
  // This user agreed to the genre breakdown once, so the scan buttons are ready (the
  // agreement card has its own test in genre.test.mjs).
  mkdirSync(join(home, 'ov-home'), { recursive: true });
  writeFileSync(join(home, 'ov-home', 'genre_agreement.json'),
    JSON.stringify({ agreed: true, at: '2024-03-04T21:15:00Z', app_version: 'test' }));
  gate = new FfmpegGate(join(home, 'ffmpeg-gate'));
  srv = await startServer(home, gate.env());
  BASE = srv.url;
  ctx = await openBrowser();
  page = await ctx.newPage();
  errors = watchErrors(page);
  page.on('request', r => inflight.add(r));
  page.on('requestfinished', r => inflight.delete(r));
  page.on('requestfailed', r => inflight.delete(r));
  page.on('response', r => {
    const u = new URL(r.url());
    answers.push({ method: r.request().method(), path: u.pathname + u.search, status: r.status() });
  });
});
after(async () => {
  if (gate) gate.open();
  if (ctx) await ctx.close();
  if (srv) await srv.stop();
});

const text = sel => page.locator(sel).innerText();

// Runs `action`, waits for the first-page /rows reply it causes and for the page to take it in.
async function rendered(action) {
  await page.evaluate(() => { window.__seenMeta = META; });
  const resp = page.waitForResponse(r => r.url().endsWith('/rows') && r.request().postDataJSON().meta !== false);
  await action();
  const r = await resp;
  const body = await r.json();
  await page.waitForFunction(n => META !== window.__seenMeta && META.total === n, body.total);
  return { sent: r.request().postDataJSON(), body };
}

async function showTab(id) {
  if (await page.evaluate(t => cur === t, id)) return;
  await rendered(() => page.click(`#navT [data-t="${id}"]`));
}

test('start page: user errors show in place and the form stays', async () => {
  const scans = [];
  page.on('request', r => { if (r.url().endsWith('/scan')) scans.push(r.postDataJSON()); });
  await page.goto(BASE + '/');
  await page.waitForSelector('#scan');
  assert.equal(await page.title(), 'Orvanta BETA');
  await shot(page, 'start.png');

  await page.fill('#path', '   ');
  await page.click('#scan');
  assert.equal(await text('#msg'), 'Pick a folder first.');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'path');
  assert.equal(scans.length, 0, 'an all-space path never reaches the server');

  await page.fill('#path', '  /no/such/folder  ');
  await page.press('#path', 'Enter');
  await page.waitForFunction(() => document.getElementById('msg').textContent.startsWith('Folder not found'));
  assert.equal(await text('#msg'), 'Folder not found: /no/such/folder.');
  assert.ok(await page.evaluate(() => document.getElementById('msg').classList.contains('err')));
  assert.ok(await page.isVisible('#form'));
  assert.ok(await page.isHidden('#prog'));
  assert.equal(scans.length, 1);
  assert.deepEqual(scans[0], { folder: '/no/such/folder', min_kbps: 0, bg: true, quick: false });
  assert.equal(await page.inputValue('#path'), '  /no/such/folder  ', 'the typed path survives a failed attempt');

  // Off macOS the server explains that Choose needs a typed path.
  await page.click('#choose');
  await page.waitForFunction(() => /Type or paste the folder path/.test(document.getElementById('msg').textContent));
  await shot(page, 'start-error.png');
});

test('scan: the bar only moves forward, then the results page opens', async () => {
  // Every width the page gives the bar, as it sets it, from the start of the scan; kept
  // here, since the start page is gone once the results open.
  const drawn = [];
  await page.exposeFunction('lmBarDrawn', w => { drawn.push(w); });
  await page.evaluate(() => {
    const f = document.getElementById('pfill');
    new MutationObserver(() => window.lmBarDrawn(parseFloat(f.style.width) || 0))
      .observe(f, { attributes: true, attributeFilter: ['style'] });
  });
  const last = () => (drawn.length ? drawn[drawn.length - 1] : 0);
  // The scan stops at its fake-320 check (the band from 95 % to 98 %) until let go.
  gate.close();
  await page.fill('#path', ` ${LIBRARY} `);
  await page.click('#scan');
  await page.waitForSelector('#prog:not([hidden])');
  await gate.held();
  let shown = await until(() => (last() >= 95 ? last() : 0), 'the bar at the fake-320 check');
  await shot(page, 'start-progress.png');
  // One measurement at a time, until the bar has moved on three times within the band.
  let moves = 0;
  while (moves < 3) {
    gate.release((await gate.held())[0]);
    await until(() => last() > shown || gate.newcomer(), 'the bar to move or the next measurement to wait');
    if (last() > shown) { moves += 1; shown = last(); }
  }
  gate.open();
  await until(() => last() === 100, 'the finished bar');
  await page.waitForURL(/\/app$/, { timeout: 120000 });
  for (let k = 1; k < drawn.length; k++) assert.ok(drawn[k] >= drawn[k - 1], `bar went back: ${drawn}`);
  const band = new Set(drawn.filter(w => w >= 95 && w <= 98));
  assert.ok(band.size >= 4, `the bar moved within the fake-320 band: ${drawn}`);
  await page.waitForSelector('#tb tr[data-r]');
  await page.waitForFunction(() => META && META.stats);
});

test('results page: sidebar counts, figures and the counter come from the server', async () => {
  const meta = await serverRows(page);
  const shown = await page.$$eval('#navT [data-t]', bs => bs.map(b => [b.dataset.t, b.querySelector('.nc').textContent]));
  assert.ok(shown.length >= 3, 'categories listed');
  // The sidebar lists exactly the categories the server counts (Serato crates aside, which
  // the demo library has none of), each with the server's count.
  assert.deepEqual(shown.map(([id]) => id).sort(), Object.keys(meta.nav).sort());
  for (const [id, n] of shown) assert.equal(n, meta.nav[id].toLocaleString('en-US'), `count of ${id}`);
  assert.equal(await page.getAttribute('#navT .nv.on', 'data-t'), 'dupes');
  const sizeText = await page.evaluate(() => fmt(META.stats.free));
  await page.waitForFunction(t => document.getElementById('heroN').textContent === t, sizeText);
  const total = await page.evaluate(() => TOTAL);
  const name = await page.evaluate(() => tabName());
  assert.equal(await text('#selc'), `${total} file${total === 1 ? '' : 's'} in ${name}`);
  // Only the rows on screen are in the document.
  const drawn = await page.$$eval('#tb tr[data-r]', r => r.length);
  assert.ok(drawn <= total && drawn > 0);
  await sleep(1700);  // the deck ticks finish their sweep
  await shot(page, 'results.png');
});

test('search and BPM filters change the list and the counts', async () => {
  await showTab('all');
  const all = await page.evaluate(() => TOTAL);
  assert.ok(all > 5, `demo library lists ${all} files`);

  // A word that matches some files but not all of them.
  const words = await page.evaluate(() => {
    const seen = new Set();
    ROWS.forEach(r => String(r.name).toLowerCase().split(/[^a-z]+/).forEach(w => { if (w.length >= 4) seen.add(w); }));
    return [...seen];
  });
  let hit = null;
  for (const w of words) {
    const { sent, body } = await rendered(() => page.fill('#q', w));
    assert.equal(sent.q, w);
    if (body.total > 0 && body.total < all) { hit = w; break; }
  }
  assert.ok(hit, 'some search word narrows the list');
  const t = await page.evaluate(() => TOTAL);
  const name = await page.evaluate(() => tabName());
  assert.equal(await text('#selc'), `${t} file${t === 1 ? '' : 's'} in ${name}`);
  const rows = await page.evaluate(() => ROWS.filter(Boolean).map(r => (r.name + ' ' + r.dir).toLowerCase()));
  assert.equal(rows.length, t);
  for (const r of rows) assert.ok(r.includes(hit), `${r} matches ${hit}`);
  assert.equal(await page.$$eval('#tb tr[data-r]', r => r.length), t);

  // No match at all: the empty state says so.
  await rendered(() => page.fill('#q', 'zzqqxxnomatch'));
  assert.equal(await text('#empty h3'), 'No matches');
  await rendered(() => page.fill('#q', ''));
  assert.equal(await page.evaluate(() => TOTAL), all);

  // A BPM bucket: the list holds exactly the bucket's count, every row inside its range.
  assert.ok(await page.evaluate(() => META.hasbpm), 'the demo library carries BPM tags');
  const RANGE = { lt90: [0, 90], 90: [90, 100], 100: [100, 110], 110: [110, 120], 120: [120, 130], 130: [130, 1e9] };
  const bkn = await page.evaluate(() => META.bkn);
  const pick = Object.keys(RANGE).find(k => bkn[k] > 0 && bkn[k] < all);
  assert.ok(pick, `a bucket narrows the list: ${JSON.stringify(bkn)}`);
  const { sent } = await rendered(() => page.click(`#bseg [data-b="${pick}"]`));
  assert.equal(sent.bk, pick);
  assert.equal(await page.evaluate(() => TOTAL), bkn[pick]);
  // Every row of the bucket as the server lists it for the page's own query, not only the
  // rows drawn so far: none outside the range, and as many as the bucket counts.
  const inBucket = await serverRows(page);
  assert.equal(inBucket.total, bkn[pick]);
  assert.equal(inBucket.rows.length, Math.min(bkn[pick], 500));
  for (const r of inBucket.rows) assert.ok(r.bpm >= RANGE[pick][0] && r.bpm < RANGE[pick][1], `${r.bpm} in ${pick}`);
  assert.ok(await page.evaluate(() => !document.querySelector('#bseg .ind').classList.contains('off')));
  await sleep(300);  // the indicator finishes its slide
  await shot(page, 'results-bpm.png');

  // Typing a range switches to the custom bucket; the indicator goes away.
  const typed = await rendered(() => page.fill('#b1', '100'));
  assert.equal(typed.sent.bk, 'custom');
  assert.equal(typed.sent.b1, '100');
  assert.ok(await page.evaluate(() => document.querySelector('#bseg .ind').classList.contains('off')));
  const typedRows = await serverRows(page);
  assert.ok(typedRows.total > 0 && typedRows.total < all, `a typed range narrows the list: ${typedRows.total} of ${all}`);
  assert.equal(await page.evaluate(() => TOTAL), typedRows.total);
  for (const r of typedRows.rows) assert.ok(r.bpm >= 100, `${r.bpm} >= 100`);
  // A bucket click empties the typed fields.
  await rendered(() => page.click('#bseg [data-b="all"]'));
  assert.equal(await page.inputValue('#b1'), '');
  assert.equal(await page.evaluate(() => TOTAL), all);
});

test('sorting by name and by key; a second click reverses and keeps the selection', async () => {
  await showTab('all');
  await page.click('#tb tr[data-r] .c-name');
  const picked = await page.evaluate(() => [...sel]);
  assert.equal(picked.length, 1);

  const up = await rendered(() => page.click('th[data-k="name"] .sh'));
  assert.deepEqual([up.sent.sk, up.sent.sd], ['name', 1]);
  assert.match(await text('th[data-k="name"]'), /↑$/);
  const ascNames = await page.$$eval('#tb tr[data-r] .c-name', c => c.map(x => x.title));
  assert.deepEqual(ascNames, up.body.rows.slice(0, ascNames.length).map(r => r.name));
  const folded = ascNames.filter(n => /^[\x20-\x7e]+$/.test(n)).map(n => n.toLowerCase());
  assert.ok(new Set(folded).size >= 2, `an order needs two names to hold: ${folded}`);
  for (let k = 1; k < folded.length; k++) assert.ok(folded[k - 1] <= folded[k], `${folded[k - 1]} <= ${folded[k]}`);

  const down = await rendered(() => page.click('th[data-k="name"] .sh'));
  assert.deepEqual([down.sent.sk, down.sent.sd], ['name', -1]);
  assert.match(await text('th[data-k="name"]'), /↓$/);
  const descNames = await page.$$eval('#tb tr[data-r] .c-name', c => c.map(x => x.title));
  assert.equal(descNames[0], up.body.rows[up.body.rows.length - 1].name);
  assert.deepEqual(await page.evaluate(() => [...sel]), picked, 'sorting keeps the selection');

  // By key: what the user sees is in Camelot order, songs without a key last.
  assert.ok(await page.evaluate(() => META.flags.key), 'the demo library carries keys');
  const byKey = await rendered(() => page.click('th[data-k="key"] .sh'));
  assert.deepEqual([byKey.sent.sk, byKey.sent.sd], ['key', 1]);
  const keys = await page.$$eval('#tb tr[data-r] .c-key', c => c.map(x => x.textContent));
  const rank = k => {
    const m = /^(\d{1,2})([AB])$/.exec(k);
    return m ? +m[1] * 2 + (m[2] === 'B' ? 1 : 0) : k === '–' ? 999 : 99;
  };
  for (let k = 1; k < keys.length; k++) assert.ok(rank(keys[k - 1]) <= rank(keys[k]), `key order: ${keys}`);
  const codes = new Set(keys.filter(k => /^\d{1,2}[AB]$/.test(k)));
  assert.ok(codes.size >= 2, `two different keys shown as Camelot codes, so the order means something: ${keys}`);
  await rendered(() => page.click('th[data-k="idx"] .sh'));
  await page.evaluate(() => { sel.clear(); paint(); upd(); });
});

test('shift-click selects a range; the counter agrees with /selinfo', async () => {
  await showTab('all');
  const rows = page.locator('#tb tr[data-r]');
  await rows.nth(1).locator('.c-name').click();
  await rows.nth(5).locator('.c-name').click({ modifiers: ['Shift'] });
  const ids = await page.$$eval('#tb tr.sel[data-r]', r => r.map(x => +x.dataset.r));
  assert.equal(ids.length, 5);
  const want = await page.$$eval('#tb tr[data-r]', r => r.slice(1, 6).map(x => +x.dataset.r));
  assert.deepEqual(ids, want);
  const info = await page.evaluate(i => post('/selinfo', { ids: i }), ids);
  const total = await page.evaluate(() => TOTAL);
  const size = await page.evaluate(b => fmt(b), info.bytes);
  assert.equal(info.count, 5);
  assert.equal(await text('#selc'), `${info.count} of ${total} selected · ${size}`);
  assert.ok(await page.evaluate(() => document.getElementById('all').indeterminate));
  for (const b of ['#bMove', '#bTrash', '#bDel']) assert.ok(await page.isEnabled(b));
  await shot(page, 'results-selection.png');

  // Select the whole view through the server's id list.
  await page.click('#all');
  await page.waitForFunction(() => sel.size === TOTAL);
  const view = await page.evaluate(() => viewIds(false));
  const vsize = await page.evaluate(b => fmt(b), view.bytes);
  assert.equal(await text('#selc'), `${view.ids.length} of ${total} selected · ${vsize}`);
  assert.ok(await page.isChecked('#all'));
  await page.click('#all');
  assert.equal(await page.evaluate(() => sel.size), 0);
  assert.ok(await page.isDisabled('#bMove'));
});

test('the preview plays through byte ranges and stops by the preview rule', async () => {
  // The stop rule and the key conversion, on the page's own functions.
  const rule = await page.evaluate(() => [lmStop(240, 0), lmStop(240, 180), lmStop(240, 225), lmStop(0, 5)]);
  assert.deepEqual(rule, [120, 210, 240, 35]);
  const keys = await page.evaluate(() => ['Abm', '08b', 'X', 'F♯m', 'C major', ''].map(camelot));
  assert.deepEqual(keys, ['1A', '8B', null, '11A', '8B', null]);

  await showTab('all');
  const id = await page.evaluate(() => {
    const r = ROWS.find(x => x && String(x.ext).toLowerCase() === '.mp3');
    return r ? r.i : null;
  });
  assert.notEqual(id, null, 'an MP3 in the demo library');
  const ranges = [];
  page.on('request', r => { if (r.url().includes(`/file?i=${id}`)) ranges.push(r.headers().range || ''); });
  const statuses = [];
  page.on('response', r => { if (r.url().includes(`/file?i=${id}`)) statuses.push(r.status()); });
  await page.click(`[data-p="${id}"]`);
  await page.waitForFunction(i => {
    const p = document.getElementById('player');
    return playing === i && !p.paused && p.currentTime > 0;
  }, id, { timeout: 20000 });
  assert.ok(ranges.some(r => /^bytes=\d*-\d*$/.test(r)), `a Range request: ${JSON.stringify(ranges)}`);
  assert.ok(statuses.includes(206), `a partial reply: ${statuses}`);
  assert.equal(await page.getAttribute(`[data-p="${id}"]`, 'aria-label'), 'Stop');
  assert.ok(await page.evaluate(i => document.querySelector(`tr[data-r="${i}"]`).classList.contains('pl'), id));
  await shot(page, 'results-playing.png');
  await page.click(`[data-p="${id}"]`);
  assert.ok(await page.evaluate(() => playing === -1 && document.getElementById('player').paused));
});

test('keyboard: categories, buckets and sorting work from the keyboard and keep the focus', async () => {
  await showTab('all');
  await page.focus('#navT [data-t="all"]');
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.press('Tab');  // focus arrives from the keyboard: the ring shows
  const ring = await page.evaluate(() => getComputedStyle(document.activeElement).boxShadow);
  assert.match(ring, /rgba\(245, 165, 36, 0\.45\) 0px 0px 0px 3px/);
  const tab = await rendered(async () => {
    await page.focus('#navT [data-t="exact"]');
    await page.keyboard.press('Enter');
  });
  assert.equal(tab.sent.tab, 'exact');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.t), 'exact', 'focus stays on the category');
  await showTab('all');
  await page.focus('#bseg [data-b="90"]');
  await rendered(() => page.keyboard.press('Enter'));
  assert.equal(await page.evaluate(() => document.activeElement.dataset.b), '90');
  await rendered(async () => {
    await page.focus('#bseg [data-b="all"]');
    await page.keyboard.press('Space');
  });
  await page.focus('th[data-k="artist"] .sh');
  const sorted = await rendered(() => page.keyboard.press('Enter'));
  assert.deepEqual([sorted.sent.sk, sorted.sent.sd], ['artist', 1]);
  await rendered(() => page.click('th[data-k="idx"] .sh'));
});

test('narrow window and the Serato look render without page errors', async () => {
  await page.setViewportSize({ width: 900, height: 760 });
  await page.locator('.deckc').waitFor({ state: 'hidden', timeout: 10000 });  // the second deck gives way
  await shot(page, 'results-narrow.png');
  await page.evaluate(() => setTheme('serato'));
  assert.equal(await page.evaluate(() => rowH()), 28);
  await shot(page, 'results-serato.png');
  await page.evaluate(() => setTheme('cue'));
  await page.setViewportSize({ width: 1440, height: 900 });
  assert.deepEqual(errors, []);
});

// Controls that lead to a route of a feature that may not be served yet, the route they
// need, and the feature switch (LM_FEATURES) that can hide them too.
const ROUTED = [
  ['#bOrg', '/organize/preview', 'POST'],
  ['#bShare', '/card', 'POST'],
  ['#bOrange', '/cleanup', 'GET', 'orange'],
  ['.navf .thm', '/settings', 'POST', 'theme'],
];

// Visible links of the page that point into the app, each fetched: none may be a dead end.
async function assertLinksLead() {
  const hrefs = await page.$$eval('a[href^="/"]', as => as.filter(a => a.getClientRects().length > 0).map(a => a.getAttribute('href')));
  for (const h of new Set(hrefs)) {
    const status = await page.evaluate(u => fetch(u).then(r => r.status), h);
    assert.ok(status < 400, `${page.url()}: the link ${h} answers ${status}`);
  }
}

test('no page shows a control or calls a route the server does not serve', async () => {
  await page.goto(BASE + '/app');
  await page.waitForSelector('#tb tr[data-r]');
  // Shown exactly when its route is served and no feature switch hides it.
  for (const [selector, route, method, feature] of ROUTED) {
    const served = await page.evaluate(([p, m]) => lmServes(p, m), [route, method]);
    const on = feature ? await page.evaluate(f => LM_FEATURES[f] === true, feature) : true;
    assert.equal(await page.locator(selector).isVisible(), served && on,
      `${selector}: ${method} ${route} is ${served ? '' : 'not '}served${feature ? `, "${feature}" is ${on ? 'on' : 'off'}` : ''}`);
  }
  // Only the controls of missing routes went away: the rest of the header is there.
  for (const id of ['#bHist', '#bUndo', '#bUndoAll', '#crumb', '#bMove', '#q']) assert.ok(await page.isVisible(id), id);
  assert.ok(await page.isVisible('header a[href="/start"]'));
  await assertLinksLead();
  await sleep(1700);
  await shot(page, 'results-header.png');

  for (const path of ['/start', '/historypage']) {
    await page.goto(BASE + path);
    await page.waitForLoadState('networkidle');
    // A link to the orange-files page only where that page is served (and then it leads
    // there: assertLinksLead fetches it).
    if (!(await page.evaluate(() => lmServes('/cleanup')))) assert.equal(await page.locator('a[href="/cleanup"]:visible').count(), 0, path);
    await assertLinksLead();
  }
  // Every reply any page got so far came from a route the server has (the browser's own
  // icon request aside): asked once every request the pages made has ended.
  await until(() => inflight.size === 0, 'the requests of the pages to end');
  const missing = answers.filter(a => (a.status === 404 || a.status === 403) && a.path !== '/favicon.ico');
  assert.deepEqual(missing, []);
  assert.deepEqual(errors, []);
});

test('a failed request shows the server\'s answer where the page shows messages', async () => {
  const toastOn = () => page.waitForFunction(() => document.getElementById('toast').classList.contains('on'));
  // Results page: a body the server cannot read is answered 400 with its sentence.
  await page.goto(BASE + '/app');
  await page.waitForSelector('#tb tr[data-r]');
  await page.route('**/rows', r => r.continue({ postData: '{' }));
  await page.click('#navT [data-t="all"]');
  await toastOn();
  assert.equal(await text('#tmsg'), 'Bad request.');
  assert.ok(await page.evaluate(() => document.getElementById('toast').classList.contains('bad')));
  await page.unroute('**/rows');

  // The Move dialog's preview: an answer without a sentence names the status.
  await page.evaluate(() => render());
  await page.waitForSelector('#tb tr[data-r]');
  await page.click('#tb tr[data-r] .c-name');
  await page.route('**/preview', r => r.fulfill({ status: 500, contentType: 'text/plain', body: 'oops' }));
  await page.click('#bMove');
  await page.waitForFunction(() => /Request failed/.test(document.getElementById('mvPrev').textContent));
  assert.equal(await text('#mvPrev .bad'), 'Request failed (500).');
  assert.ok(await page.isDisabled('#mvGo'));
  await shot(page, 'move-failed.png');
  await page.keyboard.press('Escape');
  await page.unroute('**/preview');
  await page.evaluate(() => { sel.clear(); paint(); upd(); });

  // Start page: the message line.
  await page.goto(BASE + '/start');
  await page.waitForSelector('#choose');
  await page.route('**/pick', r => r.continue({ postData: '{' }));
  await page.click('#choose');
  await page.waitForFunction(() => document.getElementById('msg').textContent === 'Bad request.');
  assert.ok(await page.evaluate(() => document.getElementById('msg').classList.contains('err')));
  await page.unroute('**/pick');

  // History page: the list says what the server answered.
  await page.route('**/history', r => r.fulfill({ status: 500, contentType: 'application/json',
    body: JSON.stringify({ error: 'Internal error (std::runtime_error).' }) }));
  await page.goto(BASE + '/historypage');
  await page.waitForFunction(() => /Internal error/.test(document.getElementById('sess').textContent));
  assert.equal(await text('#sess .bad'), 'Internal error (std::runtime_error).');
  await page.unroute('**/history');
  assert.deepEqual(errors, []);
});
