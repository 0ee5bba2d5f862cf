// Organize My Drive: the preview of where every song would go (per folder, with genres),
// the folder order the user sets by arrows or dragging (kept in local storage and sent
// back), the scope (whole drive or the current view), and the run with its toast and Undo.

var ORG = {order: null, scope: 'all', gen: 0, last: null, drag: null};
var ORG_HINT = {
  'Transitions': 'Tempo-change edits, in BPM subfolders like 098-120 up',
  'Dirty Intros': 'Dirty / explicit intro edits',
  'Clean Intros': 'Clean intro edits',
  'Original Intro': 'Original-mix intros',
  'Intros & Outros': 'Any other intro or outro',
  'Instrumentals': 'Instrumental and no-vocal versions',
  'Acapellas': 'Vocal-only versions',
  'Videos': 'MP4, M4V and MOV',
  'Other': 'Everything else. Always last'
};
function orgLoadOrder() {
  try {
    var o = JSON.parse(localStorage.getItem('orgOrder') || 'null');
    return Array.isArray(o) ? o.filter(function (x) { return typeof x === 'string'; }) : null;
  } catch (e) { return null; }
}
function orgSaveOrder(o) {
  ORG.order = o;
  try { localStorage.setItem('orgOrder', JSON.stringify(o)); } catch (e) { /* private mode: kept for this page only */ }
}
// The view is filtered when it shows less than the first category unfiltered.
function orgFiltered() {
  var first = D && D.tabs && D.tabs[0] ? D.tabs[0].id : cur;
  return cur !== first || filtering();
}
function orgScopeDraw() {
  var slot = $('orgScope');
  if (!orgFiltered()) { slot.innerHTML = ''; return; }
  slot.innerHTML = '<div class="seg" role="group">' +
    '<button type="button" data-scope="all" class="' + (ORG.scope === 'all' ? 'on' : '') + '">Whole drive</button>' +
    '<button type="button" data-scope="view" class="' + (ORG.scope === 'view' ? 'on' : '') + '">Only this view (' +
    num(TOTAL) + ' in ' + esc(tabName()) + ')</button></div>';
}
function orgIds() {
  if (ORG.scope !== 'view') return Promise.resolve(null);
  return viewIds(false).then(function (r) { return (r && r.ids) || []; });
}
function orgBody(ids) {
  var b = {order: ORG.order, genre: $('orgGenre').checked, ids: ids};
  if (ids) b.scan = D && D.scan;
  return b;
}
function orgButton(r) {
  var b = $('orgGo');
  var n = r ? r.count | 0 : 0;
  b.disabled = !(r && n > 0 && r.writable);
  b.textContent = r ? 'Organize ' + plural(n, 'song') : 'Organize';
}
function orgGenres(f) {
  var g = Object.keys(f.genres || {}).map(function (k) { return [k, f.genres[k]]; });
  if (!g.length) return esc(ORG_HINT[f.name] || '');
  g.sort(function (a, b) { return b[1] - a[1] || (a[0] < b[0] ? -1 : 1); });
  var top = g.slice(0, 4).map(function (x) { return esc(x[0]) + ' ' + num(x[1]); }).join(' · ');
  return top + (g.length > 4 ? ' · +' + (g.length - 4) + ' more' : '');
}
function orgListDraw(r) {
  var folders = r.folders || [];
  var most = folders.reduce(function (m, f) { return Math.max(m, f.count | 0); }, 0);
  var last = folders.length - 1;
  $('orgList').innerHTML = folders.map(function (f, i) {
    var n = f.count | 0, other = i === last;
    var arrows = other ? '' :
      '<span class="oarr"><button type="button" class="btn btn-g" data-up="' + i + '" aria-label="Move ' + esc(f.name) + ' up"' +
      (i === 0 ? ' disabled' : '') + '>↑</button><button type="button" class="btn btn-g" data-down="' + i +
      '" aria-label="Move ' + esc(f.name) + ' down"' + (i >= last - 1 ? ' disabled' : '') + '>↓</button></span>';
    return '<div class="orow' + (n ? '' : ' dim') + '" data-i="' + i + '"' + (other ? '' : ' draggable="true"') + '>' +
      '<span class="onum">' + (i + 1) + '</span>' +
      '<span class="oname"><b>' + esc(f.name) + '</b><span class="t3">' + orgGenres(f) + '</span></span>' +
      '<span class="obar"><i style="width:' + (most ? Math.round(n * 100 / most) : 0) + '%"></i></span>' +
      '<span class="ocnt">' + num(n) + '</span><span class="osz">' + (n ? fmt(f.bytes) : '') + '</span>' + arrows + '</div>';
  }).join('');
}
function orgNotes(r) {
  var why = r.skipped_why || {};
  var left = Object.keys(why).map(function (k) { return num(why[k]) + ' ' + esc(k); });
  $('orgNotes').innerHTML =
    '<div>' + tick() + 'Same drive, so nothing is copied: <b>no extra space needed</b> (' + fmt(r.free) + ' free).</div>' +
    '<div>' + tick() + 'Serato is backed up first, then crates, smart crates and history are relinked. No orange tracks.</div>' +
    '<div>' + tick() + 'Name clashes get (2). Nothing is overwritten. Undo puts every file back.</div>' +
    (left.length ? '<div class="t3">Left where they are: ' + left.join(', ') + '.</div>' : '') +
    (r.writable === false ? '<div class="bad">This drive is read-only. Nothing can be moved.</div>' : '');
}
function orgPreview() {
  var g = ++ORG.gen;
  orgButton(null);
  return orgIds().then(function (ids) {
    return post('/organize/preview', orgBody(ids));
  }).then(function (r) {
    if (g !== ORG.gen) return;
    r = r || {};
    ORG.last = r;
    if (r.error) { $('orgNotes').innerHTML = '<div class="bad">' + esc(r.error) + '</div>'; return; }
    if (Array.isArray(r.order)) orgSaveOrder(r.order);
    $('orgN').textContent = num(r.count);
    $('orgB').textContent = fmt(r.bytes);
    $('orgS').textContent = num(r.serato);
    orgListDraw(r);
    orgNotes(r);
    orgButton(r);
  }, function (e) {
    if (g !== ORG.gen) return;
    $('orgNotes').innerHTML = '<div class="bad">' + esc(failText(e, 'Could not reach ' + document.title.replace(/ BETA$/, '') + '. Try again.')) + '</div>';
  });
}
function openOrganize() {
  ORG.scope = 'all';
  if (!ORG.order) ORG.order = orgLoadOrder();
  orgScopeDraw();
  $('orgList').innerHTML = '';
  $('orgNotes').innerHTML = '';
  $('orgN').textContent = $('orgB').textContent = $('orgS').textContent = '–';
  orgButton(null);
  openDlg($('mOrg'));
  orgPreview();
}
// The order as shown: the last preview's folder names.
function orgShown() { return ((ORG.last && ORG.last.folders) || []).map(function (f) { return f.name; }); }
function orgMove(from, to) {
  var o = orgShown();
  if (from === to || from < 0 || to < 0 || from >= o.length - 1 || to >= o.length - 1) return;
  var name = o.splice(from, 1)[0];
  o.splice(to, 0, name);
  orgSaveOrder(o);
  orgPreview();
}
$('orgScope').addEventListener('click', function (e) {
  var b = e.target.closest('[data-scope]');
  if (!b) return;
  ORG.scope = b.dataset.scope;
  orgScopeDraw();
  orgPreview();
});
$('orgList').addEventListener('click', function (e) {
  var up = e.target.closest('[data-up]'), down = e.target.closest('[data-down]');
  if (up && !up.disabled) orgMove(+up.dataset.up, +up.dataset.up - 1);
  if (down && !down.disabled) orgMove(+down.dataset.down, +down.dataset.down + 1);
});
$('orgList').addEventListener('dragstart', function (e) {
  var row = e.target.closest('.orow[draggable]');
  if (!row) return;
  ORG.drag = +row.dataset.i;
  e.dataTransfer.effectAllowed = 'move';
  e.dataTransfer.setData('text/plain', String(ORG.drag));
});
$('orgList').addEventListener('dragover', function (e) {
  if (ORG.drag == null) return;
  var row = e.target.closest('.orow[draggable]');
  if (row) e.preventDefault();
});
$('orgList').addEventListener('drop', function (e) {
  var row = e.target.closest('.orow[draggable]');
  var from = ORG.drag;
  ORG.drag = null;
  if (!row || from == null) return;
  e.preventDefault();
  orgMove(from, +row.dataset.i);
});
$('orgList').addEventListener('dragend', function () { ORG.drag = null; });
$('orgGenre').addEventListener('change', orgPreview);
$('orgGo').addEventListener('click', function () {
  if (this.disabled) return;
  this.disabled = true;
  this.textContent = 'Organizing…';
  orgIds().then(function (ids) {
    var body = orgBody(ids);
    body.approved = true;
    closeDialogs();
    return post('/organize/run', body);
  }).then(function (r) {
    r = r || {};
    if (r.error && !(r.moved > 0)) { toastBad(r.error); return; }
    if (typeof r.undo === 'number') undoN = r.undo;
    setSerPill(r.serato);
    return render().then(function () {
      var msg = tick() + 'Organized ' + plural(r.moved | 0, 'song') + ' into <b>Pellwick</b>';
      if (r.relinked) msg += ' · Serato relinked';
      if (r.failed) msg += red(' · ' + num(r.failed) + ' not moved: ' + esc(r.why));
      toastWarn(msg, true, r);
    });
  }, function (e) {
    toastBad(failText(e, 'The request did not reach ' + document.title.replace(/ BETA$/, '') + '. Nothing was changed.'));
  });
});
$('bOrg').addEventListener('click', openOrganize);
