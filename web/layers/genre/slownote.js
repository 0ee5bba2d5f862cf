// The slow-drive note under the time left on the start page.
function lmSlowNote(g) {
  return g && g.slow_drive === true ? 'Slow drive detected. Scanning from your fastest drive is quicker.' : '';
}
