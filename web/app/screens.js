// The three screens (splash, pairing, home), of which one shows at a time, and the settings
// sheet over the home screen with its unpair button.

import { calm } from './views.js';
import { byId as $ } from './util.js';

export function createScreens(app) {
  const { store } = app;
  let current = 'splash';
  let sheetOpen = false;

  function show(which) {
    current = which;
    for (const id of ['splash', 'pair', 'home']) $(id).hidden = id !== which;
    document.body.dataset.screen = which;
  }
  function showPair() {
    closeSheet();
    show('pair');
    probeFrames();
    app.pairing.fillName();
    app.pairing.syncButton();
    app.conn.redraw();
  }
  function showHome() {
    show('home');
    app.recent.render(true);
    app.conn.redraw();
    app.receive.render();
  }

  // The pairing screen's orb drifts only where the device draws it smoothly.
  let framesProbed = false;
  function probeFrames() {
    if (framesProbed || calm()) return;
    framesProbed = true;
    let frames = 0;
    const start = performance.now();
    const tick = (now) => {
      frames++;
      if (now - start < 1000) requestAnimationFrame(tick);
      else if (frames < 30) document.documentElement.classList.add('slow');
    };
    requestAnimationFrame(tick);
  }

  function openSheet() {
    $('s-device').textContent = store.name || '—';
    $('s-pc').textContent = app.conn.pcName || '—';
    sheetOpen = true;
    $('sheet-bg').hidden = false;
    requestAnimationFrame(() => {
      $('sheet-bg').classList.add('open');
      $('sheet').classList.add('open');
    });
    $('sheet').setAttribute('aria-hidden', 'false');
  }
  function closeSheet() {
    if (!sheetOpen) return;
    sheetOpen = false;
    $('sheet').classList.remove('open');
    $('sheet-bg').classList.remove('open');
    $('sheet').setAttribute('aria-hidden', 'true');
    setTimeout(
      () => {
        if (!sheetOpen) $('sheet-bg').hidden = true;
      },
      calm() ? 0 : 350,
    );
  }
  $('open-settings').addEventListener('click', openSheet);
  $('sheet-bg').addEventListener('click', closeSheet);
  // A failed request still unpairs: the phone forgets its token anyway.
  $('unpair').addEventListener('click', async () => {
    $('unpair').disabled = true;
    await app.api.unpair();
    store.token = '';
    store.acks = [];
    app.receive.forget();
    $('unpair').disabled = false;
    closeSheet();
    showPair();
  });

  return {
    showPair,
    showHome,
    get current() {
      return current;
    },
    get sheetOpen() {
      return sheetOpen;
    },
  };
}
