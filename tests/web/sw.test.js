'use strict';
// The installed app's shell: the service worker keeps every file of the app's first load and
// answers with them when the PC is silent or gone; the API never comes from its cache.
const test = require('node:test');
const assert = require('node:assert/strict');
const { startServer, launch, phone, browserMissing, json, firstLoad, SW_CACHE } = require('./support');

const skip = browserMissing();

test('the app opens from the cache when the PC is silent or off, and the API never does', { skip, timeout: 120000 }, async () => {
  const server = await startServer({
    api(req, res, url) {
      if (url.pathname === '/api/info') return json(res, 200, { pc: 'Desk PC', version: '0.1.10' });
      if (url.pathname === '/api/me') return json(res, 200, { always_accept: false, name: 'Ana iPhone' });
      if (url.pathname === '/api/inbox') return setTimeout(() => json(res, 200, { items: [] }), 20000);
      return json(res, 404);
    },
  });
  const browser = await launch();
  try {
    const ctx = await phone(browser);
    await ctx.addInitScript(() => {
      localStorage.setItem('ty.token', 'tok');
      localStorage.setItem('ty.pc', 'Desk PC');
      // The copy an earlier version of the app left on the phone.
      if (!navigator.serviceWorker.controller) caches.open('tessary-v13').then((c) => c.put('/app.js', new Response('old')));
    });
    const page = await ctx.newPage();
    await page.goto(server.url + '/');
    await page.locator('#conn-text', { hasText: 'Connected to Desk PC' }).waitFor();
    await page.evaluate(async () => {
      await navigator.serviceWorker.ready;
      if (!navigator.serviceWorker.controller) {
        await new Promise((r) => navigator.serviceWorker.addEventListener('controllerchange', r, { once: true }));
      }
    });
    const cached = await page.evaluate(async (name) => {
      const cache = await caches.open(name);
      return { names: await caches.keys(), paths: (await cache.keys()).map((r) => new URL(r.url).pathname).sort() };
    }, SW_CACHE);
    assert.deepEqual(cached.names, [SW_CACHE], 'the earlier copy is gone');
    // Whatever the page loads at first is kept, so the app can start with the PC off.
    assert.deepEqual(cached.paths, firstLoad());

    // A PC that accepts connections but never answers: the copy answers after its wait; the
    // check is not answered from the cache, it times out into "PC not found".
    server.hooks.hang = true;
    const started = Date.now();
    await page.goto(server.url + '/', { timeout: 20000 });
    const opened = Date.now() - started;
    await page.locator('#conn-text', { hasText: 'PC not found' }).waitFor({ timeout: 15000 });
    assert.equal(await page.isVisible('#offline'), true);
    console.log(`# opened from the cache in ${opened} ms while the PC was silent`);

    // The PC gone: the copy answers at once; the API and other paths fail.
    await server.close();
    await page.goto(server.url + '/', { timeout: 20000 });
    await page.locator('#conn-text', { hasText: 'PC not found' }).waitFor({ timeout: 15000 });
    const fetched = await page.evaluate(async () => {
      const outcome = (p) => fetch(p).then((r) => r.status, () => 'failed');
      return { info: await outcome('/api/info'), index: await outcome('/index.html'), app: await outcome('/app.js') };
    });
    assert.deepEqual(fetched, { info: 'failed', index: 'failed', app: 200 });
    const apiCached = await page.evaluate(async (name) => (await (await caches.open(name)).keys()).some((r) => r.url.includes('/api/')), SW_CACHE);
    assert.equal(apiCached, false);
    await ctx.close();
  } finally {
    await browser.close();
    await server.close().catch(() => {});
  }
});
