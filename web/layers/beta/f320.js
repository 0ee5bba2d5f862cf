// The fake-320 guard. Fake-320 detection is in beta: a wrong verdict must never cost a
// whole list of good songs, so in that category songs are removed one at a time, each
// after a second look. The server refuses several fake 320s in one action as well.
var F320 = {on: false, pass: ''};
function lmF320Here() { return cur === 'fake320'; }

// Keeps the first selected id of a larger selection; answers whether it dropped any.
function lmF320Cut() {
  if (!lmF320Here() || sel.size <= 1) return false;
  var first = sel.values().next().value;
  Array.from(sel).forEach(function (id) {
    if (id !== first) { sel.delete(id); markRow(id); }
  });
  return true;
}

// The select-all box and the note follow the category; leaving it gives the box back as the
// page made it.
function lmF320Box() {
  var all = $('all'), note = $('lmF320Note');
  if (lmF320Here()) {
    if (!F320.on) { F320.title = all.getAttribute('title') || ''; F320.on = true; }
    all.disabled = true;
    all.checked = false;
    all.indeterminate = false;
    all.title = LM_V1910.f320_bulk;
    if (!note) {
      note = document.createElement('p');
      note.id = 'lmF320Note';
      note.className = 'lmF320Note';
      note.textContent = LM_V1910.f320_help;
      $('wrap').parentNode.insertBefore(note, $('wrap'));
    }
    return;
  }
  if (note) note.remove();
  if (!F320.on) return;
  F320.on = false;
  all.disabled = false;
  if (F320.title) all.title = F320.title; else all.removeAttribute('title');
}

var lmF320OldUpd = upd;
upd = function () {
  lmF320Cut();  // before the counter is drawn, so it counts the one song kept
  lmF320OldUpd.apply(this, arguments);
  lmF320Box();
};
var lmF320OldRender = render;
render = function () {
  var done = lmF320OldRender.apply(this, arguments);
  var after = function () {
    if (lmF320Cut()) upd();
    lmF320Box();
  };
  if (done && done.then) done.then(after); else after();
  return done;
};

// A click that selects a row drops every other row first (before the page's own toggle).
document.addEventListener('click', function (e) {
  if (!lmF320Here() || !e.target.closest) return;
  var tr = e.target.closest('#tb tr[data-r]');
  if (!tr || e.target.closest('[data-p]')) return;
  if (!e.target.matches('input[type=checkbox]') && e.target.closest('a,button,input,select')) return;
  var id = +tr.dataset.r;
  if (sel.has(id)) return;
  Array.from(sel).forEach(function (x) { sel.delete(x); markRow(x); });
}, true);

// Move, Move to Trash and Delete Permanently ask once more; "Yes, remove it" presses the
// same button again, and that press alone goes through.
function lmF320Card(button) {
  var m = $('lmF320Card');
  if (!m) {
    m = document.createElement('div');
    m.id = 'lmF320Card';
    m.className = 'modal';
    m.setAttribute('role', 'dialog');
    m.setAttribute('aria-modal', 'true');
    m.setAttribute('aria-labelledby', 'lmF320T');
    m.innerHTML = '<div class="dlg"><p class="lmF320Beta">BETA</p><h2 id="lmF320T">Remove this fake 320?</h2><p>' +
      esc(LM_V1910.f320_help) + '</p><div class="row"><button type="button" class="btn btn-s" data-close>Cancel</button>' +
      '<button type="button" class="btn btn-p" id="lmF320Yes">Yes, remove it</button></div></div>';
    document.body.appendChild(m);
    $('lmF320Yes').addEventListener('click', function () {
      var b = $(m.getAttribute('data-for'));
      closeModal(m);
      if (!b || b.disabled) return;
      F320.pass = b.id;
      b.click();
      F320.pass = '';
    });
  }
  m.setAttribute('data-for', button.id);
  openModal(m);
  setTimeout(function () { $('lmF320Yes').focus(); }, 30);
}
document.addEventListener('click', function (e) {
  var b = e.target.closest && e.target.closest('#mvGo,#trGo,#dlGo');
  if (!b || !lmF320Here() || b.disabled) return;
  if (F320.pass === b.id) { F320.pass = ''; return; }
  e.preventDefault();
  e.stopImmediatePropagation();
  lmF320Card(b);
}, true);
