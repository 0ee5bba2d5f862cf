// The clean-up road in a real browser: dialogs on the results page move, delete and put back
// real files, Serato's library files follow every move, and the history page undoes one file
// of an earlier session and restores a Serato backup. Runs its own copy of the program on a
// temporary home that holds a Serato library naming the songs. Its ffmpeg is gated
// (gate.mjs), so a scan can be held running to keep the busy lock taken for as long as a
// check needs.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readdirSync, readFileSync, mkdirSync, copyFileSync, existsSync, mkdtempSync, statSync } from 'node:fs';
import { join, basename } from 'node:path';
import { openBrowser, watchErrors, shot, startServer, demoClips, LIBRARY } from './browser.mjs';
import { writeSeratoLibrary, storedPaths, stored } from './serato.mjs';
import { FfmpegGate, until } from './gate.mjs';

const sleep = ms => new Promise(r => setTimeout(r, ms));
const sha = p => createHash('sha256').update(readFileSync(p)).digest('hex');
const BUSY = 'Orvanta is busy with another job. Wait for it to finish, then try again.';

let base, music, srv, gate, ctx, page, errors, serato, origSerato;
const actions = [];  // the body of every /action request the page sent, in order
const songs = [];  // {name, keep, extra, sha}: two byte-identical copies of one song

const post = (path, body) => fetch(srv.url + path, {
  method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
}).then(x => x.json());
const startScan = () => post('/scan', { folder: music, min_kbps: 0, bg: true, quick: false });
// The reply of the background scan once it has ended.
const scanEnd = () => until(async () => {
  const p = await fetch(srv.url + '/progress').then(x => x.json());
  return p.scan_result && typeof p.scan_result === 'object' ? p.scan_result : null;
}, 'the scan to end', 120000);

async function scan() {
  const r = await startScan();
  assert.ok(!r.error, `scan starts: ${JSON.stringify(r)}`);
  const end = await scanEnd();
  assert.ok(!end.error, JSON.stringify(end));
}

const toastText = async () => (await page.locator('#tmsg').innerText()).trim();
async function waitToast(re) {
  await page.waitForFunction(src => new RegExp(src).test(document.getElementById('tmsg').textContent) &&
    document.getElementById('toast').classList.contains('on'), re.source);
  return toastText();
}
// Rows of a category straight from the server, as the page asks for them.
const rowsOf = tab => page.evaluate(t => post('/rows', Object.assign(vq(), { tab: t, q: '', offset: 0, limit: 500 })).then(r => r.rows), tab);
// Runs `action` and resolves once the page has handled the reply to its next request to
// `path`: the mark is set one task after that reply settles, so every handler the page
// chained on it has run by then.
async function handled(path, action) {
  const seen = await page.evaluate(p => {
    if (!window.lmHandled) {
      window.lmHandled = {};
      const plain = window.post;
      window.post = function (route) {
        const reply = plain.apply(this, arguments);
        const mark = () => setTimeout(() => { window.lmHandled[route] = (window.lmHandled[route] || 0) + 1; });
        reply.then(mark, mark);
        return reply;
      };
    }
    return window.lmHandled[p] || 0;
  }, path);
  await action();
  await page.waitForFunction(([p, n]) => (window.lmHandled[p] || 0) > n, [path, seen]);
}
async function showTab(id) {
  if (!(await page.evaluate(t => cur === t, id))) {
    const resp = page.waitForResponse(r => r.url().endsWith('/rows') && r.request().postDataJSON().tab === id);
    await page.click(`#navT [data-t="${id}"]`);
    await resp;
  }
  await page.waitForFunction(t => cur === t && META.total === TOTAL, id);
}
async function tick(ids) {
  for (const id of ids) await page.check(`#tb input[data-i="${id}"]`);
  assert.deepEqual(await page.evaluate(() => [...sel].sort((a, b) => a - b)), [...ids].sort((a, b) => a - b));
}
function refs() {
  return {
    db: storedPaths(serato.db), crate: storedPaths(serato.crate), session: storedPaths(serato.session),
  };
}
// Serato names `path` in its database, crate and history session, or in none of them.
function assertSeratoNames(path, yes) {
  for (const [file, list] of Object.entries(refs())) {
    assert.equal(list.includes(stored(path)), yes, `${file} ${yes ? 'names' : 'no longer names'} ${path}`);
  }
}

before(async () => {
  assert.ok(LIBRARY && process.env.OV_TMP, 'run through tests/e2e/run');
  base = mkdtempSync(join(process.env.OV_TMP, 'cleanup-'));
  music = join(base, 'music');
  const clips = demoClips(4, { distinct: true });
  assert.equal(clips.length, 4, 'four distinct clips in the demo library');
  for (const c of clips) {
    const name = basename(c.p);
    const keep = join(music, 'Sets', name), extra = join(music, 'Old Drive', name);
    for (const p of [keep, extra]) { mkdirSync(join(p, '..'), { recursive: true }); copyFileSync(c.p, p); }
    songs.push({ name, keep, extra, sha: c.h });
  }
  // Serato's library on the computer's own disk: $HOME/Music/_Serato_.
  const all = songs.flatMap(s => [s.keep, s.extra]);
  serato = writeSeratoLibrary(join(base, 'home', 'Music', '_Serato_'), all);
  origSerato = Object.fromEntries(Object.entries(serato).map(([k, p]) => [k, readFileSync(p)]));
  // Without the verdict cache every scan measures again, so any scan can be held.
  gate = new FfmpegGate(join(base, 'ffmpeg-gate'));
  srv = await startServer(base, Object.assign({ PWK_NO_F320_CACHE: '1' }, gate.env()));
  await scan();
  ctx = await openBrowser();
  page = await ctx.newPage();
  errors = watchErrors(page);
  page.on('request', r => { if (r.url().endsWith('/action')) actions.push(r.postDataJSON()); });
});
after(async () => {
  if (gate) gate.open();
  if (ctx) await ctx.close();
  if (srv) await srv.stop();
});

test('history page before any move: both empty texts and the journal path', async () => {
  await page.goto(srv.url + '/historypage');
  assert.equal(await page.title(), 'Undo - Orvanta BETA');
  await page.waitForFunction(() => !/Loading/.test(document.getElementById('sess').textContent));
  assert.equal(await page.locator('#sess').innerText(), 'No moves yet. When you move files, they show up here.');
  assert.equal(await page.locator('#bks').innerText(), 'No Serato backups yet. One is made automatically before your first move.');
  assert.match(await page.locator('#jp').innerText(), /^Journal: \/.*history\.jsonl$/);
});

let ids = {};  // file id by path, from the loaded results
test('results: the extras of the exact groups are found with their keepers', async () => {
  await page.goto(srv.url + '/app');
  await page.waitForFunction(() => META && META.stats && TOTAL > 0);
  const rows = await rowsOf('all');
  for (const r of rows) ids[join(r.dir, r.name)] = r.i;
  for (const s of songs) {
    assert.ok(ids[s.keep] != null && ids[s.extra] != null, `both copies of ${s.name} listed`);
    // Which copy the scan keeps is its own choice; make `extra` the one it would clear.
    const ex = rows.find(r => r.i === ids[s.extra]), kp = rows.find(r => r.i === ids[s.keep]);
    if (!ex.extra && kp.extra) [s.keep, s.extra] = [s.extra, s.keep];
    assert.ok(rows.find(r => r.i === ids[s.extra]).extra, `${s.name} has an extra copy`);
  }
  await showTab('exact');
});

test('move to folder: preview, files land in the holding folder, Serato follows; the toast Undo puts all back', async () => {
  const [a, b] = songs;
  const pick = [ids[a.extra], ids[b.extra]];
  await tick(pick);
  const previews = [];
  page.on('request', r => { if (r.url().endsWith('/preview')) previews.push(r.postDataJSON()); });
  await page.click('#bMove');
  await page.waitForSelector('#mMove', { state: 'visible' });
  assert.equal(await page.locator('#mMoveT').innerText(), 'Move 2 files to a folder');
  const tabName = await page.evaluate(() => tabName());
  assert.equal(await page.inputValue('#mvName'), 'DJ ' + tabName);
  await page.waitForFunction(() => document.getElementById('mvGo').textContent === 'Move 2 files');

  // An all-space name never reaches the server and keeps Move off. Once the page has judged
  // it (its message shows), the preview of a real name typed next is the first the server
  // hears of: nothing went out in between.
  const before = previews.length;
  await page.fill('#mvName', '   ');
  await page.waitForFunction(() => /Type a folder name\./.test(document.getElementById('mvPrev').textContent));
  assert.ok(await page.isDisabled('#mvGo'));
  const named = page.waitForRequest(r => r.url().endsWith('/preview'));
  await page.fill('#mvName', 'DJ Test Extras');
  await named;
  assert.ok(previews.length > before);
  assert.deepEqual(previews.slice(before).filter(b => b.folder !== 'DJ Test Extras'), []);
  await page.waitForFunction(() => /Files to move/.test(document.getElementById('mvPrev').textContent) &&
    !document.getElementById('mvGo').disabled);
  const scan = await page.evaluate(() => D.scan);
  assert.deepEqual(previews[previews.length - 1], { folder: 'DJ Test Extras', ids: [...pick].sort((x, y) => x - y), scan });
  const pv = await page.$$eval('#mvPrev .pvr', rs => Object.fromEntries(rs.map(r => [r.children[0].textContent, r.children[1].textContent])));
  // Every line of the preview, and no other (nothing skipped, nothing protected). Each moved
  // file is named once in the database, once in the crate, once in the session.
  assert.deepEqual(pv, {
    'Files to move': '2',
    'Space cleared from your crates': await page.evaluate(n => fmt(n), statSync(a.extra).size + statSync(b.extra).size),
    'Renamed so nothing is overwritten': '0',
    'Serato library entries updated (no orange tracks)': '6',
  });
  const dest = join(music, 'Pellwick', 'DJ Test Extras');
  assert.equal((await page.locator('#mvPrev .pvd').innerText()).replace(/[\u200e\s]+/g, ' ').trim(), '→ ' + dest);
  await shot(page, 'move-dialog.png');

  // While another job holds the busy lock (a scan held inside its fake-320 check), the move
  // is refused at once with the busy reply: the page says so, and nothing changes.
  gate.close();
  assert.deepEqual(await startScan(), { started: true });
  await gate.held();
  const refused = page.waitForResponse(r => r.url().endsWith('/action'));
  await page.click('#mvGo');
  const no = await (await refused).json();
  assert.equal(no.busy, true, JSON.stringify(no));
  assert.equal(no.error, BUSY);
  assert.equal(await waitToast(/is busy with another job/), BUSY);
  assert.ok(await page.evaluate(() => document.getElementById('toast').classList.contains('bad')));
  const undoBusy = await post('/undo', {});
  assert.equal(undoBusy.busy, true, JSON.stringify(undoBusy));
  assert.equal(undoBusy.error, BUSY);
  for (const s of [a, b]) assert.equal(sha(s.extra), s.sha, `${s.extra} did not move`);
  assert.ok(!existsSync(dest), 'no holding folder was made');
  for (const [k, p] of Object.entries(serato)) assert.ok(readFileSync(p).equals(origSerato[k]), `${k} untouched`);
  assert.deepEqual(await page.evaluate(() => [...sel].sort((x, y) => x - y)), [...pick].sort((x, y) => x - y),
    'the selection stays for another try');
  // The held scan is cancelled: it leaves the loaded scan as it was, and the lock free.
  await post('/cancel', {});
  gate.open();
  assert.deepEqual(await scanEnd(), { error: 'Scan cancelled. Nothing was changed.', cancelled: true });

  // The move itself, from the dialog opened again.
  await page.click('#bMove');
  await page.waitForSelector('#mMove', { state: 'visible' });
  await page.fill('#mvName', 'DJ Test Extras');
  await page.waitForFunction(() => /DJ Test Extras/.test(document.getElementById('mvPrev').textContent) &&
    document.getElementById('mvGo').textContent === 'Move 2 files' && !document.getElementById('mvGo').disabled);
  const sent = page.waitForRequest(r => r.url().endsWith('/action'));
  const reply = page.waitForResponse(r => r.url().endsWith('/action'));
  await page.click('#mvGo');
  const req = await sent;
  assert.deepEqual(req.postDataJSON(), { mode: 'move', ids: [...pick].sort((x, y) => x - y), folder: 'DJ Test Extras', copy_cues: false, scan });
  const r = await (await reply).json();
  assert.ok(!r.error, JSON.stringify(r));

  const t = await waitToast(/^.*Moved 2 files/);
  // The link to the share card is offered once the server makes cards.
  if (await page.evaluate(() => lmServes('/card', 'POST'))) {
    assert.match(t, /Moved 2 files \(.+\) to DJ Test Extras · Serato backed up · Serato updated · Share result/);
  } else {
    assert.match(t, /Moved 2 files \(.+\) to DJ Test Extras · Serato backed up · Serato updated/);
    assert.doesNotMatch(t, /Share result/);
  }
  assert.ok(await page.isVisible('#tUndo'));
  assert.ok(await page.isHidden('#mMove'));
  await shot(page, 'move-toast.png');

  for (const s of [a, b]) {
    const moved = join(dest, s.name);
    assert.ok(!existsSync(s.extra), `${s.extra} left its folder`);
    assert.equal(sha(moved), s.sha, `${moved} holds the same bytes`);
    assertSeratoNames(moved, true);
    assertSeratoNames(s.extra, false);
    assertSeratoNames(s.keep, true);
  }
  // The moved copies are gone from every view; the header offers Undo.
  const left = (await rowsOf('all')).map(x => x.i);
  for (const id of pick) assert.ok(!left.includes(id), `${id} is gone from the list`);
  assert.equal(await page.evaluate(() => sel.size), 0, 'moved ids leave the selection');
  assert.equal(await page.locator('#bUndo').innerText(), '↶ Undo (1)');
  assert.ok(await page.isVisible('#serPill'));

  await page.click('#tUndo');
  assert.match(await waitToast(/Put back/), /Put back 2 files/);
  for (const s of [a, b]) {
    assert.equal(sha(s.extra), s.sha, `${s.extra} is back byte for byte`);
    assert.ok(!existsSync(join(dest, s.name)));
    assertSeratoNames(s.extra, true);
    assertSeratoNames(join(dest, s.name), false);
  }
  const back = (await rowsOf('all')).map(x => x.i);
  for (const id of pick) assert.ok(back.includes(id), `${id} is listed again`);
  assert.ok(await page.isDisabled('#bUndo'));
  assert.equal(await page.locator('#bUndo').innerText(), '↶ Undo');
});

let actionsBeforeTrash = -1;  // how many /action requests the page had sent when the trash test began
test('trash: the last-copy warning shows only when every copy of a song is selected', async () => {
  const d = songs[3];
  actionsBeforeTrash = actions.length;
  await showTab('all');
  await page.evaluate(() => { sel.clear(); paint(); upd(); });
  await tick([ids[d.extra]]);
  let info;
  await handled('/selinfo', async () => {
    const reply = page.waitForResponse(r => r.url().endsWith('/selinfo'));
    await page.click('#bTrash');
    info = await (await reply).json();
  });
  await page.waitForSelector('#mTrash', { state: 'visible' });
  assert.equal(await page.locator('#mTrashT').innerText(), 'Move 1 file to the Trash?');
  assert.equal(info.last_copies, 0);
  assert.equal(await page.locator('#trLast').innerText(), '', 'the page took the answer in and warns of nothing');
  await page.keyboard.press('Escape');
  assert.ok(await page.isHidden('#mTrash'));

  await tick([ids[d.extra], ids[d.keep]]);
  await page.click('#bTrash');
  await page.waitForFunction(() => /Heads up:/.test(document.getElementById('trLast').textContent));
  assert.equal(await page.locator('#trLast').innerText(),
    'Heads up: this removes every copy of 1 song. None would be left in this folder.');
  assert.equal(await page.locator('#mTrashT').innerText(), 'Move 2 files to the Trash?');
  await shot(page, 'trash-dialog.png');
  await page.click('#mTrash [data-close]');
  assert.ok(await page.isHidden('#mTrash'));
  // Closing sends nothing; that no /action went out is checked once the next action's reply
  // has been handled (the delete below), as requests are reported in the order they are sent.
  assert.ok(existsSync(d.extra) && existsSync(d.keep), 'closing the dialog changes nothing');
  await page.evaluate(() => { sel.clear(); paint(); upd(); });
});

test('delete: the button waits for both boxes; the request says confirmed; the file is gone', async () => {
  const c = songs[2];
  await tick([ids[c.extra]]);
  await page.click('#bDel');
  await page.waitForSelector('#mDel', { state: 'visible' });
  assert.equal(await page.locator('#mDelT').innerText(), 'Permanently delete 1 file?');
  const steps = [
    [[], true], [['#c1'], true], [['#c2'], false], [['#c1'], true], [['#c1'], false], [['#c2'], true], [['#c2'], false],
  ];
  for (const [clicks, disabled] of steps) {
    for (const c of clicks) await page.click(c);
    const state = await page.evaluate(() => [document.getElementById('c1').checked, document.getElementById('c2').checked]);
    assert.equal(await page.isDisabled('#dlGo'), disabled, `boxes ${state}`);
  }
  await sleep(200);
  await shot(page, 'delete-dialog.png');
  const sent = page.waitForRequest(r => r.url().endsWith('/action'));
  await page.click('#dlGo');
  const deletion = { mode: 'delete', ids: [ids[c.extra]], confirmed: true, understood: true, scan: await page.evaluate(() => D.scan) };
  assert.deepEqual((await sent).postDataJSON(), deletion);
  assert.match(await waitToast(/Permanently deleted/), /Permanently deleted 1 file \(.+\)/);
  // The trash dialogs above, closed with Escape and with their close button, sent no action:
  // the delete is the only one since they opened.
  assert.ok(actionsBeforeTrash >= 0, 'the trash test ran first');
  assert.deepEqual(actions.slice(actionsBeforeTrash), [deletion]);
  assert.ok(await page.isHidden('#tUndo'), 'a delete offers no Undo');
  assert.ok(!existsSync(c.extra));
  assert.equal(sha(c.keep), c.sha, 'the kept copy is untouched');
  assert.ok(!(await rowsOf('all')).some(r => r.i === ids[c.extra]));

  // Reopening starts with both boxes clear again.
  await tick([ids[c.keep]]);
  await page.click('#bDel');
  assert.ok(!(await page.isChecked('#c1')) && !(await page.isChecked('#c2')) && await page.isDisabled('#dlGo'));
  await page.keyboard.press('Escape');
  await page.evaluate(() => { sel.clear(); paint(); upd(); });
});

test('history page: one file of an earlier session goes back; Serato follows it alone', async () => {
  const [a, b] = songs;
  await showTab('exact');
  await tick([ids[a.extra], ids[b.extra]]);
  await page.click('#bMove');
  await page.fill('#mvName', 'DJ Second');
  await page.waitForFunction(() => document.getElementById('mvGo').textContent === 'Move 2 files' &&
    /DJ Second/.test(document.getElementById('mvPrev').textContent));
  await page.press('#mvName', 'Enter');
  await waitToast(/Moved 2 files/);
  const dest = join(music, 'Pellwick', 'DJ Second');

  // A new scan starts a new session: the moves above now belong to an earlier one.
  await scan();
  await page.goto(srv.url + '/historypage');
  await page.waitForSelector('#sess .scard');
  const card = page.locator('#sess .scard').first();
  assert.equal(await card.locator('.pill.cur').count(), 0, 'the earlier session is not the current one');
  assert.match(await card.locator('.shd').innerText(), /4 moved · .*Serato backed up/);
  const pills = await card.locator('.frow').evaluateAll(rs => rs.map(r => [r.querySelector('.nm').title, r.querySelector('.pill').textContent,
    r.querySelector('button').disabled]));
  const st = p => pills.filter(x => x[0] === p).map(x => x.slice(1));
  for (const s of [a, b]) {
    assert.deepEqual(st(s.extra).sort(), [['Moved', false], ['Put back', true]], `${s.name}: ${JSON.stringify(pills)}`);
  }
  assert.match(await card.locator('button[data-session]').innerText(), /^Undo session \(2\)$/);
  await shot(page, 'history.png');

  const row = card.locator('.frow').filter({ has: page.locator(`.nm[title="${a.extra}"]`) }).filter({ hasText: 'Moved' });
  const sent = page.waitForRequest(r => r.url().endsWith('/history/undo'));
  await row.locator('button').click();
  const body = (await sent).postDataJSON();
  assert.deepEqual(Object.keys(body), ['file']);
  assert.match(await waitToast(/Put back/), /^Put back 1 file · Serato updated$/);
  await page.waitForFunction(() => document.querySelectorAll('#sess .frow button:not([disabled])').length === 1);

  assert.equal(sha(a.extra), a.sha, 'the one file is back byte for byte');
  assert.ok(!existsSync(join(dest, a.name)));
  assertSeratoNames(a.extra, true);
  assertSeratoNames(join(dest, b.name), true);
  assertSeratoNames(b.extra, false);
  assert.ok(existsSync(join(dest, b.name)), 'the other file of the session stays moved');
  assert.match(await page.locator('#sess .scard').first().locator('button[data-session]').innerText(), /^Undo session \(1\)$/);
});

test('history page: a Serato backup is restored after the confirmation', async () => {
  const rows = page.locator('#bks .brow');
  assert.equal(await rows.count(), 1, 'one backup: the one made before the first move');
  assert.match(await rows.first().innerText(), new RegExp(`${join(base, 'home', 'Music', '_Serato_').replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}`));
  assert.match(await rows.first().locator('.sz').innerText(), /^\d+\.\d MB$/);
  await rows.first().locator('button').click();
  await page.waitForSelector('#mR', { state: 'visible' });
  assert.ok(await page.isDisabled('#rGo'));
  await page.check('#rOk');
  assert.ok(await page.isEnabled('#rGo'));
  await sleep(200);
  await shot(page, 'restore-dialog.png');
  await page.uncheck('#rOk');
  assert.ok(await page.isDisabled('#rGo'));
  await page.check('#rOk');
  const sent = page.waitForRequest(r => r.url().endsWith('/serato/restore'));
  await page.click('#rGo');
  const body = (await sent).postDataJSON();
  assert.equal(body.confirmed, true);
  assert.match(body.zip, /\.zip$/);
  assert.match(await waitToast(/Serato restored/), /^Serato restored \(\d+ files\)\. Your previous state was zipped first\.$/);
  // The library is as it was before the first move, byte for byte.
  for (const [k, p] of Object.entries(serato)) assert.ok(readFileSync(p).equals(origSerato[k]), `${k} restored`);
  await page.waitForFunction(() => document.querySelectorAll('#bks .brow').length === 2);
  assert.deepEqual(errors, []);
});
