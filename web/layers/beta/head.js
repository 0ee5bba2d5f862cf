// The beta texts every page may show; `app` turns true on the results page only.
var LM_V1910 = {
  app: false,
  beta: document.title.replace(/ BETA$/, '') + ' is in beta. Tell us anything that feels off.',
  mailto: 'mailto:feedback@orvanta.app?subject=Beta%20feedback',
  f320_help: 'Beta: double-check before you remove.',
  f320_bulk: 'Fake 320 is in beta. Check and clean one song at a time.'
};
