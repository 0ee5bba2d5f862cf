// Results page: categories, figures, filters and a virtual list that holds only the rows
// on screen. The server filters, sorts and counts; the page asks for 500 rows at a time.
// Names of the contract with the layers are globals (var and function declarations).
var $ = function (id) { return document.getElementById(id); };
var RM = matchMedia('(prefers-reduced-motion: reduce)');

var D = null;          // scan summary from /data
var cur = 'dupes';     // current category id, or crate:<k>
var sel = new Set();   // selected file ids
var sk = '', sd = 1;   // sort key ('' = server order) and direction
var bk = 'all';        // BPM bucket, or custom while a typed range is in use
var trA = '', trB = '', trD = '';
var TOTAL = 0;         // rows in the current view
var ROWS = [];         // loaded rows by their position in the view
var META = {};         // the last first-page reply
var SIZE = new Map();  // file id -> bytes, for every row or id seen
var POS = new Map();   // file id -> position in the current view
var CR = [];           // Serato crates
var SERATO = false;    // a Serato library was detected
var playing = -1;
var undoN = 0;
var TH = 'cue';
var WV = {};           // mini waveform per file id
var CUEPEND = true;    // the cue index is still reading (until its status says otherwise)
var GEN = 0;           // generation of the latest render: older replies are dropped
var PENDING = new Set();
var lastCur = null;
var PAGE = 500;

var GROUPS = [
  ['Duplicates', ['dupes', 'exact', 'lowq', 'fake320']],
  ['Versions', ['transitions', 'intros', 'dirty-intro', 'clean-intro', 'original-intro', 'intro-outro', 'acapella', 'instrumental']],
  ['Library', ['mp4', 'lowkbps', 'all', 'zips']],
];
var NAV_ICON = {dupes: 'n-dupe', exact: 'n-copy', lowq: 'n-low', lowkbps: 'n-low', fake320: 'n-fake', transitions: 'n-trans',
  intros: 'n-intro', 'dirty-intro': 'n-intro', 'clean-intro': 'n-intro', 'original-intro': 'n-intro', 'intro-outro': 'n-intro',
  acapella: 'n-mic', instrumental: 'n-wave', mp4: 'n-video', all: 'n-all', zips: 'n-all'};
var BUCKETS = [['all', 'All'], ['lt90', '<90'], ['90', '90–100'], ['100', '100–110'], ['110', '110–120'], ['120', '120–130'], ['130', '130+']];
// Keys that read naturally from A to Z start ascending; figures start with the largest.
var ASC = new Set(['name', 'key', 'dir', 'artist', 'album', 'idx']);

// Sizes in decimal units, as the figures of the scan report.
function fmt(b) {
  b = Number(b) || 0;
  if (b >= 1e9) return (b / 1e9).toFixed(2) + ' GB';
  if (b >= 1e6) return (b / 1e6).toFixed(1) + ' MB';
  return Math.max(1, Math.round(b / 1e3)) + ' KB';
}
function fmtDrive(b) {
  b = Number(b) || 0;
  if (b >= 1e12) return (b / 1e12).toFixed(b >= 1e13 ? 1 : 2) + ' TB';
  if (b >= 1e11) return Math.round(b / 1e9) + ' GB';
  if (b >= 1e9) return (b / 1e9).toFixed(1) + ' GB';
  return Math.round(b / 1e6) + ' MB';
}
function tab() { return cur; }
function tabName() {
  if (cur.indexOf('crate:') === 0) { var c = CR[+cur.slice(6)]; return c ? c.name : 'this crate'; }
  var t = D && D.tabs ? D.tabs.find(function (x) { return x.id === cur; }) : null;
  return t ? t.name : cur;
}
function vq() {
  return {gn: window.lmGN || '', tab: cur, q: $('q').value, b1: $('b1').value, b2: $('b2').value, bk: bk,
    trA: trA, trB: trB, trD: trD, sk: sk, sd: sd};
}
function viewIds(extras) {
  var b = vq();
  b.extras = !!extras;
  return post('/view/ids', b);
}
function rowH() { return TH === 'serato' ? 28 : 44; }

var toastTimer = 0;
// toast(html, undo): one message at a time; `undo` offers the Undo button (the last move).
// A toast with an Undo button stays twice as long, so there is time to press it.
function toast(html, undo) {
  var t = $('toast');
  clearTimeout(toastTimer);
  $('tmsg').innerHTML = html;
  $('tUndo').hidden = !undo;
  t.classList.remove('bad', 'warn');
  t.classList.add('on');
  toastTimer = setTimeout(function () { t.classList.remove('on'); }, undo ? 12000 : 6000);
}
function toastHide() { clearTimeout(toastTimer); $('toast').classList.remove('on'); }
function toastBad(text) { toast(esc(text)); $('toast').classList.add('bad'); }

// ---- Keys in Camelot notation, by the same table as the server's sorting ----
var CAM = {C: '8B', Am: '8A', G: '9B', Em: '9A', D: '10B', Bm: '10A', A: '11B', 'F#m': '11A', E: '12B', 'C#m': '12A',
  B: '1B', 'G#m': '1A', 'F#': '2B', 'D#m': '2A', Db: '3B', Bbm: '3A', Ab: '4B', Fm: '4A', Eb: '5B', Cm: '5A',
  Bb: '6B', Gm: '6A', F: '7B', Dm: '7A'};
var ENH = {Gb: 'F#', 'C#': 'Db', 'G#': 'Ab', 'D#': 'Eb', 'A#': 'Bb', Gbm: 'F#m', Dbm: 'C#m', Abm: 'G#m', Ebm: 'D#m',
  'A#m': 'Bbm', Cb: 'B', Fb: 'E', 'E#': 'F', 'B#': 'C'};
function camelot(key) {
  if (!key) return null;
  var t = String(key).trim();
  var m = /^0?(\d{1,2})\s*([AB])$/i.exec(t);
  if (m && +m[1] >= 1 && +m[1] <= 12) return (+m[1]) + m[2].toUpperCase();
  m = /^([A-G])([#b♯♭]?)\s*(m|min|minor|maj|major)?$/i.exec(t);
  if (!m) return null;
  var acc = m[2] === '♯' ? '#' : m[2] === '♭' ? 'b' : m[2];
  var name = m[1].toUpperCase() + acc;
  var q = m[3] || '';
  if (q !== 'M' && /^(m|min|minor)$/i.test(q)) name += 'm';
  name = ENH[name] || name;
  return CAM[name] || null;
}
function keyPill(key) {
  if (!key) return '<span class="t3">–</span>';
  var c = camelot(key);
  if (!c) return '<span class="kp">' + esc(key) + '</span>';
  var h = ((parseInt(c, 10) - 1) * 30 + 20) % 360;
  return '<span class="kp" style="background:hsla(' + h + ',75%,55%,.17);color:hsl(' + h + ',85%,72%)" title="' + esc(key) + '">' + c + '</span>';
}

function cueCell(f) {
  var c = f.cues;
  if (!c || typeof c !== 'object') {
    if (CUEPEND) return '<span class="t3" title="Reading cue points">···</span>';
    // Once the index is done, a row without a summary is a file it could not read: it may
    // hold cue points, so it is not shown as one without.
    return lmServes('/cues/status') ? '<span class="t3 cueq" title="Cue points could not be read">?</span>' : '<span class="t3">–</span>';
  }
  var n = c.n | 0, loops = c.loops | 0;
  if (!n && !loops) return '<span class="t3">–</span>';
  var dots = (Array.isArray(c.dots) ? c.dots : []).map(function (d) {
    var col = String(Array.isArray(d) ? d[1] : d).replace(/^#/, '');
    if (!/^[0-9a-f]{6}$/i.test(col)) col = 'cc0000';
    return '<i style="background:#' + col + '"></i>';
  }).join('');
  var tip = n + ' cue point' + (n === 1 ? '' : 's') + (loops ? ', ' + loops + ' loop' + (loops === 1 ? '' : 's') : '');
  return '<span class="cues" title="' + tip + '">' + dots + '<b>' + n + '</b>' + (loops ? '<span class="L">' + loops + 'L</span>' : '') + '</span>';
}

function bitrate(f) {
  var lossless = f.quality === 'lossless' || f.kbps === 2000;
  if (lossless) return '<span class="ok">' + esc(String(f.ext || '').replace(/^\./, '').toUpperCase()) + '</span>';
  var low = f.below_min || f.fake320 || (D && D.min_kbps > 0 && f.kbps > 0 && f.kbps < D.min_kbps);
  var t = f.kbps ? f.kbps + (f.fake320 ? ' fake' : '') : esc(f.quality || '–');
  return low ? '<span class="bad">' + t + '</span>' : t;
}

function location_(dir) {
  var root = D && D.root ? String(D.root).replace(/\/+$/, '') : '';
  var d = String(dir || '');
  var shown = d;
  if (root && (d === root || d === root + '/')) shown = '(top folder)';
  else if (root && d.indexOf(root + '/') === 0) shown = d.slice(root.length + 1);
  // Marks keep the slashes in place while the start of a long path is cut off.
  return '<span class="dir" title="' + esc(d) + '">\u200e' + esc(shown) + '\u200e</span>';
}

function mmss(s) {
  if (s == null || !isFinite(s)) return '<span class="t3">–</span>';
  s = Math.round(s);
  return Math.floor(s / 60) + ':' + String(s % 60).padStart(2, '0');
}

function waveSVG(id) {
  var w = WV[id];
  if (!Array.isArray(w) || !w.length) return '<svg viewBox="0 0 96 20" aria-hidden="true"><rect x="0" y="9.5" width="96" height="1" rx=".5" opacity=".5"/></svg>';
  var bars = '';
  for (var k = 0; k < w.length && k < 48; k++) {
    var h = Math.max(1.5, (Number(w[k]) || 0) / 100 * 18);
    bars += '<rect x="' + 2 * k + '" y="' + ((20 - h) / 2).toFixed(2) + '" width="1.2" height="' + h.toFixed(2) + '" rx=".6"/>';
  }
  return '<svg viewBox="0 0 96 20" aria-hidden="true">' + bars + '</svg>';
}

function rowHTML(f) {
  var id = f.i, on = sel.has(id), pl = playing === id, serato = TH === 'serato';
  var name = f.name || '';
  var shown = serato && f.title ? name.replace(/\.[^.\/]*$/, '') : name;
  var chips = '';
  if (!serato) {
    chips = (f.labels || []).map(function (l) {
      return '<span class="chip c-' + esc(l) + '">' + esc(String(l).replace('-', ' ')) + '</span>';
    }).join('');
    if (f.extra && f.keeper) chips += '<span class="keep">Keep: ' + esc(f.keeper) + '</span>';
    else if (f.best) chips += '<span class="best">Best copy</span>';
  }
  var tr = '';
  if (Array.isArray(f.tr) && f.tr.length === 2) {
    var up = f.tr[1] > f.tr[0];
    tr = esc(f.tr[0]) + ' → ' + esc(f.tr[1]) + ' <span class="' + (up ? 'ok' : 'blue') + '">' + (up ? '↑' : '↓') + '</span>';
  }
  var bpm = f.bpm == null ? '<span class="t3">–</span>' : Number(f.bpm).toFixed(1) + (f.sbpm ? '<span class="sdot"></span>' : '');
  var label = pl ? 'Stop' : 'Play a preview (first half of the song)';
  var prog = pl ? progressPct() : 0;
  return '<tr data-r="' + id + '" draggable="true" class="' + (on ? 'sel' : '') + (pl ? ' pl' : '') + '" style="height:' + rowH() + 'px">' +
    '<td class="c-sel"><input type="checkbox" data-i="' + id + '"' + (on ? ' checked' : '') + ' aria-label="Select ' + esc(name) + '"></td>' +
    '<td class="c-idx t3">' + esc(f.idx) + '</td>' +
    '<td class="c-wv"><div class="wvc"><div class="wv">' + waveSVG(id) + (pl ? '<div class="wvp" style="width:' + prog + '%"></div>' : '') + '</div>' +
    '<button type="button" class="pb" data-p="' + id + '" aria-label="' + label + '" title="' + label + '"><span class="ico ' + (pl ? 'i-pause' : 'i-play') + '"></span></button></div></td>' +
    '<td class="c-name" title="' + esc(name) + '"><span class="nm1">' + esc(shown) + '</span>' + (chips ? '<div class="chips">' + chips + '</div>' : '') + '</td>' +
    '<td class="c-art">' + (f.artist ? esc(f.artist) : '<span class="t3">–</span>') + '</td>' +
    '<td class="c-tr">' + tr + '</td>' +
    '<td class="c-bpm"' + (f.sbpm ? ' title="Serato analyzed BPM"' : '') + '>' + bpm + '</td>' +
    '<td class="c-key">' + keyPill(f.key) + '</td>' +
    '<td class="c-alb">' + (f.album ? esc(f.album) : '<span class="t3">–</span>') + '</td>' +
    '<td class="c-len">' + mmss(f.secs) + '</td>' +
    '<td class="c-cue">' + cueCell(f) + '</td>' +
    '<td class="c-br">' + bitrate(f) + '</td>' +
    '<td class="c-dir">' + location_(f.dir) + '</td></tr>';
}

function skeletonRow(h) {
  return '<tr class="skr" style="height:' + h + 'px"><td></td><td><span class="bar" style="width:24px"></span></td><td><span class="bar" style="width:96px"></span></td>' +
    '<td><span class="bar" style="width:70%"></span></td><td><span class="bar" style="width:60%"></span></td><td class="c-tr"></td>' +
    '<td class="c-bpm"></td><td class="c-key"></td><td class="c-alb"></td><td></td><td></td><td></td><td><span class="bar" style="width:50%"></span></td></tr>';
}

// ---- Virtual list ----
function placeRows(offset, rows) {
  for (var k = 0; k < rows.length; k++) {
    var f = rows[k];
    ROWS[offset + k] = f;
    POS.set(f.i, offset + k);
    SIZE.set(f.i, Number(f.size) || 0);
  }
}

function askPage(offset) {
  if (PENDING.has(offset)) return;
  PENDING.add(offset);
  var g = GEN;
  var b = vq();
  b.offset = offset; b.limit = PAGE; b.meta = false;
  post('/rows', b).then(function (r) {
    if (g !== GEN) return;
    PENDING.delete(offset);
    placeRows(offset, r.rows || []);
    TOTAL = r.total | 0;
    paint();
  }).catch(function (e) {
    if (g !== GEN) return;
    PENDING.delete(offset);
    if (e && e.status) toastBad(e.message);
  });
}

function paint() {
  var w = $('wrap'), tb = $('tb'), tbl = $('tbl');
  if (!('total' in META)) return;  // the skeleton stays until the first page arrives
  if (tbl.hidden) { tb.innerHTML = ''; return; }
  var h = rowH();
  var hd = tbl.tHead ? tbl.tHead.offsetHeight || 36 : 36;
  var top = Math.max(0, w.scrollTop - hd);
  var vis = Math.ceil(w.clientHeight / h) + 16;
  var a = Math.max(0, Math.min(Math.floor(top / h) - 8, TOTAL - vis));
  var b = Math.min(TOTAL, a + vis);
  for (var p = a; p < b; p++) if (!ROWS[p]) askPage(Math.floor(p / PAGE) * PAGE);
  WQ = [];
  // Keep the keyboard focus on the same control across the redraw.
  var fe = document.activeElement, refocus = null;
  if (fe && tb.contains(fe)) refocus = fe.dataset.i != null ? '[data-i="' + fe.dataset.i + '"]' : fe.dataset.p != null ? '[data-p="' + fe.dataset.p + '"]' : null;
  // Spacers span only the shown columns: a wider span would add phantom columns.
  var span = 0;
  Array.prototype.forEach.call(tbl.tHead.rows[0].cells, function (c) { if (c.offsetWidth) span++; });
  span = span || 13;
  var html = '<tr class="sp" style="height:' + (a * h) + 'px"><td colspan="' + span + '"></td></tr>';
  for (var q = a; q < b; q++) {
    var f = ROWS[q];
    if (f) { html += rowHTML(f); if (!(f.i in WV)) queueWave(f.i); } else html += skeletonRow(h);
  }
  html += '<tr class="sp" style="height:' + ((TOTAL - b) * h) + 'px"><td colspan="' + span + '"></td></tr>';
  tb.innerHTML = html;
  if (refocus) { var n = tb.querySelector(refocus); if (n) n.focus(); }
}

var RAF = 0;
$('wrap').addEventListener('scroll', function () {
  if (!RAF) RAF = requestAnimationFrame(function () { RAF = 0; paint(); });
}, {passive: true});
window.addEventListener('resize', function () { paint(); moveIndicator(); });

// ---- Mini waveforms: only for rows on screen, at most 4 requests at a time ----
var WQ = [], WQT = 0, WIN = 0;
function queueWave(id) {
  // Without the waveform route every row keeps its placeholder line.
  if (!lmServes('/wave?i=')) { WV[id] = []; return; }
  if (WQ.indexOf(id) < 0) WQ.push(id);
  clearTimeout(WQT);
  WQT = setTimeout(pumpWaves, 120);
}
function pumpWaves() {
  while (WIN < 4 && WQ.length) {
    var id = WQ.shift();
    if (id in WV) continue;
    WIN++;
    (function (id) {
      get('/wave?i=' + id).then(function (r) { return Array.isArray(r) ? r : []; }, function () { return []; }).then(function (bars) {
        WV[id] = bars;
        WIN--;
        var cell = document.querySelector('tr[data-r="' + id + '"] .wv');
        if (cell) {
          var over = cell.querySelector('.wvp');
          cell.innerHTML = waveSVG(id);
          if (over) cell.appendChild(over);
        }
        pumpWaves();
      });
    })(id);
  }
}

// Redraws a container and gives the keyboard focus back to the control with the same key.
function keepFocus(box, attr, draw) {
  var a = document.activeElement;
  var key = a && box.contains(a) ? a.getAttribute(attr) : null;
  draw();
  if (key == null) return;
  var n = box.querySelector('[' + attr + '="' + CSS.escape(key) + '"]');
  if (n) n.focus();
}

// ---- Sidebar ----
function navDraw() { keepFocus($('nav'), 'data-t', navDrawNow); }
function navDrawNow() {
  var nav = META.nav || {};
  var have = new Set((D.tabs || []).map(function (t) { return t.id; }));
  var names = {};
  (D.tabs || []).forEach(function (t) { names[t.id] = t.name; });
  var html = '';
  GROUPS.forEach(function (g) {
    var ids = g[1].filter(function (id) { return have.has(id); });
    if (!ids.length) return;
    html += '<div class="nh">' + g[0] + '</div>';
    ids.forEach(function (id) {
      var n = nav[id];
      html += '<button type="button" class="nv' + (id === cur ? ' on' : '') + (n === 0 ? ' zero' : '') + '" data-t="' + esc(id) + '"' +
        (id === cur ? ' aria-current="page"' : '') + '><span class="ni ' + (NAV_ICON[id] || 'n-doc') + '"></span><span class="nm">' +
        esc(names[id]) + '</span><span class="nc">' + (n == null ? '' : num(n)) + '</span></button>';
    });
  });
  $('navT').innerHTML = html;
  var ch = '';
  if (SERATO && CR.length) {
    ch = '<div class="nh">Serato Crates<span class="t3"> · extra copies</span></div>';
    CR.forEach(function (c, k) {
      var id = 'crate:' + k, n = c.n | 0, d = c.dupes | 0;
      ch += '<button type="button" class="nv' + (id === cur ? ' on' : '') + (d === 0 ? ' zero' : '') + '" data-t="' + id + '" title="' +
        esc(c.name) + ': ' + n + ' tracks, ' + d + ' extra copies"><span class="ni n-crate"></span><span class="nm">' + esc(c.name) +
        '</span><span class="nc" title="' + d + ' extra ' + (d === 1 ? 'copy' : 'copies') + ' of ' + n + ' tracks">' + num(d) + '</span></button>';
    });
  }
  $('navC').innerHTML = ch;
}
function pickTab(id) {
  if (id === cur) return;
  cur = id;
  sel.clear();
  render();
}
$('nav').addEventListener('click', function (e) {
  var b = e.target.closest('[data-t]');
  if (b) pickTab(b.dataset.t);
  var th = e.target.closest('[data-th]');
  if (th) {
    if (lmServes('/settings', 'POST')) post('/settings', {theme: th.dataset.th}).catch(function (err) { if (err.status) toastBad(err.message); });
    setTheme(th.dataset.th);
  }
});

// ---- Figures ----
var heroShown = 0, heroAnim = 0;
var C40 = 2 * Math.PI * 40;
function deckSVG(id, frac, ghost, centre, unit, cls) {
  frac = Math.max(0, Math.min(1, frac || 0));
  ghost = Math.max(0, Math.min(1 - frac, ghost || 0));
  var len = frac > 0 ? Math.max(2, frac * C40) : 0;
  var grooves = '';
  for (var r = 24; r <= 44; r += 4) grooves += '<circle class="groove" cx="50" cy="50" r="' + r + '"/>';
  return '<svg viewBox="0 0 100 100" id="' + id + '" class="' + (cls || '') + '">' +
    '<g class="spin"><circle class="disc" cx="50" cy="50" r="48"/>' + grooves + '</g>' +
    '<circle class="track" cx="50" cy="50" r="40"/>' +
    '<circle class="arc" cx="50" cy="50" r="40" stroke-dasharray="' + len.toFixed(2) + ' ' + C40.toFixed(2) + '"/>' +
    (ghost > 0 ? '<circle class="ghost" cx="50" cy="50" r="40" stroke-dasharray="' + (ghost * C40).toFixed(2) + ' ' + C40.toFixed(2) +
      '" style="transform:rotate(' + (frac * 360 - 90) + 'deg)"/>' : '') +
    '<line class="tick" x1="50" y1="4" x2="50" y2="13" data-deg="' + ((frac + ghost) * 360).toFixed(2) + '" style="transform:rotate(' + ((frac + ghost) * 360 - 720).toFixed(2) + 'deg)"/>' +
    '<text class="ctr" x="50" y="52">' + esc(centre) + '</text><text class="unit" x="50" y="63">' + esc(unit) + '</text>' +
    (cls === 'd2' ? '<circle class="badge" cx="84" cy="16" r="5"/>' : '') + '</svg>';
}
function sweepTicks(root) {
  // The position tick sweeps in from two turns back.
  requestAnimationFrame(function () {
    requestAnimationFrame(function () {
      root.querySelectorAll('.tick').forEach(function (t) { t.style.transform = 'rotate(' + t.dataset.deg + 'deg)'; });
    });
  });
}
function statsDraw() {
  var s = META.stats || {};
  var free = Number(s.free) || 0, aliveB = Number(s.alive_bytes) || 0;
  var frac = aliveB > 0 ? Math.min(1, free / aliveB) : 0;
  var pct = s.free_pct || (frac * 100).toFixed(1) + '%';
  var html = '<div class="card hero"><div class="deck d1" id="deck1" role="img" aria-label="Deck 1: extra copies hold ' + esc(pct) +
    ' of the library">' + deckSVG('deck1svg', frac, 0, pct, 'of library') + '</div><div class="hx"><div class="lbl">Extra copies</div>' +
    '<div class="big" id="heroN">' + fmt(heroShown) + '</div><div class="cap">space held by extra copies · ' + esc(pct) + ' of the library</div></div></div>';
  if (D.genre) {
    html += '<div class="card deckc" id="lmGenreSlot"></div>';
  } else {
    var dr = D.drive;
    if (dr && dr.total > 0) {
      var used = Number(dr.used) || 0, total = Number(dr.total), dfree = Number(dr.free) || 0;
      var g = Math.min(free, used);
      var aria = 'Deck 2: ' + dr.label + ', ' + fmtDrive(dfree) + ' free of ' + fmtDrive(total) + (free > 0 ? '; ' + fmtDrive(dfree + free) + ' free after cleanup' : '');
      html += '<div class="card deckc"><div class="deck d2" role="img" aria-label="' + esc(aria) + '">' +
        deckSVG('deck2svg', (used - g) / total, g / total, fmtDrive(dfree), 'free', 'd2') + '</div><div class="hx"><div class="lbl">Drive</div>' +
        '<div class="lab">' + esc(dr.label) + ' · ' + fmtDrive(total) + '</div><div class="cap">' +
        (free > 0 ? fmtDrive(dfree + free) + ' free after cleanup' : fmtDrive(dfree) + ' free') + '</div></div></div>';
    } else {
      html += '<div class="card deckc"><div class="deck d2" role="img" aria-label="Drive size unknown">' + deckSVG('deck2svg', 0, 0, '–', 'free', 'd2') +
        '</div><div class="hx"><div class="lbl">Drive</div><div class="lab">Drive</div></div></div>';
    }
  }
  html += '<div class="card fig"><div class="big">' + num(s.dupes) + '</div><div class="cap">duplicates &amp; extra versions</div></div>';
  if (s.fake != null) html += '<div class="card fig"><div class="big">' + num(s.fake) + '</div><div class="cap">fake 320s (upscaled from low bitrate)</div></div>';
  html += '<div class="card fig"><div class="big">' + num(s.alive) + '</div><div class="cap">music files scanned' +
    (D.min_kbps ? ' · ' + num(s.lowkbps) + ' below ' + esc(D.min_kbps) + ' kbps' : '') + '</div></div>';
  $('stats').innerHTML = html;
  sweepTicks($('stats'));
  countHero(free, frac);
  deckDrop();
}
// The hero figure counts up to its new value; the arc of Deck 1 grows with it.
function countHero(to, frac) {
  cancelAnimationFrame(heroAnim);
  var from = heroShown, arc = document.querySelector('#deck1svg .arc');
  var setArc = function (f) { if (arc) arc.setAttribute('stroke-dasharray', (f > 0 ? Math.max(2, f * C40) : 0).toFixed(2) + ' ' + C40.toFixed(2)); };
  if (RM.matches || from === to) { heroShown = to; $('heroN').textContent = fmt(to); setArc(frac); return; }
  var t0 = performance.now();
  var step = function (now) {
    var k = Math.min(1, (now - t0) / 900), e = 1 - Math.pow(1 - k, 3);
    heroShown = from + (to - from) * e;
    $('heroN').textContent = fmt(heroShown);
    setArc(frac * e);
    if (k < 1) heroAnim = requestAnimationFrame(step); else heroShown = to;
  };
  heroAnim = requestAnimationFrame(step);
}
function deckDrop() {
  var d = $('deck1');
  if (!d) return;
  d.addEventListener('dragover', function (e) {
    if (e.dataTransfer.types.indexOf('text/lm-song') < 0) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = 'copy';
    d.classList.add('over');
  });
  d.addEventListener('dragleave', function () { d.classList.remove('over'); });
  d.addEventListener('drop', function (e) {
    d.classList.remove('over');
    var id = parseInt(e.dataTransfer.getData('text/lm-song'), 10);
    if (isNaN(id)) return;
    e.preventDefault();
    if (playing === id) play(id);
    play(id);
  });
}
$('dockT').addEventListener('click', function () {
  var td = $('topdock'), shut = td.classList.toggle('collapsed');
  this.setAttribute('aria-expanded', String(!shut));
  this.title = shut ? 'Show the figures' : 'Hide the figures';
  paint();
});

// ---- Filters ----
function filtering() {
  return !!(window.lmGN || $('q').value.trim() || $('b1').value || $('b2').value || bk !== 'all' || trA !== '' || trB !== '' || trD);
}
function bucketsDraw() {
  var has = !!META.hasbpm, n = META.bkn || {};
  $('bchips').hidden = !has;
  document.querySelector('.bpmf').hidden = !has;
  var seg = $('bseg');
  var html = '';
  BUCKETS.forEach(function (b) {
    var c = n[b[0]];
    html += '<button type="button" role="radio" data-b="' + b[0] + '" aria-checked="' + (bk === b[0]) + '" class="' + (bk === b[0] ? 'on' : '') +
      (b[0] !== 'all' && c === 0 ? ' dim' : '') + '">' + esc(b[1]) + '<span class="n">' + (c == null ? '' : num(c)) + '</span></button>';
  });
  // The indicator element stays, so it slides from the last bucket to the new one.
  keepFocus(seg, 'data-b', function () {
    seg.querySelectorAll('button').forEach(function (b) { b.remove(); });
    seg.insertAdjacentHTML('beforeend', html);
  });
  moveIndicator();
}
function moveIndicator() {
  var seg = $('bseg'), ind = seg.querySelector('.ind'), on = seg.querySelector('button.on');
  if (!ind) return;
  ind.classList.toggle('off', !on);
  if (!on || !on.offsetWidth) return;
  var first = !ind.style.width;
  if (first) ind.style.transition = 'none';
  ind.style.width = on.offsetWidth + 'px';
  ind.style.transform = 'translateX(' + (on.offsetLeft - 2) + 'px)';
  ind.style.left = '2px';
  if (first) { void ind.offsetWidth; ind.style.transition = ''; }
}
$('bseg').addEventListener('click', function (e) {
  var b = e.target.closest('[data-b]');
  if (!b) return;
  bk = b.dataset.b;
  $('b1').value = ''; $('b2').value = '';
  sel.clear();
  render();
});
function trDraw() {
  var on = cur === 'transitions';
  $('trf').hidden = !on;
  if (!on) return;
  var tr = META.tr || {};
  [['trA', tr.a, trA], ['trB', tr.b, trB]].forEach(function (x) {
    var s = $(x[0]);
    s.innerHTML = '<option value="">Any</option>' + (x[1] || []).map(function (v) {
      return '<option value="' + esc(v) + '"' + (String(v) === String(x[2]) ? ' selected' : '') + '>' + esc(v) + '</option>';
    }).join('');
  });
  $('trD').querySelectorAll('button').forEach(function (b) {
    b.classList.toggle('on', b.dataset.d === trD);
    b.setAttribute('aria-checked', String(b.dataset.d === trD));
  });
}
function filterChanged() { sel.clear(); render(); }
$('q').addEventListener('input', filterChanged);
['b1', 'b2'].forEach(function (id) {
  $(id).addEventListener('input', function () {
    bk = $('b1').value || $('b2').value ? 'custom' : 'all';
    filterChanged();
  });
});
$('trA').addEventListener('change', function () { trA = this.value === '' ? '' : Number(this.value); filterChanged(); });
$('trB').addEventListener('change', function () { trB = this.value === '' ? '' : Number(this.value); filterChanged(); });
$('trD').addEventListener('click', function (e) {
  var b = e.target.closest('[data-d]');
  if (!b) return;
  trD = b.dataset.d;
  filterChanged();
});
document.addEventListener('lmgenre', function (e) {
  var g = e.detail;
  if (g == null) { render(); return; }
  window.lmGN = g === window.lmGN ? '' : g;
  if (window.lmGN && D && (D.tabs || []).some(function (t) { return t.id === 'all'; })) cur = 'all';
  sel.clear();
  render();
});

// ---- Sorting ----
document.querySelector('#tbl thead').addEventListener('click', function (e) {
  var th = e.target.closest('th[data-k]');
  if (!th) return;
  var k = th.dataset.k;
  if (sk === k) sd = -sd; else { sk = k; sd = ASC.has(k) ? 1 : -1; }
  render();
});
function sortMark() {
  document.querySelectorAll('#tbl th[data-k]').forEach(function (th) {
    var b = th.querySelector('.sh'), on = th.dataset.k === sk;
    b.textContent = b.textContent.replace(/ [↑↓]$/, '') + (on ? (sd > 0 ? ' ↑' : ' ↓') : '');
    th.classList.toggle('sorted', on);
    if (on) th.setAttribute('aria-sort', sd > 0 ? 'ascending' : 'descending'); else th.removeAttribute('aria-sort');
  });
}

// ---- Empty states ----
var DRAW = {
  none: '<svg viewBox="0 0 64 64" fill="none" stroke="currentColor" stroke-width="2"><rect x="10" y="18" width="44" height="32" rx="5"/><path d="M10 28h44M26 38h12" stroke-linecap="round"/></svg>',
  ok: '<svg viewBox="0 0 64 64" fill="none" stroke="currentColor" stroke-width="2"><circle cx="32" cy="32" r="22"/><path d="M22 33l7 7 14-15" stroke-linecap="round" stroke-linejoin="round"/></svg>',
  search: '<svg viewBox="0 0 64 64" fill="none" stroke="currentColor" stroke-width="2"><circle cx="28" cy="28" r="15"/><path d="M39 39l13 13M22 28h12" stroke-linecap="round"/></svg>',
};
var EMPTY = {
  dupes: ['No duplicates found', 'Every song in this folder is a single copy.'],
  exact: ['No exact copies', 'No file is a byte-for-byte copy of another.'],
  lowq: ['No lower-quality copies', 'You already have the best copy of every song.'],
  fake320: ['No fake 320s', 'Every 320 kbps MP3 has the high end a real 320 should have.'],
  all: ['No music files here', 'Pick a folder with MP3, WAV, AIFF, M4A or MP4 files.'],
};
function emptyDraw() {
  var e = $('empty');
  if (TOTAL > 0 || cur === 'zips') { e.innerHTML = ''; return; }
  if (filtering()) {
    e.innerHTML = DRAW.search + '<h3>No matches</h3><p>Try a different search or BPM range.</p>';
    return;
  }
  var t = EMPTY[cur] || ['Nothing in ' + tabName(), 'No files in this folder match this category.'];
  e.innerHTML = (cur === 'all' ? DRAW.none : DRAW.ok) + '<h3>' + esc(t[0]) + '</h3><p>' + esc(t[1]) + '</p>';
}

// ---- Zips ----
function zipsView() {
  var z = cur === 'zips';
  $('tbl').hidden = z;
  $('zipsP').hidden = !z;
  if (!z) return;
  var g = GEN;
  var list = !lmServes('/zips') ? Promise.resolve([]) : get('/zips').then(function (r) { return r && Array.isArray(r.zips) ? r.zips : []; }, function (e) {
    if (e.status && g === GEN) toastBad(e.message);
    return [];
  });
  list.then(function (zips) {
    if (g !== GEN) return;
    var rows = zips.map(function (x) {
      var st = {green: 'st-green', yellow: 'st-yellow', red: 'st-red'}[x.status] || 't2';
      return '<tr><td title="' + esc(x.path) + '">' + esc(x.name) + '</td><td>' + fmt(x.size) + '</td><td>' +
        (x.status === 'unreadable' ? '–' : num(x.songs)) + '</td><td class="' + st + '">● ' + esc(x.label) +
        (x.capped ? ' (first ' + num(x.songs) + ' listed)' : '') + '</td></tr>';
    }).join('') || '<tr><td colspan="4" class="t3">No zip files found</td></tr>';
    $('zipsP').innerHTML = '<table><thead><tr><th>Zip</th><th>Size</th><th>Songs</th><th>Status</th></tr></thead><tbody>' + rows +
      '</tbody></table><p class="note">Listing only. Nothing is unzipped, moved or deleted.</p>';
  });
}

// ---- Rendering ----
function colClasses() {
  var f = META.flags || {}, t = $('tbl');
  t.classList.toggle('no-bpm', !f.bpm);
  t.classList.toggle('no-key', !f.key);
  t.classList.toggle('no-alb', !f.album);
  t.classList.toggle('no-tr', cur !== 'transitions');
}
function render() {
  var g = ++GEN;
  var b = vq();
  b.offset = 0; b.limit = PAGE;
  return post('/rows', b).then(function (r) {
    if (g !== GEN) return;
    META = r || {};
    TOTAL = META.total | 0;
    ROWS = [];
    POS = new Map();
    PENDING = new Set();
    placeRows(0, META.rows || []);
    (META.crates || []).forEach(function (c, k) { if (CR[k]) { CR[k].n = c.n; CR[k].dupes = c.dupes; } });
    navDraw();
    statsDraw();
    bucketsDraw();
    trDraw();
    if (cur !== lastCur) {
      $('wrap').scrollTop = 0;
      var w = $('wrap');
      w.classList.remove('fade'); void w.offsetWidth; w.classList.add('fade');
      lastCur = cur;
    }
    colClasses();
    zipsView();
    paint();
    emptyDraw();
    sortMark();
    upd();
  }).catch(function (e) {
    // The page stays as it was; an answer of the server is shown.
    if (g === GEN && e && e.status) toastBad(e.message);
  });
}

// ---- Selection ----
function upd() {
  var n = sel.size, c = $('selc');
  if (n) {
    var bytes = 0;
    sel.forEach(function (id) { bytes += SIZE.get(id) || 0; });
    c.innerHTML = '<b>' + num(n) + '</b> of ' + num(TOTAL) + ' selected · ' + fmt(bytes);
  } else {
    c.textContent = plural(TOTAL, 'file') + ' in ' + tabName();
  }
  var all = $('all');
  all.checked = TOTAL > 0 && n >= TOTAL;
  all.indeterminate = n > 0 && n < TOTAL;
  ['bMove', 'bTrash', 'bDel'].forEach(function (id) { $(id).disabled = n === 0; });
  $('bUndo').disabled = $('bUndoAll').disabled = undoN === 0;
  $('bUndo').textContent = '↶ Undo' + (undoN ? ' (' + undoN + ')' : '');
  $('bSer').hidden = !SERATO;
  $('bSer').disabled = n === 0 && !((META.stats || {}).extras_n > 0);
}
function markRow(id) {
  var tr = document.querySelector('#tb tr[data-r="' + id + '"]');
  if (!tr) return;
  var on = sel.has(id);
  tr.classList.toggle('sel', on);
  var cb = tr.querySelector('input[type=checkbox]');
  if (cb) cb.checked = on;
}
function toggle(id, on) {
  if (on === undefined) on = !sel.has(id);
  if (on) sel.add(id); else sel.delete(id);
  markRow(id);
  upd();
}
var ANCHOR = null, SHIFT = false;
// Shift-click selects every row between the last clicked row and this one.
function selectRange(toPos) {
  var lo = Math.min(ANCHOR, toPos), hi = Math.max(ANCHOR, toPos);
  var ids = [], loaded = true;
  for (var p = lo; p <= hi; p++) { if (ROWS[p]) ids.push(ROWS[p].i); else { loaded = false; break; } }
  var finish = function (list) {
    list.forEach(function (id) { sel.add(id); });
    paint();
    upd();
  };
  if (loaded) { finish(ids); return; }
  var g = GEN;
  viewIds(false).then(function (r) {
    if (g !== GEN) return;
    var all = r.ids || [], sizes = r.sizes || [];
    all.forEach(function (id, k) { SIZE.set(id, Number(sizes[k]) || 0); });
    finish(all.slice(lo, hi + 1));
  }, function (e) { if (e.status) toastBad(e.message); });
}
function rowClick(id, shift) {
  var pos = POS.get(id);
  if (shift && ANCHOR != null && pos != null) { selectRange(pos); return; }
  ANCHOR = pos == null ? null : pos;
  toggle(id);
}
$('tb').addEventListener('click', function (e) {
  var p = e.target.closest('[data-p]');
  if (p) { play(+p.dataset.p); return; }
  if (e.target.matches('input[type=checkbox]')) { SHIFT = e.shiftKey; return; }
  if (e.target.closest('a,button,input,select')) return;
  var tr = e.target.closest('tr[data-r]');
  if (!tr) return;
  if (e.shiftKey) e.preventDefault();
  rowClick(+tr.dataset.r, e.shiftKey);
});
$('tb').addEventListener('mousedown', function (e) {
  // Shift-click must not also select the text between the two rows.
  if (e.shiftKey && e.target.closest('tr[data-r]')) e.preventDefault();
});
$('tb').addEventListener('change', function (e) {
  var cb = e.target;
  if (!cb.matches('input[type=checkbox][data-i]')) return;
  var id = +cb.dataset.i, shift = SHIFT;
  SHIFT = false;
  var pos = POS.get(id);
  if (shift && ANCHOR != null && pos != null) { selectRange(pos); return; }
  ANCHOR = pos == null ? null : pos;
  toggle(id, cb.checked);
});
$('tb').addEventListener('dragstart', function (e) {
  var tr = e.target.closest && e.target.closest('tr[data-r]');
  if (!tr) return;
  e.dataTransfer.setData('text/lm-song', tr.dataset.r);
  e.dataTransfer.effectAllowed = 'copy';
});
$('all').addEventListener('change', function () {
  if (!this.checked) { sel.clear(); paint(); upd(); return; }
  var g = GEN;
  viewIds(false).then(function (r) {
    if (g !== GEN) return;
    var sizes = r.sizes || [];
    (r.ids || []).forEach(function (id, k) { sel.add(id); SIZE.set(id, Number(sizes[k]) || 0); });
    paint();
    upd();
  }).catch(function (e) {
    if (e && e.status) toastBad(e.message);
    upd();
  });
});

// ---- Preview player ----
var player = $('player');
var PSTART = 0, PSTOP = null;
// The preview rule: the first half of the song, or 30 s from a later start.
function lmStop(d, start) {
  if (!d) return start + 30;
  var half = d / 2;
  if (start < half - 0.01) return half;
  return Math.min(start + 30, d);
}
// Stops the preview at its stop time; true when it stopped.
function lmEnforce() {
  if (playing < 0 || PSTOP == null || player.currentTime < PSTOP) return false;
  player.pause();
  playing = -1;
  paint();
  return true;
}
function progressPct() {
  var stop = PSTOP == null ? PSTART + 10 : PSTOP;
  var p = (player.currentTime - PSTART) / Math.max(1, stop - PSTART) * 100;
  return Math.max(0, Math.min(100, p || 0)).toFixed(1);
}
function cantPlay() { toastBad('This file type can’t play here. Try it in Serato.'); }
// play(i) starts or stops the preview of file i; `frac` is where in the song to start
// (the waveform panel hands it over), 0 when absent.
function play(i, frac) {
  if (playing === i) {
    player.pause();
    playing = -1;
    paint();
    return;
  }
  playing = i;
  PSTART = 0;
  PSTOP = null;
  player.src = '/file?i=' + i;
  var startAt = function () {
    if (playing !== i) return;
    var d = isFinite(player.duration) && player.duration > 0 ? player.duration : (window.LMW && LMW.dur) || 0;
    PSTART = d ? (frac || 0) * d : 0;
    PSTOP = lmStop(d, PSTART);
    if (PSTART) player.currentTime = PSTART;
  };
  player.addEventListener('loadedmetadata', startAt, {once: true});
  var pr = player.play();
  if (pr && pr.catch) pr.catch(function (e) {
    // A newer play() or a pause replaced this one: that is not a failure.
    if (e && e.name === 'AbortError') return;
    if (playing === i) { playing = -1; paint(); cantPlay(); }
  });
  paint();
}
player.addEventListener('timeupdate', function () {
  if (playing < 0 || lmEnforce()) return;
  var o = document.querySelector('#tb tr[data-r="' + playing + '"] .wvp');
  if (o) o.style.width = progressPct() + '%';
});
player.addEventListener('ended', function () { playing = -1; paint(); });
player.addEventListener('error', function () {
  if (playing < 0 || !player.getAttribute('src')) return;
  playing = -1;
  paint();
  cantPlay();
});
setInterval(function () {
  var d = $('deck1');
  if (d) d.classList.toggle('playing', playing >= 0 && !player.paused);
}, 300);

// ---- Theme, crates, cue status ----
function setTheme(t) {
  TH = t === 'serato' ? 'serato' : 'cue';
  document.documentElement.dataset.theme = TH;
  document.querySelectorAll('.thm [data-th]').forEach(function (b) {
    b.classList.toggle('on', b.dataset.th === TH);
    b.setAttribute('aria-checked', String(b.dataset.th === TH));
  });
  paint();
}
function loadCrates() {
  var crates = lmServes('/crates') ? get('/crates') : Promise.resolve({});
  return crates.then(function (r) { return r || {}; }, function () { return {}; }).then(function (r) {
    SERATO = !!r.detected;
    CR = Array.isArray(r.crates) ? r.crates.map(function (c) { return {name: c.name, n: c.n, dupes: c.dupes}; }) : [];
    $('serDet').hidden = !SERATO;
    var theme = 'cue';
    if (window.LM_FEATURES && LM_FEATURES.theme) theme = r.theme === 'auto' || !r.theme ? (SERATO ? 'serato' : 'cue') : r.theme;
    setTheme(theme);
    if (D) { navDraw(); upd(); }
  });
}
function cuePoll() {
  if (!lmServes('/cues/status')) { CUEPEND = false; return; }
  var was = false;
  var tick = function () {
    get('/cues/status').then(function (r) {
      if (r && r.total > 0 && r.finished === false) {
        CUEPEND = true; was = true;
        setTimeout(tick, 1500);
        return;
      }
      CUEPEND = false;
      if (was) render(); else paint();
    }, function () { CUEPEND = false; paint(); });
  };
  tick();
}

// ---- Dialogs: overlays with class modal, shown as flex; Escape, the backdrop or any
// [data-close] element closes them ----
function openModal(el) { if (el) el.style.display = 'flex'; }
function closeModal(el) { if (el) el.style.display = 'none'; }
document.addEventListener('keydown', function (e) {
  if (e.key !== 'Escape') return;
  var open = Array.prototype.filter.call(document.querySelectorAll('.modal'), function (m) { return m.style.display === 'flex'; });
  if (open.length) { closeModal(open[open.length - 1]); e.preventDefault(); }
});
document.addEventListener('click', function (e) {
  var m = e.target.classList && e.target.classList.contains('modal') ? e.target : null;
  if (!m) { var c = e.target.closest && e.target.closest('[data-close]'); if (c) m = c.closest('.modal'); }
  if (m) closeModal(m);
});

// ---- Loading ----
function noScan() {
  $('tb').innerHTML = '';
  $('stats').innerHTML = '';
  TOTAL = 0;
  $('empty').innerHTML = DRAW.none + '<h3>No scan loaded</h3><p>Scan a folder first.</p><a class="btn btn-p" href="/start">Go to Scan</a>';
}
function boot() {
  var sk8 = '';
  for (var k = 0; k < 8; k++) sk8 += skeletonRow(rowH());
  $('tb').innerHTML = sk8;
  get('/data').then(function (d) { return d; }, function (e) {
    if (e.status) toastBad(e.message);
    return null;
  }).then(function (d) {
    if (!d || !Array.isArray(d.tabs) || !d.tabs.length) { noScan(); return; }
    D = d;
    $('crumb').textContent = '\u200e' + (D.root || '') + '\u200e';
    $('crumb').title = D.root || '';
    undoN = D.undo | 0;
    $('serPill').hidden = !(D.serato && D.serato.backed_up);
    if (!D.tabs.some(function (t) { return t.id === cur; })) cur = D.tabs[0].id;
    render();
    loadCrates();
    cuePoll();
  });
}
boot();
