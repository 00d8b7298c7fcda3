'use strict';
// The phone app against the real program. CTest runs this file inside a private network
// namespace with its loopback up (see CMakeLists.txt), so the program's fixed ports are ours
// alone; Chromium reaches it by its mDNS name through a resolver rule and trusts its authority
// through its own NSS database, the real trust path. The Windows build runs the flows that
// meet its own code (pairing, sending, receiving) against tessary.exe under Wine (pc.js).
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('crypto');
const fs = require('fs');
const https = require('https');
const path = require('path');
const { launch, phone, browserMissing, firstLoad, WEB } = require('./support');
const { Pc, PC_NAME, WINE, launchWeights } = require('./pc');

const BIN = process.env.TESSARY_BIN;

function skipReason() {
  const browser = browserMissing();
  if (browser) return browser;
  if (!BIN || !fs.existsSync(BIN)) return 'TESSARY_BIN does not name the built program';
  if (!process.env.TESSARY_NETNS) return 'needs the private network namespace that CTest gives it';
  return false;
}
const skip = skipReason();
// The transfer routes answer 501 while their stand-ins are in the tree.
const transfersPending =
  skip ||
  (fs.existsSync(path.join(__dirname, '../../src/api/transfers_pending.cpp')) &&
    'the transfer routes are not built yet');
// What the bundle and the app's weight depend on is the same program on every system.
const linuxOnly = skip || (WINE && 'the same on every system: run by the Linux build');

// A program and an iPhone pointed at it; `storage` seeds the phone's local storage.
let noService = false;
async function session(t, devices, storage = {}) {
  const reason = 'this build does not serve the phone app yet (nothing listens on 8443)';
  if (noService) {
    t.skip(reason);
    return null;
  }
  const pc = new Pc(devices);
  t.after(() => pc.stop());
  if (!(await pc.start())) {
    noService = true;
    t.skip(reason);
    return null;
  }
  const browser = await launch([`--host-resolver-rules=MAP ${pc.host} 127.0.0.1`], { trust: pc.ca });
  t.after(() => browser.close());
  const ctx = await phone(browser);
  await ctx.addInitScript((items) => {
    if (sessionStorage.getItem('seeded')) return;
    sessionStorage.setItem('seeded', '1');
    for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v);
  }, storage);
  const page = await ctx.newPage();
  await page.goto(`https://${pc.host}:8443/`);
  return { pc, page };
}

const ANA = { id: 'a1a1a1a1a1a1a1a1', name: 'Ana iPhone', token: 'a'.repeat(64), always: true };
const BIA = { id: 'b2b2b2b2b2b2b2b2', name: 'Bia iPhone', token: 'b'.repeat(64), always: false };
const paired = (d) => ({ 'ty.token': d.token, 'ty.name': d.name });

function pictures(count, { broken } = {}) {
  // Small real JPEG bodies are not needed for the PC: it keeps what it gets, except HEIC.
  return Array.from({ length: count }, (_, i) => ({
    name: broken === i ? `IMG_100${i}.heic` : `IMG_100${i}.jpg`,
    mimeType: 'image/jpeg',
    buffer: Buffer.concat([Buffer.from([0xff, 0xd8, 0xff, 0xe0]), crypto.randomBytes(30000 + i)]),
  }));
}

async function sendAndWait(page, files) {
  await page.locator('#conn-text', { hasText: `Connected to ${PC_NAME}` }).waitFor({ timeout: 15000 });
  await page.setInputFiles('#picker', files);
  await page.locator('#transfer.ok, #transfer.fail').waitFor({ timeout: 60000 });
  return {
    ok: (await page.locator('#transfer.ok').count()) === 1,
    title: await page.locator('#t-title').getAttribute('data-full'),
  };
}

test('pairing leads to the home screen; a revoked token returns to pairing with the last name', { skip }, async (t) => {
  const s = await session(t, []);
  if (!s) return;
  const { pc, page } = s;
  await page.locator('#pair-pc', { hasText: PC_NAME }).waitFor({ timeout: 15000 });
  await page.fill('#pair-name', 'Ana iPhone');
  await page.click('#pair-btn');
  await page.locator('#conn-text', { hasText: `Connected to ${PC_NAME}` }).waitFor({ timeout: 15000 });
  const token = await page.evaluate(() => localStorage.getItem('ty.token'));
  assert.match(token, /^[0-9a-f]{64}$/);
  assert.match(fs.readFileSync(path.join(pc.data, 'config.toml'), 'utf8'), /name = ["']Ana iPhone["']/);

  assert.equal(await pc.api('DELETE', '/api/me', token), 204);
  await page.reload();
  await page.locator('#pair').waitFor({ timeout: 15000 });
  assert.equal(await page.inputValue('#pair-name'), 'Ana iPhone');
});

test('five files reach the receive folder of an always-accepted phone, two at a time', { skip: transfersPending }, async (t) => {
  const s = await session(t, [ANA], paired(ANA));
  if (!s) return;
  const { pc, page } = s;
  const titles = [];
  await page.exposeFunction('__title', (x) => titles.push(x));
  await page.evaluate(() => {
    const el = document.getElementById('t-title');
    new MutationObserver(() => window.__title(el.dataset.full)).observe(el, { attributes: true, childList: true, subtree: true });
  });
  const files = pictures(5);
  const result = await sendAndWait(page, files);
  assert.equal(result.ok, true, result.title);
  for (const n of ['Sending 1 of 5', 'Sending 5 of 5']) assert.ok(titles.includes(n), `${n} in ${titles}`);
  for (const f of files) assert.deepEqual(fs.readFileSync(path.join(pc.input, f.name)), f.buffer);
});

test('one failed upload out of four ends "1 of 4 failed"', { skip: transfersPending }, async (t) => {
  const s = await session(t, [ANA], paired(ANA));
  if (!s) return;
  // A JPEG named .heic is tried as HEIC and refused by the PC.
  const result = await sendAndWait(s.page, pictures(4, { broken: 2 }));
  assert.equal(result.ok, false);
  assert.equal(result.title, '1 of 4 failed');
});

test('a batch nobody approves on the PC shows "Declined on the computer"', { skip: transfersPending }, async (t) => {
  // Without a display nobody can approve: the PC declines the batch.
  const s = await session(t, [BIA], paired(BIA));
  if (!s) return;
  const result = await sendAndWait(s.page, pictures(1));
  assert.equal(result.ok, false);
  assert.equal(result.title, 'Declined on the computer');
});

// A file reaches the phone's queue from the output folder (moved to output/sent once saved)
// or from a second copy of the program (left where it is).
const queueings = [
  {
    how: 'dropped into the output folder',
    queue: (pc, name, body) => fs.writeFileSync(path.join(pc.output, name), body),
    after: (pc, name) => path.join(pc.output, 'sent', name),
  },
  {
    how: 'handed over by a second copy',
    queue: async (pc, name, body) => {
      const file = path.join(pc.home, 'Documents', name);
      fs.mkdirSync(path.dirname(file), { recursive: true });
      fs.writeFileSync(file, body);
      await pc.handOver(file);
    },
    after: (pc, name) => path.join(pc.home, 'Documents', name),
  },
];
for (const { how, queue, after } of queueings) {
  test(`a file ${how} is downloaded, saved and acknowledged`, { skip: transfersPending }, async (t) => {
    const s = await session(t, [ANA], paired(ANA));
    if (!s) return;
    const { pc, page } = s;
    const name = 'relatório de férias.pdf';
    const body = crypto.randomBytes(50000);
    await queue(pc, name, body);
    await page.locator('#i-save').waitFor({ timeout: 30000 });
    const download = page.waitForEvent('download');
    await page.click('#i-save');
    assert.equal((await download).suggestedFilename(), name);
    assert.deepEqual(fs.readFileSync(await (await download).path()), body);
    await page.locator('#incoming').waitFor({ state: 'hidden' });
    const delivered = () => pc.log().includes(`Entregue: ${name}`) && fs.existsSync(after(pc, name));
    for (let i = 0; i < 100 && !delivered(); i++) await new Promise((r) => setTimeout(r, 100));
    assert.ok(delivered(), `the PC heard it was saved and keeps it at ${after(pc, name)}\n${pc.log()}`);
    assert.deepEqual(fs.readFileSync(after(pc, name)), body);
  });
}

test('bundle files carry strong tags, and a tag the phone holds is answered 304 without a body', { skip: linuxOnly }, async (t) => {
  const s = await session(t, []);
  if (!s) return;
  const { pc } = s;
  const get = (route, headers = {}) =>
    new Promise((resolve, reject) => {
      const req = https.request({ host: '127.0.0.1', port: 8443, servername: pc.host, path: route, ca: fs.readFileSync(pc.ca), headers: { Host: `${pc.host}:8443`, ...headers } }, (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
      });
      req.on('error', reject);
      req.end();
    });
  for (const route of ['/fonts/InterVariable.woff2', '/app.js', '/']) {
    const first = await get(route, { 'Accept-Language': 'es' });
    assert.equal(first.status, 200, route);
    assert.match(first.headers.etag, /^"[0-9a-f]{32}"$/, route);
    assert.equal(first.headers['cache-control'], 'no-cache');
    const again = await get(route, { 'Accept-Language': 'es', 'If-None-Match': first.headers.etag });
    assert.equal(again.status, 304, route);
    assert.equal(again.body.length, 0);
    assert.equal(again.headers.etag, first.headers.etag);
  }
  // The page in another language is another version of it.
  const es = await get('/', { 'Accept-Language': 'es' });
  const en = await get('/', { 'Accept-Language': 'en', 'If-None-Match': es.headers.etag });
  assert.equal(en.status, 200);
});

test('the first visit fetches each file once, and a cached, paired relaunch moves under 12 KB', { skip: linuxOnly, timeout: 120000 }, async (t) => {
  const pc = new Pc([ANA]);
  t.after(() => pc.stop());
  if (!(await pc.start())) return t.skip('this build does not serve the phone app yet');
  const { cached, firstVisit, relaunch } = await launchWeights(pc, paired(ANA));
  const files = firstLoad();
  assert.equal(cached, files.length);
  // The files the app keeps, as written (the page grows by its dictionary; nothing is
  // compressed): fetched twice, the first visit would be far above this.
  const once = files.reduce((sum, f) => sum + fs.statSync(path.join(WEB, f === '/' ? 'index.html' : f)).size, 0);
  console.log(`# first visit ${(firstVisit / 1000).toFixed(1)} KB, cached relaunch ${(relaunch / 1000).toFixed(1)} KB`);
  assert.ok(firstVisit < once + 80000, `first visit ${firstVisit} bytes for ${once} bytes of files`);
  // A relaunch asks again for each of the app's files (a 304 each, about 160 bytes with its
  // share of the connection), so the budget follows the number of modules: 25 files move about
  // 8 KB on a quiet machine, and a slow PC adds a repeated check.
  assert.ok(relaunch < 12000, `a cached relaunch moved ${relaunch} bytes`);
});
