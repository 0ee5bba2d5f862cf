// Update banner: offered once per version in this window; any failure stays silent.
(function () {
  try {
    fetch('/update').then(function (r) { return r.json(); }).then(function (u) {
      var box = document.getElementById('upd');
      if (!box || !u || u.available !== true) return;
      var latest = String(u.latest == null ? '' : u.latest);
      try { if (sessionStorage.getItem('updx') === latest) return; } catch (e) { /* storage off: offer it */ }
      var clean = function (s) { return String(s == null ? '' : s).replace(/[<>&]/g, ''); };
      var el = function (tag, cls, text) {
        var n = document.createElement(tag);
        if (cls) n.className = cls;
        if (text != null) n.textContent = text;
        return n;
      };
      box.textContent = '';
      box.appendChild(el('span', 'ico i-up'));
      var line = el('span');
      line.appendChild(el('b', null, 'Update available:'));
      var notes = clean(u.notes);
      line.appendChild(document.createTextNode(' version ' + latest + ' (you have ' + String(u.current == null ? '' : u.current) +
        ').' + (notes ? ' ' + notes : '')));
      box.appendChild(line);
      var a = el('a', null, 'Download');
      var url = String(u.url || '');
      if (/^https?:\/\//i.test(url)) a.href = url;
      a.target = '_blank';
      a.rel = 'noopener';
      box.appendChild(a);
      box.appendChild(el('span', 't3', 'Nothing installs until you open it.'));
      var x = el('button', 'x', '\u00d7');
      x.type = 'button';
      x.setAttribute('aria-label', 'Hide');
      x.title = 'Hide';
      x.onclick = function () {
        try { sessionStorage.setItem('updx', latest); } catch (e) { /* still hide it now */ }
        box.classList.remove('on');
      };
      box.appendChild(x);
      box.classList.add('on');
    }).catch(function () {});
  } catch (e) { /* no fetch: no banner */ }
})();

// Helpers every page script uses; declared here once (the page scripts share this script block).
function esc(s) {
  return String(s == null ? '' : s).replace(/[&<>"']/g, function (c) {
    return {'&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;'}[c];
  });
}
function post(url, body) {
  return fetch(url, {method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify(body || {})})
    .then(function (r) { return r.json(); });
}
function get(url) { return fetch(url, {cache: 'no-store'}).then(function (r) { return r.json(); }); }
function num(n) { return Number(n || 0).toLocaleString(); }
function plural(n, word) { return num(n) + ' ' + word + (n === 1 ? '' : 's'); }
