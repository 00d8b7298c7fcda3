// The API client: every request the phone makes to the PC, with the token, the device header
// and the time-outs. JSON calls go through request(), transfers with progress through xhr().
// The browser's fetch, XMLHttpRequest, timers and clock come in through `env`, so the client
// runs in Node under a test's own clock.

import { HttpError } from './util.js';
import { UPLOAD_STALL_MS, keptBytes, keptPath, uploadFile } from './upload.js';

const TIMEOUT_MS = 5000; // every call without a time-out of its own
const BATCH_TIMEOUT_MS = 150000; // the PC's user approves the batch meanwhile
const INBOX_TIMEOUT_MS = 35000; // the PC holds the long poll for about 25 s

export function inboxPath(have) {
  return `/api/inbox?wait=25&have=${have.map(encodeURIComponent).join(',')}`;
}

// env.token(), env.device(): the stored token and the device description, read per request.
export function createApi(env) {
  const {
    token,
    device,
    fetch = (...args) => globalThis.fetch(...args),
    XMLHttpRequest = globalThis.XMLHttpRequest,
    setTimeout = globalThis.setTimeout,
    clearTimeout = globalThis.clearTimeout,
    now = Date.now,
  } = env;
  const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  // A JSON call. Aborted when `timeout` passes; a status outside 200-299 fails with its
  // HttpError; 204 gives nothing.
  async function request(method, path, body, timeout = TIMEOUT_MS) {
    const ctl = new AbortController();
    const timer = setTimeout(() => ctl.abort(), timeout);
    try {
      const headers = { 'Content-Type': 'application/json' };
      if (token()) headers.Authorization = 'Bearer ' + token();
      if (device()) headers['X-TY-Device'] = device();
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
      if (token()) x.setRequestHeader('Authorization', 'Bearer ' + token());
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

  const api = {
    info: () => request('GET', '/api/info'),
    me: () => request('GET', '/api/me'),
    pair: (name) => request('POST', '/api/pair', { name }),
    unpair: () => request('DELETE', '/api/me').catch(() => {}),
    // The page is going away: a last word that may outlive it, never waited for.
    away() {
      if (!token()) return;
      try {
        fetch('/api/me/away', {
          method: 'POST',
          keepalive: true,
          headers: { Authorization: 'Bearer ' + token() },
        }).catch(() => {});
      } catch {}
    },
    startBatch: (req) => request('POST', '/api/batches', req, BATCH_TIMEOUT_MS),
    upload: (batchId, file, onProgress) =>
      uploadFile(
        {
          put: (path, body, headers, progress) =>
            xhr('PUT', path, body, '', progress, headers, UPLOAD_STALL_MS).then((x) => x.responseText),
          kept: api.kept,
          wait,
          now,
        },
        batchId,
        file,
        onProgress,
      ),
    // Bytes of this file the PC keeps from an earlier try.
    kept: async (batchId, file) => keptBytes(await request('GET', keptPath(batchId, file.name, file.size)), file.size),
    finishBatch: (id) => request('POST', `/api/batches/${encodeURIComponent(id)}/finish`),
    inbox: (have) => request('GET', inboxPath(have), undefined, INBOX_TIMEOUT_MS),
    ack: (id) => request('POST', `/api/inbox/${encodeURIComponent(id)}/ack`),
    link: (id) => request('POST', `/api/inbox/${encodeURIComponent(id)}/link`),
    async download(item, onProgress) {
      const x = await xhr('GET', `/api/inbox/${encodeURIComponent(item.id)}`, null, 'blob', onProgress);
      return x.response;
    },
  };
  return api;
}
