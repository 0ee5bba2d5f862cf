// Update banner: offered once per version in this window; any failure stays silent.
(function () {
  if (!lmServes('/update')) return;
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
// A 2xx answer gives its JSON. Any other status rejects with an Error carrying the server's
// `error` sentence (or the status) and `status`, so a caller can tell an answer it should
// show from a lost connection (no `status`). Refusals answered 200 with `error` resolve.
function lmReply(r) {
  if (r.ok) return r.json();
  return r.json().catch(function () { return null; }).then(function (j) {
    var e = new Error(j && typeof j.error === 'string' && j.error ? j.error : 'Request failed (' + r.status + ').');
    e.status = r.status;
    throw e;
  });
}
// The text to show for a failed request: the server's answer, else the caller's sentence.
function failText(e, fallback) { return e && e.status ? e.message : fallback; }
function post(url, body) {
  return fetch(url, {method: 'POST', headers: {'Content-Type': 'application/json'}, body: JSON.stringify(body || {})})
    .then(lmReply);
}
function get(url) { return fetch(url, {cache: 'no-store'}).then(lmReply); }
// Whether the server answers a route (LM_ROUTES of the head block: "GET /x", a prefix route
// ending in "*"). Calls of features still to come ask first, so no page calls a route that
// is not there; without the list every route counts as served.
function lmServes(path, method) {
  var want = (method || 'GET') + ' ' + path, list = window.LM_ROUTES;
  if (!Array.isArray(list)) return true;
  return list.some(function (r) { return r === want || (r.slice(-1) === '*' && want.indexOf(r.slice(0, -1)) === 0); });
}
function num(n) { return Number(n || 0).toLocaleString(); }
function plural(n, word) { return num(n) + ' ' + word + (n === 1 ? '' : 's'); }
