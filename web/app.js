// Tessary phone app: finds the PC, pairs with it, sends files to it and receives files from it.
// Plain ES modules, no build step. This file starts the app and joins its parts in app/:
//   api         the API client: requests, headers, time-outs
//   upload      the batch request and the upload resume rules
//   receive     inbox long poll, downloads, saving, acknowledgements, links
//   send        the send card and the transfer card
//   connection  the check of the PC, its back-off, and how the state shows
//   pairing     the device description, the suggested name, the pairing form
//   screens     the three screens and the settings sheet; refresh: pull to refresh
//   recent      the recent transfers; views, thumbs: what cards are drawn with
//   store       local storage; format, util: small shared rules
//   demo        the demonstration mode, loaded only for "?demo"
// Each part is made by its create… function from `app`, the object below, and reaches the
// others through it (app.conn, app.receive…) when it runs, never while it is made.

import { createApi } from './app/api.js';
import { createConnection } from './app/connection.js';
import { fmtBytes } from './app/format.js';
import { createPairing, describeDevice } from './app/pairing.js';
import { createReceive } from './app/receive.js';
import { createRecent } from './app/recent.js';
import { createPullToRefresh } from './app/refresh.js';
import { createScreens } from './app/screens.js';
import { createSend } from './app/send.js';
import { createStore } from './app/store.js';
import { byId as $, esc } from './app/util.js';
import { refitOnResize, toast } from './app/views.js';

const params = new URLSearchParams(location.search);
if (params.has('demo')) import('./app/demo.js').then(start);
else start(null);

// `demo`: the demonstration module, or null for the real PC.
function start(demo) {
  const locale = (window.I18N && window.I18N.locale) || document.documentElement.lang || undefined;
  const app = {
    t: window.t || ((k) => k),
    locale,
    params,
    bytes: (n) => fmtBytes(n, locale),
    device: describeDevice(navigator),
    demo: null,
  };
  app.store = createStore({ sampleRecent: demo && (() => app.demo.recent()) });
  app.api = createApi({ token: () => app.store.token, device: () => app.device.info });
  if (demo) {
    app.demo = demo.createDemo(app);
    app.api = app.demo.api;
  } else if ('serviceWorker' in navigator) {
    navigator.serviceWorker.register('/sw.js').catch(() => {});
  }
  app.conn = createConnection(app);
  app.screens = createScreens(app);
  app.pairing = createPairing(app);
  app.send = createSend(app);
  app.receive = createReceive(app);
  app.recent = createRecent(app);
  createPullToRefresh(app);
  refitOnResize();
  watchVisibility(app);
  boot(app);

  // For the tests and for debugging from the console.
  window.tessary = {
    DEVICE: app.device,
    api: () => app.api,
    check: app.conn.check,
    sendFiles: app.send.sendFiles,
    setConn: app.conn.setConn,
    toast,
    fmtBytes: app.bytes,
    state: () => ({ conn: app.conn.state, fails: app.conn.fails, nextAt: app.conn.nextAt, busy: app.send.busy, screen: app.screens.current }),
    inbox: app.receive.inbox,
  };
}

// Hidden, the app stops its timers and its inbox and tells the PC it went away; shown again,
// or back on the network, it looks for the PC at once.
function watchVisibility(app) {
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState !== 'visible') {
      app.conn.pause();
      app.api.away();
      app.receive.stop();
    } else {
      app.conn.check();
      app.receive.start();
      app.receive.flushAcks();
    }
  });
  addEventListener('online', () => {
    app.conn.check();
    app.receive.flushAcks();
  });
}

// With a token the home screen shows at once; without, the splash stays until the first check.
function boot(app) {
  const text = esc(app.t('app.not_found_text')).replace('{pc}', '<b id="off-pc"></b>');
  $('off-text').innerHTML = text;
  $('s-version').textContent = (window.I18N && I18N.version) || '';
  if (app.store.token) {
    app.screens.showHome();
    app.conn.check();
    app.receive.flushAcks();
    app.receive.start();
  } else {
    app.conn.check().then(() => {
      if (!app.store.token) app.screens.showPair();
    });
  }
}
