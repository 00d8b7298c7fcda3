// Pairing: what the phone tells the PC about itself (the X-TY-Device header), the name it
// suggests for itself, and the pairing screen's form.

import { byId as $, isStatus } from './util.js';
import { toast } from './views.js';

// What the phone tells the PC about itself, visible ASCII only (it travels in a header).
export function deviceInfo(ua, maxTouchPoints) {
  ua = String(ua || '');
  let info = '';
  const ios = /(iPhone|iPad|iPod)[^)]*OS (\d+)[_.](\d+)/.exec(ua);
  if (ios) info = `Apple ${ios[1]}; iOS ${ios[2]}.${ios[3]}`;
  else if (ua.includes('Macintosh') && maxTouchPoints > 1) info = 'Apple iPad; iPadOS';
  const android = /Android (\d+(?:\.\d+)?)/.exec(ua);
  if (android) info = `Android ${android[1]}`;
  return cleanInfo(info);
}

function cleanInfo(text) {
  return String(text).replace(/[^\x20-\x7e]/g, '').slice(0, 80);
}

// Android model from the client hints: "{model}; Android {major}".
export function androidInfo(model, platformVersion, uaVersion) {
  const major = String(platformVersion || uaVersion || '').split('.')[0];
  return cleanInfo(`${model}; Android ${major}`);
}

export function suggestName(info, t) {
  const head = String(info || '').split('; ')[0];
  if (head.startsWith('Apple ')) return head.slice(6);
  if (head && !head.startsWith('Android')) return head;
  return t('app.default_name');
}

// This phone's description, { info }; on Android the model follows when the browser tells it.
export function describeDevice(nav) {
  const device = { info: deviceInfo(nav.userAgent, nav.maxTouchPoints || 0) };
  if (device.info.startsWith('Android') && nav.userAgentData && nav.userAgentData.getHighEntropyValues) {
    nav.userAgentData
      .getHighEntropyValues(['model', 'platformVersion'])
      .then((h) => {
        if (h && h.model) device.info = androidInfo(h.model, h.platformVersion, device.info.slice(8));
      })
      .catch(() => {});
  }
  return device;
}

// The pairing screen's form. Connect is offered only for a name that is not blank, and never
// while the PC is not found.
export function createPairing(app) {
  const { t, store } = app;

  function syncButton() {
    if (app.conn.state === 'off') $('pair-btn').disabled = true;
    else if (app.screens.current === 'pair') $('pair-btn').disabled = !$('pair-name').value.trim();
  }

  // Fills an empty name field with the last name or the suggested one.
  function fillName() {
    const field = $('pair-name');
    if (!field.value) field.value = store.name || suggestName(app.device.info, t);
  }

  $('pair-name').addEventListener('input', () => {
    $('pair-btn').disabled = !$('pair-name').value.trim() || app.conn.state === 'off';
  });
  $('pair-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const name = $('pair-name').value.trim();
    if (!name) return;
    $('pair-btn').disabled = true;
    $('pair-name').blur();
    try {
      const res = await app.api.pair(name);
      store.token = res.token;
      store.name = res.name || name;
      app.screens.showHome();
      app.receive.start();
      toast(t('app.paired'));
      app.receive.flushAcks();
    } catch (e) {
      // The PC only pairs while its pairing window is open.
      const closed = isStatus(e, 403) && t('app.pair_closed') !== 'app.pair_closed';
      toast(closed ? t('app.pair_closed') : t('app.pair_failed'));
      $('pair-btn').disabled = false;
      syncButton();
    }
  });

  return { syncButton, fillName };
}
