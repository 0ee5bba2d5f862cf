// History page ("Undo"): every clean-up the journal remembers, by scan session, with the
// state of each moved file; undo of a session or of one file; restore of a Serato backup.
// The lists are always redrawn from a fresh /history reply, never patched locally, so the
// page cannot show a state the journal does not hold.
var $ = function (id) { return document.getElementById(id); };

var H = null;        // the last /history reply
var restoreZip = ''; // the backup chosen for a restore

function baseName(p) { return String(p || '').replace(/\/+$/, '').split('/').pop(); }

// Server state -> pill text and colour.
var STATE = {
  'can undo': ['Moved', 'st-ac'],
  'undone': ['Put back', 'st-ok'],
  'already back': ['Already back', 'st-ok'],
  'missing': ['File missing', 'st-bad'],
  'conflict': ['Spot taken', 'st-bad'],
};
// A file that is already back can still be undone: the journal then records it as back.
function canUndo(state) { return state === 'can undo' || state === 'already back'; }

var toastTimer = 0;
function toast(html, bad) {
  var t = $('toast');
  clearTimeout(toastTimer);
  $('tmsg').innerHTML = html;
  t.classList.toggle('bad', !!bad);
  t.classList.remove('warn');
  t.classList.add('on');
  toastTimer = setTimeout(function () { t.classList.remove('on'); }, 7000);
}
function toastBad(text) { toast(esc(text), true); }

function sessionCard(s) {
  var files = s.files || [];
  var open = files.filter(function (f) { return f.state === 'can undo'; }).length;
  var head = '<div class="shd"><b>' + esc(s.started) + '</b><span class="root" title="' + esc(s.root) + '">' + esc(s.root) + '</span>' +
    (H.current != null && s.id === H.current ? '<span class="pill cur">this session</span>' : '') +
    '<span class="sp"></span><span class="meta">' + num(files.length) + ' moved · ' +
    ((s.backups || []).length ? '<span class="ok"><span class="ico i-check"></span> Serato backed up</span>' : 'no Serato folder') +
    '</span><button type="button" class="btn btn-s" data-session="' + esc(s.id) + '"' + (open ? '' : ' disabled') + '>Undo session' +
    (open ? ' (' + num(open) + ')' : '') + '</button></div>';
  var rows = files.map(function (f) {
    var st = STATE[f.state] || [f.state || '', ''];
    return '<div class="frow" data-m="' + esc(f.id) + '"><div class="fn"><div class="nm" title="' + esc(f.src) + '">' + esc(baseName(f.src)) + '</div>' +
      '<div class="to" title="' + esc(f.dst) + '">→ ' + esc(f.dst) + '</div></div>' +
      '<span class="pill ' + st[1] + '">' + esc(st[0]) + '</span>' +
      '<button type="button" class="btn btn-s" data-file="' + esc(f.id) + '"' + (canUndo(f.state) ? '' : ' disabled') + '>Undo file</button></div>';
  }).join('');
  return '<section class="scard" data-s="' + esc(s.id) + '">' + head + rows + '</section>';
}

function draw() {
  var list = (H.sessions || []).filter(function (s) { return (s.files || []).length > 0; });
  $('sess').innerHTML = list.length ? list.map(sessionCard).join('')
    : '<p class="empty">No moves yet. When you move files, they show up here.</p>';
  var bk = H.backups || [];
  $('bks').innerHTML = bk.length ? bk.map(function (b, k) {
    return '<div class="brow"><b>' + esc(b.made) + '</b><span class="home" title="' + esc(b.path) + '">' + esc(b.home) + '</span>' +
      '<span class="sz">' + ((Number(b.size) || 0) / 1e6).toFixed(1) + ' MB</span>' +
      '<button type="button" class="btn btn-s" data-bk="' + k + '">Restore…</button></div>';
  }).join('') : '<p class="empty">No Serato backups yet. One is made automatically before your first move.</p>';
  $('jp').textContent = 'Journal: ' + (H.journal || '');
}

function load() {
  return get('/history').then(function (r) {
    H = r || {};
    draw();
  }, function (e) {
    var why = failText(e, 'Could not read the history. Reload the page to try again.');
    if (!H) $('sess').innerHTML = '<p class="empty bad">' + esc(why) + '</p>';
    else if (e.status) toastBad(why);
  });
}

function undo(body) {
  return post('/history/undo', body).then(function (r) {
    r = r || {};
    if (r.error) { toastBad(r.error); return load(); }
    var n = r.restored | 0;
    var msg = '<span class="ico i-undo"></span> Put back ' + plural(n, 'file');
    if ((r.already | 0) > 0) msg += ' · ' + num(r.already) + ' already back';
    if ((r.serato | 0) > 0) msg += ' · Serato updated';
    if ((r.failed | 0) > 0) msg += ' <span class="bad">· ' + num(r.failed) + ' could not go back: ' + esc(r.why) + '</span>';
    // An undo whose Serato relink did not fully follow says so; "done" alone would mislead.
    var w = Array.isArray(r.warnings) ? r.warnings : [];
    w.forEach(function (x) { msg += '<div class="twarn"><span class="ico i-info"></span>' + esc(x) + '</div>'; });
    toast(msg);
    if (w.length) $('toast').classList.add('warn');
    return load();
  }, function (e) { toastBad(failText(e, 'The request did not reach the app. Nothing was changed.')); });
}

$('sess').addEventListener('click', function (e) {
  var b = e.target.closest('button[data-session], button[data-file]');
  if (!b || b.disabled) return;
  b.disabled = true;
  if (b.dataset.file != null) undo({file: b.dataset.file});
  else undo({session: b.dataset.session});
});

// ---- Restore a Serato backup ----
function openModal(el) { el.style.display = 'flex'; }
function closeModal(el) { el.style.display = 'none'; }
$('bks').addEventListener('click', function (e) {
  var b = e.target.closest('[data-bk]');
  if (!b) return;
  var bk = (H.backups || [])[+b.dataset.bk];
  if (!bk) return;
  restoreZip = bk.path;
  $('rMade').textContent = bk.made;
  $('rOk').checked = false;
  $('rGo').disabled = true;
  openModal($('mR'));
  setTimeout(function () { $('rOk').focus(); }, 30);
});
$('rOk').addEventListener('change', function () { $('rGo').disabled = !this.checked; });
$('rGo').addEventListener('click', function () {
  if (this.disabled) return;
  var confirmed = $('rOk').checked;
  this.disabled = true;
  closeModal($('mR'));
  post('/serato/restore', {zip: restoreZip, confirmed: confirmed}).then(function (r) {
    r = r || {};
    if (r.error) toastBad(r.error);
    else toast('<span class="ico i-check ok"></span> Serato restored (' + num(r.files) + ' files). Your previous state was zipped first.');
    return load();
  }, function (e) { toastBad(failText(e, 'The request did not reach the app. Nothing was changed.')); });
});
document.addEventListener('keydown', function (e) {
  if (e.key === 'Escape' && $('mR').style.display === 'flex') { closeModal($('mR')); e.preventDefault(); }
});
document.addEventListener('click', function (e) {
  if (e.target === $('mR') || (e.target.closest && e.target.closest('#mR [data-close]'))) closeModal($('mR'));
});

load();
