'use strict';
// A small server for web/ that plays the program's page host (dictionary injection, a QR
// image), and Debian's Chromium driven by Playwright at a PC window's size.
const fs = require('fs');
const http = require('http');
const path = require('path');

const ROOT = path.resolve(__dirname, '..', '..');
const WEB = path.join(ROOT, 'web');
// Folders to take files from when web/ lacks them (screenshots before every piece is in).
const EXTRA = (process.env.TESSARY_WEB_EXTRA || '').split(':').filter(Boolean);
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const TYPES = { '.html': 'text/html', '.css': 'text/css', '.js': 'text/javascript',
  '.json': 'application/json', '.svg': 'image/svg+xml', '.woff2': 'font/woff2', '.png': 'image/png' };

// A fixed dictionary, so the tests do not depend on the shipped wording.
const DICT = {
  'common.files': '1 file|{n} files', 'common.of': '{a} of {b}', 'common.cancel': 'Cancel',
  'common.close': 'Close', 'common.no': 'No',
  'accept.title': '{device} wants to send', 'choose.send': 'Send', 'choose.send_n': 'Send to {n}',
  'choose.offline': 'offline', 'device.online': 'online', 'device.paired': 'paired',
  'progress.receiving_from': 'Receiving from {device}', 'progress.sending_to': 'Sending to {device}',
  'progress.none': 'Nothing received', 'progress.interrupted': 'interrupted',
  'progress.received': 'Received', 'progress.saved_in': '1 saved|{n} saved',
  'progress.sent_to': 'Sent to {device}', 'progress.save_on_phone': 'save on phone',
  'progress.open_app': 'Open the app', 'progress.to_receive': 'to receive {files} · {device}',
  'devices.none': 'No phones', 'devices.count': '1 phone|{n} phones', 'devices.none_open': 'none open',
  'devices.open': '1 open|{n} open', 'devices.queued': '{n} queued',
  'seen.never': 'never', 'seen.now': 'just now', 'seen.minutes': '{n} min ago',
  'seen.today': 'today {time}', 'seen.yesterday': 'yesterday {time}', 'seen.date': 'on {date} {time}',
};

// Until the shared i18n.js is in the tree, the same lookup rules stand in for it.
const I18N_STAND_IN = `(function(){var d=(window.__I18N||{}).dict||{};
window.t=function(k,v){var s=d[k];if(typeof s!=='string')return k;v=v||{};
if(typeof v.n==='number'&&s.indexOf('|')>=0){var p=s.split('|');s=v.n===1?p[0]:p[1];}
return s.replace(/\\{(\\w+)\\}/g,function(m,n){return n in v?String(v[n]):m;});};
window.I18N={lang:'en',locale:'en',version:'',t:window.t,apply:function(){}};
document.addEventListener('DOMContentLoaded',function(){document.querySelectorAll('[data-t]').forEach(function(e){
if(!e.textContent.trim())e.textContent=window.t(e.getAttribute('data-t'));});});})();`;

// A QR-looking picture (finder squares and fixed noise) for the pairing page; the real code
// comes from the program.
function sampleQr() {
  const n = 25;
  const m = 8;
  let d = '';
  let seed = 7;
  for (let y = 0; y < n; y++) {
    for (let x = 0; x < n; x++) {
      const inFinder = [[0, 0], [n - 7, 0], [0, n - 7]].some(([fx, fy]) => x >= fx && x < fx + 7 && y >= fy && y < fy + 7);
      let dark;
      if (inFinder) {
        const [fx, fy] = [[0, 0], [n - 7, 0], [0, n - 7]].find(([a, b]) => x >= a && x < a + 7 && y >= b && y < b + 7);
        const dx = x - fx;
        const dy = y - fy;
        dark = dx === 0 || dy === 0 || dx === 6 || dy === 6 || (dx >= 2 && dx <= 4 && dy >= 2 && dy <= 4);
      } else {
        seed = (seed * 1103515245 + 12345) & 0x7fffffff;
        dark = ((seed >> 16) & 1) === 0;
      }
      if (dark) d += `M${x * m} ${y * m}h${m}v${m}h-${m}z`;
    }
  }
  return `<svg xmlns="http://www.w3.org/2000/svg" width="200" height="200" shape-rendering="crispEdges"><rect width="200" height="200" fill="#ffffff"/><path fill="#0c0c10" d="${d}"/></svg>`;
}

function serve() {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    let body;
    let type;
    if (url.pathname === '/qr.svg') {
      body = sampleQr();
      type = TYPES['.svg'];
    } else {
      const relative = path.normalize(url.pathname);
      let file = path.join(WEB, relative);
      if (!fs.existsSync(file)) {
        for (const extra of EXTRA) if (fs.existsSync(path.join(extra, relative))) file = path.join(extra, relative);
      }
      if (relative.includes('..') || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
        if (url.pathname === '/i18n.js') {
          res.writeHead(200, { 'Content-Type': TYPES['.js'] });
          return res.end(I18N_STAND_IN);
        }
        res.writeHead(404);
        return res.end();
      }
      body = fs.readFileSync(file);
      type = TYPES[path.extname(file)] || 'application/octet-stream';
      if (type === 'text/html' && !url.searchParams.has('demo')) {
        const script = '<script>window.__I18N=' + JSON.stringify({ dict: DICT, lang: 'en', version: '0.1.10' }) + '</script>';
        body = body.toString('utf8').replace('<head>', '<head>' + script);
      }
    }
    res.writeHead(200, { 'Content-Type': type });
    res.end(body);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

async function launch() {
  const { chromium } = require(path.join(ROOT, 'node_modules', 'playwright-core'));
  return chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox'] });
}

// A page of the PC windows at its window size, with the program's side of the bridge
// recorded in window.__sent.
async function openPage(browser, server, pagePath, size, init) {
  const context = await browser.newContext({ viewport: size, colorScheme: (init && init.scheme) || 'light' });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  if (!(init && init.noIpc)) {
    await page.addInitScript(() => {
      window.__sent = [];
      window.ipc = { postMessage: (m) => window.__sent.push(String(m)) };
    });
  }
  if (init && init.clock) await page.clock.install();
  if (init && init.script) await page.addInitScript(init.script);
  const { port } = server.address();
  await page.goto(`http://127.0.0.1:${port}${pagePath}`);
  page.errors = errors;
  return page;
}

const sent = (page) => page.evaluate(() => window.__sent.slice());

module.exports = { serve, launch, openPage, sent, ROOT };
