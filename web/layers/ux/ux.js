// Common layer of every page, added when the page is sent.
(function () {
  var $ = function (id) { return document.getElementById(id); };
  // Start page: a way out of a running scan, at the end of the progress region.
  var prog = $('prog');
  if ($('scan') && prog && !document.querySelector('.lm-cancel')) {
    var row = document.createElement('div');
    row.className = 'lm-row';
    row.innerHTML = '<span id="lm-eta" class="lm-eta"></span>' +
      '<button type="button" class="btn btn-s lm-cancel">Cancel scan</button>';
    prog.appendChild(row);
    var b = row.querySelector('.lm-cancel');
    b.addEventListener('click', function () {
      b.disabled = true;
      b.textContent = 'Stopping\u2026';
      fetch('/cancel', {method: 'POST', headers: {'Content-Type': 'application/json'}, body: '{}'}).catch(function () {});
    });
    // A new scan starts with the button ready again.
    new MutationObserver(function () {
      if (prog.hidden) { b.disabled = false; b.textContent = 'Cancel scan'; }
    }).observe(prog, {attributes: true, attributeFilter: ['hidden']});
  }
})();
