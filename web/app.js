'use strict';
// Tessary phone app: connection, pairing, sending to the PC and receiving from it.
// Plain script, no build step. The rules that need no page live at the top and are also
// loaded by the Node tests (see the end of the file).

/* ---------- Rules without a page ---------- */

const PHOTO_EXTS = ['jpg', 'jpeg', 'heic', 'heif', 'png', 'gif', 'webp', 'tif', 'tiff', 'dng', 'bmp'];
const VIDEO_EXTS = ['mov', 'mp4', 'm4v', 'avi', 'mkv', '3gp', 'webm'];
const RETRY_SCHEDULE = [8, 12, 20, 30]; // seconds after the 1st, 2nd, 3rd, later failed checks
const CHECK_EVERY_ON = 20; // seconds between checks while the PC answers
const RECENT_MAX = 8;
const SAVE_GAP_MS = 1200; // between two files handed to the browser's downloads, one at a time
// From this size a file from the PC is not held in the page: the browser's own download manager
// fetches it to disk through a single-use link (iOS ends a page that holds a few of them).
const BIG_FILE = 50 * 1024 * 1024;
// How long a file handed to the download manager is not offered again while its download has
// not started yet (the browser may first ask the user); once started, the PC says so.
const HANDED_GRACE_MS = 120000;
const PULL = { factor: 0.55, max: 110, rest: 80, arm: 70, fade: 40 };

function ext(name) {
  const i = String(name).lastIndexOf('.');
  return i > 0 ? String(name).slice(i + 1).toLowerCase() : '';
}

function kindOf(file) {
  const type = file.type || '';
  const e = ext(file.name);
  if (type.startsWith('image/') || PHOTO_EXTS.includes(e)) return 'photo';
  if (type.startsWith('video/') || VIDEO_EXTS.includes(e)) return 'video';
  return 'doc';
}

// "3 photos, 1 video and 1 document"
function describe(files, t) {
  const n = { photo: 0, video: 0, doc: 0 };
  for (const f of files) n[kindOf(f)]++;
  const parts = [];
  if (n.photo) parts.push(t('app.photos', { n: n.photo }));
  if (n.video) parts.push(t('app.videos', { n: n.video }));
  if (n.doc) parts.push(t('app.docs', { n: n.doc }));
  if (parts.length < 2) return parts[0] || '';
  return parts.slice(0, -1).join(', ') + t('common.and') + parts[parts.length - 1];
}

// Decimal units; one decimal below 10. A value that rounds up to 1,000 moves to the next unit
// ("1 MB", not "1,000 KB"); from GB on the value just grows.
function fmtBytes(n, locale) {
  n = Math.max(0, Number(n) || 0);
  if (n < 1000) return `${Math.round(n)} B`;
  const units = ['KB', 'MB', 'GB'];
  let v = n / 1000;
  let u = 0;
  const rounded = (x) => (x < 10 ? Math.round(x * 10) / 10 : Math.round(x));
  while (rounded(v) >= 1000 && u < units.length - 1) {
    v /= 1000;
    u++;
  }
  const digits = v < 10 ? 1 : 0;
  let text;
  try {
    text = new Intl.NumberFormat(locale || undefined, { maximumFractionDigits: digits }).format(v);
  } catch {
    text = new Intl.NumberFormat(undefined, { maximumFractionDigits: digits }).format(v);
  }
  return `${text} ${units[u]}`;
}

// What the phone tells the PC about itself, visible ASCII only (it travels in a header).
function deviceInfo(ua, maxTouchPoints) {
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
function androidInfo(model, platformVersion, uaVersion) {
  const major = String(platformVersion || uaVersion || '').split('.')[0];
  return cleanInfo(`${model}; Android ${major}`);
}

function suggestName(info, t) {
  const head = String(info || '').split('; ')[0];
  if (head.startsWith('Apple ')) return head.slice(6);
  if (head && !head.startsWith('Android')) return head;
  return t('app.default_name');
}

// Seconds until the next automatic check.
function nextCheckIn(state, fails) {
  if (state === 'on') return CHECK_EVERY_ON;
  const i = Math.min(Math.max(fails, 1), RETRY_SCHEDULE.length) - 1;
  return RETRY_SCHEDULE[i];
}

// Where the pull-to-refresh badge sits for a finger travel in pixels.
function pullAt(travel) {
  const d = PULL.factor * Math.max(0, travel);
  return {
    d,
    y: Math.min(d, PULL.max) - PULL.rest,
    scale: 0.6 + 0.4 * Math.min(1, d / PULL.arm),
    opacity: Math.min(1, d / PULL.fade),
    armed: d >= PULL.arm,
  };
}

// The stored list of recent transfers: newest first, never more than eight, older entries
// without a kind dropped.
function parseRecent(raw) {
  try {
    const list = JSON.parse(raw);
    return Array.isArray(list) ? list.filter((e) => e && typeof e === 'object' && e.kind) : [];
  } catch {
    return [];
  }
}
function pushRecent(list, entry) {
  return [entry, ...list].slice(0, RECENT_MAX);
}

function batchRequest(files, thumbs) {
  const kinds = [];
  for (const f of files) {
    const e = ext(f.name) || 'arq';
    const k = kinds.find((x) => x.ext === e);
    if (k) k.count++;
    else kinds.push({ ext: e, count: 1 });
  }
  const req = { count: files.length, bytes: files.reduce((s, f) => s + f.size, 0), kinds };
  if (files.length === 1) req.first = files[0].name;
  req.thumbs = thumbs;
  return req;
}

// Query of an upload, encoded the way an HTML form does it (a space becomes "+").
function uploadPath(batchId, name, mtime) {
  const q = new URLSearchParams({ name, mtime: String(mtime) });
  return `/api/batches/${encodeURIComponent(batchId)}/files?${q}`;
}

// Where the PC tells how much of an upload it keeps.
function keptPath(batchId, name, size) {
  const q = new URLSearchParams({ name, size: String(size) });
  return `/api/batches/${encodeURIComponent(batchId)}/files?${q}`;
}

// The header of a PUT that sends the rest of a file from byte `from`.
function contentRange(from, size) {
  return `bytes ${from}-${size - 1}/${size}`;
}

// Wait before the n-th retry (from 0) of an upload that broke off: 1 s doubling up to 30 s.
function uploadRetryMs(n) {
  return Math.min(30000, 1000 * 2 ** Math.min(n, 5));
}
// Retries in a row that bring no byte further before an upload counts as failed (about
// two and a half minutes of waiting).
const UPLOAD_TRIES = 8;
// An upload whose bytes stop moving this long is broken off and resumed.
const UPLOAD_STALL_MS = 30000;

function inboxPath(have) {
  return `/api/inbox?wait=25&have=${have.map(encodeURIComponent).join(',')}`;
}

// A file name split into its base and a short extension ("IMG_0001", "jpeg").
function splitName(name) {
  const m = /^(.*)\.([A-Za-z0-9]{1,5})$/.exec(name);
  return m && m[1] ? { base: m[1], ext: m[2] } : { base: name, ext: '' };
}

// The longest "base…ext" that fits, by bisection over the base's length.
function fitName(name, fits) {
  if (fits(name)) return name;
  const { base, ext: e } = splitName(name);
  const cut = (k) => base.slice(0, k).trimEnd() + '…' + e;
  let lo = 0;
  let hi = base.length;
  while (lo < hi) {
    const mid = Math.ceil((lo + hi) / 2);
    if (fits(cut(mid))) lo = mid;
    else hi = mid - 1;
  }
  return cut(lo);
}

function age(at, now, t, locale) {
  const ms = Math.max(0, now - at);
  if (ms < 60e3) return t('app.now');
  if (ms < 3600e3) return `${Math.round(ms / 60e3)} min`;
  if (ms < 86400e3) return `${Math.round(ms / 3600e3)} h`;
  try {
    return new Date(at).toLocaleDateString(locale || undefined, { day: '2-digit', month: 'short' });
  } catch {
    return new Date(at).toLocaleDateString(undefined, { day: '2-digit', month: 'short' });
  }
}

// How long a pop-up stays: long enough to read it, about 15 characters a second.
function toastMs(text) {
  return Math.min(10000, Math.max(2600, 1200 + 65 * String(text).length));
}

// Wait before the n-th retry (from 0) of an acknowledgement the PC has not confirmed.
function ackRetryMs(n) {
  return Math.min(60000, 1000 * 2 ** Math.min(n, 6));
}

function esc(text) {
  return String(text)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;');
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

class HttpError extends Error {
  // body: the answer's JSON, when it carried any (the sizes of a refusal for lack of space).
  constructor(status, body = null) {
    super(`HTTP ${status}`);
    this.name = 'HttpError';
    this.status = status;
    this.body = body;
  }
}

/* ---------- The page ---------- */

if (typeof document === 'undefined') {
  module.exports = {
    ext, kindOf, describe, fmtBytes, deviceInfo, androidInfo, suggestName, nextCheckIn, pullAt,
    parseRecent, pushRecent, batchRequest, uploadPath, keptPath, contentRange, uploadRetryMs,
    inboxPath, splitName, fitName, age, esc,
    toastMs, ackRetryMs, HttpError, RETRY_SCHEDULE, RECENT_MAX,
  };
} else {
  runApp();
}

function runApp() {
  const $ = (id) => document.getElementById(id);
  const t = window.t || ((k) => k);
  const LOCALE = (window.I18N && window.I18N.locale) || document.documentElement.lang || undefined;
  const PARAMS = new URLSearchParams(location.search);
  const DEMO = PARAMS.has('demo') ? PARAMS.get('demo') : null;
  const REDUCED = matchMedia('(prefers-reduced-motion: reduce)');
  const EASE = 'cubic-bezier(.2,.8,.2,1)';
  const bytes = (n) => fmtBytes(n, LOCALE);
  const vibrate = (p) => {
    try {
      navigator.vibrate && navigator.vibrate(p);
    } catch {}
  };
  const visible = () => document.visibilityState === 'visible';

  /* ----- Storage ----- */
  const store = {
    get(key) {
      try {
        return localStorage.getItem(key);
      } catch {
        return null;
      }
    },
    set(key, value) {
      try {
        if (value === '' || value == null) localStorage.removeItem(key);
        else localStorage.setItem(key, value);
      } catch {}
    },
    get token() {
      return this.get('ty.token') || '';
    },
    set token(v) {
      this.set('ty.token', v || '');
    },
    get name() {
      return this.get('ty.name') || '';
    },
    set name(v) {
      try {
        localStorage.setItem('ty.name', v || '');
      } catch {}
    },
    get pc() {
      return this.get('ty.pc') || '';
    },
    set pc(v) {
      this.set('ty.pc', v || '');
    },
    get recent() {
      const raw = this.get('ty.recent');
      if (raw == null && DEMO !== null) return demoRecent();
      return parseRecent(raw);
    },
    set recent(list) {
      try {
        localStorage.setItem('ty.recent', JSON.stringify(list.slice(0, RECENT_MAX)));
      } catch {}
    },
    // Files saved on this phone whose acknowledgement the PC has not confirmed yet.
    get acks() {
      try {
        const list = JSON.parse(this.get('ty.acks') || '[]');
        return Array.isArray(list) ? list.filter((id) => typeof id === 'string') : [];
      } catch {
        return [];
      }
    },
    set acks(list) {
      this.set('ty.acks', list.length ? JSON.stringify(list) : '');
    },
    // Large files handed to the browser's downloads ({ id, at }): the PC counts them delivered
    // itself once it has sent every byte.
    get handed() {
      try {
        const list = JSON.parse(this.get('ty.handed') || '[]');
        return Array.isArray(list) ? list.filter((h) => h && typeof h.id === 'string' && typeof h.at === 'number') : [];
      } catch {
        return [];
      }
    },
    set handed(list) {
      this.set('ty.handed', list.length ? JSON.stringify(list) : '');
    },
  };

  const DEVICE = { info: '' };
  DEVICE.info = deviceInfo(navigator.userAgent, navigator.maxTouchPoints || 0);
  if (DEVICE.info.startsWith('Android') && navigator.userAgentData && navigator.userAgentData.getHighEntropyValues) {
    navigator.userAgentData
      .getHighEntropyValues(['model', 'platformVersion'])
      .then((h) => {
        if (h && h.model) DEVICE.info = androidInfo(h.model, h.platformVersion, DEVICE.info.slice(8));
      })
      .catch(() => {});
  }

  /* ----- API client ----- */
  async function request(method, path, body, timeout) {
    const ms = timeout || (path === '/api/batches' ? 150000 : 5000);
    const ctl = new AbortController();
    const timer = setTimeout(() => ctl.abort(), ms);
    try {
      const headers = { 'Content-Type': 'application/json' };
      if (store.token) headers.Authorization = 'Bearer ' + store.token;
      if (DEVICE.info) headers['X-TY-Device'] = DEVICE.info;
      const res = await fetch(path, {
        method,
        headers,
        body: body === undefined ? undefined : JSON.stringify(body),
        signal: ctl.signal,
        cache: 'no-store',
      });
      if (res.status < 200 || res.status > 299) throw new HttpError(res.status, await res.json().catch(() => null));
      if (res.status === 204) return undefined;
      return await res.json();
    } finally {
      clearTimeout(timer);
    }
  }

  // A transfer over XMLHttpRequest, for its progress events. No time-out; with `stallMs`, an
  // upload whose bytes stop moving for that long is broken off (the answer may then take as
  // long as the PC needs, a photo's conversion for instance).
  function xhr(method, path, body, responseType, onProgress, headers, stallMs) {
    return new Promise((resolve, reject) => {
      const x = new XMLHttpRequest();
      x.open(method, path);
      if (responseType) x.responseType = responseType;
      if (store.token) x.setRequestHeader('Authorization', 'Bearer ' + store.token);
      for (const [name, value] of Object.entries(headers || {})) x.setRequestHeader(name, value);
      let stall = 0;
      const watch = () => {
        clearTimeout(stall);
        if (stallMs) stall = setTimeout(() => x.abort(), stallMs);
      };
      const target = body ? x.upload : x;
      target.onprogress = (e) => {
        if (body) watch();
        if (e.lengthComputable || !body) onProgress(e.loaded);
      };
      if (body) x.upload.onload = () => clearTimeout(stall);
      x.onload = () => {
        clearTimeout(stall);
        x.status >= 200 && x.status < 300 ? resolve(x) : reject(new HttpError(x.status));
      };
      x.onerror = x.onabort = x.ontimeout = () => {
        clearTimeout(stall);
        reject(new Error('network'));
      };
      x.send(body || null);
      if (body) watch();
    });
  }

  let api = {
    info: () => request('GET', '/api/info'),
    me: () => request('GET', '/api/me'),
    pair: (name) => request('POST', '/api/pair', { name }),
    unpair: () => request('DELETE', '/api/me').catch(() => {}),
    away() {
      if (!store.token) return;
      try {
        fetch('/api/me/away', {
          method: 'POST',
          keepalive: true,
          headers: { Authorization: 'Bearer ' + store.token },
        }).catch(() => {});
      } catch {}
    },
    startBatch: (req) => request('POST', '/api/batches', req, 150000),
    // Sends a file. When the connection breaks (Wi-Fi lost, screen locked, page suspended),
    // asks the PC how much arrived and sends only the rest, waiting longer after each failure;
    // a large file is never started again from zero. The PC's own answers (404, 500) stand.
    async upload(batchId, file, onProgress) {
      const mtime = file.lastModified || Date.now();
      const path = uploadPath(batchId, file.name, mtime);
      let from = 0; // where the next try starts; null while the PC has not said
      let furthest = 0;
      for (let fails = 0; ; ) {
        if (from !== null) {
          const start = from;
          try {
            const x = await xhr(
              'PUT',
              path,
              start ? file.slice(start) : file,
              '',
              (n) => onProgress(start + n),
              start ? { 'Content-Range': contentRange(start, file.size) } : null,
              UPLOAD_STALL_MS,
            );
            try {
              return JSON.parse(x.responseText);
            } catch {
              return null;
            }
          } catch (e) {
            // 409: the PC keeps another amount than we thought; it says how much below.
            if (e instanceof HttpError && e.status !== 409) throw e;
          }
        }
        if (++fails > UPLOAD_TRIES) throw new Error('network');
        await sleep(uploadRetryMs(fails - 1));
        from = await api.kept(batchId, file).catch(() => null);
        if (from !== null && from > furthest) {
          furthest = from;
          fails = 0;
        }
      }
    },
    // Bytes of this file the PC keeps from an earlier try.
    async kept(batchId, file) {
      const res = await request('GET', keptPath(batchId, file.name, file.size));
      const n = res && res.received;
      return Number.isSafeInteger(n) && n > 0 && n < file.size ? n : 0;
    },
    finishBatch: (id) => request('POST', `/api/batches/${encodeURIComponent(id)}/finish`, undefined, 5000),
    inbox: (have) => request('GET', inboxPath(have), undefined, 35000),
    ack: (id) => request('POST', `/api/inbox/${encodeURIComponent(id)}/ack`),
    link: (id) => request('POST', `/api/inbox/${encodeURIComponent(id)}/link`),
    async download(item, onProgress) {
      const x = await xhr('GET', `/api/inbox/${encodeURIComponent(item.id)}`, null, 'blob', onProgress);
      return x.response;
    },
  };

  /* ----- Motion ----- */
  const calm = () => REDUCED.matches;
  function inGrid(el) {
    return el.parentElement && el.parentElement.id === 'grid';
  }
  function naturalBox(el) {
    const cs = getComputedStyle(el);
    return { h: el.getBoundingClientRect().height, pt: cs.paddingTop, pb: cs.paddingBottom };
  }
  async function expandIn(el) {
    el.hidden = false;
    if (calm() || !el.getClientRects().length) return;
    const box = naturalBox(el);
    const from = { height: '0px', paddingTop: '0px', paddingBottom: '0px', opacity: 0, transform: 'scale(.97)' };
    const to = { height: box.h + 'px', paddingTop: box.pt, paddingBottom: box.pb, opacity: 1, transform: 'none' };
    if (inGrid(el)) {
      from.marginBottom = '-18px';
      to.marginBottom = '0px';
    }
    el.style.overflow = 'hidden';
    const a = el.animate([from, to], { duration: 460, easing: EASE });
    await a.finished.catch(() => {});
    el.style.overflow = '';
  }
  async function collapseOut(el) {
    if (el.hidden) return;
    if (!calm()) {
      const box = naturalBox(el);
      const from = { height: box.h + 'px', paddingTop: box.pt, paddingBottom: box.pb, opacity: 1, transform: 'none' };
      const to = { height: '0px', paddingTop: '0px', paddingBottom: '0px', opacity: 0, transform: 'scale(.97)' };
      if (inGrid(el)) {
        from.marginBottom = '0px';
        to.marginBottom = '-18px';
      }
      el.style.overflow = 'hidden';
      const a = el.animate([from, to], { duration: 440, easing: EASE, fill: 'forwards' });
      await a.finished.catch(() => {});
      el.style.overflow = '';
      el.hidden = true;
      a.cancel();
      return;
    }
    el.hidden = true;
  }
  function fadeIn(el) {
    el.hidden = false;
    if (calm()) return Promise.resolve();
    return el
      .animate([{ opacity: 0, transform: 'translateY(8px)' }, { opacity: 1, transform: 'none' }], {
        duration: 380,
        easing: EASE,
      })
      .finished.catch(() => {});
  }
  function shake(el) {
    if (calm()) return;
    el.animate(
      [
        { transform: 'none' },
        { transform: 'translateX(-6px)' },
        { transform: 'translateX(6px)' },
        { transform: 'translateX(-6px)' },
        { transform: 'translateX(6px)' },
        { transform: 'none' },
      ],
      { duration: 450, easing: 'ease-in-out' },
    );
  }

  /* ----- Toast and wake lock ----- */
  let toastTimer = 0;
  function toast(text) {
    const el = $('toast');
    el.textContent = text;
    el.classList.add('show');
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => el.classList.remove('show'), toastMs(text));
  }
  async function wakeLock() {
    try {
      if (navigator.wakeLock) return await navigator.wakeLock.request('screen');
    } catch {}
    return null;
  }
  function release(lock) {
    if (lock) lock.release().catch(() => {});
  }

  /* ----- Connection ----- */
  let pcName = store.pc;
  let conn = 'search';
  let checking = null;
  let fails = 0;
  let searching = false;
  let nextAt = 0;
  let retryTimer = 0;
  let countTimer = 0;
  let retryBusy = null;
  let sendShown = null; // which card (send or offline) the main screen shows
  let busy = false; // a send is in progress
  let screen = 'splash';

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
      const info = await api.info();
      pcName = (info && info.pc) || '';
      store.pc = pcName;
      if (store.token) {
        try {
          const me = await api.me();
          store.name = (me && me.name) || '';
        } catch (e) {
          if (e instanceof HttpError && e.status === 401) {
            store.token = '';
            stopInbox();
            searching = false;
            fails = 0;
            setConn('on');
            showPair();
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

  function setConn(state) {
    conn = state;
    const pc = pcLabel();
    $('conn-dot').className = 'dot ' + state;
    $('conn-text').textContent =
      state === 'on' ? t('app.connected_to', { pc }) : state === 'off' ? t('app.not_found') : t('app.searching_pc', { pc });
    $('splash-text').textContent = state === 'off' ? t('app.not_found') : t('app.searching_pc', { pc });

    const showSend = !(state === 'off' && !busy);
    if (showSend !== sendShown) {
      const before = sendShown;
      sendShown = showSend;
      $('send').hidden = !showSend;
      $('offline').hidden = showSend;
      if (before !== null && screen === 'home') fadeIn(showSend ? $('send') : $('offline'));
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
    syncPairButton();
  }

  function syncPairButton() {
    if (conn === 'off') $('pair-btn').disabled = true;
    else if (screen === 'pair') $('pair-btn').disabled = !$('pair-name').value.trim();
  }

  function show(which) {
    screen = which;
    for (const id of ['splash', 'pair', 'home']) $(id).hidden = id !== which;
    document.body.dataset.screen = which;
  }
  function showPair() {
    closeSheet();
    show('pair');
    probeFrames();
    const field = $('pair-name');
    if (!field.value) field.value = store.name || suggestName(DEVICE.info, t);
    syncPairButton();
    setConn(conn);
  }
  function showHome() {
    show('home');
    renderRecent(true);
    setConn(conn);
    renderIncoming();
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

  /* ----- Pairing ----- */
  $('pair-name').addEventListener('input', () => {
    $('pair-btn').disabled = !$('pair-name').value.trim() || conn === 'off';
  });
  $('pair-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const name = $('pair-name').value.trim();
    if (!name) return;
    $('pair-btn').disabled = true;
    $('pair-name').blur();
    try {
      const res = await api.pair(name);
      store.token = res.token;
      store.name = res.name || name;
      showHome();
      startInbox();
      toast(t('app.paired'));
      flushAcks();
    } catch (e) {
      // The PC only pairs while its pairing window is open.
      const closed = e instanceof HttpError && e.status === 403 && t('app.pair_closed') !== 'app.pair_closed';
      toast(closed ? t('app.pair_closed') : t('app.pair_failed'));
      $('pair-btn').disabled = false;
      syncPairButton();
    }
  });

  /* ----- Settings sheet ----- */
  let sheetOpen = false;
  function openSheet() {
    $('s-device').textContent = store.name || '—';
    $('s-pc').textContent = pcName || '—';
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
    setTimeout(() => {
      if (!sheetOpen) $('sheet-bg').hidden = true;
    }, calm() ? 0 : 350);
  }
  $('open-settings').addEventListener('click', openSheet);
  $('sheet-bg').addEventListener('click', closeSheet);
  $('unpair').addEventListener('click', async () => {
    $('unpair').disabled = true;
    await api.unpair();
    store.token = '';
    store.acks = [];
    stopInbox();
    inbox.items.clear();
    renderIncoming();
    $('unpair').disabled = false;
    closeSheet();
    showPair();
  });

  /* ----- Pull to refresh ----- */
  const ptr = $('ptr');
  let pull = null;
  let refreshing = false;
  function ptrPlace(y, scale, opacity, rot, smooth) {
    ptr.style.transition = smooth && !calm() ? 'transform .35s var(--ease), opacity .35s var(--ease)' : 'none';
    ptr.style.transform = `translate(-50%, ${y}px) scale(${scale})`;
    ptr.style.opacity = opacity;
    ptr.querySelector('.ptr-arrow').style.transform = `rotate(${rot}deg)`;
  }
  function ptrHide(smooth) {
    ptr.classList.remove('spinning');
    ptrPlace(-80, 0.6, 0, 0, smooth);
  }
  const scrollTop = () => window.scrollY || document.documentElement.scrollTop || 0;
  document.addEventListener(
    'touchstart',
    (e) => {
      if (refreshing || screen !== 'home' || sheetOpen || scrollTop() > 0 || e.touches.length !== 1) return;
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
        ptrHide(false);
        return;
      }
      e.preventDefault();
      const p = pullAt(dy);
      if (p.armed && !pull.armed) vibrate(8);
      pull.armed = p.armed;
      ptrPlace(p.y, p.scale, p.opacity, p.armed ? 180 : 0, false);
    },
    { passive: false },
  );
  document.addEventListener('touchend', () => {
    if (!pull) return;
    const armed = pull.armed;
    pull = null;
    if (armed) refresh();
    else ptrHide(true);
  });
  document.addEventListener('touchcancel', () => {
    if (pull) ptrHide(true);
    pull = null;
  });

  async function refresh() {
    refreshing = true;
    ptr.classList.add('spinning');
    ptrPlace(PULL.max - PULL.rest - 14, 1, 1, 180, true);
    const start = Date.now();
    await check();
    const transfer = busy || inbox.downloading || inbox.saving || inbox.items.size > 0;
    if (conn === 'on' && !transfer && DEMO === null) {
      try {
        const reg = navigator.serviceWorker && (await navigator.serviceWorker.getRegistration());
        if (reg) await Promise.race([reg.update(), sleep(3000)]);
      } catch {}
      await sleep(Math.max(0, 500 - (Date.now() - start)));
      location.reload();
      return;
    }
    startInbox();
    await sleep(Math.max(0, 700 - (Date.now() - start)));
    ptrHide(true);
    refreshing = false;
    toast(conn === 'off' ? t('app.not_found') : transfer ? t('app.checked') : t('app.refreshed'));
  }

  /* ----- Thumbnails ----- */
  const thumbs = new WeakMap();
  const thumbGate = gate(2);
  function gate(n) {
    let running = 0;
    const queue = [];
    const next = () => {
      if (running >= n || !queue.length) return;
      running++;
      const { job, resolve } = queue.shift();
      job().then(resolve, () => resolve(null)).finally(() => {
        running--;
        next();
      });
    };
    return (job) =>
      new Promise((resolve) => {
        queue.push({ job, resolve });
        next();
      });
  }
  function thumbOf(file, size = 120) {
    if (!thumbs.has(file)) thumbs.set(file, kindOf(file) === 'doc' ? Promise.resolve(null) : thumbGate(() => makeThumb(file, size)));
    return thumbs.get(file);
  }
  function square(source, w, h, size) {
    if (!w || !h) return null;
    const side = Math.min(w, h);
    const c = document.createElement('canvas');
    c.width = c.height = size;
    c.getContext('2d').drawImage(source, (w - side) / 2, (h - side) / 2, side, side, 0, 0, size, size);
    return c.toDataURL('image/jpeg', 0.72);
  }
  async function makeThumb(file, size) {
    const url = URL.createObjectURL(file);
    try {
      if (kindOf(file) === 'photo') {
        const img = new Image();
        img.decoding = 'async';
        img.src = url;
        await img.decode();
        return square(img, img.naturalWidth, img.naturalHeight, size);
      }
      return await videoFrame(url, size);
    } catch {
      return null;
    } finally {
      URL.revokeObjectURL(url);
    }
  }
  function videoFrame(url, size) {
    return new Promise((resolve) => {
      const v = document.createElement('video');
      let done = false;
      const end = (result) => {
        if (done) return;
        done = true;
        clearTimeout(timer);
        v.removeAttribute('src');
        v.load();
        resolve(result);
      };
      const timer = setTimeout(() => end(null), 10000);
      v.muted = true;
      v.playsInline = true;
      v.preload = 'metadata';
      v.onloadedmetadata = () => {
        const d = v.duration;
        v.currentTime = Math.min(0.15, isFinite(d) && d > 0 ? d / 2 : 0.5);
      };
      v.onseeked = () => {
        try {
          end(square(v, v.videoWidth, v.videoHeight, size));
        } catch {
          end(null);
        }
      };
      v.onerror = () => end(null);
      v.src = url;
    });
  }
  function shrink(dataUrl, size) {
    if (!dataUrl) return Promise.resolve(null);
    return new Promise((resolve) => {
      const img = new Image();
      img.onload = () => {
        try {
          resolve(square(img, img.naturalWidth, img.naturalHeight, size));
        } catch {
          resolve(null);
        }
      };
      img.onerror = () => resolve(null);
      img.src = dataUrl;
    });
  }

  const KIND_ICON = { photo: 'i-photo', video: 'i-video', doc: 'i-doc' };
  const icon = (id, cls = '') => `<svg class="svg-i ${cls}"><use href="#${id}"/></svg>`;
  function thumbHtml(kind, extension, src) {
    const play = kind === 'video' ? `<span class="play">${icon('i-play')}</span>` : '';
    if (src) return `<span class="th"><img alt="" src="${esc(src)}">${play}</span>`;
    const label = extension ? `<b>${esc(extension.slice(0, 4).toUpperCase())}</b>` : '';
    return `<span class="th ph k-${kind}">${icon(KIND_ICON[kind])}${label}${play}</span>`;
  }
  function leadHtml(kind, extension, src, count) {
    const stack = count > 1 ? ' stack' : '';
    const badge = count > 1 ? `<span class="count">${count}</span>` : '';
    return `<div class="lead-in${stack}">${thumbHtml(kind, extension, src)}${badge}</div>`;
  }
  function fillLead(el, file, count) {
    el.innerHTML = leadHtml(kindOf(file), ext(file.name), null, count);
    thumbOf(file).then((src) => {
      if (src && el.dataset.for === file.name) el.innerHTML = leadHtml(kindOf(file), ext(file.name), src, count);
    });
    el.dataset.for = file.name;
  }

  /* ----- Names on one line ----- */
  function fitText(el, text) {
    el.dataset.full = text;
    el.title = text;
    el.textContent = text;
    refit(el);
  }
  function refit(el) {
    const full = el.dataset.full;
    if (full == null) return;
    el.textContent = full;
    if (!el.clientWidth) return; // a hidden box keeps the plain ellipsis of the style sheet
    el.textContent = fitName(full, (s) => {
      el.textContent = s;
      return el.scrollWidth <= el.clientWidth;
    });
  }
  let resizeFrame = 0;
  addEventListener('resize', () => {
    cancelAnimationFrame(resizeFrame);
    resizeFrame = requestAnimationFrame(() => document.querySelectorAll('.fit').forEach(refit));
  });

  /* ----- Sending ----- */
  const RING = 2 * Math.PI * 9;
  $('send').addEventListener('click', () => {
    if (busy) return;
    if (DEMO !== null) demoFiles().then(sendFiles);
    else $('picker').click();
  });
  $('picker').addEventListener('change', () => {
    const files = Array.from($('picker').files || []);
    $('picker').value = '';
    if (files.length) sendFiles(files);
  });

  function setState(el, what) {
    el.className = 'state ' + what;
    el.innerHTML =
      what === 'wait' ? '<span class="spinner"></span>' : what === 'ok' ? icon('i-check') : what === 'fail' ? icon('i-x') : what === 'in' ? icon('i-down') : '';
  }

  function buildStrip(files) {
    const strip = $('t-strip');
    strip.innerHTML = '';
    strip.hidden = files.length < 2;
    if (files.length < 2) return [];
    const tiles = files.map((f, i) => {
      const tile = document.createElement('div');
      tile.className = 'tile';
      tile.style.animationDelay = Math.min(i, 12) * 35 + 'ms';
      tile.innerHTML =
        thumbHtml(kindOf(f), ext(f.name), null) +
        `<span class="shade"><svg viewBox="0 0 24 24" class="ring"><circle cx="12" cy="12" r="9"/><circle class="fg" cx="12" cy="12" r="9" stroke-dasharray="${RING}" stroke-dashoffset="${RING}"/></svg></span>` +
        `<span class="mark">${icon('i-check', 'ok')}${icon('i-x', 'bad')}</span>`;
      strip.appendChild(tile);
      thumbOf(f, 92).then((src) => {
        if (src) tile.querySelector('.th').outerHTML = thumbHtml(kindOf(f), ext(f.name), src);
      });
      return tile;
    });
    return tiles;
  }

  async function sendFiles(files) {
    if (busy || !files.length) return;
    busy = true;
    $('send').disabled = true;
    const card = $('transfer');
    const total = files.reduce((s, f) => s + f.size, 0);
    const label = files.length === 1 ? files[0].name : describe(files, t);

    card.classList.remove('ok', 'fail');
    $('t-bar').parentElement.classList.add('waiting');
    $('t-bar').style.width = '0%';
    fillLead($('t-lead'), files[0], files.length);
    $('t-lead').classList.add('breathe');
    const tiles = buildStrip(files);
    $('t-meta').textContent = t('app.confirm_on_pc');
    $('t-meta').classList.add('accent');
    setState($('t-state'), 'wait');
    const shown = expandIn(card);
    fitText($('t-title'), t('app.waiting_pc'));

    const media = files.filter((f) => kindOf(f) !== 'doc').slice(0, 3);
    const ready = await Promise.race([Promise.all(media.map((f) => thumbOf(f, 120))), sleep(1500).then(() => null)]);
    const sent = (ready || []).map((src, i) => src && { src, video: kindOf(media[i]) === 'video' }).filter(Boolean);

    const lock = await wakeLock();
    let batchId;
    try {
      const res = await api.startBatch(batchRequest(files, sent));
      batchId = res.batch_id;
    } catch (e) {
      release(lock);
      await shown;
      const refused = e instanceof HttpError && e.status === 403;
      // A decision on the PC stands; anything else can be tried again.
      if (refused) return finish(files, false, t('app.refused'), label, total);
      if (e instanceof HttpError && e.status === 507) return finish(files, false, t('app.no_space'), spaceShort(e.body) || label, total, files);
      return finish(files, false, t('app.send_failed'), label, total, files);
    }

    $('t-bar').parentElement.classList.remove('waiting');
    $('t-lead').classList.remove('breathe');
    $('t-meta').classList.remove('accent');
    const start = performance.now();
    const loaded = files.map(() => 0);
    let done = 0;
    let next = 0;
    const missed = [];

    const draw = () => {
      const sum = loaded.reduce((s, x) => s + x, 0);
      const secs = (performance.now() - start) / 1000;
      const speed = secs > 0.3 ? sum / secs : 0;
      $('t-bar').style.width = (total ? Math.min(1, sum / total) : 1) * 100 + '%';
      const title = files.length === 1 ? label : t('app.sending_n', { a: Math.min(done + 1, files.length), b: files.length });
      if ($('t-title').dataset.full !== title) fitText($('t-title'), title);
      let meta = t('common.of', { a: bytes(sum), b: bytes(total) });
      if (speed) meta += ' · ' + bytes(speed) + '/s';
      $('t-meta').textContent = meta;
    };
    const ring = (i, frac) => {
      const fg = tiles[i] && tiles[i].querySelector('.fg');
      if (fg) fg.setAttribute('stroke-dashoffset', String(RING * (1 - frac)));
    };
    draw();

    const worker = async () => {
      while (next < files.length) {
        const i = next++;
        const f = files[i];
        if (tiles[i]) tiles[i].classList.add('active');
        try {
          await api.upload(batchId, f, (n) => {
            loaded[i] = Math.min(n, f.size);
            ring(i, f.size ? loaded[i] / f.size : 1);
            draw();
          });
          loaded[i] = f.size;
          ring(i, 1);
          if (tiles[i]) tiles[i].classList.add('done');
        } catch {
          // What the PC did not keep does not count as sent, however far it got.
          loaded[i] = 0;
          ring(i, 0);
          missed.push(i);
          if (tiles[i]) tiles[i].classList.add('failed');
        }
        if (tiles[i]) tiles[i].classList.remove('active');
        done++;
        draw();
      }
    };
    await Promise.all(Array.from({ length: Math.min(2, files.length) }, worker));
    await api.finishBatch(batchId).catch(() => {});
    release(lock);
    if (!missed.length) return finish(files, true, label, t('app.sent_ok'), total);
    const again = missed.sort((a, b) => a - b).map((i) => files[i]);
    return finish(files, false, t('app.n_failed', { a: again.length, b: files.length }), t('app.try_again'), total, again);
  }

  // What the PC needs free for the batch and what it has, as it answered.
  function spaceShort(sizes) {
    const known = (n) => Number.isFinite(n) && n >= 0;
    if (!sizes || !known(sizes.needed) || !known(sizes.free)) return '';
    return t('app.no_space_sizes', { needed: bytes(sizes.needed), free: bytes(sizes.free) });
  }

  // The files that did not arrive, named, with the choice to send just those again.
  function offerRetry(failedFiles) {
    const list = $('t-failed');
    list.innerHTML = failedFiles.map((f) => `<li>${icon('i-x')}<span title="${esc(f.name)}">${esc(f.name)}</span></li>`).join('');
    list.hidden = false;
    $('t-actions').hidden = false;
    return new Promise((resolve) => {
      $('t-retry').onclick = () => resolve(true);
      $('t-dismiss').onclick = () => resolve(false);
    });
  }

  async function finish(files, ok, title, meta, total, retry) {
    const card = $('transfer');
    $('t-bar').parentElement.classList.remove('waiting');
    $('t-lead').classList.remove('breathe');
    $('t-meta').classList.remove('accent');
    if (ok) $('t-bar').style.width = '100%';
    card.classList.add(ok ? 'ok' : 'fail');
    fitText($('t-title'), title);
    $('t-meta').textContent = meta;
    setState($('t-state'), ok ? 'ok' : 'fail');
    if (!ok) shake(card);
    vibrate(ok ? 20 : [30, 60, 30]);

    const first = files[0];
    const entry = {
      ok,
      title: files.length === 1 ? first.name : describe(files, t),
      sub: ok ? bytes(total) : title,
      kind: kindOf(first),
      ext: ext(first.name),
      thumb: await shrink(await thumbOf(first), 84),
      count: files.length,
      at: Date.now(),
    };
    store.recent = pushRecent(store.recent, entry);
    let again = false;
    if (retry && retry.length) {
      again = await offerRetry(retry);
      $('t-retry').onclick = $('t-dismiss').onclick = null;
    } else {
      await sleep(ok ? 1100 : 2200);
    }
    await moveToRecent(entry, ok, card, $('t-lead'));
    card.classList.remove('ok', 'fail');
    $('t-strip').innerHTML = '';
    $('t-failed').hidden = $('t-actions').hidden = true;
    $('t-failed').innerHTML = '';
    busy = false;
    setConn(conn);
    if (again) sendFiles(retry);
  }

  /* ----- Receiving ----- */
  const inbox = { gen: 0, items: new Map(), downloading: false, saving: false };

  // Acknowledgements: each saved file's id stays in storage until the PC answers 204 (or 404:
  // it no longer has it), retried with back-off, across restarts of the app. A saved file is
  // never listed or downloaded again, even while its acknowledgement is on its way.
  const acks = { confirmed: new Set(), running: false, timer: 0, tries: 0 };
  const isSaved = (id) => acks.confirmed.has(id) || store.acks.includes(id);
  function queueAck(id) {
    if (!store.acks.includes(id)) store.acks = [...store.acks, id];
    acks.tries = 0;
    flushAcks();
  }
  function settleAck(id) {
    acks.confirmed.add(id);
    store.acks = store.acks.filter((x) => x !== id);
  }
  async function flushAcks() {
    if (acks.running || !store.token) return;
    acks.running = true;
    clearTimeout(acks.timer);
    let failed = false;
    try {
      // Ids queued while this run is under way are taken too.
      const tried = new Set();
      for (let id; (id = store.acks.find((x) => !tried.has(x))); ) {
        tried.add(id);
        try {
          await api.ack(id);
          settleAck(id);
        } catch (e) {
          if (e instanceof HttpError && e.status === 404) settleAck(id);
          else {
            failed = true;
            break;
          }
        }
      }
    } finally {
      acks.running = false;
    }
    if (failed) acks.timer = setTimeout(flushAcks, ackRetryMs(acks.tries++));
    else acks.tries = 0;
  }

  function stopInbox() {
    inbox.gen++;
  }

  async function startInbox() {
    if (!store.token) return;
    const gen = ++inbox.gen;
    while (gen === inbox.gen && store.token && visible()) {
      try {
        // Saved files still waiting for their acknowledgement are held too, so the PC does
        // not answer at once for them; so are files handed to the browser's downloads.
        const have = [...new Set([...inbox.items.keys(), ...store.acks, ...store.handed.map((h) => h.id)])];
        const res = await api.inbox(have);
        if (gen !== inbox.gen) return;
        const items = (res && res.items) || [];
        const handed = keepHanded(items);
        const listed = new Map(items.filter((it) => !isSaved(it.id) && !handed.has(it.id)).map((it) => [it.id, it]));
        for (const [id, it] of listed) {
          if (!inbox.items.has(id)) {
            inbox.items.set(id, { id, name: it.name, size: it.size, type: it.type, file: null, loaded: 0, big: it.size >= BIG_FILE });
          }
        }
        for (const [id, it] of inbox.items) if (!listed.has(id) && !it.file) inbox.items.delete(id);
        renderIncoming();
        downloadInbox();
      } catch (e) {
        if (gen !== inbox.gen) return;
        if (e instanceof HttpError && e.status === 401) return;
        await sleep(4000);
      }
    }
  }

  // Handed files stay out of the card while the PC lists them as being fetched, or while their
  // download may still be about to start; one the PC no longer lists was delivered, and one
  // whose download was cut is offered again.
  function keepHanded(items) {
    const byId = new Map(items.map((it) => [it.id, it]));
    const now = Date.now();
    const kept = store.handed.filter((h) => byId.has(h.id) && (byId.get(h.id).fetching || now - h.at < HANDED_GRACE_MS));
    store.handed = kept;
    return new Set(kept.map((h) => h.id));
  }
  function markHanded(id) {
    store.handed = [...store.handed.filter((h) => h.id !== id), { id, at: Date.now() }];
  }

  async function downloadInbox() {
    if (inbox.downloading) return;
    inbox.downloading = true;
    const lock = await wakeLock();
    try {
      for (;;) {
        const item = [...inbox.items.values()].find((it) => !it.file && !it.big);
        if (!item) break;
        try {
          const blob = await api.download(item, (n) => {
            item.loaded = n;
            renderIncoming();
          });
          if (inbox.items.get(item.id) !== item) continue;
          item.file = new File([blob], item.name, { type: item.type || blob.type || '', lastModified: Date.now() });
          item.loaded = item.size;
          renderIncoming();
        } catch (e) {
          if (e instanceof HttpError && (e.status === 404 || e.status === 410)) {
            inbox.items.delete(item.id);
            renderIncoming();
            continue;
          }
          await sleep(3000);
          if (!visible()) break;
        }
      }
    } finally {
      inbox.downloading = false;
      release(lock);
      renderIncoming();
    }
  }

  let incomingKey = '';
  let incomingReady = false;
  function renderIncoming() {
    if (inbox.saving) return;
    const card = $('incoming');
    const items = [...inbox.items.values()];
    if (!items.length) {
      if (!card.hidden) collapseOut(card);
      incomingKey = '';
      incomingReady = false;
      return;
    }
    const wasHidden = card.hidden;
    const total = items.reduce((s, it) => s + it.size, 0);
    const loaded = items.reduce((s, it) => s + (it.big ? it.size : Math.min(it.loaded, it.size)), 0);
    const ready = items.filter((it) => it.file || it.big);
    const all = ready.length === items.length;
    const pc = pcName || 'PC';

    const key = items.map((it) => it.id + (it.file || it.big ? '+' : '-')).join(',');
    if (key !== incomingKey) {
      incomingKey = key;
      const first = items[0];
      const f = first.file || { name: first.name, type: first.type, size: first.size };
      $('i-lead').innerHTML = leadHtml(kindOf(f), ext(f.name), null, items.length);
      if (first.file) {
        thumbOf(first.file).then((src) => {
          if (src && incomingKey === key) $('i-lead').innerHTML = leadHtml(kindOf(f), ext(f.name), src, items.length);
        });
      }
    }
    $('i-bar').style.width = (total ? loaded / total : 1) * 100 + '%';
    $('i-barbox').classList.toggle('ok', all);
    card.classList.toggle('ready', all);
    if (all) {
      fitText($('i-title'), items.length === 1 ? items[0].name : describe(ready.map(asFile), t));
      $('i-meta').textContent = t('app.from_pc', { pc }) + ' · ' + bytes(total);
      setState($('i-state'), 'in');
      if (!incomingReady) {
        incomingReady = true;
        const save = $('i-save');
        save.classList.add('pulse');
        if (!wasHidden) fadeIn(save);
        else save.hidden = false;
      }
    } else {
      const title = items.length === 1 ? items[0].name : t('app.receiving_n', { a: Math.min(ready.length + 1, items.length), b: items.length });
      if ($('i-title').dataset.full !== title) fitText($('i-title'), title);
      $('i-meta').textContent = t('app.from_pc', { pc }) + ' · ' + t('common.of', { a: bytes(loaded), b: bytes(total) });
      if (!$('i-state').classList.contains('wait')) setState($('i-state'), 'wait');
      incomingReady = false;
      $('i-save').hidden = true;
    }
    if (wasHidden && screen === 'home') {
      expandIn(card).then(() => refit($('i-title')));
      vibrate(15);
    } else if (wasHidden) {
      card.hidden = false;
    }
  }

  // What describes an item whose bytes the page does not hold.
  const asFile = (it) => it.file || { name: it.name, type: it.type, size: it.size };

  $('i-save').addEventListener('click', async () => {
    const all = [...inbox.items.values()].filter((it) => it.file || it.big);
    if (!all.length || inbox.saving) return;
    const items = all.filter((it) => it.file);
    const bigs = all.filter((it) => !it.file);
    const files = items.map((it) => it.file);
    let shared = false;
    if (files.length && navigator.canShare && navigator.share) {
      let can = false;
      try {
        can = navigator.canShare({ files });
      } catch {}
      if (can) {
        try {
          await navigator.share({ files });
          shared = true;
        } catch (e) {
          if (e && e.name === 'AbortError') {
            toast(t('app.not_saved'));
            return;
          }
        }
      }
    }
    inbox.saving = true;
    $('i-save').classList.remove('pulse');
    if (shared) {
      for (const it of items) queueAck(it.id);
    } else {
      // One after another: a browser that is handed several downloads at once may keep only
      // the last. Each file is acknowledged once its own download has had time to start.
      for (const it of items) {
        const url = URL.createObjectURL(it.file);
        saveByLink(url, it.name);
        setTimeout(() => URL.revokeObjectURL(url), 60000);
        await sleep(SAVE_GAP_MS);
        queueAck(it.id);
      }
    }
    // Large files go straight from the PC to the browser's downloads, one after another too.
    // The PC counts each delivered once it has sent it whole; a file whose link cannot be had
    // stays in the card.
    const handed = [];
    for (const it of bigs) {
      try {
        const { url } = await api.link(it.id);
        saveByLink(url, it.name);
        markHanded(it.id);
        handed.push(it);
      } catch (e) {
        if (e instanceof HttpError && (e.status === 404 || e.status === 410)) inbox.items.delete(it.id);
        continue;
      }
      await sleep(SAVE_GAP_MS);
    }
    const done = [...items, ...handed];
    if (!done.length) {
      inbox.saving = false;
      renderIncoming();
      return;
    }
    const doneFiles = done.map(asFile);
    const total = done.reduce((s, it) => s + it.size, 0);
    const first = doneFiles[0];
    const entry = {
      ok: true,
      dir: 'in',
      title: doneFiles.length === 1 ? first.name : describe(doneFiles, t),
      sub: t('app.received') + ' · ' + bytes(total),
      kind: kindOf(first),
      ext: ext(first.name),
      thumb: first instanceof Blob ? await shrink(await thumbOf(first), 84) : null,
      count: doneFiles.length,
      at: Date.now(),
    };
    store.recent = pushRecent(store.recent, entry);
    for (const it of done) inbox.items.delete(it.id);
    const card = $('incoming');
    await moveToRecent(entry, true, card, $('i-lead'));
    $('i-save').hidden = true;
    $('i-lead').innerHTML = '';
    setState($('i-state'), '');
    incomingKey = '';
    incomingReady = false;
    inbox.saving = false;
    renderIncoming();
  });

  function saveByLink(url, name) {
    const a = document.createElement('a');
    a.href = url;
    a.download = name;
    document.body.appendChild(a);
    a.click();
    a.remove();
  }

  /* ----- Recent transfers ----- */
  function rowHtml(e, now) {
    const badge = !e.ok ? 'fail' : e.dir === 'in' ? 'in' : 'ok';
    const badgeIcon = badge === 'fail' ? 'i-x' : badge === 'in' ? 'i-down' : 'i-check';
    return (
      `<div class="r-thumb">${thumbHtml(e.kind, e.ext, e.thumb)}<span class="badge ${badge}">${icon(badgeIcon)}</span></div>` +
      `<div class="r-text"><div class="r-title fit"></div><div class="r-sub muted">${esc(e.sub || '')}</div></div>` +
      `<div class="r-age muted tiny">${esc(age(e.at, now, t, LOCALE))}</div>`
    );
  }
  function buildRow(e, now) {
    const li = document.createElement('li');
    li.className = 'r-row';
    li.innerHTML = rowHtml(e, now);
    li.querySelector('.r-title').dataset.full = e.title || '';
    li.querySelector('.r-title').title = e.title || '';
    li.querySelector('.r-title').textContent = e.title || '';
    return li;
  }
  let recentDrawn = false;
  function renderRecent(cascade) {
    const list = store.recent;
    const section = $('recent');
    const ul = $('recent-list');
    ul.innerHTML = '';
    section.hidden = !list.length;
    const now = Date.now();
    list.forEach((e, i) => {
      const li = buildRow(e, now);
      if (cascade && !recentDrawn && !calm()) {
        li.classList.add('enter');
        li.style.animationDelay = i * 45 + 'ms';
      }
      ul.appendChild(li);
    });
    recentDrawn = true;
    ul.querySelectorAll('.fit').forEach(refit);
  }

  async function moveToRecent(entry, fly, card, lead) {
    const section = $('recent');
    const ul = $('recent-list');
    const row = buildRow(entry, Date.now());
    row.classList.add('landing');
    row.hidden = true;
    ul.prepend(row);
    const surplus = [...ul.children].slice(RECENT_MAX).filter((r) => r !== row);
    const sectionWasHidden = section.hidden;

    const leadThumb = lead.querySelector('.th');
    const from = leadThumb && leadThumb.getBoundingClientRect();
    // Lay out the final state, measure where the row's thumbnail lands, put things back.
    card.hidden = true;
    section.hidden = false;
    row.hidden = false;
    surplus.forEach((r) => (r.hidden = true));
    refit(row.querySelector('.r-title'));
    const to = row.querySelector('.r-thumb .th').getBoundingClientRect();
    card.hidden = false;
    section.hidden = sectionWasHidden;
    row.hidden = !sectionWasHidden;
    surplus.forEach((r) => (r.hidden = false));

    const jobs = [collapseOut(card)];
    jobs.push(sectionWasHidden ? expandIn(section) : expandIn(row));
    for (const r of surplus) jobs.push(collapseOut(r).then(() => r.remove()));
    if (fly && from && from.width && !calm()) jobs.push(flyThumb(leadThumb, from, to));
    await Promise.all(jobs);
    row.classList.remove('landing');
    const badge = row.querySelector('.badge');
    if (!calm()) badge.animate([{ transform: 'scale(0)' }, { transform: 'scale(1.25)' }, { transform: 'scale(1)' }], { duration: 320, easing: EASE });
  }

  function flyThumb(source, from, to) {
    const ghost = source.cloneNode(true);
    ghost.classList.add('flying');
    Object.assign(ghost.style, {
      position: 'fixed',
      left: from.left + 'px',
      top: from.top + 'px',
      width: from.width + 'px',
      height: from.height + 'px',
      margin: '0',
      zIndex: 50,
      transformOrigin: 'center',
    });
    document.body.appendChild(ghost);
    const dx = to.left + to.width / 2 - (from.left + from.width / 2);
    const dy = to.top + to.height / 2 - (from.top + from.height / 2);
    const endScale = to.width / from.width;
    const midScale = (1.12 * (from.width + to.width)) / 2 / from.width;
    const a = ghost.animate(
      [
        { transform: 'translate(0,0) scale(1)', boxShadow: '0 0 0 rgba(0,0,0,0)' },
        { transform: `translate(${dx * 0.45}px, ${dy * 0.45 - 34}px) scale(${midScale})`, boxShadow: '0 18px 40px rgba(12,12,16,.28)', offset: 0.45 },
        { transform: `translate(${dx}px, ${dy}px) scale(${endScale})`, boxShadow: '0 0 0 rgba(0,0,0,0)' },
      ],
      { duration: 720, easing: 'cubic-bezier(.45,0,.2,1)', fill: 'forwards' },
    );
    return a.finished.catch(() => {}).then(() => ghost.remove());
  }

  /* ----- Visibility and network ----- */
  document.addEventListener('visibilitychange', () => {
    if (!visible()) {
      clearTimeout(retryTimer);
      clearInterval(countTimer);
      api.away();
      stopInbox();
    } else {
      check();
      startInbox();
      flushAcks();
    }
  });
  addEventListener('online', () => {
    check();
    flushAcks();
  });
  $('pair-retry').addEventListener('click', () => {
    fails = 0;
    check();
  });
  $('retry').addEventListener('click', () => {
    fails = 0;
    check();
  });

  /* ----- Demonstration mode ----- */
  // "?demo" runs the app on a simulated PC. "demo=pair" starts unpaired, "demo=off" never
  // finds the PC; "refuse" declines every batch, "inbox" queues two files for the phone,
  // "one" sends a single picture with a long name instead of the sample set.
  function demoRecent() {
    const now = Date.now();
    return [
      { ok: true, title: 'IMG_2291.MOV', sub: bytes(48200000), kind: 'video', ext: 'mov', thumb: null, count: 1, at: now - 3 * 3600e3 },
      { ok: true, dir: 'in', title: 'Quarterly report.pdf', sub: t('app.received') + ' · ' + bytes(1800000), kind: 'doc', ext: 'pdf', thumb: null, count: 1, at: now - 26 * 3600e3 },
    ];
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
  async function demoFiles() {
    if (PARAMS.has('one')) {
      const b = await gradientJpeg(1);
      return [new File([b], 'Summer holiday in the mountains with the whole family, day three.jpeg', { type: 'image/jpeg' })];
    }
    const files = [];
    for (let i = 0; i < 6; i++) files.push(new File([await gradientJpeg(i + 1)], `IMG_${4120 + i}.JPG`, { type: 'image/jpeg' }));
    files.push(new File([new Uint8Array(2400000)], 'Boarding pass.pdf', { type: 'application/pdf' }));
    Object.defineProperty(files[0], 'size', { value: 4200000 });
    return files;
  }
  function demoApi() {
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
      info: () => sleep(700).then(() => (DEMO === 'off' ? fail(0) : { pc: 'Studio PC', version: (window.I18N && I18N.version) || '' })),
      me: () => sleep(150).then(() => (store.token ? { name: store.name || 'iPhone', always_accept: false } : fail(401))),
      pair: (name) => sleep(500).then(() => ({ token: 'demo', name, device_id: 'demo' })),
      unpair: () => sleep(200),
      away() {},
      startBatch: () => sleep(1800).then(() => (PARAMS.has('refuse') ? fail(403) : { batch_id: 'demo' })),
      upload: (id, file, onProgress) => steps(12, 90, file.size, onProgress).then(() => ({ saved_as: file.name })),
      finishBatch: () => sleep(100),
      async inbox(have) {
        const current = PARAMS.has('inbox') && !acked ? demoItems : [];
        const same = have.length === current.length && current.every((it) => have.includes(it.id));
        await sleep(same ? 25000 : 2500);
        return { items: PARAMS.has('inbox') && !acked ? demoItems : [] };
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

  /* ----- Start ----- */
  function boot() {
    const text = esc(t('app.not_found_text')).replace('{pc}', '<b id="off-pc"></b>');
    $('off-text').innerHTML = text;
    $('s-version').textContent = (window.I18N && I18N.version) || '';
    if (store.token) {
      showHome();
      check();
      flushAcks();
      startInbox();
    } else {
      check().then(() => {
        if (!store.token) showPair();
      });
    }
  }

  if (DEMO !== null) {
    api = demoApi();
    if (DEMO === 'pair') store.token = '';
    else {
      store.token = 'demo';
      if (!store.name) store.name = 'iPhone';
    }
  } else if ('serviceWorker' in navigator) {
    navigator.serviceWorker.register('/sw.js').catch(() => {});
  }
  ptrHide(false);
  boot();

  // For the tests and for debugging from the console.
  window.tessary = { DEVICE, api: () => api, check, sendFiles, setConn, toast, fmtBytes: bytes, state: () => ({ conn, fails, nextAt, busy, screen }), inbox };
}
