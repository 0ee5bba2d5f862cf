// The genre panel that takes Deck 2's place in the results page's hero and filters the
// list by genre; on the start page the genre agreement, Quick Scan and the slow-drive note.
window.lmGN = window.lmGN || '';
window.lmGenreOpen = !!window.lmGenreOpen;

// The panel's markup for the scan summary `D` and its drive (label, total, free in bytes).
function genreDeck(D, drive) {
  function h(s) {
    return String(s == null ? '' : s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;').replace(/'/g, '&#39;');
  }
  function n(v) { return (Number(v) || 0).toLocaleString('en-US'); }
  function even(x) {  // exact halves to the even neighbour
    var r = Math.round(x);
    return Math.abs(x % 1) === 0.5 ? 2 * Math.round(x / 2) : r;
  }
  function size(b) {
    var gb = (Number(b) || 0) / 1e9;
    if (even(gb) >= 1000) return (gb / 1000).toFixed(2).replace(/0+$/, '').replace(/\.$/, '') + ' TB';
    return even(gb).toLocaleString('en-US') + ' GB';
  }
  var dl = drive && Number(drive.total) > 0 ?
    '<div class="gdrive">' + h(drive.label) + ' · ' + size(drive.free) + ' free of ' + size(drive.total) + '</div>' : '';
  var g = D && D.genre;
  var notes = (D && D.genre_notes) || [];
  if (!g || !(Number(g.tagged) > 0)) {
    return '<div class="gpie small"><div class="gh"><b>Your crate by genre</b></div><p class="gnone">' +
      (g ? 'No songs have a genre tag.' : 'Genre breakdown is off.') + '</p>' + dl + '</div>';
  }
  var bs = g.buckets || [];
  var top = bs.reduce(function (m, b) { return Math.max(m, Number(b.count) || 0); }, 0) || 1;
  var shown = window.lmGenreOpen ? bs : bs.slice(0, 6);
  var html = '<div class="gpie"><div class="gh"><b>Your crate by genre</b><span class="gcount">' + n(g.tagged) + ' songs</span></div><div class="gbars">';
  shown.forEach(function (b) {
    var mine = window.lmGN === b.name;
    var w = Math.max(1, Math.round((Number(b.count) || 0) / top * 100));
    var color = /^#[0-9a-fA-F]{6}$/.test(b.color || '') ? b.color : '#8A8F98';
    html += '<button type="button" class="bar' + (mine ? ' on' : window.lmGN ? ' dim' : '') + '" data-g="' + h(b.name) +
      '" aria-pressed="' + (mine ? 'true' : 'false') + '" title="' + h(b.name + ': ' + n(b.count) +
      ' songs. Click to show only these; click again to clear.') + '"><span class="gname">' + h(b.name) +
      '</span><span class="gtrack"><span class="gfill" style="width:' + w + '%;background:' + color + '"></span></span>' +
      '<span class="gpct">' + h(b.pct) + '%</span></button>';
  });
  html += '</div>';
  if (bs.length > 6) {
    html += '<button type="button" class="more">' + (window.lmGenreOpen ? 'Show less ▴' : '+ ' + (bs.length - 6) + ' more ▾') + '</button>';
  }
  if (Number(g.untagged) > 0) {
    html += '<div class="unt">Not sorted: ' + n(g.untagged) + ' untagged <button type="button" aria-label="Why are songs untagged?" ' +
      'aria-expanded="false">ⓘ</button></div><p class="gnote2" hidden>' + h(notes[1] || '') + '</p>';
  }
  if (Number(g.from_folder) > 0) html += '<div class="gff">' + n(g.from_folder) + ' sorted from folder names</div>';
  html += dl + '<p class="gnote1">' + h(notes[0] || '') + '</p></div>';
  return html;
}

(function () {
  var $ = function (id) { return document.getElementById(id); };

  // Results page: the panel fills the slot the hero leaves for it on every redraw.
  if (typeof statsDraw === 'function') {
    var drawStats = statsDraw;
    statsDraw = function () {
      drawStats.apply(this, arguments);
      var slot = $('lmGenreSlot');
      if (slot && typeof D === 'object' && D) slot.innerHTML = genreDeck(D, D.drive);
    };
  }
  document.addEventListener('click', function (e) {
    var t = e.target;
    if (!t.closest || !t.closest('.gpie')) return;
    var bar = t.closest('.bar');
    if (bar) {
      document.dispatchEvent(new CustomEvent('lmgenre', {detail: bar.getAttribute('data-g')}));
      return;
    }
    if (t.closest('.more')) {
      window.lmGenreOpen = !window.lmGenreOpen;
      document.dispatchEvent(new CustomEvent('lmgenre', {detail: null}));
      return;
    }
    var why = t.closest('.unt button');
    if (why) {
      var note = why.closest('.gpie').querySelector('.gnote2');
      if (note) note.hidden = !note.hidden;
      why.setAttribute('aria-expanded', note && !note.hidden ? 'true' : 'false');
    }
  });

  // Start page.
  var scan = $('scan'), form = $('form'), path = $('path');
  if (!scan || !form || !path) return;
  var WAIT = 'Tick the box above first.';
  var quick = document.createElement('button');
  quick.id = 'lmQuick';
  quick.type = 'button';
  quick.className = 'btn btn-s big';
  quick.textContent = 'Quick Scan';
  scan.parentNode.insertBefore(quick, scan);
  quick.addEventListener('click', function () {
    window.lmQuickGo = true;
    scan.click();
  });
  // Only the press made through Quick Scan is quick: the start page has read the flag by
  // the time this later listener runs.
  scan.addEventListener('click', function () { window.lmQuickGo = false; });

  var left = $('pleft');
  if (left && !$('pnote')) {
    var note = document.createElement('div');
    note.id = 'pnote';
    note.className = 'pnote';
    note.setAttribute('aria-live', 'polite');
    left.parentNode.insertBefore(note, left.nextSibling);
  }
  if (typeof paintProgress === 'function') {
    var paint = paintProgress;
    paintProgress = function (p) {
      paint.apply(this, arguments);
      var pn = $('pnote');
      if (pn) pn.textContent = p && p.stage === 'done' ? '' : lmSlowNote(p);
    };
  }

  function allow(yes) {
    [scan, quick].forEach(function (b) {
      b.disabled = !yes;
      if (yes) b.removeAttribute('title'); else b.title = WAIT;
    });
  }
  allow(false);

  function card(st) {
    var c = document.createElement('div');
    c.id = 'lmAgree';
    c.className = 'lmAgree';
    c.innerHTML = '<h3 class="lmAgT"></h3><p class="lmAgX"></p><label class="lmAgL"><input id="lmAgreeBox" type="checkbox"><span></span></label>';
    c.querySelector('.lmAgT').textContent = (st && st.title) || 'Genre Breakdown';
    c.querySelector('.lmAgX').textContent = (st && st.text) || '';
    c.querySelector('.lmAgL span').textContent = (st && st.label) || 'I understand. Show my genre breakdown.';
    var foot = scan.closest('.foot') || scan.parentNode;
    foot.parentNode.insertBefore(c, foot);
    var tick = c.querySelector('#lmAgreeBox');
    tick.addEventListener('change', function () {
      if (!tick.checked) { allow(false); return; }
      tick.disabled = true;
      fetch('/genre/agree', {method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify({agree: true})})
        .then(function (r) { return r.json(); })
        .then(function (j) {
          if (j && j.ok === true) { allow(true); c.hidden = true; } else { tick.checked = false; allow(false); }
        }, function () { tick.checked = false; allow(false); })
        .then(function () { tick.disabled = false; });
    });
  }
  fetch('/genre/state', {cache: 'no-store'}).then(function (r) { return r.json(); }).then(function (st) {
    if (st && st.agreed === true) allow(true); else card(st);
  }, function () { card(null); });
})();
