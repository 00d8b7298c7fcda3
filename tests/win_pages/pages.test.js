'use strict';
// The PC window pages in headless Chromium: what they show and what they post.
const test = require('node:test');
const assert = require('node:assert');
const { serve, launch, openPage, sent } = require('./support');

let server;
let browser;
test.before(async () => {
  server = await serve();
  browser = await launch();
});
test.after(async () => {
  await browser.close();
  server.close();
});

const ACCEPT = { width: 440, height: 318 };
const CHOOSE = { width: 420, height: 412 };
const PAIR = { width: 460, height: 640 };
const DEVICES = { width: 460, height: 560 };
const PANEL = { width: 360, height: 96 };

test('every page opens in a plain browser with ?demo and no host', async () => {
  for (const [path, size] of [['/win/accept.html?demo', ACCEPT], ['/win/choose.html?demo', CHOOSE],
    ['/win/pair.html?demo', PAIR], ['/win/devices.html?demo', DEVICES], ['/win/progress.html?demo', PANEL]]) {
    const page = await openPage(browser, server, path, size, { noIpc: true });
    await page.waitForTimeout(100);
    assert.deepStrictEqual(page.errors, [], path);
    const text = await page.evaluate(() => document.body.innerText);
    assert.ok(text.trim().length > 0, path);
    await page.context().close();
  }
});

test('approval: shortened name, chips, thumbnails and the three answers', async () => {
  const first = 'A'.repeat(36) + '.jpeg';  // 41 characters
  const script = () => { window.__THUMBS = [
    { src: 'data:image/jpeg;base64,/9j/4AAQ', video: true },
    { src: 'https://example.com/x.jpg', video: false },
    { src: 'data:image/jpeg;base64,/9j/4BBQ', video: false }]; };
  const q = `device=${encodeURIComponent('iPhone & Ana')}&count=3&bytes=4560000&kinds=heic%3A2%2Cmov%3A1&first=${first}`;
  let page = await openPage(browser, server, '/win/accept.html?' + q, ACCEPT, { script });
  assert.strictEqual(await page.textContent('#title'), 'iPhone & Ana wants to send');
  assert.strictEqual(await page.textContent('#sub'), 'A'.repeat(19) + '\u2026jpeg \u00b7 4.6 MB');
  assert.strictEqual(await page.getAttribute('#sub', 'title'), first);
  assert.deepStrictEqual(await page.$$eval('.chip', (c) => c.map((e) => e.textContent.trim())), ['2 HEIC', '1 MOV']);
  assert.strictEqual(await page.$$eval('.fan .thumb', (t) => t.length), 2);  // only JPEG data URLs
  assert.strictEqual(await page.$$eval('.fan .thumb.video', (t) => t.length), 1);
  assert.strictEqual(await page.textContent('.fan .badge'), '3');
  assert.strictEqual(await page.evaluate(() => document.activeElement.id), 'accept');
  await page.keyboard.press('Escape');
  await page.click('#accept');
  await page.check('#always');
  await page.click('#accept');
  await page.click('#refuse');
  assert.deepStrictEqual(await sent(page), ['refuse', 'accept', 'always', 'refuse']);
  await page.context().close();

  page = await openPage(browser, server, '/win/accept.html?device=X&count=1&bytes=400&kinds=pdf%3A1&first=' +
    'B'.repeat(24), ACCEPT);
  assert.strictEqual(await page.textContent('#sub'), 'B'.repeat(24) + ' \u00b7 1 KB');
  assert.strictEqual(await page.$$eval('.phone-icon', (p) => p.length), 1);  // no thumbnails
  await page.context().close();

  page = await openPage(browser, server, '/win/accept.html?device=X&count=5&bytes=25000000&kinds=&first=', ACCEPT);
  assert.strictEqual(await page.textContent('#sub'), '5 files \u00b7 25 MB');
  await page.context().close();
});

test('choice: online phones first, the only online one chosen, ids in the order picked', async () => {
  const script = () => { window.__CHOOSE = { count: 2, bytes: 1250000, first: 'a.pdf', devices: [
    { id: 'a1', name: 'Ana', online: false }, { id: 'b2', name: 'Bia', online: true },
    { id: 'c3', name: 'Caio', online: false }] }; };
  const page = await openPage(browser, server, '/win/choose.html', CHOOSE, { script });
  assert.strictEqual(await page.textContent('#sub'), '2 files \u00b7 1.3 MB');
  assert.deepStrictEqual(await page.$$eval('.row .name', (r) => r.map((e) => e.textContent)), ['Bia', 'Ana', 'Caio']);
  assert.deepStrictEqual(await page.$$eval('.row.sel', (r) => r.map((e) => e.dataset.id)), ['b2']);
  assert.strictEqual(await page.textContent('#send'), 'Send');
  await page.click('.row[data-id="c3"]');
  assert.strictEqual(await page.textContent('#send'), 'Send to 2');
  await page.click('.row[data-id="b2"]');
  await page.click('.row[data-id="a1"]');
  await page.click('.row[data-id="c3"]');
  await page.click('.row[data-id="a1"]');
  assert.strictEqual(await page.isDisabled('#send'), true);
  await page.click('.row[data-id="c3"]');
  await page.click('.row[data-id="b2"]');
  await page.click('#send');
  await page.click('#cancel');
  assert.deepStrictEqual(await sent(page), ['choose:c3,b2', 'close']);
  await page.context().close();
});

test('progress panel: update, finished looks and the hide timers', async () => {
  const page = await openPage(browser, server, '/win/progress.html', PANEL, { clock: true });
  await page.evaluate(() => update({ dir: 'in', device: 'Ana', files_done: 4, files_total: 3,
    bytes_done: 1500000, bytes_total: 3000000 }));
  assert.strictEqual(await page.textContent('#title'), 'Receiving from Ana');
  assert.strictEqual(await page.textContent('#sub'), '3 of 3 \u00b7 1.5 MB of 3 MB');
  assert.strictEqual(await page.evaluate(() => document.getElementById('fill').style.width), '50%');
  await page.evaluate(() => update({ dir: 'out', device: 'Bia', files_done: 0, files_total: 1,
    bytes_done: 0, bytes_total: 0 }));
  assert.strictEqual(await page.textContent('#sub'), '1 file \u00b7 0 KB of 0 KB');
  assert.strictEqual(await page.evaluate(() => document.getElementById('fill').style.width), '0%');

  // Ninety seconds without news close the panel.
  await page.clock.runFor(89000);
  assert.deepStrictEqual(await sent(page), []);
  await page.clock.runFor(1400);
  assert.deepStrictEqual(await sent(page), ['close']);
  await page.context().close();

  const done = await openPage(browser, server, '/win/progress.html', PANEL, { clock: true });
  await done.evaluate(() => done({ dir: 'in', device: 'Ana', received: 0 }));
  assert.strictEqual(await done.textContent('#title'), 'Nothing received');
  await done.click('.toast-title');
  assert.deepStrictEqual(await sent(done), ['open']);
  await done.evaluate(() => done({ dir: 'out', device: 'Ana', received: 2 }));
  assert.strictEqual(await done.textContent('#sub'), '2 files \u00b7 save on phone');
  await done.evaluate(() => { window.__sent.length = 0; });
  await done.click('.toast-title');  // a finished "out" panel is not clickable
  await done.clock.runFor(7000);  // the pointer rests on it: no hiding
  assert.deepStrictEqual(await sent(done), []);
  await done.mouse.move(-1, -1);  // leaving: hides after 2.5 s
  await done.clock.runFor(2100);
  assert.deepStrictEqual(await sent(done), []);
  await done.clock.runFor(1000);
  assert.deepStrictEqual(await sent(done), ['close']);
  await done.context().close();

  const untouched = await openPage(browser, server, '/win/progress.html', PANEL, { clock: true });
  await untouched.evaluate(() => done({ dir: 'in', device: 'Ana', received: 3 }));
  assert.strictEqual(await untouched.textContent('#title'), 'Received');
  assert.strictEqual(await untouched.textContent('#sub'), '3 saved');
  await untouched.clock.runFor(5500);
  assert.deepStrictEqual(await sent(untouched), []);
  await untouched.clock.runFor(1000);  // 6 s, then 330 ms into the slide-out
  assert.deepStrictEqual(await sent(untouched), ['close']);
  await untouched.context().close();

  const waiting = await openPage(browser, server, '/win/progress.html', PANEL, { clock: true });
  await waiting.evaluate(() => waiting({ device: 'Ana', count: 1 }));
  assert.strictEqual(await waiting.textContent('#sub'), 'to receive 1 file \u00b7 Ana');
  await waiting.clock.runFor(10000);
  assert.deepStrictEqual(await sent(waiting), []);
  await waiting.click('#close');
  await waiting.clock.runFor(400);
  assert.deepStrictEqual(await sent(waiting), ['close']);
  await waiting.context().close();
});

test('pairing page: name field, phone list and the done button', async () => {
  const page = await openPage(browser, server, '/win/pair.html?pc=' + encodeURIComponent('Sala do João'), PAIR);
  assert.strictEqual(await page.inputValue('#pc'), 'Sala do João');
  assert.strictEqual(await page.getAttribute('#pc', 'maxlength'), '40');
  assert.deepStrictEqual(await sent(page), ['devices']);
  assert.strictEqual(await page.isHidden('#connected'), true);
  await page.evaluate(() => render([
    { id: 'a', name: 'Ana', model: 'iPhone; iOS 17', online: true },
    { id: 'b', name: 'Bia', model: 'iPhone; iOS 17', online: false },
    { id: 'c', name: 'Caio', model: '', online: false }]));
  assert.deepStrictEqual(await page.$$eval('.dev-row .tiny', (r) => r.map((e) => e.textContent)),
    ['online', 'iPhone \u00b7 iOS 17', 'paired']);
  assert.strictEqual(await page.$$eval('.dev-row .dot.on', (d) => d.length), 1);
  await page.fill('#pc', '   ');
  await page.press('#pc', 'Enter');
  await page.fill('#pc', '  Escritório  ');
  await page.press('#pc', 'Enter');
  await page.click('#done');
  assert.deepStrictEqual((await sent(page)).filter((m) => m !== 'devices'),
    ['name:Escritório', 'name:Escritório', 'close']);
  await page.context().close();
});

test('devices page: times since seen, refresh in place, rename, switch and disconnect', async () => {
  const page = await openPage(browser, server, '/win/devices.html', DEVICES);
  const now = Math.floor(new Date(2025, 2, 7, 15, 30).getTime() / 1000);
  const list = (over) => [
    { id: 'a', name: 'Ana', model: 'iPhone; iOS 17', always: true, online: true, seen: now, now, queued: 0 },
    { id: 'b', name: 'Bia', model: '', always: false, online: false, seen: now - 30, now, queued: 2 },
    { id: 'c', name: 'Caio', model: '', always: false, online: false, seen: now - 620, now, queued: 0 },
    { id: 'd', name: 'Duda', model: '', always: false, online: false, seen: now - 4 * 3600, now, queued: 0 },
    { id: 'e', name: 'Edu', model: '', always: false, online: false, seen: now - 20 * 3600, now, queued: 0 },
    { id: 'f', name: 'Fê', model: '', always: false, online: false, seen: 0, now, queued: 0 },
  ].map((d) => Object.assign(d, over && over[d.id]));
  await page.evaluate((l) => render(l), list());
  assert.strictEqual(await page.textContent('#summary'), '6 phones \u00b7 1 open');
  assert.deepStrictEqual(await page.$$eval('.dev-card .status', (s) => s.map((e) => e.textContent)), [
    'online', 'just now \u00b7 2 queued', '10 min ago', 'today 11:30', 'yesterday 19:30', 'never']);
  assert.strictEqual(await page.textContent('.dev-card .model'), 'iPhone \u00b7 iOS 17');

  // Same ids: the cards stay and change in place.
  await page.evaluate(() => { document.querySelector('.dev-card').marked = true; });
  await page.evaluate((l) => render(l), list({ a: { name: 'Ana 2', online: false, seen: 0 } }));
  assert.strictEqual(await page.evaluate(() => document.querySelector('.dev-card').marked), true);
  assert.strictEqual(await page.textContent('.dev-card .dev-name'), 'Ana 2');
  assert.strictEqual(await page.textContent('#summary'), '6 phones \u00b7 none open');

  // Rename: the list is left alone while editing.
  await page.click('.dev-card[data-id="b"] .rename');
  await page.evaluate((l) => render(l), list({ b: { name: 'Changed elsewhere' } }));
  await page.fill('.dev-card[data-id="b"] .dev-name input', '  Bia Nova  ');
  await page.press('.dev-card[data-id="b"] .dev-name input', 'Enter');
  await page.click('.dev-card[data-id="c"] .rename');
  await page.press('.dev-card[data-id="c"] .dev-name input', 'Escape');
  assert.strictEqual(await page.textContent('.dev-card[data-id="c"] .dev-name'), 'Caio');

  await page.click('.dev-card[data-id="c"] .switch');
  await page.click('.dev-card[data-id="a"] .switch');

  // Disconnect asks first; the question survives a refresh.
  await page.click('.dev-card[data-id="d"] .remove');
  await page.evaluate((l) => render(l.slice(0, 5)), list());
  assert.strictEqual(await page.isVisible('.dev-card[data-id="d"] .confirm'), true);
  await page.click('.dev-card[data-id="d"] .yes');
  await page.waitForTimeout(400);
  await page.click('#pair');
  await page.click('#close');
  assert.deepStrictEqual((await sent(page)).filter((m) => m !== 'devices'), [
    'dev:rename\tb\tBia Nova', 'dev:always\tc\t1', 'dev:always\ta\t0', 'dev:remove\td', 'pair', 'close']);

  await page.evaluate(() => render([]));
  assert.strictEqual(await page.textContent('#summary'), 'No phones');
  assert.strictEqual(await page.isVisible('#empty'), true);
  await page.context().close();
});

test('uninstall page: names the receive folder it is given, as text', async () => {
  const SETUP = { width: 440, height: 430 };
  const folder = '~/Descargas/<Tessary>/input';
  const page = await openPage(browser, server,
    '/win/setup.html?mode=uninstall&v=0.1.10&old=&folder=' + encodeURIComponent(folder), SETUP);
  assert.strictEqual(await page.textContent('#open-files'), folder);
  await page.click('#open-files');
  assert.deepStrictEqual(await sent(page), ['open-files']);
  await page.context().close();
});
