'use strict';
// Shared pieces of the web tests: a small server for web/ that injects the dictionary the way
// the program does, and Debian's Chromium driven by Playwright as an iPhone.
const fs = require('fs');
const http = require('http');
const os = require('os');
const path = require('path');

const ROOT = path.resolve(__dirname, '..', '..');
const WEB = path.join(ROOT, 'web');
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const VERSION = '0.1.10';

const TYPES = {
  '.html': 'text/html',
  '.css': 'text/css',
  '.js': 'text/javascript',
  '.json': 'application/json',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
  '.webmanifest': 'application/manifest+json',
  '.txt': 'text/plain',
};

const IPHONE = {
  viewport: { width: 390, height: 844 },
  screen: { width: 390, height: 844 },
  deviceScaleFactor: 3,
  isMobile: true,
  hasTouch: true,
  userAgent:
    'Mozilla/5.0 (iPhone; CPU iPhone OS 17_5 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.5 Mobile/15E148 Safari/604.1',
};

function readJson(file) {
  try {
    const v = JSON.parse(fs.readFileSync(file, 'utf8'));
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
  } catch {
    return {};
  }
}

// Language of a request from its Accept-Language header, by the list in web/i18n.
function pickLanguage(header) {
  const list = readJson(path.join(WEB, 'i18n', 'languages.json'));
  const langs = Array.isArray(list.languages) ? list.languages : [];
  for (const part of String(header || '').split(',')) {
    const tag = part.split(';')[0].trim().toLowerCase();
    if (!tag) continue;
    const primary = tag.split(/[-_]/)[0];
    for (const [code, aliases] of langs) {
      if (code.toLowerCase() === tag || (aliases || []).some((a) => a.toLowerCase() === primary)) return code;
    }
  }
  return list.default || 'en';
}

function injectI18n(page, lang) {
  const list = readJson(path.join(WEB, 'i18n', 'languages.json'));
  const dict = { ...readJson(path.join(WEB, 'i18n', `${list.default || 'en'}.json`)), ...readJson(path.join(WEB, 'i18n', `${lang}.json`)) };
  const json = JSON.stringify({ dict, lang, version: VERSION }).replace(/<\//g, '<\\/');
  return page.replace('<html lang="pt-BR">', `<html lang="${lang}">`).replace('<head>', `<head><script>window.__I18N=${json}</script>`);
}

// Serves web/ like the program's bundle fallback. `hooks.api(req, res)` answers /api/ paths
// (404 without it); `hooks.hang` makes every request wait forever, like a PC that stopped
// answering; `hooks.log` collects the paths asked for.
function startServer(hooks = {}) {
  const held = new Set();
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    if (hooks.log) hooks.log.push(`${req.method} ${url.pathname}`);
    if (hooks.hang) {
      held.add(res);
      return;
    }
    if (url.pathname.startsWith('/api/')) {
      if (hooks.api) return hooks.api(req, res, url);
      res.writeHead(404).end();
      return;
    }
    let rel = url.pathname.replace(/^\/+/, '') || 'index.html';
    const file = path.join(WEB, rel);
    if (!file.startsWith(WEB + path.sep) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      res.writeHead(404).end();
      return;
    }
    const type = TYPES[path.extname(file)] || 'application/octet-stream';
    let body = fs.readFileSync(file);
    if (type === 'text/html') body = injectI18n(body.toString('utf8'), pickLanguage(req.headers['accept-language']));
    res.writeHead(200, { 'Content-Type': type, 'Cache-Control': 'no-cache' });
    res.end(body);
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({
        url: `http://localhost:${port}`,
        hooks,
        close() {
          for (const res of held) res.destroy();
          server.closeAllConnections();
          return new Promise((r) => server.close(() => r()));
        },
      });
    });
  });
}

function chromiumFlags(extra = []) {
  return [
    '--no-sandbox',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    ...extra,
  ];
}

// The bundle's shared files that the app needs and another part of the tree provides.
const SHARED = ['i18n.js', 'i18n/en.json', 'i18n/languages.json', 'fonts/InterVariable.woff2'];

// The paths the phone app's first load fetches: what index.html links and loads, the icons of
// its manifest, and every module that the scripts import statically (an import() loads on
// demand, not at first).
function firstLoad() {
  const read = (route) => fs.readFileSync(path.join(WEB, route), 'utf8');
  const files = new Set(['/']);
  for (const m of read('index.html').matchAll(/<(?:link|script)\b[^>]*\b(?:href|src)="(\/[^"]*)"/g)) files.add(m[1]);
  for (const icon of JSON.parse(read('manifest.webmanifest')).icons) files.add(icon.src);
  const scripts = [...files].filter((f) => f.endsWith('.js'));
  while (scripts.length) {
    const script = scripts.pop();
    for (const m of read(script).matchAll(/^import\b[^;]*?\bfrom\s*'(\.{1,2}\/[^']*)'/gm)) {
      const target = new URL(m[1], `http://app${script}`).pathname;
      if (!files.has(target)) scripts.push(target);
      files.add(target);
    }
  }
  return [...files].sort();
}

// The service worker's cache name, as web/sw.js sets it.
const SW_CACHE = /const CACHE = '([^']+)'/.exec(fs.readFileSync(path.join(WEB, 'sw.js'), 'utf8'))[1];

// The named modules of the phone app (web/app/<name>.js), their exports merged: the parts
// that need no page run in Node as they are.
async function loadApp(...names) {
  const { pathToFileURL } = require('url');
  const modules = await Promise.all(names.map((name) => import(pathToFileURL(path.join(WEB, 'app', `${name}.js`)).href)));
  return Object.assign({}, ...modules);
}

// Debian's Chromium must be there in CI (scripts/packages.txt installs it); elsewhere a missing
// browser skips the browser tests with a message.
function browserMissing() {
  const absent = SHARED.filter((f) => !fs.existsSync(path.join(WEB, f)));
  if (absent.length) return `web/ lacks ${absent.join(', ')}`;
  if (fs.existsSync(CHROMIUM)) return false;
  if (process.env.CI) throw new Error(`${CHROMIUM} is missing: run scripts/setup.sh`);
  return `${CHROMIUM} is not installed (scripts/setup.sh installs it)`;
}

// Playwright gives every launch a fresh profile folder of its own. `trust` names a PEM
// authority that this browser's own NSS database (in its private HOME) trusts for servers.
async function launch(extraFlags = [], { trust } = {}) {
  const { chromium } = require('playwright-core');
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'tessary-chromium-'));
  if (trust) {
    const db = `sql:${path.join(home, '.pki', 'nssdb')}`;
    fs.mkdirSync(path.join(home, '.pki', 'nssdb'), { recursive: true });
    const { execFileSync } = require('child_process');
    execFileSync('certutil', ['-N', '-d', db, '--empty-password']);
    execFileSync('certutil', ['-A', '-d', db, '-t', 'C,,', '-n', 'Tessary CA', '-i', trust]);
  }
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: chromiumFlags(extraFlags),
    env: { ...process.env, HOME: home, XDG_CONFIG_HOME: home, XDG_CACHE_HOME: home },
  });
  const close = browser.close.bind(browser);
  browser.close = async () => {
    await close();
    fs.rmSync(home, { recursive: true, force: true });
  };
  return browser;
}

// An iPhone-sized context; `lang` drives Accept-Language and the page locale.
function phone(browser, { lang = 'en-US', scheme = 'light', ...rest } = {}) {
  return browser.newContext({ ...IPHONE, locale: lang, colorScheme: scheme, acceptDownloads: true, ...rest });
}

// Replies of a fake API for route handlers of the static server.
function json(res, status, value) {
  const body = value === undefined ? '' : JSON.stringify(value);
  res.writeHead(status, value === undefined ? {} : { 'Content-Type': 'application/json' });
  res.end(body);
}

// An HTTP CONNECT proxy that sends every tunnel to `target` (host name ignored) and counts the
// bytes that cross it both ways: what a phone's radio would carry, TLS records and all.
function countingProxy(target = { host: '127.0.0.1' }) {
  const net = require('net');
  const counter = { bytes: 0, sockets: new Set() };
  const server = http.createServer((req, res) => res.writeHead(405).end());
  server.on('connect', (req, client, head) => {
    const port = Number(req.url.split(':').pop()) || 443;
    const upstream = net.connect(port, target.host, () => {
      client.write('HTTP/1.1 200 Connection Established\r\n\r\n');
      if (head.length) upstream.write(head);
      client.pipe(upstream);
      upstream.pipe(client);
    });
    for (const sock of [client, upstream]) {
      counter.sockets.add(sock);
      sock.on('data', (d) => (counter.bytes += d.length));
      sock.on('error', () => {});
      sock.on('close', () => counter.sockets.delete(sock));
    }
    upstream.on('close', () => client.destroy());
    client.on('close', () => upstream.destroy());
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      resolve({
        url: `http://127.0.0.1:${server.address().port}`,
        get bytes() {
          return counter.bytes;
        },
        // Drops the open tunnels too, so what follows pays for its own connection, as an app
        // opened again after a while would.
        reset() {
          for (const sock of counter.sockets) sock.destroy();
          counter.bytes = 0;
        },
        close() {
          for (const sock of counter.sockets) sock.destroy();
          return new Promise((r) => server.close(() => r()));
        },
      });
    });
  });
}

module.exports = { ROOT, WEB, CHROMIUM, IPHONE, SW_CACHE, firstLoad, loadApp, startServer, launch, phone, browserMissing, json, pickLanguage, countingProxy };
