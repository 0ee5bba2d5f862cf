// "Show in Serato": a crate named Pellwick Review with the selection (or, with nothing
// selected, the extra copies of the current view), to audition them inside Serato.
var SER = {ids: []};
function openReview() {
  var ids = sel.size ? Promise.resolve(selIds()) : viewIds(true).then(function (r) { return (r && r.ids) || []; });
  ids.then(function (list) {
    SER.ids = list;
    $('serN').textContent = plural(list.length, 'track');
    $('serWarn').textContent = '';
    $('serGo').disabled = false;
    openDlg($('mSer'));
  }, function (e) { toastBad(failText(e, 'The request did not reach the app.')); });
}
$('bSer').addEventListener('click', openReview);
$('serGo').addEventListener('click', function () {
  var go = this;
  go.disabled = true;
  post('/serato/review', {ids: SER.ids, confirm: true}).then(function (r) {
    r = r || {};
    if (!r.ok) {
      var box = document.createElement('div');
      box.className = 'box warnbox';
      box.textContent = r.error || 'Could not write the crate.';
      $('serWarn').textContent = '';
      $('serWarn').appendChild(box);
      return;
    }
    closeDialogs();
    toast('Crate <b>Pellwick Review</b> made with ' + esc(plural(r.n | 0, 'track')) + '. ' +
      (r.running ? 'Restart Serato to see it.' : 'Open Serato to audition them.'));
    loadCrates();
  }, function (e) {
    $('serWarn').textContent = failText(e, 'The request did not reach the app. Nothing was changed.');
  }).then(function () { go.disabled = false; });
});
