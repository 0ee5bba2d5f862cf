// Start page: choose a folder, start a background scan, follow it, open the results.
const $ = id => document.getElementById(id);
const RM = matchMedia('(prefers-reduced-motion: reduce)');
const sleep = ms => new Promise(r => setTimeout(r, ms));

// Set when the desktop window delivered the path of a dropped folder.
var nativeDropped = false;
var lmQuickGo = false;

const TICK = '<span class="ico i-check"></span>';
function say(html, bad) {
  const m = $('msg');
  m.innerHTML = html;
  m.classList.toggle('err', !!bad);
}
function err(text) { say(esc(text), true); }

// Called by the desktop window with the full path of a folder dropped anywhere on it.
function nativeDrop(path) {
  nativeDropped = true;
  $('path').value = path;
  $('picks').innerHTML = '';
  say(TICK + 'Ready to scan: <span class="t2 mono">' + esc(path) + '</span>');
}

$('choose').addEventListener('click', async () => {
  say('Choose a drive or folder in the window that opened…');
  let r = {};
  try { r = await post('/pick'); } catch (e) { r = e && e.status ? {error: e.message} : {}; }
  say('');
  if (r && r.path) $('path').value = r.path;
  else if (r && r.error) err(r.error);
});

// Dropping: the desktop window may hand over the real path; a browser only knows the name.
const drop = $('drop');
['dragenter', 'dragover'].forEach(t => drop.addEventListener(t, e => { e.preventDefault(); drop.classList.add('over'); }));
drop.addEventListener('dragleave', e => { if (!drop.contains(e.relatedTarget)) drop.classList.remove('over'); });
// Anywhere else on the page a drop must not open the file in the window.
['dragover', 'drop'].forEach(t => document.addEventListener(t, e => { if (!drop.contains(e.target)) e.preventDefault(); }));
drop.addEventListener('drop', async e => {
  e.preventDefault();
  drop.classList.remove('over');
  const dt = e.dataTransfer;
  const f = dt && dt.files && dt.files[0];
  if (f && typeof f.path === 'string' && f.path) { nativeDrop(f.path); return; }
  const item = dt && dt.items && dt.items[0];
  const entry = item && item.webkitGetAsEntry ? item.webkitGetAsEntry() : null;
  nativeDropped = false;
  await sleep(200);
  if (nativeDropped) return;
  if (!entry || !entry.isDirectory) { err('Drop a folder, not a file.'); return; }
  // Without the server's folder finder a browser cannot learn where the folder is.
  if (!lmServes('/locate', 'POST')) { err('Could not find that folder. Use Choose Folder instead.'); return; }
  say('Finding “' + esc(entry.name) + '” on your drives…');
  $('picks').innerHTML = '';
  let r = {};
  try {
    r = await post('/locate', {name: entry.name});
  } catch (e2) {
    if (e2 && e2.status) { err(e2.message); return; }
    r = {};
  }
  const matches = (r && Array.isArray(r.matches)) ? r.matches : [];
  if (!matches.length) { err('Could not find that folder. Use Choose Folder instead.'); return; }
  if (matches.length === 1) {
    $('path').value = matches[0];
    say(TICK + 'Folder found.');
    return;
  }
  say('More than one folder has that name. Which one?');
  $('picks').innerHTML = matches.map((p, k) =>
    '<button type="button" class="btn btn-s" data-k="' + k + '" title="' + esc(p) + '">' + esc(p) + '</button>').join('');
  $('picks').querySelectorAll('button').forEach(b => b.addEventListener('click', () => {
    $('path').value = matches[+b.dataset.k];
    $('picks').innerHTML = '';
    say(TICK + 'Folder picked.');
  }));
});

$('path').addEventListener('keydown', e => {
  if (e.key === 'Enter' && !e.isComposing) { e.preventDefault(); $('scan').click(); }
});

function showForm(text) {
  $('prog').hidden = true;
  $('form').hidden = false;
  if (text != null) err(text);
}

// The bar never goes back within one scan, even if a later figure is lower.
let shownPct = 0;
function resetProgress() {
  shownPct = 0;
  $('pbar').classList.add('count');
  $('pfill').style.width = '0';
  $('ptxt').textContent = 'Counting songs…';
  $('ppct').textContent = '';
  $('pleft').textContent = '';
  $('pph').textContent = '';
  $('pdir').textContent = '';
  $('pbar').removeAttribute('aria-valuenow');
  $('pbar').setAttribute('aria-valuetext', 'Counting songs');
}

function paintProgress(p) {
  const bar = $('pbar');
  const counting = p.stage === 'counting';
  const done = p.stage === 'done';
  const hasPct = typeof p.pct === 'number' && isFinite(p.pct);
  bar.classList.toggle('count', counting);
  if (!counting && hasPct) {
    shownPct = Math.max(shownPct, Math.min(100, Math.max(0, p.pct)));
    $('pfill').style.width = shownPct + '%';
  }
  if (p.label) $('ptxt').textContent = p.label;
  $('pph').textContent = counting ? '' : (p.phase || '');
  // Marks keep the path's slashes in place while the start is cut off.
  $('pdir').textContent = done || !p.folder ? '' : '\u200e' + p.folder + '\u200e';
  $('pdir').title = done ? '' : (p.folder || '');
  $('ppct').textContent = hasPct ? Math.floor(shownPct) + '%' : '';
  if (hasPct) bar.setAttribute('aria-valuenow', String(Math.floor(shownPct)));
  else bar.removeAttribute('aria-valuenow');
  const vt = p.label ? p.label + (p.eta_text ? ', ' + p.eta_text : '') : (hasPct ? '' : 'Counting songs');
  if (vt) bar.setAttribute('aria-valuetext', vt); else bar.removeAttribute('aria-valuetext');
  if (done && $('pnote')) $('pnote').textContent = '';
  $('pleft').textContent = done ? 'Finished in ' + (p.elapsed_text || '') : (p.eta_text || '');
}

async function follow() {
  let wait = 500, fails = 0, firstFail = 0, answer = '';
  for (;;) {
    await sleep(wait);
    const ctl = new AbortController();
    const timer = setTimeout(() => ctl.abort(), 15000);
    let p;
    try {
      const r = await fetch('/progress', {signal: ctl.signal, cache: 'no-store'});
      // A failing answer counts as a failed poll; its text is kept for the user.
      if (!r.ok) {
        const j = await r.json().catch(() => null);
        const e = new Error(j && typeof j.error === 'string' && j.error ? j.error : 'Request failed (' + r.status + ').');
        e.status = r.status;
        throw e;
      }
      p = await r.json();
    } catch (e) {
      clearTimeout(timer);
      answer = failText(e, '');
      fails += 1;
      if (fails === 1) firstFail = Date.now();
      wait = Math.min(wait * 2, 8000);
      // A single slow answer never ends the wait: only a long row of failures does.
      if (fails >= 8 && Date.now() - firstFail > 120000) {
        showForm(answer || 'The app stopped responding. Try opening @@APP@@ again.');
        return;
      }
      continue;
    }
    clearTimeout(timer);
    fails = 0; firstFail = 0; wait = 500; answer = '';
    paintProgress(p || {});
    const res = p && p.scan_result;
    if (res && typeof res === 'object') {
      if (res.error) { showForm(res.error); return; }
      break;
    }
  }
  // Let the finished bar be seen before the page changes.
  await sleep(RM.matches ? 600 : 900);
  location.href = '/app';
}

$('scan').addEventListener('click', async () => {
  const folder = $('path').value.trim();
  if (!folder) { err('Pick a folder first.'); $('path').focus(); return; }
  say('');
  $('form').hidden = true;
  $('prog').hidden = false;
  resetProgress();
  let r = null;
  for (let k = 0; ; k++) {
    try {
      r = await post('/scan', {folder, min_kbps: 0, bg: true, quick: !!window.lmQuickGo});
      break;
    } catch (e) {
      // An answer of the server is final; only a lost connection is worth another try.
      if (e && e.status) { showForm(e.message); return; }
      if (k >= 4) { showForm('Could not start the scan. Try again.'); return; }
      await sleep(500 * 2 ** k);
    }
  }
  if (r && r.error) { showForm(r.error); return; }
  follow();
});
