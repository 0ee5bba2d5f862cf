// Serato cue points in a real browser: the rows show the cue counts the background index
// read, a Move of the only copy with cues warns about them and copies them into the copy
// that stays, and "Undo cue copy" puts that kept file back byte for byte. Runs its own copy
// of the program on a temporary home; cues are written with orvanta-fixtures, the way
// Serato stores them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { readdirSync, readFileSync, mkdirSync, copyFileSync, mkdtempSync } from 'node:fs';
import { join, basename, dirname } from 'node:path';
import { openBrowser, watchErrors, shot, startServer, demoClips, LIBRARY } from './browser.mjs';
import { until } from './gate.mjs';

const sha = p => createHash('sha256').update(readFileSync(p)).digest('hex');
const FIXTURES = join(dirname(process.env.OV_BIN || '.'), 'orvanta-fixtures');
const writeCues = (file, n) => execFileSync(FIXTURES, ['cues', file, String(n)]);

let base, music, srv, ctx, page, errors;
let song, cued;  // {keep, extra}: two equal copies; cued: a song of its own with 3 cues

const post = (path, body) => fetch(srv.url + path, {
  method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
}).then(x => x.json());
const rowOf = async path => {
  const r = await page.evaluate(() => post('/rows', Object.assign(vq(), { tab: 'all', q: '', offset: 0, limit: 500 })));
  return r.rows.find(x => join(x.dir, x.name) === path);
};
async function waitToast(re) {
  await page.waitForFunction(src => new RegExp(src).test(document.getElementById('tmsg').textContent) &&
    document.getElementById('toast').classList.contains('on'), re.source);
  return (await page.locator('#tmsg').innerText()).trim();
}

before(async () => {
  assert.ok(LIBRARY && process.env.OV_TMP, 'run through tests/e2e/run');
  base = mkdtempSync(join(process.env.OV_TMP, 'cues-'));
  music = join(base, 'music');
  const [a, b] = demoClips(2, { distinct: true });
  assert.ok(a && b, 'two distinct clips in the demo library');
  song = { keep: join(music, 'Sets', basename(a.p)), extra: join(music, 'Old Drive', basename(a.p)) };
  cued = join(music, 'Sets', basename(b.p));
  for (const p of [song.keep, song.extra]) { mkdirSync(dirname(p), { recursive: true }); copyFileSync(a.p, p); }
  copyFileSync(b.p, cued);
  writeCues(cued, 3);
  srv = await startServer(base);
  const r = await post('/scan', { folder: music, min_kbps: 0, quick: true });
  assert.ok(r.ok, JSON.stringify(r));
  ctx = await openBrowser();
  page = await ctx.newPage();
  errors = watchErrors(page);
});
after(async () => {
  if (ctx) await ctx.close();
  if (srv) await srv.stop();
});

test('the rows show the cue points the index read', async () => {
  await page.goto(srv.url + '/app');
  await page.waitForFunction(() => META && TOTAL > 0);
  await page.click('#navT [data-t="all"]');
  // The poll clears the pending mark once the index finished and renders again.
  await page.waitForFunction(() => !CUEPEND && /3/.test(document.querySelector('#tb .cues') ? document.querySelector('#tb .cues').textContent : ''));
  const row = await rowOf(cued);
  assert.deepEqual(row.cues.n, 3);
  const cell = page.locator(`#tb tr:has(input[data-i="${row.i}"]) .cues`);
  assert.equal(await cell.getAttribute('title'), '3 cue points');
  assert.equal(await cell.locator('i').count(), 3);
  const plain = await rowOf(song.keep);
  assert.equal(plain.cues.n, 0);
  assert.equal(await page.locator(`#tb tr:has(input[data-i="${plain.i}"]) .c-cue`).innerText(), '–');
  await shot(page, 'cue-cells.png');
  assert.deepEqual(errors, []);
});

test('Move of the only cued copy warns, copies its cues into the kept copy, and Undo cue copy puts it back', async () => {
  let keep = await rowOf(song.keep), extra = await rowOf(song.extra);
  if (!extra.extra && keep.extra) { [song.keep, song.extra] = [song.extra, song.keep]; [keep, extra] = [extra, keep]; }
  assert.ok(extra.extra, 'one copy is the extra');
  // Serato analysed the copy that is about to be cleared after the scan.
  writeCues(song.extra, 2);
  const keptBytes = readFileSync(song.keep);

  await page.check(`#tb input[data-i="${extra.i}"]`);
  await page.click('#bMove');
  await page.waitForSelector('#mMove', { state: 'visible' });
  await page.waitForFunction(() => /has cue points/.test(document.getElementById('mvCue').textContent));
  assert.equal((await page.locator('#mvCue').innerText()).replace(/\s+/g, ' ').trim(),
    '1 file you’re clearing has cue points. 1 song would keep no copy with cues. Copy cues to kept file (1 file, undoable)');
  await page.check('#mvCue .cueCopy');
  await page.fill('#mvName', 'DJ Cue Test');
  await page.waitForFunction(() => /DJ Cue Test/.test(document.getElementById('mvPrev').textContent) &&
    !document.getElementById('mvGo').disabled);
  const sent = page.waitForRequest(r => r.url().endsWith('/action'));
  await page.click('#mvGo');
  assert.equal((await sent).postDataJSON().copy_cues, true);
  const msg = await waitToast(/cues copied to/);
  assert.match(msg, /Moved 1 file .* · cues copied to 1 kept file Undo cue copy/);
  assert.notEqual(sha(song.keep), createHash('sha256').update(keptBytes).digest('hex'), 'the kept file got the cues');
  await until(async () => (await rowOf(song.keep)).cues.n === 2 || null, 'the kept row to show the copied cues', 10000);
  await shot(page, 'cue-copy-toast.png');

  const undone = page.waitForResponse(r => r.url().endsWith('/cues/undo'));
  await page.click('#tmsg a[data-cueundo]');
  const u = await (await undone).json();
  assert.equal(u.restored, 1, JSON.stringify(u));
  assert.equal(await waitToast(/put back/), 'Kept files put back as they were (1)');
  assert.ok(readFileSync(song.keep).equals(keptBytes), 'the kept file is back byte for byte');
  await until(async () => (await rowOf(song.keep)).cues.n === 0 || null, 'the kept row to show no cues again', 10000);
  assert.deepEqual(errors, []);
});
