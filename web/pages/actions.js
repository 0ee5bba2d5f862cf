// Results page actions: the Move to Folder, Move to Trash and Delete dialogs, the toast
// that reports what happened (with Undo), and the header's Undo and Undo all. The server
// does the work; the page shows what will happen first, then exactly what the reply says.

function closeDialogs() {
  document.querySelectorAll('.modal').forEach(function (m) { closeModal(m); });
}
// Opens a dialog and puts the focus on its first text field, primary or danger button.
function openDlg(el) {
  openModal(el);
  setTimeout(function () {
    var f = el.querySelector('input[type=text]:not([disabled]), .btn-p:not([disabled]), .btn-dd:not([disabled]), .btn-d:not([disabled])');
    if (f) f.focus();
  }, 30);
}
function selIds() { return Array.from(sel).sort(function (a, b) { return a - b; }); }
function selBytes(ids) { return ids.reduce(function (s, id) { return s + (SIZE.get(id) || 0); }, 0); }
function tick() { return '<span class="ico i-check ok"></span> '; }
function undoIco() { return '<span class="ico i-undo"></span> '; }
function red(html) { return '<span class="bad">' + html + '</span>'; }
function lastPart(p) { return String(p || '').replace(/\/+$/, '').split('/').pop(); }

// Sentences the server adds when Serato did not fully follow a move or an undo (a file it
// could not relink): the user must not read "done" while Serato still names old paths.
function warnLines(r) {
  var w = r && Array.isArray(r.warnings) ? r.warnings : [];
  return w.map(function (x) { return '<div class="twarn"><span class="ico i-info"></span>' + esc(x) + '</div>'; }).join('');
}
function toastWarn(html, undo, r) {
  var w = warnLines(r);
  toast(html + w, undo);
  if (w) {
    $('toast').classList.add('warn');
    clearTimeout(toastTimer);  // a warning stays until the user has had time to read it
    toastTimer = setTimeout(toastHide, 20000);
  } else {
    $('toast').classList.remove('warn');
  }
}

function setSerPill(s) { if (s) $('serPill').hidden = !s.backed_up; }

// After an action: the cleared ids leave the selection; the server already marks them gone,
// so a render drops them from every view.
function afterAction(r) {
  (r.done || []).forEach(function (id) { sel.delete(id); });
  if (typeof r.undo === 'number') undoN = r.undo;
  setSerPill(r.serato);
  return render();
}

// ---- Warnings shared by the dialogs ----
function lastCopyWarn(slot, ids) {
  slot.innerHTML = '';
  post('/selinfo', {ids: ids}).then(function (r) {
    var n = r && r.last_copies | 0;
    if (!n) return;
    slot.innerHTML = '<div class="box warnbox"><b>Heads up:</b> this removes <b>every</b> copy of ' + plural(n, 'song') +
      '. None would be left in this folder.</div>';
  }).catch(function (e) { if (e.status) slot.innerHTML = '<div class="bad">' + esc(e.message) + '</div>'; });
}
function cueWarn(slot, ids) {
  slot.innerHTML = '';
  if (!lmServes('/cues/check', 'POST')) return;
  post('/cues/check', {ids: ids}).then(function (r) {
    r = r || {};
    var files = r.files | 0, lost = r.lost | 0, copy = r.copy | 0;
    if (!files) {
      slot.innerHTML = r.indexing ? '<div class="t3">Still reading cue points…</div>' : '';
      return;
    }
    slot.innerHTML = '<div class="box cuebox"><div><span class="dots"><i></i><i></i><i></i></span><b>' + plural(files, 'file') +
      ' you’re clearing ' + (files === 1 ? 'has' : 'have') + ' cue points.</b></div>' +
      (lost ? '<div class="bad">' + plural(lost, 'song') + ' would keep no copy with cues.</div>' : '') +
      (copy ? '<label class="cb"><input type="checkbox" class="cueCopy"><span>Copy cues to kept file <span class="t3">(' +
        plural(copy, 'file') + ', undoable)</span></span></label>' : '') + '</div>';
  }).catch(function (e) { if (e.status) slot.innerHTML = '<div class="bad">' + esc(e.message) + '</div>'; });
}
function copyCues(slot) { var c = slot.querySelector('.cueCopy'); return !!(c && c.checked); }

// ---- Move to Folder ----
var MV = {ids: [], timer: 0, gen: 0};
function mvSuggest() {
  var seen = new Set(), html = '';
  ['DJ ' + tabName(), 'DJ Dirty Intros', 'DJ Clean Intros', 'DJ Intros with Edits', 'DJ Extra Copies'].forEach(function (s) {
    if (seen.has(s)) return;
    seen.add(s);
    html += '<button type="button" class="btn btn-g sug" data-s="' + esc(s) + '">' + esc(s) + '</button>';
  });
  $('mvSug').innerHTML = html;
}
function mvButton(n) {
  var b = $('mvGo');
  if (n == null) { b.disabled = true; b.textContent = 'Move'; return; }
  b.disabled = !(n > 0);
  b.textContent = 'Move ' + plural(n, 'file');
}
function mvPreview() {
  clearTimeout(MV.timer);
  var g = ++MV.gen, name = $('mvName').value, box = $('mvPrev');
  if (!name.trim()) {
    box.innerHTML = '<div class="bad">Type a folder name.</div>';
    mvButton(null);
    return;
  }
  $('mvGo').disabled = true;
  post('/preview', {folder: name, ids: MV.ids, scan: D && D.scan}).then(function (r) {
    if (g !== MV.gen) return;
    r = r || {};
    if (r.error) { box.innerHTML = '<div class="bad">' + esc(r.error) + '</div>'; mvButton(null); return; }
    var n = r.count | 0;
    var line = function (k, v) { return '<div class="pvr"><span>' + k + '</span><b>' + v + '</b></div>'; };
    var why = Array.isArray(r.skipped_why) ? r.skipped_why.map(esc).join(', ') : '';
    box.innerHTML = line('Files to move', num(n)) +
      line('Space cleared from your crates', fmt(r.bytes)) +
      line('Renamed so nothing is overwritten', num(r.renamed)) +
      line('Serato library entries updated (no orange tracks)', num(r.serato)) +
      ((r.skipped | 0) > 0 ? line('Skipped (' + why + ')', num(r.skipped)) : '') +
      ((r.protected | 0) > 0 ? line('Left alone by Protect my intros', num(r.protected)) : '') +
      // Marks keep the path's slashes in place while a long start is cut off.
      '<div class="pvd"><span>→</span><span class="pvp mono" title="' + esc(r.dest) + '">\u200e' + esc(r.dest) + '\u200e</span></div>';
    mvButton(n);
  }, function (e) {
    if (g !== MV.gen) return;
    box.innerHTML = '<div class="bad">' + esc(failText(e, 'Could not reach ' + document.title.replace(/ BETA$/, '') + '. Try again.')) + '</div>';
    mvButton(null);
  });
}
function openMove() {
  if (!sel.size) return;
  MV.ids = selIds();
  $('mMoveT').textContent = 'Move ' + plural(MV.ids.length, 'file') + ' to a folder';
  $('mvName').value = ('DJ ' + tabName()).slice(0, 80);
  mvSuggest();
  cueWarn($('mvCue'), MV.ids);
  lastCopyWarn($('mvLast'), MV.ids);
  $('mvPrev').innerHTML = '<div class="pvsk"></div><div class="pvsk"></div><div class="pvsk"></div>';
  mvButton(null);
  openDlg($('mMove'));
  mvPreview();
}
$('mvName').addEventListener('input', function () {
  clearTimeout(MV.timer);
  MV.timer = setTimeout(mvPreview, 180);
});
$('mvName').addEventListener('keydown', function (e) {
  if (e.key !== 'Enter') return;
  e.preventDefault();
  if (!$('mvGo').disabled) $('mvGo').click();
});
$('mvSug').addEventListener('click', function (e) {
  var b = e.target.closest('[data-s]');
  if (!b) return;
  $('mvName').value = b.dataset.s;
  mvPreview();
});
$('mvGo').addEventListener('click', function () {
  if (this.disabled) return;
  this.disabled = true;
  var ids = MV.ids, folder = $('mvName').value.trim(), cues = copyCues($('mvCue'));
  closeDialogs();
  runAction({mode: 'move', ids: ids, folder: folder, copy_cues: cues}, function (r) {
    var n = (r.done || []).length;
    var msg = tick() + 'Moved ' + plural(n, 'file') + ' (' + fmt(r.bytes) + ') to <b>' + esc(lastPart(r.dest)) + '</b>';
    if (r.serato && r.serato.backed_up) msg += ' · Serato backed up';
    if (r.relinked) msg += ' · Serato updated';
    if (r.cues_copied) {
      msg += ' · cues copied to ' + plural(r.cues_copied, 'kept file');
      // Takes back only the written cue points; Undo puts back the moves and these together.
      if (lmServes('/cues/undo', 'POST')) msg += ' <a href="#" class="tlink" data-cueundo>Undo cue copy</a>';
    }
    if (r.failed) msg += red(' · ' + num(r.failed) + ' not moved: ' + esc(r.why));
    if (lmServes('/card', 'POST')) msg += ' · <a href="#" class="tlink" data-share>Share result</a>';
    toastWarn(msg, true, r);
  });
});

// ---- Move to Trash ----
var TR = {ids: []};
function openTrash() {
  if (!sel.size) return;
  TR.ids = selIds();
  $('mTrashT').textContent = 'Move ' + plural(TR.ids.length, 'file') + ' to the Trash?';
  lastCopyWarn($('trLast'), TR.ids);
  cueWarn($('trCue'), TR.ids);
  $('trGo').disabled = false;
  openDlg($('mTrash'));
}
$('trGo').addEventListener('click', function () {
  this.disabled = true;
  var ids = TR.ids, cues = copyCues($('trCue'));
  closeDialogs();
  runAction({mode: 'trash', ids: ids, copy_cues: cues}, function (r) {
    var n = (r.done || []).length, copied = r.cues_copied | 0;
    var msg = tick() + 'Moved ' + plural(n, 'file') + ' (' + fmt(r.bytes) + ') to the Trash';
    if (copied) {
      msg += ' · cues copied to ' + plural(copied, 'kept file');
      if (lmServes('/cues/undo', 'POST')) msg += ' <a href="#" class="tlink" data-cueundo>Undo cue copy</a>';
    }
    if (r.failed) msg += red(' · ' + num(r.failed) + ' failed');
    toastWarn(msg, copied > 0, r);
  });
});

// ---- Delete ----
var DL = {ids: []};
function dlState() { $('dlGo').disabled = !($('c1').checked && $('c2').checked); }
function openDelete() {
  if (!sel.size) return;
  DL.ids = selIds();
  $('mDelT').textContent = 'Permanently delete ' + plural(DL.ids.length, 'file') + '?';
  $('c1').checked = $('c2').checked = false;
  dlState();
  lastCopyWarn($('dlLast'), DL.ids);
  openDlg($('mDel'));
}
$('c1').addEventListener('change', dlState);
$('c2').addEventListener('change', dlState);
$('dlGo').addEventListener('click', function () {
  if (this.disabled) return;
  var confirmed = $('c1').checked, understood = $('c2').checked;
  this.disabled = true;
  closeDialogs();
  runAction({mode: 'delete', ids: DL.ids, confirmed: confirmed, understood: understood}, function (r) {
    toastWarn(tick() + 'Permanently deleted ' + plural((r.done || []).length, 'file') + ' (' + fmt(r.bytes) + ')', false, r);
  });
});

// One request path for the three actions: an error (a refusal, or the busy reply while
// another job changes files) is a red toast and changes nothing here. The ids belong to the
// scan this page loaded; the server refuses them once another scan replaced it.
function runAction(body, done) {
  body.scan = D && D.scan;
  return post('/action', body).then(function (r) {
    r = r || {};
    if (r.error) { toastBad(r.error); return; }
    return afterAction(r).then(function () { done(r); });
  }, function (e) {
    toastBad(failText(e, 'The request did not reach ' + document.title.replace(/ BETA$/, '') + '. Nothing was changed.'));
  });
}

// ---- Undo ----
// all=false puts back the last move, all=true every move of this scan session.
function undoMoves(all) {
  return post('/undo', {all: !!all}).then(function (r) {
    r = r || {};
    if (r.error) { toast(esc(r.error)); return; }
    if (typeof r.left === 'number') undoN = r.left;
    return render().then(function () {
      var msg = undoIco() + 'Put back ' + plural(r.count | 0, 'file');
      if (r.failed) msg += red(' · ' + num(r.failed) + ' could not go back: ' + esc(r.why));
      toastWarn(msg, false, r);
    });
  }, function (e) {
    toastBad(failText(e, 'The request did not reach ' + document.title.replace(/ BETA$/, '') + '. Nothing was changed.'));
  });
}
$('bUndo').addEventListener('click', function () { undoMoves(false); });
$('bUndoAll').addEventListener('click', function () { undoMoves(true); });
$('tUndo').addEventListener('click', function () { toastHide(); undoMoves(false); });
$('tmsg').addEventListener('click', function (e) {
  var a = e.target.closest('a');
  if (!a) return;
  if (a.hasAttribute('data-share')) { e.preventDefault(); toastHide(); $('bShare').click(); }
  if (a.hasAttribute('data-cueundo')) {
    e.preventDefault();
    post('/cues/undo', {}).then(function (r) {
      r = r || {};
      if (r.error) toastBad(r.error);
      else if (r.failed) toastBad(num(r.failed) + ' kept file' + (r.failed === 1 ? ' was' : 's were') + ' not put back; the backup is kept, try Undo cue copy again.');
      else toast('Kept files put back as they were (' + num(r.restored) + ')');
      render();
    }, function (err) { toastBad(failText(err, 'The request did not reach ' + document.title.replace(/ BETA$/, '') + '. Nothing was changed.')); });
  }
});

$('bMove').addEventListener('click', openMove);
$('bTrash').addEventListener('click', openTrash);
$('bDel').addEventListener('click', openDelete);
