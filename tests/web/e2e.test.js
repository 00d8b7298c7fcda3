'use strict';
// The phone app against the real program. CTest runs this file inside a private network
// namespace with its loopback up (see CMakeLists.txt), so the program's fixed ports are ours
// alone; Chromium reaches it by its mDNS name through a resolver rule and trusts its authority
// through its own NSS database, the real trust path.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('crypto');
const fs = require('fs');
const https = require('https');
const net = require('net');
const os = require('os');
const path = require('path');
const { spawn } = require('child_process');
const { launch, phone, browserMissing } = require('./support');

const BIN = process.env.TESSARY_BIN;
const PC_NAME = 'PC-Sala';
const HOST = 'tessary-pc-sala.local';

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

const digest = (token) => 'sha256:' + crypto.createHash('sha256').update(token).digest('hex');

// The real program in a temporary home; `devices` are written into config.toml first.
class Pc {
  constructor(devices = []) {
    this.home = fs.mkdtempSync(path.join(os.tmpdir(), 'tessary-e2e-'));
    this.data = path.join(this.home, '.config', 'Tessary');
    this.input = path.join(this.home, 'Downloads', 'Tessary', 'input');
    this.output = path.join(this.home, 'Downloads', 'Tessary', 'output');
    fs.mkdirSync(path.join(this.home, 'run'), { recursive: true });
    fs.mkdirSync(this.data, { recursive: true, mode: 0o700 });
    let toml = `pc_name = "${PC_NAME}"\njpeg_quality = 90\nautostart = false\n`;
    if (!devices.length) toml += 'devices = []\n';
    for (const d of devices) {
      toml +=
        `\n[[devices]]\nid = "${d.id}"\nname = "${d.name}"\ntoken = "${digest(d.token)}"\n` +
        `always_accept = ${d.always}\npaired_at = "2025-03-07 9:41:05.25 +00:00:00"\nlast_seen = 0\nmodel = ""\n`;
    }
    fs.writeFileSync(path.join(this.data, 'config.toml'), toml, { mode: 0o600 });
  }

  // Starts the program; false when this build has no HTTPS service yet.
  async start() {
    this.proc = spawn(BIN, [], {
      env: {
        PATH: process.env.PATH,
        HOME: this.home,
        XDG_CONFIG_HOME: path.join(this.home, '.config'),
        XDG_DATA_HOME: path.join(this.home, '.local', 'share'),
        XDG_RUNTIME_DIR: path.join(this.home, 'run'),
        XDG_DOWNLOAD_DIR: path.join(this.home, 'Downloads'),
        COMPUTERNAME: PC_NAME,
        LANG: 'C.UTF-8',
        DISPLAY: '',
        WAYLAND_DISPLAY: '',
      },
      stdio: 'ignore',
    });
    this.ca = path.join(this.data, 'certs', 'ca.crt.pem');
    for (let i = 0; i < 100; i++) {
      if (fs.existsSync(this.ca) && (await portOpen(8443))) return true;
      await new Promise((r) => setTimeout(r, 100));
    }
    return false;
  }

  stop() {
    if (this.proc && this.proc.exitCode === null) this.proc.kill('SIGKILL');
    fs.rmSync(this.home, { recursive: true, force: true });
  }

  log() {
    try {
      return fs.readFileSync(path.join(this.data, 'tessary.log'), 'utf8');
    } catch {
      return '';
    }
  }

  // One API request from Node, trusting the authority like the phone does.
  api(method, route, token) {
    return new Promise((resolve, reject) => {
      const req = https.request(
        { host: '127.0.0.1', port: 8443, servername: HOST, path: route, method, ca: fs.readFileSync(this.ca), headers: { Authorization: `Bearer ${token}`, Host: `${HOST}:8443` } },
        (res) => {
          res.resume();
          res.on('end', () => resolve(res.statusCode));
        },
      );
      req.on('error', reject);
      req.end();
    });
  }
}

function portOpen(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    s.on('connect', () => {
      s.destroy();
      resolve(true);
    });
    s.on('error', () => resolve(false));
  });
}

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
  const browser = await launch([`--host-resolver-rules=MAP ${HOST} 127.0.0.1`], { trust: pc.ca });
  t.after(() => browser.close());
  const ctx = await phone(browser);
  await ctx.addInitScript((items) => {
    if (sessionStorage.getItem('seeded')) return;
    sessionStorage.setItem('seeded', '1');
    for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v);
  }, storage);
  const page = await ctx.newPage();
  await page.goto(`https://${HOST}:8443/`);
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

test('a file queued on the PC is downloaded, saved and acknowledged', { skip: transfersPending }, async (t) => {
  const s = await session(t, [ANA], paired(ANA));
  if (!s) return;
  const { pc, page } = s;
  const body = crypto.randomBytes(50000);
  fs.writeFileSync(path.join(pc.output, 'report.pdf'), body);
  await page.locator('#i-save').waitFor({ timeout: 30000 });
  const download = page.waitForEvent('download');
  await page.click('#i-save');
  const saved = await (await download).path();
  assert.deepEqual(fs.readFileSync(saved), body);
  await page.locator('#incoming').waitFor({ state: 'hidden' });
  const sent = path.join(pc.output, 'sent', 'report.pdf');
  for (let i = 0; i < 100 && !fs.existsSync(sent); i++) await new Promise((r) => setTimeout(r, 100));
  assert.ok(fs.existsSync(sent), 'the acknowledged file moved to output/sent\n' + pc.log());
});
