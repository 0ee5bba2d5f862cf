// Help Mode: the eye button at the top right; while it is on, pointing at something shows
// a plain-language tip for it. The table is tried in order and the first selector that
// matches the element or one of its ancestors wins. One entry per line: the server drops
// the lines of switched-off features before the script reaches the page.
var lmTips = [
  ['#lmHelp', "Help Mode. Click to turn tips on or off. @@APP@@ is in beta. Tell us anything that feels off."],
  ['#lmFb', "Send us feedback. Tell us what works and what feels off."],
  ['.betab', "@@APP@@ is in beta. Tell us anything that feels off."],
  ['.v2i', "Coming in V2. Locked for now."],
  ['#wvp', "The waveform of your song: red is bass, blue is highs."],
  ['#prot, .prot-row .shd', "Protect my intros: intros, outros and transitions will not be moved. Turn it off if you want to clean them."],
  ['.wvz', "Zoom the waveform: use + and −, pinch, ctrl+scroll or the scroll wheel. Drag to scroll, double-click for the whole song."],
  ['.deck.d1, .lm21art, #turntable, .plat', "Push play, or drag a song here to hear it. It spins while the song plays; the preview starts at 0:00 and stops at half the song."],
  ['.gpie .bar', "Songs in this genre. Click to show only these songs; click again to clear."],
  ['.gpie .more', "Show or hide the smaller genres."],
  ['.gpie .unt button', "Songs with no genre tag and no genre word in their folder name. Click for why."],
  ['.gpie', "Your songs by genre, read from the tag inside each song file."],
  ['.nv[data-t="dirty-intro"]', "Explicit versions."],
  ['.nv[data-t="clean-intro"]', "Radio-safe versions, no cussing."],
  ['.nv[data-t="intros"], .nv[data-t="original-intro"]', "Songs with a DJ intro, easy to mix in."],
  ['.nv[data-t="intro-outro"]', "Songs with a DJ intro or outro, easy to mix in and out."],
  ['.nv[data-t="outros"]', "Songs with a DJ outro, easy to mix out."],
  ['.nv[data-t="acapella"]', "Vocals only, no beat. Great for blends."],
  ['.nv[data-t="instrumental"]', "Music only, no vocals."],
  ['.nv[data-t="transitions"]', "Edits that change tempo so two songs blend smoothly."],
  ['.nv[data-t="mp4"]', "Music videos."],
  ['.nv[data-t="exact"]', "Songs that are exactly the same file."],
  ['.nv[data-t="lowq"]', "Same song, but this copy sounds worse than another one."],
  ['.nv[data-t="lowkbps"]', "Songs under the quality you picked."],
  ['.nv[data-t="all"]', "Every song the scan found."],
  ['.nv[data-t="dupes"]', "Same song found more than once. Pick which copy to keep."],
  ['.nv[data-t="fake320"]', "Says 320 but the real quality is lower. Beta: double-check before you remove."],
  ['.nv[data-t="zips"], [data-t="zips"]', "Zipped song packs that haven't been opened yet."],
  ['#lm21clean, #bMove', "Moves dupes to a safe folder. You can undo anytime."],
  ['#lm21more', "More ways to clean up the ticked songs."],
  ['#lm21eap', "Early features you can try. Tell us what you think."],
  ['#bTrash', "Sends the ticked songs to the Trash. You can still get them back from there."],
  ['#bDel', "Erases the ticked songs for good. Be careful, this cannot be undone."],
  ['#bSer', "Makes a Serato crate of the flagged copies, so you can listen to them in Serato first."],
  ['#bUndo', "Puts back the last move."],
  ['#bUndoAll', "Puts back everything moved in this session."],
  ['#bHist', "Undo screen: put back the last move, or see your history and undo any clean-up."],
  ['#bOrg', "Sorts the whole drive into tidy folders. You see a preview first; nothing moves until you approve."],
  ['#bShare', "Makes an image of your results to post. No file or song names on it."],
  ['#bOrange', "Finds songs Serato shows orange (missing or damaged) and relinks them."],
  ['#bAuto, #v9toap, #lm21act button:nth-child(2)', "Picks the best copy of each song for you to keep."],
  ['#bHealth', "How healthy your library is, and what would make it better."],
  ['#bWatch', "Watches your downloads and tells you when a new song is already in your library."],
  ['#scan', "Scans the folder. The scan only reads: nothing is moved or changed."],
  ['#lmQuick', "Faster scan. Skips the fake 320 check. You can run it later."],
  ['#choose', "Pick the drive or folder to scan."],
  ['#path', "The folder to scan. Type or paste its path."],
  ['#drop', "Drag a drive or folder here from Finder."],
  ['#lmAgree', "We only read the genre tag. We never add, change or erase tags."],
  ['#lmAgree input', "Tick to agree and turn on the scan."],
  ['#q', "Search by artist, title or folder."],
  ['#b1, #b2', "Show only songs between these BPMs."],
  ['#trA, #trB', "Show only transitions that start or end at this BPM."],
  ['#bseg button', "Show only songs in this BPM range."],
  ['th[data-k]', "Click to sort by this column; click again to reverse."],
  ['.pb', "Play a preview of this song; click again to stop."],
  ['.btn-s[href="/start"], a[href="/start"] button', "Start a new scan."],
  ['a[href="/"] button, a[href="/app"] button', "Back to your results."],
  ['#navT, #navC, #nav', "Pick a list to see its songs."],
  ['.thm button', "Change the look of the list."],
  ['#tb tr[data-r]', "Click to select. Drag it onto the turntable to listen."],
  ['#go', "Checks that every song in Serato can be found."],
  ['#bRep', "Saves the list of orange files as a spreadsheet."],
  ['#bCrate', "Makes a Serato crate of the orange files, so you can see them in Serato."],
  ['#bFix', "Relinks the orange files to the copies that were found."],
  ['#rGo', "Puts your Serato library back the way it was."],
  ['#mvGo', "Moves the ticked songs into the folder. You can undo anytime."],
  ['#trGo', "Sends the ticked songs to the Trash."],
  ['#shSave', "Saves the image to your Downloads folder."],
  ['#shReveal', "Shows the image in Finder."],
  ['#orgGo', "Sorts the drive into the folders shown. You can undo anytime."],
  ['#tUndo', "Puts back what you just did."],
  ['input[type=checkbox]', "Tick to select."],
  ['select', "Pick one."],
  ['.modal .btn-g', "Closes this window. Nothing changes."],
  ['button.x', "Close."],
];

// The tip for an element: {text, el} where `el` is the element it belongs to; null for none.
function lmTipFor(node) {
  if (!node || !node.closest) return null;
  for (var i = 0; i < lmTips.length; i++) {
    var hit = null;
    try { hit = node.closest(lmTips[i][0]); } catch (e) { hit = null; }  // a selector the browser rejects
    if (hit) return {text: lmTips[i][1], el: hit};
  }
  var own = node.closest('[title],[data-tip]');
  if (!own) return null;
  var t = own.getAttribute('title') || own.getAttribute('data-tip') || '';
  return t ? {text: t, el: own} : null;
}

(function () {
  var OFF = 'Help Mode: off. Click to show tips when you point at things.';
  var ON = 'Help Mode: on. Click to turn off.';
  var btn = document.createElement('button');
  btn.id = 'lmHelp';
  btn.type = 'button';
  btn.setAttribute('aria-pressed', 'false');
  btn.setAttribute('aria-label', OFF);
  btn.innerHTML = '<svg viewBox="0 0 24 24" width="18" height="18" aria-hidden="true" fill="none" stroke="currentColor" ' +
    'stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round"><path d="M2 12s3.6-7 10-7 10 7 10 7-3.6 7-10 7S2 12 2 12z"/>' +
    '<circle cx="12" cy="12" r="3"/></svg>';
  var box = document.createElement('div');
  box.id = 'lmTip';
  box.setAttribute('role', 'tooltip');
  box.hidden = true;
  document.body.appendChild(btn);
  document.body.appendChild(box);
  document.body.classList.add('lmHelpRoom');

  var on = false, seen = true;
  fetch('/help/state', {cache: 'no-store'}).then(function (r) { return r.json(); }).then(function (j) {
    if (j && j.seen === false) { seen = false; btn.classList.add('lmPulse'); }
  }).catch(function () {});

  function hide() { box.hidden = true; }
  // Hover texts go into data-tip while Help Mode is on, so the browser's own tooltip does
  // not cover the tip; they come back when it turns off.
  function quiet(from, owner) {
    for (var n = from; n && n.nodeType === 1; n = n.parentElement) {
      if (n.hasAttribute('title')) {
        n.setAttribute('data-tip', n.getAttribute('title'));
        n.removeAttribute('title');
      }
      if (n === owner) break;
    }
  }
  function giveBack() {
    document.querySelectorAll('[data-tip]').forEach(function (n) {
      if (!n.hasAttribute('title')) n.setAttribute('title', n.getAttribute('data-tip'));
      n.removeAttribute('data-tip');
    });
  }
  function place(el) {
    var r = el.getBoundingClientRect();
    var w = box.offsetWidth, h = box.offsetHeight, vw = window.innerWidth, vh = window.innerHeight;
    var left = Math.max(8, Math.min(r.left + r.width / 2 - w / 2, vw - w - 8));
    var top = r.bottom + 8;
    if (top + h > vh - 6) top = Math.max(6, r.top - 8 - h);
    box.style.left = left + 'px';
    box.style.top = top + 'px';
  }
  function show(target) {
    if (!on || target === box || box.contains(target)) return;
    var tip = lmTipFor(target);
    if (!tip) { hide(); return; }
    quiet(target, tip.el);
    box.textContent = tip.text;  // file names reach tips through hover texts: never markup
    box.hidden = false;
    place(tip.el);
  }
  function turn(v) {
    on = v;
    document.body.classList.toggle('lmHelpOn', on);
    btn.setAttribute('aria-pressed', on ? 'true' : 'false');
    btn.setAttribute('aria-label', on ? ON : OFF);
    if (!on) { hide(); giveBack(); }
  }
  btn.addEventListener('click', function () {
    if (!seen) {
      seen = true;
      btn.classList.remove('lmPulse');
      fetch('/help/seen', {method: 'POST', headers: {'Content-Type': 'application/json'}, body: '{}'}).catch(function () {});
    }
    turn(!on);
    if (on) show(btn);
  });
  document.addEventListener('mouseover', function (e) { if (on) show(e.target); });
  document.addEventListener('mouseout', function (e) { if (on && !e.relatedTarget) hide(); });
  window.addEventListener('blur', hide);
})();
