// Organize My Drive in a real browser: the dialog's preview figures match the server's,
// the folder order set by the arrows survives a reload, the genre switch adds genre
// folders, and a run moves real files, shows the toast with Undo, and Undo puts them back.
// Runs its own copy of the program on a temporary home.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, mkdirSync, copyFileSync, existsSync, mkdtempSync } from 'node:fs';
import { join, basename } from 'node:path';
import { openBrowser, watchErrors, shot, startServer, scanned, demoClips, LIBRARY } from './browser.mjs';

let base, music, srv, ctx, page, errors;
const files = [];

const post = (path, body) => fetch(srv.url + path, {
  method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
}).then(x => x.json());

before(async () => {
  assert.ok(LIBRARY && process.env.OV_TMP, 'run through tests/e2e/run');
  base = mkdtempSync(join(process.env.OV_TMP, 'organize-'));
  music = join(base, 'music');
  const names = ['Artist - One (Dirty Intro).mp3', 'Artist - Two (Transition 98-120).mp3', 'Artist - Three (Acapella).mp3',
    'Artist - Four.mp3'];
  const src = demoClips(names.length).map(c => c.p);
  assert.equal(src.length, names.length, 'enough clips in the demo library');
  names.forEach((n, i) => {
    const p = join(music, 'in', n);
    mkdirSync(join(p, '..'), { recursive: true });
    copyFileSync(src[i], p);
    files.push(p);
  });
  srv = await startServer(base);
  await scanned(srv, music, { quick: true });
  ctx = await openBrowser();
  page = await ctx.newPage();
  errors = watchErrors(page);
});
after(async () => {
  if (ctx) await ctx.close();
  if (srv) await srv.stop();
});

const rowNames = () => page.$$eval('#orgList .orow .oname b', bs => bs.map(b => b.textContent));
async function openDialog() {
  await page.click('#bOrg');
  await page.waitForSelector('#mOrg', { state: 'visible' });
  await page.waitForFunction(() => document.getElementById('orgN').textContent !== '–' &&
    document.querySelectorAll('#orgList .orow').length === 9);
}

test('the dialog previews what the server plans, and its order survives a reload', async () => {
  await page.goto(srv.url + '/app');
  await page.waitForFunction(() => META && META.stats && TOTAL > 0);
  assert.ok(await page.isVisible('#bOrg'), 'the header button shows once its route is served');
  await openDialog();
  const api = await page.evaluate(() => post('/organize/preview', { order: null, genre: false, ids: null }));
  assert.equal(await page.locator('#orgN').innerText(), String(api.count));
  assert.equal(await page.locator('#orgS').innerText(), String(api.serato));
  assert.deepEqual(await rowNames(), api.order);
  assert.equal(await page.locator('#orgGo').innerText(), `Organize ${api.count} songs`);
  assert.ok(await page.isDisabled('#orgList .orow:first-child [data-up]'));
  assert.equal(await page.locator('#orgList .orow:last-child [data-up]').count(), 0, '"Other" has no arrows');
  await shot(page, 'organize-dialog.png');

  // "Dirty Intros" moves up to first place; the next preview sends that order.
  const sent = page.waitForRequest(r => r.url().endsWith('/organize/preview') && r.postDataJSON().order[0] === 'Dirty Intros');
  await page.click('#orgList [aria-label="Move Dirty Intros up"]');
  await sent;
  await page.waitForFunction(() => document.querySelector('#orgList .orow .oname b').textContent === 'Dirty Intros');
  await page.reload();
  await page.waitForFunction(() => META && META.stats && TOTAL > 0);
  await openDialog();
  assert.equal((await rowNames())[0], 'Dirty Intros');

  // Genre folders: a folder with songs lists their genres instead of its hint.
  const genred = page.waitForRequest(r => r.url().endsWith('/organize/preview') && r.postDataJSON().genre === true);
  await page.check('#orgGenre');
  await genred;
  await page.waitForFunction(() => !/Dirty \/ explicit intro edits/.test(document.getElementById('orgList').textContent) &&
    !document.getElementById('orgGo').disabled);
  assert.deepEqual(errors, []);
});

test('organize moves the files; the toast Undo puts them back', async () => {
  await page.waitForFunction(() => !document.getElementById('orgGo').disabled);
  await page.click('#orgGo');
  await page.waitForFunction(() => /Organized 4 songs into/.test(document.getElementById('tmsg').textContent));
  assert.ok(await page.isVisible('#tUndo'));
  const out = join(music, 'Pellwick');
  const placed = readdirSync(out, { recursive: true }).filter(p => /\.mp3$/.test(p)).sort();
  assert.equal(placed.length, 4);
  // Each in its folder, then its genre folder (the user put Dirty Intros first).
  assert.ok(placed.some(p => p.startsWith('Dirty Intros/') && p.endsWith('/' + basename(files[0])) && p.split('/').length === 3), placed.join());
  assert.ok(placed.some(p => p.startsWith('Transitions/098-120 up/') && p.endsWith('/' + basename(files[1])) && p.split('/').length === 4), placed.join());
  for (const f of files) assert.ok(!existsSync(f), `${f} moved`);
  await page.click('#tUndo');
  await page.waitForFunction(() => /Put back 4 files/.test(document.getElementById('tmsg').textContent));
  for (const f of files) assert.ok(existsSync(f), `${f} is back`);
  assert.deepEqual(errors, []);
});
