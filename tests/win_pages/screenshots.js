'use strict';
// Writes docs/screenshots/<page>-<light|dark>.png: every PC window at its size, in demo mode.
// Run by hand: node tests/win_pages/screenshots.js
const fs = require('fs');
const path = require('path');
const { serve, launch, openPage, ROOT } = require('./support');

const SHOTS = [
  ['pair', '/win/pair.html?demo', { width: 460, height: 690 }],
  ['accept', '/win/accept.html?demo', { width: 440, height: 318 }],
  ['choose', '/win/choose.html?demo', { width: 420, height: 412 }],
  ['devices', '/win/devices.html?demo', { width: 460, height: 560 }],
  ['progress', '/win/progress.html?demo', { width: 360, height: 96 }],
  ['progress-done', '/win/progress.html?demo=done', { width: 360, height: 96 }],
  ['progress-waiting', '/win/progress.html?demo=waiting', { width: 360, height: 96 }],
];

(async () => {
  const out = path.join(ROOT, 'docs', 'screenshots');
  fs.mkdirSync(out, { recursive: true });
  const server = await serve();
  const browser = await launch();
  for (const scheme of ['light', 'dark']) {
    for (const [name, url, size] of SHOTS) {
      const page = await openPage(browser, server, url, size, { noIpc: true, scheme });
      await page.waitForTimeout(600);
      await page.screenshot({ path: path.join(out, `${name}-${scheme}.png`) });
      await page.context().close();
    }
  }
  await browser.close();
  server.close();
})();
