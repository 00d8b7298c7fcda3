#!/usr/bin/env node
'use strict';
// Takes the phone app's screenshots in docs/screenshots/ (light and dark, English and
// Portuguese) from the demonstration mode. Run by hand after a visual change:
//   node tests/web/screenshots.js
const fs = require('fs');
const path = require('path');
const { ROOT, startServer, launch, phone } = require('./support');

const OUT = path.join(ROOT, 'docs', 'screenshots');

const SCENES = {
  async pairing(page, go) {
    await go('?demo=pair');
    await page.locator('#pair-pc.on').waitFor();
    await page.locator('#pair-name').evaluate((el) => el.blur());
  },
  async home(page, go) {
    await go('?demo');
    await page.locator('#conn-dot.on').waitFor();
  },
  async sending(page, go) {
    await go('?demo');
    await page.locator('#conn-dot.on').waitFor();
    await page.click('#send');
    await page.locator('.tile.done').nth(2).waitFor({ timeout: 20000 });
  },
  async received(page, go) {
    await go('?demo&inbox');
    await page.locator('#i-save').waitFor({ timeout: 20000 });
    await page.waitForTimeout(600);
  },
  async settings(page, go) {
    await go('?demo');
    await page.locator('#conn-dot.on').waitFor();
    await page.click('#open-settings');
    await page.locator('#sheet.open').waitFor();
    await page.waitForTimeout(500);
  },
};

(async () => {
  fs.mkdirSync(OUT, { recursive: true });
  const server = await startServer();
  const browser = await launch();
  try {
    for (const lang of ['en', 'pt-BR']) {
      for (const scheme of ['light', 'dark']) {
        for (const [name, scene] of Object.entries(SCENES)) {
          const ctx = await phone(browser, { lang, scheme, deviceScaleFactor: 2, serviceWorkers: 'block' });
          const page = await ctx.newPage();
          await scene(page, (query) => page.goto(server.url + '/' + query));
          const file = path.join(OUT, `${name}-${lang}-${scheme}.png`);
          await page.screenshot({ path: file, animations: 'allow' });
          console.log(path.relative(ROOT, file));
          await ctx.close();
        }
      }
    }
  } finally {
    await browser.close();
    await server.close();
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
