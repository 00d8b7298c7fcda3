#!/usr/bin/env node
'use strict';
// Prints what the phone's first load of "/" weighs: the page as the program serves it (with
// the English dictionary injected), the style sheets, the scripts (every module the page
// imports at start) and the font, raw and gzipped, and checks the app's own HTML, CSS and JS
// against their 120 KB budget.
//   node bench/web/page-weight.js
// Given the built program, it also measures the real thing over the wire (in a private
// network namespace, through a byte-counting proxy): a paired phone's first visit and a
// relaunch of the installed app once its files are cached.
//   TESSARY_BIN=build/release/tessary node bench/web/page-weight.js
const fs = require('fs');
const path = require('path');
const zlib = require('zlib');

const { firstLoad } = require('../../tests/web/support');

const WEB = path.join(__dirname, '..', '..', 'web');
const BUDGET = 120 * 1000;

function read(rel) {
  return fs.readFileSync(path.join(WEB, rel));
}

function servedIndex() {
  const dict = { ...JSON.parse(read('i18n/en.json')) };
  const json = JSON.stringify({ dict, lang: 'en', version: '0.1.10' }).replace(/<\//g, '<\\/');
  const page = read('index.html').toString('utf8');
  return Buffer.from(page.replace('<html lang="pt-BR">', '<html lang="en">').replace('<head>', `<head><script>window.__I18N=${json}</script>`));
}

// Style sheets and scripts in the order the page asks for them, then the font.
const code = firstLoad().filter((f) => /\.(css|js)$/.test(f));
code.sort((a, b) => Number(a.endsWith('.js')) - Number(b.endsWith('.js')));
const files = [
  ['/ (index.html as served, English)', servedIndex(), 'own'],
  ...code.map((f) => [f, read(f), 'own']),
  ['/fonts/InterVariable.woff2', read('fonts/InterVariable.woff2'), 'font'],
];

const kb = (n) => (n / 1000).toFixed(1).padStart(7) + ' KB';
let raw = 0;
let gz = 0;
let own = 0;
console.log('file'.padEnd(36) + '      raw' + '     gzip');
for (const [name, bytes, kind] of files) {
  const z = zlib.gzipSync(bytes, { level: 9 }).length;
  raw += bytes.length;
  gz += z;
  if (kind === 'own') own += bytes.length;
  console.log(name.padEnd(36) + kb(bytes.length) + kb(z));
}
console.log('first load of "/"'.padEnd(36) + kb(raw) + kb(gz));
const page = read('index.html').length + code.reduce((sum, f) => sum + read(f).length, 0);
console.log(`app's own HTML, CSS and JS (files as written): ${(page / 1000).toFixed(1)} KB of ${BUDGET / 1000} KB budget`);
console.log(`the same as served (with the injected dictionary): ${(own / 1000).toFixed(1)} KB`);
if (page > BUDGET) {
  console.log('over budget');
  process.exitCode = 1;
}

async function overTheWire() {
  const { Pc } = require('../../tests/web/pc');
  const phoneToken = 'a'.repeat(64);
  const pc = new Pc([{ id: 'a1a1a1a1a1a1a1a1', name: 'Ana iPhone', token: phoneToken, always: true }]);
  try {
    if (!(await pc.start())) throw new Error('the program did not start listening');
    const { launchWeights } = require('../../tests/web/pc');
    const { firstVisit, relaunch } = await launchWeights(pc, { 'ty.token': phoneToken, 'ty.name': 'Ana iPhone' });
    console.log(`over the wire (TLS, both ways): first visit ${(firstVisit / 1000).toFixed(1)} KB, cached relaunch ${(relaunch / 1000).toFixed(1)} KB`);
  } finally {
    pc.stop();
  }
}

if (process.env.TESSARY_BIN) {
  if (process.env.TESSARY_NETNS) {
    overTheWire().catch((e) => {
      console.error(e);
      process.exitCode = 1;
    });
  } else {
    // The program's ports are fixed: run the measurement in a network of its own.
    const { spawnSync } = require('child_process');
    const run = spawnSync('unshare', ['-rn', 'sh', '-c', `ip link set lo up && exec "${process.execPath}" "${__filename}"`], {
      stdio: ['ignore', 'pipe', 'inherit'],
      env: { ...process.env, TESSARY_NETNS: '1' },
    });
    const lines = String(run.stdout).split('\n').filter((l) => l.startsWith('over the wire'));
    console.log(lines.join('\n'));
    if (run.status) process.exitCode = run.status;
  }
}
