// The orange-files page in a real browser, over a Serato library with orange tracks made by
// orvanta-fixtures (serato-broken): pick the library, check it, the figures and the list
// against the fixture's manifest, the CSV in Downloads, the crate of broken songs, the
// relink after its confirmation, Cancel during a deep check, and the results page's "Show in
// Serato". One file and one crate name are markup and must show as text. Runs its own copy
// of the program on the fixture's home; copies are searched in the fixture's music folder
// only (OV_TEST_ORANGE_SEARCH_ROOT), so nothing walks the disk. Its ffmpeg is gated
// (gate.mjs), so a deep check can be held between two songs.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, readdirSync, mkdtempSync } from 'node:fs';
import { join, dirname, basename } from 'node:path';
import { openBrowser, watchErrors, shot, startServer } from './browser.mjs';
import { storedPaths } from './serato.mjs';
import { FfmpegGate, until } from './gate.mjs';

const LABELS = {
  missing: 'File not found',
  'zero-byte': 'File is empty (0 bytes)',
  unreadable: 'File cannot be read (damaged or not audio)',
};
const HOSTILE = '<img src=x onerror=window.lmXss=1>.mp3';

let fx, srv, gate, ctx, page, errors;
const broken = () => fx.tracks.filter(t => t.reason);
// The report's order: by reason key, then by lower-cased path.
const reportOrder = list => [...list].sort((a, b) => (a.reason < b.reason ? -1 : a.reason > b.reason ? 1 :
  a.path.toLowerCase() < b.path.toLowerCase() ? -1 : a.path.toLowerCase() > b.path.toLowerCase() ? 1 : 0));
const stored = p => p.replace(/^\/+/, '');
const post = (path, body) => fetch(srv.url + path, {
  method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
}).then(x => x.json());

async function waitToast(re) {
  await page.waitForFunction(src => new RegExp(src).test(document.getElementById('tmsg').textContent) &&
    document.getElementById('toast').classList.contains('on'), re.source);
  return (await page.locator('#tmsg').textContent()).trim();
}
const figures = () => page.$$eval('#stats .fig', fs => Object.fromEntries(fs.map(f =>
  [f.querySelector('span').textContent, f.querySelector('b').textContent])));
const rows = () => page.$$eval('#out .brow:not(.hd)', rs => rs.map(r => {
  const fix = r.querySelector('.fix');
  return {
    label: r.querySelector('.tag').textContent, red: r.querySelector('.tag').classList.contains('red'),
    name: r.querySelector('.nm').textContent, path: r.querySelector('.pth').textContent,
    sources: r.querySelector('.src').textContent, fix: fix.textContent, fixTitle: fix.title,
  };
}));
// What the list must show for the fixture's broken tracks (relinked ones left out).
function expectedRows(list) {
  return reportOrder(list).map(t => ({
    label: LABELS[t.reason], red: t.reason !== 'missing', name: basename(t.path), path: t.path,
    sources: t.sources.join(', '),
    fix: t.candidate ? 'Found: ' + stored(t.candidate) : t.note, fixTitle: t.candidate || '',
  }));
}
async function checkLibrary() {
  const reply = page.waitForResponse(r => r.url().endsWith('/cleanup/scan'));
  await page.click('#go');
  const r = await (await reply).json();
  await page.waitForFunction(() => document.getElementById('go').textContent === 'Check library');
  return r;
}
// A small CSV reader: quoted fields with doubled quotes, CR LF lines.
function readCsv(text) {
  const out = [];
  let row = [], cell = '', quoted = false;
  for (let k = 0; k < text.length; k++) {
    const c = text[k];
    if (quoted) {
      if (c === '"' && text[k + 1] === '"') { cell += '"'; k++; } else if (c === '"') quoted = false; else cell += c;
    } else if (c === '"') quoted = true;
    else if (c === ',') { row.push(cell); cell = ''; } else if (c === '\r' && text[k + 1] === '\n') {
      row.push(cell); out.push(row); row = []; cell = ''; k++;
    } else cell += c;
  }
  return out;
}

before(async () => {
  assert.ok(process.env.OV_BIN && process.env.OV_TMP, 'run through tests/e2e/run');
  const base = mkdtempSync(join(process.env.OV_TMP, 'orange-'));
  const manifest = execFileSync(join(dirname(process.env.OV_BIN), 'orvanta-fixtures'), ['serato-broken', join(base, 'fx')],
    { encoding: 'utf8' }).trim();
  fx = JSON.parse(readFileSync(manifest, 'utf8'));
  gate = new FfmpegGate(join(base, 'ffmpeg-gate'));
  // The server's HOME is the fixture's home, which holds Music/_Serato_ and Downloads.
  srv = await startServer(dirname(fx.home), Object.assign({ OV_TEST_ORANGE_SEARCH_ROOT: fx.music }, gate.env()));
  assert.equal(srv.env.HOME, fx.home);
  const started = await post('/scan', { folder: fx.music, min_kbps: 0, bg: true, quick: true });
  assert.ok(!started.error, JSON.stringify(started));
  const end = await until(async () => {
    const p = await fetch(srv.url + '/progress').then(x => x.json());
    return p.scan_result && typeof p.scan_result === 'object' ? p.scan_result : null;
  }, 'the scan to end');
  assert.ok(!end.error, JSON.stringify(end));
  ctx = await openBrowser();
  page = await ctx.newPage();
  errors = watchErrors(page);
});
after(async () => {
  if (gate) gate.open();
  if (ctx) await ctx.close();
  if (srv) await srv.stop();
});

test('check: the five figures and the list match the fixture; markup in names stays text', async () => {
  await page.goto(srv.url + '/cleanup');
  assert.equal(await page.title(), 'Orange files - Orvanta BETA');
  await page.waitForFunction(() => document.getElementById('home').options.length > 0);
  const homes = await page.$$eval('#home option', os => os.map(o => o.value));
  assert.ok(homes.includes(fx.serato), JSON.stringify(homes));
  await page.selectOption('#home', fx.serato);
  assert.ok(await page.isHidden('#stop'));
  const r = await checkLibrary();
  assert.ok(!r.error, JSON.stringify(r));

  const b = broken();
  const count = reason => b.filter(t => t.reason === reason).length;
  assert.deepEqual(await figures(), {
    'orange songs': String(b.length),
    missing: String(count('missing')),
    'empty or damaged': String(count('zero-byte') + count('unreadable')),
    'found elsewhere': String(b.filter(t => t.candidate).length),
    'songs checked': String(fx.tracks.length),
  });
  assert.deepEqual(await page.$$eval('#out .brow.hd div', ds => ds.map(d => d.textContent)), ['Problem', 'Song', 'In crates', 'Fix']);
  assert.deepEqual(await rows(), expectedRows(b));
  assert.ok(await page.isVisible('#acts'));
  assert.ok(await page.isEnabled('#bFix'));
  assert.ok(await page.isHidden('#stop'));

  // The hostile file and crate names are text: no element made from them, no handler run.
  assert.equal(await page.locator('#out img').count(), 0);
  assert.equal(await page.locator('img[src="x"]').count(), 0);
  assert.equal(await page.evaluate(() => window.lmXss), undefined);
  const hostile = (await rows()).find(x => x.name === HOSTILE);
  assert.ok(hostile, 'the hostile name shows literally');
  assert.equal(hostile.sources, '<img src=x onerror=window.lmXss=2>, Library');
  assert.equal(hostile.fix, 'Found: ' + stored(join(fx.music, 'New', HOSTILE)));
  assert.deepEqual(errors, []);
  await shot(page, 'orange-check.png');
});

test('export: the CSV lands in the Downloads folder with one row per orange song', async () => {
  await page.click('#bRep');
  const t = await waitToast(/^Report saved: /);
  const path = t.slice('Report saved: '.length);
  assert.equal(dirname(path), fx.downloads);
  assert.match(basename(path), /^Orvanta orange files \d{4}-\d\d-\d\d \d{4}\.csv$/);
  const csv = readCsv(readFileSync(path, 'utf8'));
  assert.deepEqual(csv[0], ['problem', 'path in Serato', 'in crates', 'serato flag', 'relink to', 'relink note']);
  const moved = join(fx.music, 'Old', 'Moved Track.mp3');
  assert.deepEqual(csv.slice(1), reportOrder(broken()).map(x => [
    LABELS[x.reason], x.path, x.sources.join('; '), x.path === moved ? 'missing' : '', x.candidate || '', x.note,
  ]));
});

test('crate: "Orvanta - Broken" lists every orange song as Serato stores it', async () => {
  await page.click('#bCrate');
  const n = broken().length;
  assert.equal(await waitToast(/^Added crate/), `Added crate “Orvanta - Broken” with ${n} songs.`);
  const listed = storedPaths(join(fx.serato, 'Subcrates', 'Orvanta - Broken.crate'));
  assert.deepEqual([...listed].sort(), broken().map(x => x.stored).sort());
  const zips = readdirSync(join(fx.home, '.local/share/Pellwick/SeratoBackups')).filter(f => f.endsWith('.zip'));
  assert.ok(zips.length >= 1, 'a backup zip was made first');
});

test('relink: only after the confirmation; Serato names the copies and the page checks again', async () => {
  const relinkable = broken().filter(x => x.candidate);
  await page.click('#bFix');
  await page.waitForSelector('#mF', { state: 'visible' });
  assert.equal(await page.locator('#mFT').textContent(), `Relink ${relinkable.length} songs?`);
  assert.ok(await page.isDisabled('#fGo'));
  await page.check('#fOk');
  assert.ok(await page.isEnabled('#fGo'));
  const sent = page.waitForRequest(r => r.url().endsWith('/cleanup/fix'));
  const again = page.waitForResponse(r => r.url().endsWith('/cleanup/scan'));
  await page.click('#fGo');
  assert.deepEqual((await sent).postDataJSON(), { home: fx.serato, confirmed: true });
  assert.ok(await page.isHidden('#mF'));
  assert.equal(await waitToast(/Relinked/), `✓ Relinked ${relinkable.length} songs. Backup saved first.`);
  await again;
  await page.waitForFunction(() => document.getElementById('go').textContent === 'Check library');

  // What is still orange; the relinked songs are gone from the list.
  const left = broken().filter(x => !x.candidate);
  assert.equal((await figures())['orange songs'], String(left.length));
  assert.equal((await figures())['found elsewhere'], '0');
  assert.deepEqual(await rows(), expectedRows(left));
  assert.ok(await page.isDisabled('#bFix'));

  const db = storedPaths(join(fx.serato, 'database V2'));
  const warmup = storedPaths(join(fx.serato, 'Subcrates', 'Warmup.crate'));
  const hostileCrate = storedPaths(join(fx.serato, 'Subcrates', '<img src=x onerror=window.lmXss=2>.crate'));
  for (const x of relinkable) {
    assert.ok(db.includes(stored(x.candidate)) && !db.includes(x.stored), `database V2 names ${x.candidate}`);
    const crate = x.sources.includes('Warmup') ? warmup : hostileCrate;
    assert.ok(crate.includes(stored(x.candidate)) && !crate.includes(x.stored), `its crate names ${x.candidate}`);
  }
  assert.equal(db.length, fx.tracks.length);
  assert.equal(await page.evaluate(() => window.lmXss), undefined);
  assert.deepEqual(errors, []);
});

test('cancel: a deep check held between two songs stops, says so, and the next check runs', async () => {
  gate.close();
  await page.check('#deep');
  const reply = page.waitForResponse(r => r.url().endsWith('/cleanup/scan'));
  await page.click('#go');
  assert.ok(await page.isVisible('#stop'));
  assert.equal(await page.locator('#go').textContent(), 'Checking...');
  // The first song's decode waits at the gate; let it go, and the second one waits.
  const [first] = await gate.held();
  gate.release(first);
  await until(() => gate.newcomer(), 'the second song to be decoded');
  await page.waitForFunction(n => document.getElementById('out').textContent === `Checked 1 of ${n} songs…`, fx.tracks.length);
  const cancelled = page.waitForResponse(r => r.url().endsWith('/cancel'));
  await page.click('#stop');
  assert.deepEqual(await (await cancelled).json(), { ok: true });
  assert.equal(await page.locator('#stop').textContent(), 'Cancelling…');
  assert.ok(await page.isDisabled('#stop'));
  gate.open();
  assert.deepEqual(await (await reply).json(), { ok: false, error: 'Check cancelled.' });
  await page.waitForFunction(() => document.getElementById('go').textContent === 'Check library');
  assert.equal(await page.locator('#out').textContent(), 'Check cancelled.');
  assert.ok(await page.isHidden('#stop'));

  // The flag does not outlive the check: the next one runs to its end.
  await page.uncheck('#deep');
  const r = await checkLibrary();
  assert.ok(!r.error, JSON.stringify(r));
  assert.equal((await figures())['songs checked'], String(fx.tracks.length));
  assert.deepEqual(errors, []);
});

test('results page: "Show in Serato" makes the review crate of the selection', async () => {
  await page.goto(srv.url + '/app');
  await page.waitForFunction(() => typeof META === 'object' && META && META.stats && TOTAL > 0);
  const all = await page.evaluate(() => post('/rows', Object.assign(vq(), { tab: 'all', q: '', offset: 0, limit: 500 })).then(r => r.rows));
  const want = ['Intro Song.mp3', 'Second Song.mp3'].map(n => all.find(r => r.name === n));
  assert.ok(want.every(Boolean), JSON.stringify(all.map(r => r.name)));
  if (!(await page.evaluate(() => cur === 'all'))) {
    const resp = page.waitForResponse(r => r.url().endsWith('/rows') && r.request().postDataJSON().tab === 'all');
    await page.click('#navT [data-t="all"]');
    await resp;
  }
  await page.waitForFunction(() => cur === 'all' && META.total === TOTAL);
  for (const r of want) await page.check(`#tb input[data-i="${r.i}"]`);
  await page.waitForSelector('#bSer', { state: 'visible' });
  await page.click('#bSer');
  await page.waitForSelector('#mSer', { state: 'visible' });
  assert.equal(await page.locator('#serN').textContent(), '2 tracks');
  const reply = page.waitForResponse(r => r.url().endsWith('/serato/review'));
  await page.click('#serGo');
  const r = await (await reply).json();
  assert.equal(r.ok, true, JSON.stringify(r));
  await page.waitForFunction(() => /Pellwick Review/.test(document.getElementById('tmsg').textContent));
  assert.equal((await page.locator('#tmsg').textContent()).trim(), 'Crate Pellwick Review made with 2 tracks. Open Serato to audition them.');
  const listed = storedPaths(join(fx.serato, 'Subcrates', 'Pellwick Review.crate'));
  assert.deepEqual([...listed].sort(), want.map(x => stored(join(x.dir, x.name))).sort());
  assert.equal(await page.evaluate(() => window.lmXss), undefined);
  assert.deepEqual(errors, []);
  await shot(page, 'orange-review-crate.png');
});
