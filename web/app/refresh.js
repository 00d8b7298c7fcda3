// Pull to refresh on the home screen (an installed Home Screen app does not reload by itself
// when pulled): the badge follows the finger, and a pull past 70 px checks the PC, then
// reloads the app when nothing is under way, or only restarts the inbox when something is.

import { calm, toast, vibrate } from './views.js';
import { byId as $, sleep } from './util.js';

const PULL = { factor: 0.55, max: 110, rest: 80, arm: 70, fade: 40 };

// Where the pull-to-refresh badge sits for a finger travel in pixels.
export function pullAt(travel) {
  const d = PULL.factor * Math.max(0, travel);
  return {
    d,
    y: Math.min(d, PULL.max) - PULL.rest,
    scale: 0.6 + 0.4 * Math.min(1, d / PULL.arm),
    opacity: Math.min(1, d / PULL.fade),
    armed: d >= PULL.arm,
  };
}

const scrollTop = () => window.scrollY || document.documentElement.scrollTop || 0;

export function createPullToRefresh(app) {
  const { t } = app;
  const ptr = $('ptr');
  let pull = null;
  let refreshing = false;

  function place(y, scale, opacity, rot, smooth) {
    ptr.style.transition = smooth && !calm() ? 'transform .35s var(--ease), opacity .35s var(--ease)' : 'none';
    ptr.style.transform = `translate(-50%, ${y}px) scale(${scale})`;
    ptr.style.opacity = opacity;
    ptr.querySelector('.ptr-arrow').style.transform = `rotate(${rot}deg)`;
  }
  function hide(smooth) {
    ptr.classList.remove('spinning');
    place(-80, 0.6, 0, 0, smooth);
  }

  document.addEventListener(
    'touchstart',
    (e) => {
      if (refreshing || app.screens.current !== 'home' || app.screens.sheetOpen || scrollTop() > 0 || e.touches.length !== 1) return;
      pull = { y0: e.touches[0].clientY, armed: false };
    },
    { passive: true },
  );
  document.addEventListener(
    'touchmove',
    (e) => {
      if (!pull) return;
      const dy = e.touches[0].clientY - pull.y0;
      if (dy <= 0 || scrollTop() > 0) {
        pull = null;
        hide(false);
        return;
      }
      e.preventDefault();
      const p = pullAt(dy);
      if (p.armed && !pull.armed) vibrate(8);
      pull.armed = p.armed;
      place(p.y, p.scale, p.opacity, p.armed ? 180 : 0, false);
    },
    { passive: false },
  );
  document.addEventListener('touchend', () => {
    if (!pull) return;
    const armed = pull.armed;
    pull = null;
    if (armed) refresh();
    else hide(true);
  });
  document.addEventListener('touchcancel', () => {
    if (pull) hide(true);
    pull = null;
  });

  async function refresh() {
    refreshing = true;
    ptr.classList.add('spinning');
    place(PULL.max - PULL.rest - 14, 1, 1, 180, true);
    const start = Date.now();
    await app.conn.check();
    const transfer = app.send.busy || app.receive.busy();
    if (app.conn.state === 'on' && !transfer && !app.demo) {
      try {
        const reg = navigator.serviceWorker && (await navigator.serviceWorker.getRegistration());
        if (reg) await Promise.race([reg.update(), sleep(3000)]);
      } catch {}
      await sleep(Math.max(0, 500 - (Date.now() - start)));
      location.reload();
      return;
    }
    app.receive.start();
    await sleep(Math.max(0, 700 - (Date.now() - start)));
    hide(true);
    refreshing = false;
    toast(app.conn.state === 'off' ? t('app.not_found') : transfer ? t('app.checked') : t('app.refreshed'));
  }

  hide(false);
}
