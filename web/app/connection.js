// Finding the PC and keeping it found: the check (/api/info, then /api/me while paired), its
// schedule with back-off, the countdown of the offline card, and how the state shows on every
// screen (chip, splash, send and offline cards, retry buttons, pairing status).

import { fadeIn } from './views.js';
import { byId as $, isStatus } from './util.js';

const RETRY_SCHEDULE = [8, 12, 20, 30]; // seconds after the 1st, 2nd, 3rd, later failed checks
const CHECK_EVERY_ON = 20; // seconds between checks while the PC answers

// Seconds until the next automatic check.
export function nextCheckIn(state, fails) {
  if (state === 'on') return CHECK_EVERY_ON;
  const i = Math.min(Math.max(fails, 1), RETRY_SCHEDULE.length) - 1;
  return RETRY_SCHEDULE[i];
}

const visible = () => document.visibilityState === 'visible';

export function createConnection(app) {
  const { t, store } = app;
  let pcName = store.pc;
  let conn = 'search'; // 'search' until the first check ends, then 'on' or 'off'
  let checking = null; // the check under way, shared by every caller
  let fails = 0;
  let searching = false;
  let nextAt = 0;
  let retryTimer = 0;
  let countTimer = 0;
  let retryBusy = null;
  let sendShown = null; // which card (send or offline) the main screen shows

  const pcLabel = () => pcName || t('app.the_pc');

  function check() {
    if (checking) return checking;
    checking = runCheck().finally(() => {
      checking = null;
      schedule();
    });
    return checking;
  }

  async function runCheck() {
    clearTimeout(retryTimer);
    searching = true;
    setConn(conn === 'on' || conn === 'off' ? conn : 'search');
    try {
      const info = await app.api.info();
      pcName = (info && info.pc) || '';
      store.pc = pcName;
      if (store.token) {
        try {
          const me = await app.api.me();
          store.name = (me && me.name) || '';
        } catch (e) {
          // The PC no longer knows this phone: pair again.
          if (isStatus(e, 401)) {
            store.token = '';
            app.receive.stop();
            searching = false;
            fails = 0;
            setConn('on');
            app.screens.showPair();
            return;
          }
          throw e;
        }
      }
      fails = 0;
      searching = false;
      setConn('on');
    } catch {
      fails++;
      searching = false;
      setConn('off');
    }
  }

  function schedule() {
    if (!visible()) return;
    clearTimeout(retryTimer);
    const s = nextCheckIn(conn, fails);
    nextAt = Date.now() + s * 1000;
    retryTimer = setTimeout(check, s * 1000);
    countdown();
  }

  function countdown() {
    clearInterval(countTimer);
    paintCountdown();
    countTimer = setInterval(paintCountdown, 1000);
  }
  function paintCountdown() {
    const el = $('off-auto');
    if (conn !== 'off' || checking || searching) {
      el.textContent = '\u00a0';
      return;
    }
    const s = Math.max(0, Math.ceil((nextAt - Date.now()) / 1000));
    el.textContent = t('app.retry_in', { s });
  }

  // No timer runs while the page is hidden.
  function pause() {
    clearTimeout(retryTimer);
    clearInterval(countTimer);
  }

  // The retry buttons: look again now, from the start of the back-off.
  function retry() {
    fails = 0;
    check();
  }

  function setConn(state) {
    conn = state;
    const pc = pcLabel();
    const busy = app.send.busy;
    $('conn-dot').className = 'dot ' + state;
    $('conn-text').textContent =
      state === 'on' ? t('app.connected_to', { pc }) : state === 'off' ? t('app.not_found') : t('app.searching_pc', { pc });
    $('splash-text').textContent = state === 'off' ? t('app.not_found') : t('app.searching_pc', { pc });

    // The offline card never replaces the send card in the middle of a send.
    const showSend = !(state === 'off' && !busy);
    if (showSend !== sendShown) {
      const before = sendShown;
      sendShown = showSend;
      $('send').hidden = !showSend;
      $('offline').hidden = showSend;
      if (before !== null && app.screens.current === 'home') fadeIn(showSend ? $('send') : $('offline'));
      if (!showSend) countdown();
    }
    $('send').disabled = !(state === 'on' && !busy);
    const offPc = $('off-pc');
    if (offPc) offPc.textContent = pc;

    const nowBusy = searching || state === 'search';
    if (nowBusy !== retryBusy) {
      retryBusy = nowBusy;
      $('retry').disabled = nowBusy;
      $('retry').querySelector('.retry-spin').hidden = !nowBusy;
      $('retry-label').textContent = nowBusy ? t('app.searching_short') : t('app.retry');
      $('offline').classList.toggle('searching', nowBusy);
      $('pair-retry').disabled = nowBusy;
      $('pair-retry').querySelector('.retry-spin').hidden = !nowBusy;
      $('pair-retry').querySelector('.retry-text').textContent = nowBusy ? t('app.searching_short') : t('app.retry');
    }
    paintCountdown();

    $('pair-pc').textContent =
      state === 'on' ? t('app.status_on', { pc }) : state === 'off' ? t('app.status_off') : t('app.status_search', { pc });
    $('pair-pc').className = 'pair-pc tiny ' + state;
    // Not found while pairing: what to look at, and a way to look again.
    $('pair-off').hidden = state !== 'off';
    app.pairing.syncButton();
  }

  $('pair-retry').addEventListener('click', retry);
  $('retry').addEventListener('click', retry);

  return {
    check,
    setConn,
    redraw: () => setConn(conn),
    pause,
    get state() {
      return conn;
    },
    get pcName() {
      return pcName;
    },
    get fails() {
      return fails;
    },
    get nextAt() {
      return nextAt;
    },
  };
}
