// The demonstration mode, loaded only for "?demo": the app on a simulated PC, with no network.
// "demo=pair" starts unpaired, "demo=off" never finds the PC; "refuse" declines every batch,
// "inbox" queues two files for the phone, "one" sends a single picture with a long name
// instead of the sample set.

import { HttpError, sleep } from './util.js';

export function createDemo(app) {
  const { t, store, bytes, params } = app;
  const mode = params.get('demo');
  if (mode === 'pair') store.token = '';
  else {
    store.token = 'demo';
    if (!store.name) store.name = 'iPhone';
  }

  // Shown while no recent list is stored.
  function recent() {
    const now = Date.now();
    return [
      { ok: true, title: 'IMG_2291.MOV', sub: bytes(48200000), kind: 'video', ext: 'mov', thumb: null, count: 1, at: now - 3 * 3600e3 },
      { ok: true, dir: 'in', title: 'Quarterly report.pdf', sub: t('app.received') + ' · ' + bytes(1800000), kind: 'doc', ext: 'pdf', thumb: null, count: 1, at: now - 26 * 3600e3 },
    ];
  }

  // What the send button sends instead of opening the picker.
  async function files() {
    if (params.has('one')) {
      const b = await gradientJpeg(1);
      return [new File([b], 'Summer holiday in the mountains with the whole family, day three.jpeg', { type: 'image/jpeg' })];
    }
    const list = [];
    for (let i = 0; i < 6; i++) list.push(new File([await gradientJpeg(i + 1)], `IMG_${4120 + i}.JPG`, { type: 'image/jpeg' }));
    list.push(new File([new Uint8Array(2400000)], 'Boarding pass.pdf', { type: 'application/pdf' }));
    Object.defineProperty(list[0], 'size', { value: 4200000 });
    return list;
  }

  return { api: demoApi(app, mode), files, recent };
}

function gradientJpeg(seed, w = 240, h = 240) {
  const c = document.createElement('canvas');
  c.width = w;
  c.height = h;
  const g = c.getContext('2d');
  const hue = (seed * 47) % 360;
  const grad = g.createLinearGradient(0, 0, w, h);
  grad.addColorStop(0, `hsl(${hue} 80% 62%)`);
  grad.addColorStop(1, `hsl(${(hue + 60) % 360} 75% 42%)`);
  g.fillStyle = grad;
  g.fillRect(0, 0, w, h);
  g.fillStyle = 'rgba(255,255,255,.35)';
  g.beginPath();
  g.arc(w * 0.7, h * 0.3, w * 0.12, 0, Math.PI * 2);
  g.fill();
  return new Promise((r) => c.toBlob(r, 'image/jpeg', 0.85));
}

// The API client's calls, answered locally after plausible delays.
function demoApi({ store, params }, mode) {
  const fail = (status) => Promise.reject(new HttpError(status));
  let acked = false;
  const demoItems = [
    { id: 'd1', name: 'Invoice March.pdf', size: 1800000, type: 'application/pdf' },
    { id: 'd2', name: 'IMG_0815.jpeg', size: 3400000, type: 'image/jpeg' },
  ];
  const steps = async (n, every, total, onProgress) => {
    for (let i = 1; i <= n; i++) {
      await sleep(every);
      onProgress(Math.round((total * i) / n));
    }
  };
  return {
    info: () => sleep(700).then(() => (mode === 'off' ? fail(0) : { pc: 'Studio PC', version: (window.I18N && I18N.version) || '' })),
    me: () => sleep(150).then(() => (store.token ? { name: store.name || 'iPhone', always_accept: false } : fail(401))),
    pair: (name) => sleep(500).then(() => ({ token: 'demo', name, device_id: 'demo' })),
    unpair: () => sleep(200),
    away() {},
    startBatch: () => sleep(1800).then(() => (params.has('refuse') ? fail(403) : { batch_id: 'demo' })),
    upload: (id, file, onProgress) => steps(12, 90, file.size, onProgress).then(() => ({ saved_as: file.name })),
    finishBatch: () => sleep(100),
    async inbox(have) {
      const current = params.has('inbox') && !acked ? demoItems : [];
      const same = have.length === current.length && current.every((it) => have.includes(it.id));
      await sleep(same ? 25000 : 2500);
      return { items: params.has('inbox') && !acked ? demoItems : [] };
    },
    ack() {
      acked = true;
      return sleep(100);
    },
    async download(item, onProgress) {
      await steps(14, 110, item.size, onProgress);
      if (item.type === 'image/jpeg') return gradientJpeg(9);
      return new Blob([new Uint8Array(1000)], { type: item.type });
    },
  };
}
