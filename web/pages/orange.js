// Orange-files page: pick a Serato library, check it, see what is orange and where a copy
// was found, then export the CSV, add the crate of broken songs, or relink the songs that
// have one clear match. File and crate names come from downloads, so every name goes into
// the page as text (textContent), never as markup.
var $ = function (id) { return document.getElementById(id); };

var R = null;       // the last check report
var pollTimer = 0;  // progress polling while a check runs
var busyMsg = null; // the result slot's line while a check runs; null once it ended

function el(tag, cls, text) {
  var e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text != null) e.textContent = String(text);
  return e;
}
function baseName(p) { return String(p || '').replace(/\/+$/, '').split('/').pop(); }

var toastTimer = 0;
function toast(text, bad) {
  var t = $('toast');
  clearTimeout(toastTimer);
  $('tmsg').textContent = text;
  t.classList.toggle('bad', !!bad);
  t.classList.add('on');
  toastTimer = setTimeout(function () { t.classList.remove('on'); }, 8000);
}

function loadHomes() {
  return get('/cleanup/homes').then(function (r) {
    var homes = r && Array.isArray(r.homes) ? r.homes : [];
    var sel = $('home');
    sel.textContent = '';
    homes.forEach(function (h) { var o = el('option', '', h); o.value = h; sel.appendChild(o); });
    if (!homes.length) { sel.appendChild(el('option', '', 'No _Serato_ folder found')); $('go').disabled = true; }
  }, function () { $('go').disabled = true; });
}

function figure(n, label, cls) {
  var d = el('div', 'fig' + (cls ? ' ' + cls : ''));
  d.appendChild(el('b', '', num(n)));
  d.appendChild(el('span', '', label));
  return d;
}

function show(r) {
  R = r;
  var c = r.counts || {}, broken = Array.isArray(r.broken) ? r.broken : [];
  var st = $('stats');
  st.textContent = '';
  st.appendChild(figure(broken.length, 'orange songs', 'or'));
  st.appendChild(figure(c.missing | 0, 'missing'));
  st.appendChild(figure((c['zero-byte'] | 0) + (c.unreadable | 0), 'empty or damaged'));
  st.appendChild(figure(r.relinkable | 0, 'found elsewhere', 'gr'));
  st.appendChild(figure(r.total | 0, 'songs checked'));
  st.hidden = false;
  $('acts').hidden = !broken.length;
  $('bFix').disabled = !(r.relinkable > 0);
  var out = $('out');
  out.textContent = '';
  if (!broken.length) {
    out.appendChild(el('p', 'msg', 'No orange songs. Every song in this library opens.'));
  } else {
    var hd = el('div', 'brow hd');
    ['Problem', 'Song', 'In crates', 'Fix'].forEach(function (h) { hd.appendChild(el('div', '', h)); });
    out.appendChild(hd);
    broken.forEach(function (e) {
      var row = el('div', 'brow');
      var tag = el('span', 'tag' + (e.reason === 'zero-byte' || e.reason === 'unreadable' ? ' red' : ''), e.label);
      var p = el('div'); p.appendChild(tag); row.appendChild(p);
      var song = el('div', 'song');
      song.appendChild(el('div', 'nm', baseName(e.path)));
      song.appendChild(el('div', 'pth', e.path));
      row.appendChild(song);
      var src = (e.sources || []).join(', ');
      var s = el('div', 'src', src); s.title = src; row.appendChild(s);
      var fix;
      if (e.candidate) { fix = el('div', 'fix ok', 'Found: ' + e.candidate_rel); fix.title = e.candidate; }
      else fix = el('div', 'fix mu', e.note);
      row.appendChild(fix);
      out.appendChild(row);
    });
  }
  if (Array.isArray(r.errors) && r.errors.length) out.appendChild(el('div', 'errs', 'Could not read: ' + r.errors.join(', ')));
}

// The files are tested first, then the drive is searched for copies of the broken ones.
function pollProgress() {
  get('/cleanup/progress').then(function (p) {
    if (!busyMsg || !p || !p.running || !(p.total > 0)) return;
    busyMsg.textContent = p.done < p.total ? 'Checked ' + num(p.done) + ' of ' + num(p.total) + ' songs…'
      : 'Checked ' + num(p.total) + ' songs. Looking for copies on the drive…';
  }, function () {});
}

function check() {
  var go = $('go'), stop = $('stop');
  go.disabled = true;
  go.textContent = 'Checking...';
  stop.textContent = 'Cancel';
  stop.disabled = false;
  stop.hidden = false;
  var out = $('out');
  out.textContent = '';
  busyMsg = el('p', 'msg', 'Reading your Serato library…');
  out.appendChild(busyMsg);
  if (lmServes('/cleanup/progress')) pollTimer = setInterval(pollProgress, 600);
  return post('/cleanup/scan', {home: $('home').value, deep: $('deep').checked}).then(function (r) {
    busyMsg = null;
    if (r && r.error) { out.textContent = ''; out.appendChild(el('p', 'msg', r.error)); return; }
    show(r || {});
  }, function (e) {
    busyMsg = null;
    out.textContent = '';
    out.appendChild(el('p', 'msg', failText(e, 'The request did not reach the app.')));
  }).then(function () {
    clearInterval(pollTimer);
    stop.hidden = true;
    go.disabled = false;
    go.textContent = 'Check library';
  });
}

// The check stops at its next file; its own reply then says so.
function cancelCheck() {
  var stop = $('stop');
  stop.disabled = true;
  stop.textContent = 'Cancelling…';
  post('/cancel', {}).catch(function (e) {
    stop.disabled = false;
    stop.textContent = 'Cancel';
    toast(failText(e, 'The request did not reach the app.'), true);
  });
}

function openModal(m) { m.style.display = 'flex'; }
function closeModal(m) { m.style.display = 'none'; }

$('go').addEventListener('click', check);
$('stop').addEventListener('click', cancelCheck);
$('bRep').addEventListener('click', function () {
  if (!R) return;
  post('/cleanup/report', {home: R.home}).then(function (r) {
    if (r.error) toast(r.error, true); else toast('Report saved: ' + r.path);
  }, function (e) { toast(failText(e, 'The request did not reach the app.'), true); });
});
$('bCrate').addEventListener('click', function () {
  if (!R) return;
  post('/cleanup/crate', {home: R.home, confirm: true}).then(function (r) {
    if (r.error) toast(r.error, true);
    else toast('Added crate “' + r.crate + '” with ' + num(r.n) + ' songs.' + (r.running ? ' Restart Serato to see it.' : ''));
  }, function (e) { toast(failText(e, 'The request did not reach the app. Nothing was changed.'), true); });
});
$('bFix').addEventListener('click', function () {
  if (!R) return;
  $('mFT').textContent = 'Relink ' + num(R.relinkable) + ' songs?';
  $('fOk').checked = false;
  $('fGo').disabled = true;
  openModal($('mF'));
});
$('fOk').addEventListener('change', function () { $('fGo').disabled = !this.checked; });
$('fGo').addEventListener('click', function () {
  var ok = $('fOk').checked;
  closeModal($('mF'));
  post('/cleanup/fix', {home: R.home, confirmed: ok}).then(function (r) {
    if (r.error) { toast(r.error, true); return; }
    toast('✓ Relinked ' + num(r.relinked) + ' songs. Backup saved first.');
    return check();
  }, function (e) { toast(failText(e, 'The request did not reach the app.'), true); });
});
document.addEventListener('keydown', function (e) { if (e.key === 'Escape') closeModal($('mF')); });
document.addEventListener('click', function (e) {
  if (e.target === $('mF') || (e.target.closest && e.target.closest('#mF [data-close]'))) closeModal($('mF'));
});

loadHomes();
