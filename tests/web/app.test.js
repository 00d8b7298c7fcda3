'use strict';
// The phone app in Debian's Chromium as an iPhone: the demonstration mode's flows, and the
// real client against a scripted API (pairing, checks, sending, failures).
const test = require('node:test');
const assert = require('node:assert/strict');
const { startServer, launch, phone, browserMissing } = require('./support');

const skip = browserMissing();
let browser;
let server;

test.before(async () => {
  if (skip) return;
  server = await startServer();
  browser = await launch();
});
test.after(async () => {
  if (browser) await browser.close();
  if (server) await server.close();
});

// Every title the transfer card showed, in order.
const RECORD_TITLES = () => {
  window.__titles = [];
  document.addEventListener('DOMContentLoaded', () => {
    const el = document.getElementById('t-title');
    new MutationObserver(() => {
      const s = el.dataset.full;
      if (s && window.__titles[window.__titles.length - 1] !== s) window.__titles.push(s);
    }).observe(el, { attributes: true, childList: true, characterData: true, subtree: true });
  });
};

async function open(query, { storage = {}, ...options } = {}) {
  const ctx = await phone(browser, { serviceWorkers: 'block', ...options });
  await ctx.addInitScript((items) => {
    if (sessionStorage.getItem('seeded')) return;
    sessionStorage.setItem('seeded', '1');
    for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v);
  }, storage);
  await ctx.addInitScript(RECORD_TITLES);
  const page = await ctx.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.errors = errors;
  return { ctx, page, go: () => page.goto(server.url + '/' + query) };
}

const recent = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('ty.recent') || '[]'));
const text = (page, sel) => page.locator(sel).innerText();

// A scripted PC behind page.route: each test replaces the handlers it needs.
function fakePc(page, handlers) {
  const calls = [];
  return page
    .route('**/api/**', async (route) => {
      const req = route.request();
      const url = new URL(req.url());
      const key = `${req.method()} ${url.pathname.replace(/^\/api\/batches\/[^/]+/, '/api/batches/{id}')}`;
      calls.push({ key, url, headers: req.headers(), body: req.postDataBuffer() });
      const h = handlers[key];
      if (!h) return route.fulfill({ status: 404, body: '' });
      const answer = await h(req, url);
      if (answer === 'cut') return route.abort('connectionreset');
      const [status, body, delay] = answer;
      if (delay) await new Promise((r) => setTimeout(r, delay));
      await route.fulfill({ status, contentType: 'application/json', body: body === undefined ? '' : JSON.stringify(body) });
    })
    .then(() => calls);
}
const PC = {
  'GET /api/info': () => [200, { pc: 'Desk PC', version: '0.1.10' }],
  'GET /api/me': () => [200, { always_accept: true, name: 'Ana iPhone' }],
  'GET /api/inbox': () => [200, { items: [] }, 20000],
};

test('pairing in demonstration mode leads to the home screen', { skip }, async () => {
  const { ctx, page, go } = await open('?demo=pair');
  await go();
  await page.locator('#pair').waitFor();
  assert.equal(await page.inputValue('#pair-name'), 'iPhone');
  await page.locator('#pair-pc', { hasText: 'Studio PC' }).waitFor();
  await page.fill('#pair-name', '   ');
  assert.equal(await page.isDisabled('#pair-btn'), true);
  await page.fill('#pair-name', 'Ana');
  await page.click('#pair-btn');
  await page.locator('#conn-text', { hasText: 'Connected to Studio PC' }).waitFor();
  assert.equal(await text(page, '#toast'), 'Done! This phone is connected.');
  assert.equal(await page.evaluate(() => localStorage.getItem('ty.token')), 'demo');
  await page.click('#open-settings');
  await page.locator('#sheet.open').waitFor();
  assert.equal(await text(page, '#s-device'), 'Ana');
  assert.equal(await text(page, '#s-pc'), 'Studio PC');
  await page.click('#unpair');
  await page.locator('#pair').waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem('ty.token')), null);
  assert.deepEqual(page.errors, []);
  await ctx.close();
});

test('the demonstration module is fetched only for ?demo', { skip }, async () => {
  const fetched = async (query) => {
    server.hooks.log = [];
    const { ctx, page, go } = await open(query);
    await fakePc(page, PC);
    await go();
    await page.locator('#pair').waitFor();
    assert.deepEqual(page.errors, []);
    await ctx.close();
    return server.hooks.log.filter((l) => l.startsWith('GET /app/'));
  };
  const plain = await fetched('');
  assert.ok(plain.includes('GET /app/api.js'), plain.join(', '));
  assert.ok(!plain.includes('GET /app/demo.js'), plain.join(', '));
  assert.ok((await fetched('?demo=pair')).includes('GET /app/demo.js'));
  delete server.hooks.log;
});

test('failed checks back off 8, 12, 20, then 30 s with a countdown', { skip }, async () => {
  const { ctx, page, go } = await open('?demo=off', { storage: { 'ty.token': 'demo', 'ty.pc': 'Studio PC' } });
  const start = new Date('2025-03-07T12:00:00Z');
  await page.clock.install({ time: start });
  await page.clock.pauseAt(new Date(start.getTime() + 1000)); // timers run only when told
  await go();
  assert.equal(await text(page, '#conn-text'), 'Looking for Studio PC…');
  const nextIn = () => page.evaluate(() => Math.round((tessary.state().nextAt - Date.now()) / 1000));
  await page.clock.runFor(700);
  assert.equal(await text(page, '#conn-text'), 'PC not found');
  assert.equal(await page.isVisible('#offline'), true);
  assert.equal(await page.isVisible('#send'), false);
  assert.equal(await text(page, '#off-auto'), 'Retrying in 8 s');
  await page.clock.runFor(3000);
  assert.equal(await text(page, '#off-auto'), 'Retrying in 5 s');
  const waits = [8];
  let left = 5;
  for (let i = 1; i < 5; i++) {
    await page.clock.runFor(left * 1000 + 100);
    assert.equal(await text(page, '#off-auto'), '\u00a0'); // blank while the check runs
    await page.clock.runFor(700);
    left = await nextIn();
    waits.push(left);
  }
  assert.deepEqual(waits, [8, 12, 20, 30, 30]);
  await ctx.close();
});

test('a declined batch shows "Declined on the computer"', { skip }, async () => {
  const { ctx, page, go } = await open('?demo&refuse&one');
  await go();
  await page.locator('#conn-text', { hasText: 'Connected to' }).waitFor();
  await page.click('#send');
  await page.locator('#t-meta', { hasText: 'Confirm on the computer to receive' }).waitFor();
  await page.locator('#transfer.fail').waitFor();
  assert.equal(await page.locator('#t-title').getAttribute('data-full'), 'Declined on the computer');
  await page.locator('#transfer').waitFor({ state: 'hidden', timeout: 10000 });
  const [entry] = await recent(page);
  assert.equal(entry.ok, false);
  assert.equal(entry.sub, 'Declined on the computer');
  await ctx.close();
});

test('files queued on the PC download, save through the download fallback and are acknowledged', { skip }, async () => {
  const { ctx, page, go } = await open('?demo&inbox');
  await go();
  await page.locator('#incoming').waitFor();
  await page.locator('#i-title', { hasText: 'Receiving' }).waitFor();
  await page.locator('#i-save').waitFor({ timeout: 15000 });
  assert.match(await text(page, '#i-meta'), /^From Studio PC · 5\.2 MB$/);
  const names = [];
  page.on('download', (d) => names.push(d.suggestedFilename()));
  await page.click('#i-save');
  await page.locator('#incoming').waitFor({ state: 'hidden' });
  assert.deepEqual(names.sort(), ['IMG_0815.jpeg', 'Invoice March.pdf']);
  const [entry] = await recent(page);
  assert.equal(entry.dir, 'in');
  assert.equal(entry.sub, 'Received · 5.2 MB');
  assert.equal(entry.title, '1 photo and 1 document');
  assert.equal(await page.locator('#recent-list li').count(), 3); // with the two sample rows
  await ctx.close();
});

test('a ninth transfer pushes the oldest out of the list', { skip }, async () => {
  const old = Array.from({ length: 8 }, (_, i) => ({ ok: true, title: `old ${i}`, sub: '1 MB', kind: 'doc', ext: 'pdf', thumb: null, count: 1, at: Date.now() - (i + 1) * 60e3 }));
  const { ctx, page, go } = await open('?demo&one', { storage: { 'ty.recent': JSON.stringify(old) } });
  await go();
  assert.equal(await page.locator('#recent-list li').count(), 8);
  await page.locator('#conn-text', { hasText: 'Connected to' }).waitFor();
  await page.click('#send');
  await page.locator('#transfer.ok').waitFor({ timeout: 15000 });
  await page.locator('#transfer').waitFor({ state: 'hidden', timeout: 10000 });
  const list = await recent(page);
  assert.equal(list.length, 8);
  assert.match(list[0].title, /^Summer holiday/);
  assert.equal(list[7].title, 'old 6');
  assert.equal(await page.locator('#recent-list li').count(), 8);
  assert.ok(list[0].thumb.startsWith('data:image/jpeg'));
  await ctx.close();
});

test('the client tells the PC who it is, and a revoked token returns to pairing with the last name', { skip }, async () => {
  const { ctx, page, go } = await open('', { storage: { 'ty.token': 'tok123', 'ty.name': 'Ana iPhone', 'ty.pc': 'Desk PC' } });
  const calls = await fakePc(page, {
    ...PC,
    'GET /api/info': () => [200, { pc: 'Desk PC', version: '0.1.10' }, 2000],
    'GET /api/me': () => [401, 'aparelho não pareado'],
  });
  await go();
  assert.equal(await text(page, '#conn-text'), 'Looking for Desk PC…');
  await page.locator('#pair').waitFor();
  assert.equal(await page.inputValue('#pair-name'), 'Ana iPhone');
  assert.equal(await page.evaluate(() => localStorage.getItem('ty.token')), null);
  const me = calls.find((c) => c.key === 'GET /api/me');
  assert.equal(me.headers.authorization, 'Bearer tok123');
  assert.equal(me.headers['x-ty-device'], 'Apple iPhone; iOS 17.5');
  assert.equal(me.headers['content-type'], 'application/json');
  await ctx.close();
});

test('pairing while the PC does not accept phones says so', { skip }, async () => {
  const { ctx, page, go } = await open('');
  await fakePc(page, { ...PC, 'POST /api/pair': () => [403, 'pareamento fechado'] });
  await go();
  await page.locator('#pair-pc', { hasText: 'Desk PC' }).waitFor();
  await page.click('#pair-btn');
  await page.locator('#toast.show').waitFor();
  assert.match(await text(page, '#toast'), /^Pairing is closed on the computer/);
  assert.equal(await page.isEnabled('#pair-btn'), true);
  // The long message uses the screen's width (390 px less the margins) and stays to be read.
  const { width } = await page.locator('#toast').boundingBox();
  assert.ok(width > 300, `toast ${width} px wide`);
  await page.waitForTimeout(4000);
  assert.equal(await page.locator('#toast.show').count(), 1, 'still shown after 4 s');
  await ctx.close();
});

test('the pairing screen without the PC lists what to check and looks again on request', { skip }, async () => {
  const { ctx, page, go } = await open('');
  let up = false;
  await fakePc(page, { ...PC, 'GET /api/info': () => (up ? [200, { pc: 'Desk PC', version: '0.1.10' }] : [503, 'fora']) });
  await go();
  await page.locator('#pair-pc.off').waitFor();
  assert.equal(await page.isVisible('#pair-off'), true);
  const checks = await page.locator('#pair-off .checks li').allInnerTexts();
  assert.deepEqual(checks, ['Both are on the same Wi-Fi', 'Tessary is open on the computer', "This phone trusts Tessary's certificate"]);
  up = true;
  await page.click('#pair-retry');
  await page.locator('#pair-pc', { hasText: 'Computer found: Desk PC' }).waitFor({ timeout: 3000 });
  assert.equal(await page.isVisible('#pair-off'), false);
  await ctx.close();
});

test('the request to confirm on the PC is read whole at 390 and 320 px in every language', { skip }, async () => {
  for (const lang of ['en-US', 'pt-BR', 'es-ES']) {
    for (const width of [390, 320]) {
      const { ctx, page, go } = await open('', { lang, viewport: { width, height: 700 }, storage: { 'ty.token': 'tok' } });
      // The PC keeps the phone waiting for the user's decision.
      await fakePc(page, { ...PC, 'POST /api/batches': () => [403, 'recusado', 60000] });
      await go();
      await page.locator('#conn-dot.on').waitFor();
      await page.setInputFiles('#picker', [{ name: 'IMG_0001.jpg', mimeType: 'image/jpeg', buffer: Buffer.alloc(2000) }]);
      const meta = page.locator('#t-meta.accent');
      await meta.waitFor();
      const shown = await meta.evaluate((el) => ({ cut: el.scrollWidth > el.clientWidth || el.scrollHeight > el.clientHeight + 1, text: el.textContent }));
      assert.equal(shown.cut, false, `${lang} at ${width} px: ${shown.text}`);
      await ctx.close();
    }
  }
});

test('a batch the computer has no room for says so with both sizes, in every language', { skip }, async () => {
  const cases = [
    ['en-US', 'Not enough space on the computer', '1.2 GB needed, 50 MB free'],
    ['pt-BR', 'Sem espaço suficiente no computador', 'Precisa de 1,2 GB, há 50 MB livres'],
    ['es-ES', 'No hay espacio suficiente en la computadora', 'Se necesitan 1,2 GB, hay 50 MB libres'],
  ];
  for (const [lang, title, sizes] of cases) {
    const { ctx, page, go } = await open('', { lang, storage: { 'ty.token': 'tok' } });
    await fakePc(page, { ...PC, 'POST /api/batches': () => [507, { free: 50_000_000, needed: 1_234_567_890 }] });
    await go();
    await page.locator('#conn-dot.on').waitFor();
    await page.setInputFiles('#picker', [{ name: 'IMG_0001.mov', mimeType: 'video/quicktime', buffer: Buffer.alloc(2000) }]);
    await page.locator('#transfer.fail').waitFor();
    assert.equal(await page.locator('#t-title').getAttribute('data-full'), title, lang);
    assert.equal(await text(page, '#t-meta'), sizes, lang);
    // Once room is made on the computer, the same files can go again.
    assert.equal(await page.isVisible('#t-actions'), true, lang);
    assert.deepEqual(page.errors, []);
    await ctx.close();
  }
});

test('the pairing orb is drawn without a blur filter, and stands still when motion is reduced', { skip }, async () => {
  for (const reducedMotion of ['no-preference', 'reduce']) {
    const { ctx, page, go } = await open('?demo=pair', { reducedMotion });
    await go();
    await page.locator('#pair').waitFor();
    // A device that draws too few frames in the first second also stills it (marked "slow"):
    // a loaded test machine may be one.
    const orb = await page.locator('.orb').evaluate((el) => ({ filter: getComputedStyle(el).filter, animation: getComputedStyle(el).animationName, slow: document.documentElement.classList.contains('slow') }));
    assert.equal(orb.filter, 'none');
    assert.equal(orb.animation, reducedMotion === 'reduce' || orb.slow ? 'none' : 'orb-drift');
    await ctx.close();
  }
});

// Five or four picked files against the scripted PC; `fail` names the upload that fails (the
// first time only); `retry` taps "Try again" on the failed card, else it is closed.
async function sendPicked(count, fail, { retry = false } = {}) {
  const { ctx, page, go } = await open('', { storage: { 'ty.token': 'tok', 'ty.name': 'Ana iPhone' } });
  let active = 0;
  let most = 0;
  let failedOnce = false;
  const calls = await fakePc(page, {
    ...PC,
    'POST /api/batches': () => [200, { batch_id: 'b0b0b0b0b0b0b0b0' }],
    'PUT /api/batches/{id}/files': async (req, url) => {
      active++;
      most = Math.max(most, active);
      await new Promise((r) => setTimeout(r, 250));
      active--;
      const name = url.searchParams.get('name');
      if (name === fail && !failedOnce) {
        failedOnce = true;
        return [500, 'disco cheio'];
      }
      return [200, { saved_as: name }];
    },
    'POST /api/batches/{id}/finish': () => [200, { received: count }],
  });
  await go();
  await page.locator('#conn-text', { hasText: 'Connected to Desk PC' }).waitFor();
  // Real pictures (the thumbnails must decode), padded to distinct sizes.
  const jpeg = Buffer.from(
    await page.evaluate(() => {
      const c = document.createElement('canvas');
      c.width = 64;
      c.height = 48;
      const g = c.getContext('2d');
      g.fillStyle = '#5b5bf0';
      g.fillRect(0, 0, 64, 48);
      return c.toDataURL('image/jpeg').split(',')[1];
    }),
    'base64',
  );
  const files = Array.from({ length: count }, (_, i) => ({
    name: i === 3 ? 'notes final.txt' : `IMG_000${i + 1}.jpg`,
    mimeType: i === 3 ? 'text/plain' : 'image/jpeg',
    buffer: Buffer.concat([jpeg, Buffer.alloc(20000 + i * 1000 - jpeg.length)]),
  }));
  await page.setInputFiles('#picker', files);
  await page.locator('#transfer.ok, #transfer.fail').waitFor({ timeout: 15000 });
  const result = {
    ok: await page.locator('#transfer.ok').count(),
    title: await page.locator('#t-title').getAttribute('data-full'),
    meta: await text(page, '#t-meta'),
    failedTiles: await page.locator('.tile.failed').count(),
    failedNames: (await page.locator('#t-failed').isVisible()) ? await page.locator('#t-failed li').allInnerTexts() : [],
    bar: await page.locator('#t-bar').evaluate((el) => el.getBoundingClientRect().width / el.parentElement.getBoundingClientRect().width),
  };
  if (!result.ok) {
    await page.click(retry ? '#t-retry' : '#t-dismiss');
    if (retry) {
      await page.locator('#transfer.fail').waitFor({ state: 'detached', timeout: 10000 }).catch(() => {});
      await page.locator('#transfer.ok, #transfer.fail').waitFor({ timeout: 15000 });
      result.again = { ok: await page.locator('#transfer.ok').count(), title: await page.locator('#t-title').getAttribute('data-full') };
    }
  }
  await page.locator('#transfer').waitFor({ state: 'hidden', timeout: 10000 });
  return { ctx, page, calls, most, result, titles: await page.evaluate(() => window.__titles) };
}

test('five files go up two at a time and the title counts them', { skip }, async () => {
  const { ctx, page, calls, most, result, titles } = await sendPicked(5);
  assert.equal(most, 2);
  const sending = titles.filter((s) => s.startsWith('Sending'));
  assert.deepEqual(sending, ['Sending 1 of 5', 'Sending 2 of 5', 'Sending 3 of 5', 'Sending 4 of 5', 'Sending 5 of 5']);
  assert.equal(result.ok, 1);
  assert.equal(result.meta, 'Transfer complete');
  const batch = JSON.parse(calls.find((c) => c.key === 'POST /api/batches').body.toString());
  assert.deepEqual(batch.kinds, [{ ext: 'jpg', count: 4 }, { ext: 'txt', count: 1 }]);
  assert.equal(batch.count, 5);
  assert.equal(batch.thumbs.length, 3);
  assert.ok(batch.thumbs.every((th) => th.src.startsWith('data:image/jpeg;base64,') && th.video === false));
  const puts = calls.filter((c) => c.key === 'PUT /api/batches/{id}/files');
  assert.equal(puts.length, 5);
  assert.ok(puts.some((c) => c.url.search.includes('name=notes+final.txt&mtime=')));
  // Two go up at once, so they may reach the PC in either order.
  const first = puts.find((c) => c.url.searchParams.get('name') === 'IMG_0001.jpg');
  assert.equal(first.body.length, 20000);
  assert.equal(first.headers['x-ty-device'], undefined);
  assert.equal(calls.filter((c) => c.key === 'POST /api/batches/{id}/finish').length, 1);
  const [entry] = await recent(page);
  assert.equal(entry.ok, true);
  assert.equal(entry.title, '4 photos and 1 document');
  await ctx.close();
});

test('one failed upload out of four ends "1 of 4 failed", names it, and "Try again" sends only it', { skip }, async () => {
  const { ctx, page, calls, result } = await sendPicked(4, 'IMG_0002.jpg', { retry: true });
  assert.equal(result.ok, 0);
  assert.equal(result.title, '1 of 4 failed');
  assert.equal(result.failedTiles, 1);
  assert.deepEqual(result.failedNames, ['IMG_0002.jpg']);
  assert.ok(result.bar > 0.6 && result.bar < 0.9, `the bar shows what arrived, not all: ${result.bar}`);
  const batches = calls.filter((c) => c.key === 'POST /api/batches').map((c) => JSON.parse(c.body.toString()));
  assert.deepEqual(batches.map((b) => b.count), [4, 1]);
  assert.equal(batches[1].first, 'IMG_0002.jpg');
  const puts = calls.filter((c) => c.key === 'PUT /api/batches/{id}/files').map((c) => c.url.searchParams.get('name'));
  assert.deepEqual(puts.slice(4), ['IMG_0002.jpg']);
  assert.deepEqual(result.again, { ok: 1, title: 'IMG_0002.jpg' });
  const [sent, failed] = await recent(page);
  assert.equal(sent.ok, true);
  assert.equal(failed.sub, '1 of 4 failed');
  await ctx.close();
});

test('an upload cut off goes on from what the PC kept, never from zero', { skip }, async () => {
  const { ctx, page, go } = await open('', { storage: { 'ty.token': 'tok', 'ty.name': 'Ana iPhone' } });
  const kept = 7000;
  let puts = 0;
  const calls = await fakePc(page, {
    ...PC,
    'POST /api/batches': () => [200, { batch_id: 'b0b0b0b0b0b0b0b0' }],
    'PUT /api/batches/{id}/files': (req, url) => (++puts === 1 ? 'cut' : [200, { saved_as: url.searchParams.get('name') }]),
    'GET /api/batches/{id}/files': () => [200, { received: kept }],
    'POST /api/batches/{id}/finish': () => [200, { received: 1 }],
  });
  await go();
  await page.locator('#conn-text', { hasText: 'Connected to Desk PC' }).waitFor();
  const bytes = require('crypto').randomBytes(30000);
  await page.setInputFiles('#picker', [{ name: 'clip.bin', mimeType: 'application/octet-stream', buffer: bytes }]);
  await page.locator('#transfer.ok, #transfer.fail').waitFor({ timeout: 15000 });
  assert.equal(await page.locator('#transfer.ok').count(), 1);
  const sent = calls.filter((c) => c.key === 'PUT /api/batches/{id}/files');
  assert.equal(sent.length, 2);
  assert.equal(sent[0].headers['content-range'], undefined);
  assert.equal(sent[1].headers['content-range'], `bytes ${kept}-29999/30000`);
  assert.ok(sent[1].body.equals(bytes.subarray(kept)), 'only the rest is sent');
  assert.equal(sent[1].url.search, sent[0].url.search);
  const asked = calls.filter((c) => c.key === 'GET /api/batches/{id}/files');
  assert.equal(asked.length, 1);
  assert.equal(asked[0].url.search, '?name=clip.bin&size=30000');
  assert.deepEqual(page.errors, []);
  await ctx.close();
});

// A finger pulling down the page by `travel` pixels.
const pull = (page, travel) =>
  page.evaluate((travel) => {
    const fire = (type, y) => {
      const touch = new Touch({ identifier: 1, target: document.body, clientX: 200, clientY: y });
      const touches = type === 'touchend' ? [] : [touch];
      document.body.dispatchEvent(new TouchEvent(type, { touches, changedTouches: [touch], cancelable: true, bubbles: true }));
    };
    fire('touchstart', 100);
    for (let y = 110; y <= 100 + travel; y += 10) fire('touchmove', y);
    fire('touchend', 100 + travel);
  }, travel);

test('pull to refresh needs a long enough pull, and only checks during a transfer', { skip }, async () => {
  const idle = await open('?demo');
  await idle.go();
  await idle.page.locator('#conn-dot.on').waitFor();
  await pull(idle.page, 60); // d = 33: not armed
  await idle.page.waitForTimeout(1200);
  assert.equal(await idle.page.locator('#toast.show').count(), 0);
  await pull(idle.page, 130); // d = 71.5: armed
  await idle.page.locator('#toast.show', { hasText: 'Refreshed' }).waitFor();
  await idle.ctx.close();

  const receiving = await open('?demo&inbox');
  await receiving.go();
  await receiving.page.locator('#incoming').waitFor();
  await pull(receiving.page, 130);
  await receiving.page.locator('#toast.show', { hasText: 'Connection checked' }).waitFor();
  await receiving.ctx.close();
});

// A scripted PC with files queued for the phone; `ack(id)` answers each acknowledgement.
function pcWithFiles(page, files, ack, events) {
  const pending = new Map(files.map((f) => [f.id, f]));
  const handlers = {
    ...PC,
    'GET /api/inbox': (req, url) => {
      const have = (url.searchParams.get('have') || '').split(',').filter(Boolean).sort();
      const items = [...pending.values()].map(({ id, name, size, type }) => ({ id, name, size, type }));
      const same = have.join() === items.map((i) => i.id).sort().join();
      return [200, { items }, same ? 20000 : 0];
    },
  };
  for (const f of files) {
    handlers[`GET /api/inbox/${f.id}`] = () => [200, f.body];
    handlers[`POST /api/inbox/${f.id}/ack`] = () => {
      events.push(events.named ? { what: `ack ${f.id}` } : `ack ${f.id}`);
      const status = ack(f.id);
      if (status === 204) pending.delete(f.id);
      return [status];
    };
  }
  return fakePc(page, handlers);
}
const queued = (names) => names.map((name, i) => ({ id: `f${i}f${i}f${i}f${i}`, name, size: 12, type: 'application/pdf', body: `file number ${i}` }));

test('several files are saved one after another, each acknowledged once its own download started', { skip }, async () => {
  const { ctx, page, go } = await open('', { storage: { 'ty.token': 'tok', 'ty.name': 'Ana iPhone' } });
  const files = queued(['a.pdf', 'b.pdf', 'c.pdf']);
  const events = Object.assign([], { named: true });
  await pcWithFiles(page, files, () => 204, events);
  page.on('download', (d) => events.push({ what: `save ${d.suggestedFilename()}` }));
  await go();
  await page.locator('#i-save').waitFor({ timeout: 10000 });
  await page.click('#i-save');
  await page.locator('#incoming').waitFor({ state: 'hidden', timeout: 15000 });
  // Each file is handed over on its own and acknowledged after its own save began, while the
  // next ones are still to come, not once all are done.
  const at = (what) => events.findIndex((e) => e.what === what);
  assert.ok(files.every((f) => at(`save ${f.name}`) >= 0), JSON.stringify(events));
  files.forEach((f, i) => {
    assert.ok(at(`ack ${f.id}`) > at(`save ${f.name}`), JSON.stringify(events));
    if (i + 2 < files.length) assert.ok(at(`ack ${f.id}`) < at(`save ${files[i + 2].name}`), JSON.stringify(events));
  });
  assert.equal(events.filter((e) => e.what.startsWith('ack')).length, 3);
  assert.equal(await page.evaluate(() => localStorage.getItem('ty.acks')), null);
  await ctx.close();
});

test('an acknowledgement the PC did not confirm is retried, after reopening too, and the file is not fetched again', { skip }, async () => {
  const { ctx, page, go } = await open('', { storage: { 'ty.token': 'tok', 'ty.name': 'Ana iPhone' } });
  const [file] = queued(['big video.mov']);
  const events = [];
  const calls = await pcWithFiles(page, [file], () => 503, events);
  await go();
  await page.locator('#i-save').waitFor({ timeout: 10000 });
  await page.click('#i-save');
  await page.locator('#incoming').waitFor({ state: 'hidden', timeout: 15000 });
  await page.waitForTimeout(2500); // tries at once, then 1 s and 2 s later
  assert.ok(events.length >= 2, `retried: ${events}`);
  assert.equal(await page.evaluate(() => localStorage.getItem('ty.acks')), JSON.stringify([file.id]));
  const fetched = calls.filter((c) => c.key === `GET /api/inbox/${file.id}`).length;
  assert.equal(fetched, 1);
  await page.close();

  // Reopened: the PC still lists the file until it hears of the save.
  const again = await ctx.newPage();
  const later = [];
  const calls2 = await pcWithFiles(again, [file], () => 204, later);
  await again.goto(server.url + '/');
  for (let i = 0; i < 50 && !later.length; i++) await again.waitForTimeout(100);
  assert.deepEqual(later, [`ack ${file.id}`]);
  await again.waitForTimeout(500);
  assert.equal(await again.evaluate(() => localStorage.getItem('ty.acks')), null);
  assert.equal(calls2.filter((c) => c.key === `GET /api/inbox/${file.id}`).length, 0, 'a saved file is not downloaded again');
  assert.equal(await again.isVisible('#incoming'), false);
  await ctx.close();
});
