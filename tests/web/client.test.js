'use strict';
// The phone app's API client and upload resume in Node: a scripted PC behind fetch and
// XMLHttpRequest stand-ins, and a clock the test moves, so time-outs and back-off run at once.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadApp } = require('./support');

const app = {};
test.before(async () => Object.assign(app, await loadApp('api', 'upload', 'util')));

// Timers that fire only when the test moves the time on.
function fakeClock() {
  let now = 0;
  let nextId = 1;
  const timers = new Map();
  const settle = () => new Promise((r) => setImmediate(r));
  return {
    setTimeout(fn, ms = 0) {
      timers.set(nextId, { at: now + ms, fn });
      return nextId++;
    },
    clearTimeout(id) {
      timers.delete(id);
    },
    now: () => now,
    pending: () => [...timers.values()].map((t) => t.at - now).sort((a, b) => a - b),
    // Moves the time on by `ms`, firing what falls due in order, promises settling between.
    async advance(ms) {
      const end = now + ms;
      await settle();
      for (;;) {
        const due = [...timers.entries()].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
        if (!due) break;
        timers.delete(due[0]);
        now = due[1].at;
        due[1].fn();
        await settle();
      }
      now = end;
      await settle();
    },
    settle,
  };
}

// fetch as the PC answers it: `answer(path, options)` gives [status, body] or throws; every
// call is kept. A call left without an answer fails when its signal aborts.
function fakeFetch(answer) {
  const calls = [];
  const fetch = (path, options = {}) => {
    calls.push({ path, ...options });
    return new Promise((resolve, reject) => {
      if (options.signal) options.signal.addEventListener('abort', () => reject(new Error('aborted')));
      Promise.resolve()
        .then(() => answer(path, options))
        .then((a) => {
          if (!a) return;
          const [status, body] = a;
          const text = body === undefined ? null : typeof body === 'string' ? body : JSON.stringify(body);
          resolve(new Response(status === 204 ? null : text, { status }));
        }, reject);
    });
  };
  return { fetch, calls };
}

function client({ token = 'tok', device = 'Apple iPhone; iOS 17.5', answer = () => [200, {}], XMLHttpRequest, clock = fakeClock() } = {}) {
  const { fetch, calls } = fakeFetch(answer);
  const api = app.createApi({ token: () => token, device: () => device, fetch, XMLHttpRequest, ...clock });
  return { api, calls, clock };
}

test('every JSON call carries the content type, and the token and device description when there are some', async () => {
  const cases = [
    { token: 'tok', device: 'Apple iPhone; iOS 17.5', want: { 'Content-Type': 'application/json', Authorization: 'Bearer tok', 'X-TY-Device': 'Apple iPhone; iOS 17.5' } },
    { token: '', device: 'Apple iPhone; iOS 17.5', want: { 'Content-Type': 'application/json', 'X-TY-Device': 'Apple iPhone; iOS 17.5' } },
    { token: 'tok', device: '', want: { 'Content-Type': 'application/json', Authorization: 'Bearer tok' } },
  ];
  for (const { token, device, want } of cases) {
    const { api, calls } = client({ token, device });
    await api.info();
    await api.pair('Ana iPhone');
    for (const call of calls) assert.deepEqual(call.headers, want, `${call.method} ${call.path} with ${JSON.stringify({ token, device })}`);
    assert.equal(calls[0].body, undefined, 'a bodiless call sends no body');
    assert.deepEqual(JSON.parse(calls[1].body), { name: 'Ana iPhone' });
  }
});

test('each call gives up after its own time-out; an answer in time clears its timer', async () => {
  const cases = [
    ['info', (api) => api.info(), 5000],
    ['me', (api) => api.me(), 5000],
    ['pair', (api) => api.pair('x'), 5000],
    ['startBatch', (api) => api.startBatch({ count: 1 }), 150000], // the PC's user is deciding
    ['finishBatch', (api) => api.finishBatch('b1'), 5000],
    ['inbox', (api) => api.inbox([]), 35000], // the PC holds the long poll for about 25 s
    ['ack', (api) => api.ack('i1'), 5000],
  ];
  for (const [name, call, ms] of cases) {
    const silent = client({ answer: () => new Promise(() => {}) });
    const outcome = call(silent.api).then(
      () => 'answered',
      (e) => e,
    );
    await silent.clock.advance(ms - 1);
    assert.deepEqual(silent.clock.pending(), [1], `${name} still waits just before ${ms} ms`);
    await silent.clock.advance(1);
    const error = await outcome;
    assert.ok(error instanceof Error && !(error instanceof app.HttpError), `${name} fails as the network does after ${ms} ms`);

    const prompt = client({ answer: () => [200, {}] });
    await call(prompt.api);
    assert.deepEqual(prompt.clock.pending(), [], `${name} leaves no timer behind`);
  }
});

test('answers: 204 gives nothing, JSON its value, other statuses an HttpError with the body the PC sent', async () => {
  const answers = {
    '/api/info': [200, { pc: 'Desk PC', version: '0.1.10' }],
    '/api/inbox/i1/ack': [204],
    '/api/me': [401, 'aparelho não pareado'],
    '/api/batches': [507, { needed: 5000000, free: 1200000 }],
    '/api/batches/b%2F1/finish': [500, 'falhou'],
  };
  const { api } = client({ answer: (path) => answers[path] || [404, ''] });
  assert.deepEqual(await api.info(), { pc: 'Desk PC', version: '0.1.10' });
  assert.equal(await api.ack('i1'), undefined);
  const failures = [
    [api.me(), 401, null],
    [api.startBatch({ count: 1 }), 507, { needed: 5000000, free: 1200000 }],
    [api.finishBatch('b/1'), 500, null],
  ];
  for (const [call, status, body] of failures) {
    const e = await call.catch((x) => x);
    assert.ok(e instanceof app.HttpError, `status ${status}`);
    assert.equal(e.status, status);
    assert.deepEqual(e.body, body);
  }
  // Unpairing forgets the phone whatever the PC says, or if it says nothing.
  assert.equal(await client({ answer: () => Promise.reject(new Error('offline')) }).api.unpair(), undefined);
});

test('the farewell to the PC is sent only with a token and never throws', async () => {
  const sent = [];
  const fetch = (path, options) => {
    sent.push({ path, ...options });
    if (sent.length === 2) throw new TypeError('page is going away');
    return Promise.reject(new Error('offline'));
  };
  app.createApi({ token: () => '', device: () => '', fetch }).away();
  assert.equal(sent.length, 0);
  const api = app.createApi({ token: () => 'tok', device: () => '', fetch });
  api.away();
  api.away();
  assert.deepEqual(
    sent.map((s) => [s.path, s.method, s.keepalive, s.headers.Authorization]),
    [
      ['/api/me/away', 'POST', true, 'Bearer tok'],
      ['/api/me/away', 'POST', true, 'Bearer tok'],
    ],
  );
});

test('what the PC says it kept of an upload is trusted only strictly inside the file', async () => {
  const cases = [
    [{ received: 400 }, 400],
    [{ received: 0 }, 0],
    [{ received: 1000 }, 0], // the whole file: sent again, the PC decides
    [{ received: 1200 }, 0],
    [{ received: -5 }, 0],
    [{ received: 12.5 }, 0],
    [{ received: '400' }, 0],
    [{}, 0],
  ];
  for (const [answer, want] of cases) {
    const { api, calls } = client({ answer: () => [200, answer] });
    assert.equal(await api.kept('b 1', { name: 'IMG 1.jpg', size: 1000 }), want, JSON.stringify(answer));
    assert.equal(calls[0].path, '/api/batches/b%201/files?name=IMG+1.jpg&size=1000');
    assert.equal(calls[0].method, 'GET');
  }
});

// A file as the resume rules see it: its slices say where they start.
function fakeFile(name, size, lastModified = 1700000000000) {
  return { name, size, lastModified, slice: (start) => ({ sliceOf: name, start }) };
}

// The PC's side of uploads: `tries` says what each PUT does in turn ('ok', a status, or
// { cut: bytes }: the connection breaks after that many bytes of this try); `keeps` is what
// the PC has of the file. Every PUT and every question about the kept bytes is recorded.
function fakePc(file, tries) {
  const log = [];
  let keeps = 0;
  const io = {
    waits: [],
    async put(path, body, headers, onProgress) {
      const start = body === file ? 0 : body.start;
      log.push({ put: path, start, range: headers ? headers['Content-Range'] : undefined });
      const step = tries.shift();
      if (step === 'ok') {
        onProgress(file.size - start);
        keeps = file.size;
        return JSON.stringify({ saved_as: file.name });
      }
      if (typeof step === 'number') throw new app.HttpError(step);
      onProgress(step.cut);
      keeps = start + step.cut;
      throw new Error('network');
    },
    async kept() {
      log.push({ kept: keeps });
      if (keeps === 'unknown') throw new Error('network');
      return keeps;
    },
    wait: async (ms) => io.waits.push(ms),
  };
  return { io, log, setKeeps: (n) => (keeps = n) };
}

test('an upload cut off goes on from what the PC kept, with the rest of the file and its range', async () => {
  const file = fakeFile('IMG_0001.HEIC', 1000);
  const { io, log } = fakePc(file, [{ cut: 300 }, { cut: 500 }, 'ok']);
  const progress = [];
  const answer = await app.uploadFile(io, 'b1', file, (n) => progress.push(n));
  assert.deepEqual(answer, { saved_as: 'IMG_0001.HEIC' });
  const path = '/api/batches/b1/files?name=IMG_0001.HEIC&mtime=1700000000000';
  assert.deepEqual(log, [
    { put: path, start: 0, range: undefined },
    { kept: 300 },
    { put: path, start: 300, range: 'bytes 300-999/1000' },
    { kept: 800 },
    { put: path, start: 800, range: 'bytes 800-999/1000' },
  ]);
  assert.deepEqual(progress, [300, 800, 1000], 'progress counts from the start of the file');
  assert.deepEqual(io.waits, [1000, 1000], 'each try that got further starts the back-off again');
});

test('the PC\'s own refusals stand; 409 and broken connections ask what it kept', async () => {
  const cases = [
    { tries: [404], fails: 404, puts: 1 },
    { tries: [500], fails: 500, puts: 1 },
    { tries: [{ cut: 200 }, 413], fails: 413, puts: 2 },
    { tries: [409, 'ok'], puts: 2 },
    { tries: [{ cut: 0 }, 'ok'], puts: 2 },
  ];
  for (const { tries, fails, puts } of cases) {
    const file = fakeFile('a.jpg', 1000);
    const { io, log } = fakePc(file, [...tries]);
    const outcome = await app.uploadFile(io, 'b1', file, () => {}).then(
      () => 'sent',
      (e) => e.status,
    );
    assert.equal(outcome, fails || 'sent', JSON.stringify(tries));
    assert.equal(log.filter((l) => l.put).length, puts, JSON.stringify(tries));
  }
});

test('an upload that gets no further fails after eight waits of 1, 2, 4, 8, 16 and 30 s', async () => {
  const file = fakeFile('a.jpg', 1000);
  const { io, log } = fakePc(file, Array.from({ length: 20 }, () => ({ cut: 0 })));
  const e = await app.uploadFile(io, 'b1', file, () => {}).catch((x) => x);
  assert.equal(e.message, 'network');
  assert.deepEqual(io.waits, [1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000]);
  assert.equal(log.filter((l) => l.put).length, app.UPLOAD_TRIES + 1);
});

test('a long upload over a flaky link never fails while each try gets further, and never restarts from zero', async () => {
  const file = fakeFile('movie.mov', 100000);
  const { io, log } = fakePc(file, [...Array.from({ length: 30 }, () => ({ cut: 3000 })), 'ok']);
  assert.deepEqual(await app.uploadFile(io, 'b1', file, () => {}), { saved_as: 'movie.mov' });
  const starts = log.filter((l) => l.put).map((l) => l.start);
  assert.deepEqual(starts, Array.from({ length: 31 }, (_, i) => i * 3000));
});

test('while the PC cannot say what it kept, nothing is sent and it is asked again', async () => {
  const file = fakeFile('a.jpg', 1000);
  const pc = fakePc(file, [{ cut: 400 }, 'ok']);
  let unknown = 2;
  const kept = pc.io.kept;
  pc.io.kept = async () => (unknown-- > 0 ? Promise.reject(new Error('network')) : kept());
  await app.uploadFile(pc.io, 'b1', file, () => {});
  assert.deepEqual(
    pc.log.map((l) => (l.put ? `put ${l.start}` : `kept ${l.kept}`)),
    ['put 0', 'kept 400', 'put 400'],
  );
  assert.deepEqual(pc.io.waits, [1000, 2000, 4000], 'unanswered questions back off like failed tries');
});

// XMLHttpRequest as far as the client uses it; `script(x)` plays the transfer.
function fakeXhr(script) {
  return class {
    constructor() {
      this.upload = {};
      this.headers = {};
      this.status = 0;
    }
    open(method, path) {
      Object.assign(this, { method, path });
    }
    setRequestHeader(name, value) {
      this.headers[name] = value;
    }
    // Like a browser, never answers within send().
    send(body) {
      this.body = body;
      Promise.resolve().then(() => script(this));
    }
    abort() {
      if (this.onabort) this.onabort();
    }
  };
}

test('an upload whose bytes stop moving for 30 s is broken off and goes on from what the PC kept', async () => {
  const file = fakeFile('clip.mov', 1000);
  const puts = [];
  let keeps = 0;
  const XMLHttpRequest = fakeXhr((x) => {
    puts.push({ path: x.path, range: x.headers['Content-Range'], auth: x.headers.Authorization });
    if (puts.length === 1) {
      // 600 bytes, then silence: only the stall watch can end this try.
      x.upload.onprogress({ lengthComputable: true, loaded: 600 });
      keeps = 600;
      return;
    }
    x.upload.onprogress({ lengthComputable: true, loaded: 400 });
    x.status = 200;
    x.responseText = '{"saved_as":"clip.mov"}';
    x.onload();
  });
  const { api, clock } = client({
    XMLHttpRequest,
    answer: (path) => (path.includes('size=1000') ? [200, { received: keeps }] : [404]),
  });
  const progress = [];
  const sent = api.upload('b1', file, (n) => progress.push(n));
  await clock.advance(29999);
  assert.equal(puts.length, 1, 'a transfer that is slow but not yet 30 s silent goes on');
  await clock.advance(1); // stall: broken off
  await clock.advance(1000); // the first back-off, then the question and the rest
  assert.deepEqual(await sent, { saved_as: 'clip.mov' });
  assert.deepEqual(
    puts.map((p) => p.range),
    [undefined, 'bytes 600-999/1000'],
  );
  assert.ok(puts.every((p) => p.auth === 'Bearer tok'));
  assert.deepEqual(progress, [600, 1000]);
  assert.deepEqual(clock.pending(), [], 'no stall watch is left running');
});
