// The zip sorter and the beta layer in a real browser: the Zips tab lists the scan's zips,
// choosing a zips folder previews it without a click on Preview, a sort shows its progress
// and its counts and moves real files, and "Undo this sort" puts them back; the fake-320
// guard keeps that category to one song at a time with a second question; the "Coming in
// V2" list and its opt-ins. Runs its own copy of the program on a temporary home; the zips
// are made with orvanta-fixtures from the demo library's short clips.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readdirSync, mkdirSync, copyFileSync, existsSync, mkdtempSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { openBrowser, watchErrors, shot, startServer, scanned, demoClips, LIBRARY } from './browser.mjs';

const FIXTURES = join(dirname(process.env.OV_BIN || '.'), 'orvanta-fixtures');
// Two "320 kbps" MP3s of noise cut off at 16 kHz, as an upscaled low-bitrate file is: the
// fake-320 check flags them.
const FAKES = ['Lowpass One.mp3', 'Lowpass Two.mp3'];
function makeFake(out, seed) {
  execFileSync('ffmpeg', ['-nostdin', '-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i',
    `anoisesrc=color=white:amplitude=0.5:sample_rate=44100:duration=2:seed=${seed}`, '-ac', '2',
    '-af', 'lowpass=f=16000:poles=2,lowpass=f=16000:poles=2,lowpass=f=16000:poles=2',
    '-c:a', 'libmp3lame', '-b:a', '320k', '-f', 'mp3', out]);
}
const PACKS = {
  'Pack A.zip': ['Artist A - Song (Clean Intro).mp3', 'Artist A - Song (Dirty Intro).mp3'],
  'Pack B.zip': ['Artist B - Hit (Clean).mp3', 'pack/Artist B - Hit (Acapella).mp3'],
  'Pack C.zip': ['Artist C - Tune (Clean).mp3', 'Artist C - Tune (Dirty).mp3'],
};
// Where the preview files them: one best clean intro, one clean song with no intro, three
// set aside, and Artist C's clean version is in the library already.
const COUNTS = { 'CLEAN INTROS': 1, 'NEEDS INTRO': 1, 'SET ASIDE': 3, OWNED: 1 };

let base, music, pool, dest, srv, ctx, page, errors, pickAnswer;

const post = (path, body) => fetch(srv.url + path, {
  method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
}).then(x => x.json());
const filesUnder = dir => existsSync(dir) ? readdirSync(dir, { recursive: true }).filter(p => /\.(mp3|zip)$/.test(p)).sort() : [];
const text = async sel => (await page.locator(sel).innerText()).trim();
async function showTab(id) {
  const resp = page.waitForResponse(r => r.url().endsWith('/rows') && r.request().postDataJSON().tab === id);
  await page.click(`#navT [data-t="${id}"]`);
  await resp;
  await page.waitForFunction(t => cur === t && META.total === TOTAL, id);
}

before(async () => {
  assert.ok(LIBRARY && process.env.OV_TMP, 'run through tests/e2e/run');
  base = mkdtempSync(join(process.env.OV_TMP, 'zipsort-'));
  music = join(base, 'music');
  pool = join(music, 'Pool Downloads');
  dest = join(base, 'Sorted');
  // Two copies of each fake 320, so the check measures them (it looks at grouped songs).
  for (const dir of ['Sets', 'Old Drive']) mkdirSync(join(music, dir), { recursive: true });
  FAKES.forEach((name, k) => {
    makeFake(join(music, 'Sets', name), k + 1);
    copyFileSync(join(music, 'Sets', name), join(music, 'Old Drive', name));
  });
  const clips = demoClips(8, { distinct: true });
  const names = Object.values(PACKS).flat();
  assert.ok(clips.length > names.length, 'enough distinct clips in the demo library');
  copyFileSync(clips[names.length].p, join(music, 'Sets', 'Artist C - Tune (Clean).mp3'));
  let k = 0;
  for (const [zip, entries] of Object.entries(PACKS)) {
    execFileSync(FIXTURES, ['zip', join(pool, zip), ...entries.map(e => `${e}=${clips[k++].p}`)]);
  }
  srv = await startServer(base);
  await scanned(srv, music, { quick: false });
  ctx = await openBrowser();
  page = await ctx.newPage();
  errors = watchErrors(page);
  // The native folder dialog stands in for the user: it answers the folder the test chose.
  await page.route('**/pick', r => r.fulfill({ contentType: 'application/json', body: JSON.stringify({ path: pickAnswer, error: null }) }));
  await page.goto(srv.url + '/app');
  await page.waitForFunction(() => META && META.stats && TOTAL > 0);
});
after(async () => {
  if (ctx) await ctx.close();
  if (srv) await srv.stop();
});

test('the Zips tab lists the scan\'s zips; choosing a zips folder previews it by itself', async () => {
  await showTab('zips');
  await page.waitForSelector('#zipsP tbody tr td[title]');
  const listed = await page.$$eval('#zipsP tbody tr', trs => trs.map(tr => [tr.cells[0].textContent, tr.cells[2].textContent]));
  assert.deepEqual(listed.sort(), Object.keys(PACKS).map(z => [z, '2']));
  assert.ok(await page.evaluate(() => document.body.classList.contains('zipsTab')), 'the figures and filters step aside');
  assert.equal(await text('#zsFolder'), 'No folder chosen');
  assert.ok(await page.isDisabled('#zsPrev'));
  assert.ok(await page.isDisabled('#zsSort'));

  pickAnswer = pool;
  const started = page.waitForRequest(r => r.url().endsWith('/zipsort/start'));
  await page.click('#zsP [data-zs="folder"]');
  assert.deepEqual((await started).postDataJSON(), { mode: 'preview', folder: pool });
  await page.waitForFunction(() => /Nothing has been changed yet/.test((document.getElementById('zsMsg') || {}).textContent || ''));
  assert.equal(await text('#zsMsg'), '3 zips, 6 songs. Nothing has been changed yet.');
  assert.equal(await text('#zsFolder'), pool);
  const figures = await page.$$eval('#zsFig span', ss => ss.map(s => [s.lastChild.textContent, s.querySelector('b').textContent]));
  assert.deepEqual(figures, [['CLEAN INTROS', '1'], ['NEEDS INTRO', '1'], ['SET ASIDE', '3'], ['ALREADY OWNED', '1']]);
  assert.ok(await page.isDisabled('#zsSort'), 'no destination yet');
  assert.deepEqual(filesUnder(pool), Object.keys(PACKS), 'the preview changed nothing');

  pickAnswer = dest;
  await page.click('#zsP [data-zs="dest"]');
  await page.waitForFunction(d => document.getElementById('zsDest').textContent === d, dest);
  assert.ok(!(await page.isDisabled('#zsSort')));
  await shot(page, 'zipsort-preview.png');
  assert.deepEqual(errors, []);
});

test('a sort shows its progress and counts, moves the songs and zips, and Undo puts them back', async () => {
  // While the test holds it, the status the page polls is a sort half-way; the real sort
  // runs meanwhile and is seen once the hold ends.
  let hold = true;
  await page.route('**/zipsort/status', r => hold
    ? r.fulfill({ contentType: 'application/json', body: JSON.stringify({ state: 'sorting', done: 2, total: 5, label: 'extracting', cancelled: false }) })
    : r.continue());
  await page.check('#zsMove');
  const started = page.waitForRequest(r => r.url().endsWith('/zipsort/start'));
  await page.click('#zsSort');
  assert.deepEqual((await started).postDataJSON(), { mode: 'sort', folder: pool, dest, move_zips: true });
  await page.waitForSelector('#zsProg');
  assert.equal(await text('#zsProg'), 'extracting 2 / 5');
  assert.equal(await page.getAttribute('#zsP .zsBar i', 'style'), 'width:40%');
  assert.ok(await page.isVisible('#zsCancel'));
  assert.ok(await page.isDisabled('#zsSort') && await page.isDisabled('#zsPrev'), 'nothing else starts while it runs');
  hold = false;
  await page.waitForFunction(() => /^Done\./.test((document.getElementById('zsMsg') || {}).textContent || ''));
  await page.unroute('**/zipsort/status');
  assert.equal(await text('#zsMsg'), 'Done. 3 zips moved. Skipped (already in your library): 1.');
  const figures = await page.$$eval('#zsFig span b', bs => bs.map(b => Number(b.textContent)));
  assert.deepEqual(figures, Object.values(COUNTS));
  assert.deepEqual(filesUnder(dest), [
    'CLEAN INTROS/Artist A - Song (Clean Intro).mp3', 'NEEDS INTRO/Artist B - Hit (Clean).mp3',
    'SET ASIDE/Artist A - Song (Dirty Intro).mp3', 'SET ASIDE/Artist B - Hit (Acapella).mp3', 'SET ASIDE/Artist C - Tune (Dirty).mp3',
    'ZIPS DONE/Pack A.zip', 'ZIPS DONE/Pack B.zip', 'ZIPS DONE/Pack C.zip',
  ]);
  assert.deepEqual(filesUnder(pool), []);
  await shot(page, 'zipsort-done.png');

  const session = await page.evaluate(() => ZS.st.result.session);
  assert.match(session, /./);
  const undone = page.waitForRequest(r => r.url().endsWith('/zipsort/undo'));
  await page.click('#zsUndo');
  assert.deepEqual((await undone).postDataJSON(), { session });
  await page.waitForFunction(() => /Undone/.test(document.getElementById('zsErr').textContent));
  assert.equal(await text('#zsErr'), 'Undone: 8 files put back.');
  assert.deepEqual(filesUnder(pool), Object.keys(PACKS));
  assert.deepEqual(filesUnder(dest), []);
  assert.ok(!existsSync(join(dest, '.ov-sort-staging')), 'no staging folder is left');
  assert.deepEqual(errors, []);
});

test('the fake-320 guard: one song at a time, and a second question before it goes', async () => {
  await showTab('fake320');
  assert.ok(await page.evaluate(() => TOTAL) >= 2, 'the check found the fake 320s');
  assert.ok(await page.isDisabled('#all'));
  assert.equal(await page.getAttribute('#all', 'title'), 'Fake 320 is in beta. Check and clean one song at a time.');
  assert.equal(await text('#lmF320Note'), 'Beta: double-check before you remove.');

  const ids = await page.$$eval('#tb tr[data-r]', trs => trs.map(tr => +tr.dataset.r));
  await page.check(`#tb input[data-i="${ids[0]}"]`);
  await page.check(`#tb input[data-i="${ids[1]}"]`);
  assert.deepEqual(await page.evaluate(() => [...sel]), [ids[1]], 'ticking a second row leaves only that row');
  assert.ok(!(await page.isChecked(`#tb input[data-i="${ids[0]}"]`)));
  // A click on the row itself does the same.
  await page.click(`#tb tr[data-r="${ids[0]}"] .c-name`);
  assert.deepEqual(await page.evaluate(() => [...sel]), [ids[0]]);
  assert.equal(await text('#selc'), `1 of ${ids.length} selected · ` + await page.evaluate(i => fmt(SIZE.get(i)), ids[0]));

  const actions = [];
  page.on('request', r => { if (r.url().endsWith('/action')) actions.push(r.postDataJSON()); });
  await page.click('#bTrash');
  await page.waitForSelector('#mTrash', { state: 'visible' });
  await page.click('#trGo');
  await page.waitForSelector('#lmF320Card', { state: 'visible' });
  assert.equal((await text('#lmF320Card .dlg')).replace(/\s+/g, ' '),
    'BETA Remove this fake 320? Beta: double-check before you remove. Cancel Yes, remove it');
  await shot(page, 'fake320-guard.png');
  await page.click('#lmF320Card [data-close]');
  assert.ok(!(await page.isVisible('#lmF320Card')));
  assert.ok(await page.isVisible('#mTrash'), 'Cancel closes the question only');
  await page.click('#trGo');
  await page.waitForSelector('#lmF320Card', { state: 'visible' });
  const sent = page.waitForRequest(r => r.url().endsWith('/action'));
  await page.click('#lmF320Yes');
  await sent;
  await page.waitForFunction(() => /Moved 1 file/.test(document.getElementById('tmsg').textContent));
  assert.equal(actions.length, 1, 'the action ran exactly once');
  assert.deepEqual(actions[0].ids, [ids[0]]);
  assert.equal(actions[0].mode, 'trash');

  // The pass was for that one press: the next one asks again.
  await page.waitForFunction(() => TOTAL > 0 && document.querySelector('#tb tr[data-r] input'));
  const next = await page.$eval('#tb tr[data-r]', tr => +tr.dataset.r);
  await page.check(`#tb input[data-i="${next}"]`);
  await page.click('#bTrash');
  await page.click('#trGo');
  await page.waitForSelector('#lmF320Card', { state: 'visible' });
  await page.keyboard.press('Escape');
  assert.ok(!(await page.isVisible('#lmF320Card')));
  await page.keyboard.press('Escape');
  assert.equal(actions.length, 1);

  // Leaving the category gives the select-all box back.
  await showTab('all');
  assert.ok(!(await page.isDisabled('#all')));
  assert.equal(await page.getAttribute('#all', 'title'), 'Select every file in this list');
  assert.equal(await page.locator('#lmF320Note').count(), 0);
  assert.deepEqual(errors, []);
});

test('the "Coming in V2" list: tips, the card, and an opt-in that survives a reload', async () => {
  const state = await fetch(srv.url + '/v2/state').then(x => x.json());
  assert.equal(state.show, true);
  await page.waitForSelector('.lmV2 button');
  assert.equal(await text('.lmV2 h4'), 'COMING IN V2');
  const buttons = page.locator('.lmV2 button');
  assert.equal(await buttons.count(), state.items.length);
  const it = state.items[0];
  assert.equal(await buttons.first().getAttribute('aria-label'), `${it.name} (locked, coming in V2). ${it.tip}`);
  await buttons.first().hover();
  assert.equal(await text('.lmV2tip'), it.tip);
  // The foot of the sidebar follows the list, with the beta note.
  assert.ok(await page.evaluate(() => document.querySelector('.lmV2').nextElementSibling.classList.contains('navf')));
  assert.match(await text('.navf .lmBetaNote'), /is in beta\. Tell us anything that feels off\. Send feedback$/);
  assert.equal(await text('#lmFb'), 'Send feedback');

  await buttons.first().click();
  await page.waitForSelector('.lmV2card');
  const go = page.locator('.lmV2card [data-go]');
  assert.equal(await go.innerText(), 'Get notified first');
  const opted = page.waitForResponse(r => r.url().endsWith('/v2/optin'));
  await go.click();
  assert.deepEqual(await (await opted).json(), { ok: true });
  await page.waitForFunction(() => document.querySelector('.lmV2card [data-go]').disabled);
  assert.equal(await go.innerText(), 'You are on the list');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.lmV2card').count(), 0);

  await page.reload();
  await page.waitForSelector('.lmV2 button');
  await page.locator('.lmV2 button').first().click();
  await page.waitForSelector('.lmV2card');
  assert.equal(await page.locator('.lmV2card [data-go]').innerText(), 'You are on the list');
  assert.ok(await page.locator('.lmV2card [data-go]').isDisabled());
  assert.deepEqual(errors, []);
});
