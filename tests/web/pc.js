'use strict';
// The real program in a temporary home, for the whole-program web tests and the page bench.
const crypto = require('crypto');
const fs = require('fs');
const https = require('https');
const net = require('net');
const os = require('os');
const path = require('path');
const { execFile, execFileSync, spawn } = require('child_process');
const { promisify } = require('util');

const BIN = process.env.TESSARY_BIN;
// Set, the program is tessary.exe and runs under Wine through this script (wine_run.sh),
// in the folders of its prefix, with the machine name Wine gives it.
const WINE = process.env.TESSARY_WINE_RUN;
const PC_NAME = 'PC-Sala';
const HOST = 'tessary-pc-sala.local';

const digest = (token) => 'sha256:' + crypto.createHash('sha256').update(token).digest('hex');

// The real program in a temporary home (under Wine: the prefix's user folder, emptied of
// the program's folders); `devices` are written into config.toml first. `host` is the name
// the phone finds it by.
class Pc {
  constructor(devices = []) {
    this.host = HOST;
    if (WINE) {
      this.home = execFileSync(WINE, ['--ready'], { encoding: 'utf8' }).trim();
      this.data = path.join(this.home, 'AppData', 'Roaming', 'Tessary');
      for (const dir of [this.data, path.join(this.home, 'AppData', 'Local', 'Tessary'), path.join(this.home, 'Downloads', 'Tessary')]) {
        fs.rmSync(dir, { recursive: true, force: true });
      }
    } else {
      this.home = fs.mkdtempSync(path.join(os.tmpdir(), 'tessary-e2e-'));
      this.data = path.join(this.home, '.config', 'Tessary');
      fs.mkdirSync(path.join(this.home, 'run'), { recursive: true });
    }
    this.input = path.join(this.home, 'Downloads', 'Tessary', 'input');
    this.output = path.join(this.home, 'Downloads', 'Tessary', 'output');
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
    this.proc = spawn(...this.command([]), { env: this.env(), stdio: 'ignore' });
    this.exited = new Promise((resolve) => this.proc.on('exit', resolve));
    this.ca = path.join(this.data, 'certs', 'ca.crt.pem');
    // Wine takes a few seconds to start a program, more the first time.
    for (let i = 0; i < (WINE ? 1200 : 100); i++) {
      if (fs.existsSync(this.ca) && (await portOpen(8443))) {
        if (!WINE) return true;
        const host = this.announcedHost();
        if (host) {
          this.host = host;
          return true;
        }
      }
      await new Promise((r) => setTimeout(r, 100));
    }
    if (WINE) throw new Error(`tessary.exe did not serve 8443 under Wine; its log:\n${this.log()}`);
    return false;
  }

  // How to run the program with `args`, here or under Wine.
  command(args) {
    return WINE ? [WINE, [BIN, ...args]] : [BIN, args];
  }

  env() {
    if (WINE) {
      // Only what Wine needs: the machine name and folders are the prefix's own.
      const keep = ['PATH', 'HOME', 'TESSARY_WINE_PREFIX'];
      return { ...Object.fromEntries(keep.filter((k) => process.env[k]).map((k) => [k, process.env[k]])), LC_ALL: 'C.UTF-8' };
    }
    return {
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
    };
  }

  // The host of the phone app's address in the program's start-up lines.
  announcedHost() {
    const found = [...this.log().matchAll(/App +: https:\/\/([^:/\s]+):8443\//g)];
    return found.length ? found[found.length - 1][1] : null;
  }

  // A second copy of the program, started with `file`, hands it to the running one.
  async handOver(file) {
    const name = WINE ? `C:\\users\\${path.basename(this.home)}\\${path.relative(this.home, file).split(path.sep).join('\\')}` : file;
    const [cmd, args] = this.command([name]);
    await promisify(execFile)(cmd, args, { env: this.env(), timeout: 60000 });
  }

  async stop() {
    const running = this.proc && this.proc.exitCode === null && this.proc.signalCode === null;
    if (running) this.proc.kill('SIGKILL');
    if (!WINE) return fs.rmSync(this.home, { recursive: true, force: true });
    // The next program under Wine must not find this one still holding the instance.
    if (running) await this.exited;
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
        { host: '127.0.0.1', port: 8443, servername: this.host, path: route, method, ca: fs.readFileSync(this.ca), headers: { Authorization: `Bearer ${token}`, Host: `${this.host}:8443` } },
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

// What the phone's network carries for the app: the first visit of a paired phone (until the
// service worker holds every file of the first load) and a relaunch of the installed app after
// it. The phone reaches the started `pc` through a byte-counting proxy.
async function launchWeights(pc, storage) {
  const { launch, phone, countingProxy, firstLoad, SW_CACHE } = require('./support');
  const proxy = await countingProxy();
  const browser = await launch([`--proxy-server=${proxy.url}`], { trust: pc.ca });
  try {
    const ctx = await phone(browser);
    await ctx.addInitScript((items) => {
      if (sessionStorage.getItem('seeded')) return;
      sessionStorage.setItem('seeded', '1');
      for (const [k, v] of Object.entries(items)) localStorage.setItem(k, v);
    }, storage);
    const connected = (page) => page.locator('#conn-text', { hasText: `Connected to ${PC_NAME}` }).waitFor({ timeout: 15000 });
    const page = await ctx.newPage();
    await page.goto(`https://${pc.host}:8443/`);
    await connected(page);
    const cached = await page.evaluate(
      async ({ name, count }) => {
        await navigator.serviceWorker.ready;
        for (let i = 0; i < 100; i++) {
          const n = (await (await caches.open(name)).keys()).length;
          if (n === count) return n;
          await new Promise((r) => setTimeout(r, 100));
        }
        return 0;
      },
      { name: SW_CACHE, count: firstLoad().length },
    );
    await page.waitForTimeout(500);
    const firstVisit = proxy.bytes;
    await page.close();
    await new Promise((r) => setTimeout(r, 200));

    proxy.reset();
    const again = await ctx.newPage();
    await again.goto(`https://${pc.host}:8443/`);
    await connected(again);
    await again.waitForTimeout(1000);
    return { cached, firstVisit, relaunch: proxy.bytes };
  } finally {
    await browser.close();
    await proxy.close();
  }
}

module.exports = { Pc, PC_NAME, HOST, WINE, portOpen, launchWeights };
