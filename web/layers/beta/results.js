// The beta layer of the results page: the feedback link and note, the "Coming in V2"
// teasers, and the zip sorter panel of the Zips category.
LM_V1910.app = true;

// A POST that fails reads as a refusal; a GET that fails reads as an empty answer.
function lmZsFail(e) { return e && e.status ? {error: e.message} : {error: 'No answer from the app.'}; }
function lmZsNone() { return {}; }

// ---- Beta note and feedback ----
(function () {
  var fb = document.createElement('a');
  fb.id = 'lmFb';
  fb.href = LM_V1910.mailto;
  fb.title = LM_V1910.beta;
  fb.textContent = 'Send feedback';
  document.body.appendChild(fb);
  var foot = document.querySelector('#nav .navf');
  if (foot) {
    var p = document.createElement('p');
    p.className = 'lmBetaNote';
    p.innerHTML = esc(LM_V1910.beta) + ' <a href="' + esc(LM_V1910.mailto) + '">Send feedback</a>';
    foot.appendChild(p);
  }
})();

// ---- Coming in V2 ----
function lmV2Draw() {
  var foot = document.querySelector('#nav .navf');
  if (!foot || document.querySelector('.lmV2') || !lmServes('/v2/state')) return;
  get('/v2/state').catch(lmZsNone).then(function (st) {
    if (!st || st.show !== true || !Array.isArray(st.items) || !st.items.length || document.querySelector('.lmV2')) return;
    var box = document.createElement('div');
    box.className = 'lmV2';
    box.innerHTML = '<h4>COMING IN V2</h4>';
    st.items.forEach(function (it) {
      var b = document.createElement('button');
      b.type = 'button';
      b.textContent = '🔒 ' + it.name;
      b.setAttribute('aria-label', it.name + ' (locked, coming in V2). ' + it.tip);
      var tip = null;
      var show = function () {
        tip = document.createElement('div');
        tip.className = 'lmV2tip';
        tip.textContent = it.tip;
        document.body.appendChild(tip);
        var r = b.getBoundingClientRect(), h = tip.offsetHeight, w = tip.offsetWidth;
        tip.style.left = Math.min(r.right + 8, innerWidth - w - 8) + 'px';
        tip.style.top = Math.max(8, Math.min(r.top + r.height / 2 - h / 2, innerHeight - h - 8)) + 'px';
      };
      var hide = function () { if (tip) tip.remove(); tip = null; };
      b.addEventListener('mouseenter', show);
      b.addEventListener('focus', show);
      b.addEventListener('mouseleave', hide);
      b.addEventListener('blur', hide);
      b.addEventListener('click', function () { hide(); lmV2Card(it); });
      box.appendChild(b);
    });
    foot.parentNode.insertBefore(box, foot);
  });
}
function lmV2Card(it) {
  var c = document.createElement('div');
  c.className = 'lmV2card';
  c.innerHTML = '<div role="dialog" aria-modal="true"><h4>COMING IN V2</h4><h3>🔒 ' + esc(it.name) + '</h3><p>' + esc(it.tip) +
    '</p><div class="row"><button type="button" class="btn btn-p" data-go></button> <button type="button" class="btn btn-s" data-x>Close</button></div></div>';
  var go = c.querySelector('[data-go]');
  var on = function () { go.textContent = 'You are on the list'; go.disabled = true; };
  if (it.optin) on(); else go.textContent = 'Get notified first';
  go.addEventListener('click', function () {
    post('/v2/optin', {id: it.id}).catch(lmZsFail).then(function (r) { if (r && r.ok) { it.optin = true; on(); } });
  });
  var close = function () { c.remove(); document.removeEventListener('keydown', esc_); };
  var esc_ = function (e) { if (e.key === 'Escape') close(); };
  document.addEventListener('keydown', esc_);
  c.addEventListener('click', function (e) { if (e.target === c || e.target.hasAttribute('data-x')) close(); });
  document.body.appendChild(c);
}
lmV2Draw();

// ---- Zip sorter panel ----
var ZS = {folder: '', dest: '', moveZips: false, st: {}, timer: 0, scrolled: false};
function lmZsRunning() { return ZS.st.state === 'previewing' || ZS.st.state === 'sorting'; }
function lmZsDraw() {
  var p = document.getElementById('zsP');
  if (!p) return;
  var st = ZS.st || {}, run = lmZsRunning(), h = '';
  h += '<h3>Sort zips</h3><p class="note">Unzips each pack into a staging folder, then sorts the songs by version. Your zips are never deleted.</p>';
  h += '<div class="zsRow"><button type="button" class="btn btn-s" data-zs="folder">Choose zips folder</button><span class="mono" id="zsFolder">' +
    esc(ZS.folder || 'No folder chosen') + '</span></div>';
  h += '<div class="zsRow"><button type="button" class="btn btn-s" data-zs="dest">Choose destination</button><span class="mono" id="zsDest">' +
    esc(ZS.dest || 'No destination chosen') + '</span></div>';
  h += '<label class="cb"><input type="checkbox" id="zsMove"' + (ZS.moveZips ? ' checked' : '') +
    '><span>Move processed zips to ZIPS DONE (can be undone)</span></label>';
  h += '<div class="zsRow"><button type="button" class="btn btn-s" data-zs="preview" id="zsPrev"' + (!run && ZS.folder ? '' : ' disabled') +
    '>Preview</button><button type="button" class="btn btn-p" data-zs="sort" id="zsSort"' +
    (!run && st.state === 'previewed' && ZS.dest ? '' : ' disabled') + '>Sort</button>' +
    (run ? '<button type="button" class="btn btn-s" data-zs="cancel" id="zsCancel">Cancel</button>' : '') + '</div>';
  if (run) {
    var pct = st.total > 0 ? Math.round(100 * st.done / st.total) : 0;
    h += '<div class="zsBar"><i style="width:' + pct + '%"></i></div><p class="note" id="zsProg">' +
      esc((st.label || 'working') + ' ' + (st.done | 0) + ' / ' + (st.total | 0)) + '</p>';
  }
  var counts = (st.plan && st.plan.counts) || (st.result && st.result.counts);
  if (counts) {
    h += '<div class="zsFig" id="zsFig">' + [['CLEAN INTROS', 'CLEAN INTROS'], ['NEEDS INTRO', 'NEEDS INTRO'], ['SET ASIDE', 'SET ASIDE'], ['ALREADY OWNED', 'OWNED']]
      .map(function (f) { return '<span><b>' + num(counts[f[1]]) + '</b>' + f[0] + '</span>'; }).join('') + '</div>';
  }
  if (st.state === 'previewed' && st.plan) {
    var bad = (st.plan.bad || []).length;
    h += '<p id="zsMsg">' + esc(st.plan.n_zips + ' zips, ' + st.plan.total + ' songs. Nothing has been changed yet.' +
      (bad ? ' ' + bad + ' zip(s) skipped.' : '')) + '</p>';
  }
  if (st.state === 'done' && st.result) {
    var r = st.result;
    h += '<p id="zsMsg">' + esc((r.cancelled ? 'Cancelled. ' : 'Done. ') + r.moved_zips + ' zips moved. ' +
      (r.failed ? r.failed + ' problems. ' : '') + 'Skipped (already in your library): ' + (r.owned || []).length + '.') +
      '</p><button type="button" class="btn btn-s" data-zs="undo" id="zsUndo">Undo this sort</button>';
  }
  h += '<p class="zsErr" id="zsErr">' + (st.state === 'error' ? esc(st.error) : esc(ZS.note || '')) + '</p>';
  p.innerHTML = h;
}
function lmZsPoll() {
  clearTimeout(ZS.timer);
  get('/zipsort/status').catch(lmZsNone).then(function (st) {
    ZS.st = st || {};
    lmZsDraw();
    if (lmZsRunning()) ZS.timer = setTimeout(lmZsPoll, 400);
  });
}
function lmZsStart(body) {
  ZS.note = '';
  post('/zipsort/start', body).catch(lmZsFail).then(function (r) {
    if (r && r.error) { ZS.st = {state: 'error', error: r.error}; lmZsDraw(); return; }
    lmZsPoll();
  });
}
function lmZsClick(e) {
  var b = e.target.closest('[data-zs]');
  if (!b) return;
  var what = b.getAttribute('data-zs');
  if (what === 'folder' || what === 'dest') {
    post('/pick', {}).catch(lmZsFail).then(function (r) {
      if (!r || !r.path) return;
      if (what === 'folder') { ZS.folder = r.path; lmZsStart({mode: 'preview', folder: ZS.folder}); }
      else { ZS.dest = r.path; lmZsDraw(); }
    });
  } else if (what === 'preview') {
    lmZsStart({mode: 'preview', folder: ZS.folder});
  } else if (what === 'sort') {
    lmZsStart({mode: 'sort', folder: ZS.folder, dest: ZS.dest, move_zips: ZS.moveZips});
  } else if (what === 'cancel') {
    post('/zipsort/cancel', {}).catch(lmZsFail);
  } else if (what === 'undo') {
    var session = ZS.st.result && ZS.st.result.session;
    post('/zipsort/undo', {session: session}).catch(lmZsFail).then(function (r) {
      ZS.st = {};
      ZS.note = r && r.error ? r.error : 'Undone: ' + ((r && r.restored) | 0) + ' files put back.';
      lmZsDraw();
    });
  }
}
var lmZsOldView = zipsView;
zipsView = function () {
  lmZsOldView();
  var z = cur === 'zips';
  document.body.classList.toggle('zipsTab', z);
  var p = document.getElementById('zsP');
  if (!z) { if (p) p.hidden = true; ZS.scrolled = false; return; }
  if (!lmServes('/zipsort/status')) return;
  if (!p) {
    p = document.createElement('div');
    p.id = 'zsP';
    p.addEventListener('click', lmZsClick);
    p.addEventListener('change', function (e) { if (e.target.id === 'zsMove') ZS.moveZips = e.target.checked; });
    var list = document.getElementById('zipsP');
    list.parentNode.insertBefore(p, list);
  }
  p.hidden = false;
  lmZsDraw();
  lmZsPoll();
  if (!ZS.scrolled) { ZS.scrolled = true; p.scrollIntoView({block: 'start'}); }
};
