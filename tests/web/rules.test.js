'use strict';
// The phone app's rules that need no page, loaded straight from its modules in web/app.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('path');
const fs = require('fs');
const { loadApp } = require('./support');

const app = {};
test.before(async () => Object.assign(app, await loadApp('format', 'pairing', 'connection', 'refresh', 'store', 'upload', 'api', 'util')));

// The dictionary texts these rules use, from the shipped English and Portuguese files when
// they are there, else the English wording the app is written against.
function dictionary(lang) {
  const file = path.join(__dirname, '..', '..', 'web', 'i18n', `${lang}.json`);
  const fallback = {
    'app.photos': '1 photo|{n} photos',
    'app.videos': '1 video|{n} videos',
    'app.docs': '1 document|{n} documents',
    'common.and': ' and ',
    'app.default_name': 'Phone',
    'app.now': 'now',
  };
  const dict = fs.existsSync(file) ? { ...fallback, ...JSON.parse(fs.readFileSync(file, 'utf8')) } : fallback;
  return (key, values = {}) => {
    let s = dict[key];
    if (typeof s !== 'string') return key;
    if (typeof values.n === 'number' && s.includes('|')) s = s.split('|')[values.n === 1 ? 0 : 1];
    return s.replace(/\{(\w+)\}/g, (m, k) => (k in values ? String(values[k]) : m));
  };
}
const en = dictionary('en');

test('fmtBytes writes decimal sizes in the page language', () => {
  const cases = [
    [0, 'en', '0 B'],
    [999, 'en', '999 B'],
    [1000, 'en', '1 KB'],
    [1500, 'en', '1.5 KB'],
    [1500, 'pt-BR', '1,5 KB'],
    [120000, 'en', '120 KB'],
    [3400000, 'en', '3.4 MB'],
    [3400000, 'pt-BR', '3,4 MB'],
    [15000000, 'en', '15 MB'],
    [999999, 'en', '1 MB'], // rounds up into the next unit, never "1,000 KB"
    [1200e9, 'en', '1,200 GB'],
    [1200e9, 'pt-BR', '1.200 GB'],
  ];
  for (const [n, locale, want] of cases) assert.equal(app.fmtBytes(n, locale), want, `${n} in ${locale}`);
});

test('DEVICE.info describes the phone in visible ASCII', () => {
  const cases = [
    ['Mozilla/5.0 (iPhone; CPU iPhone OS 17_5 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.5 Mobile/15E148 Safari/604.1', 5, 'Apple iPhone; iOS 17.5'],
    ['Mozilla/5.0 (iPad; CPU OS 16_1_2 like Mac OS X) AppleWebKit/605.1.15', 5, 'Apple iPad; iOS 16.1'],
    ['Mozilla/5.0 (iPod touch; CPU iPhone OS 15.4 like Mac OS X)', 5, 'Apple iPod; iOS 15.4'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 Version/17.5 Safari/605.1.15', 5, 'Apple iPad; iPadOS'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 Version/17.5 Safari/605.1.15', 0, ''],
    ['Mozilla/5.0 (Linux; Android 14; K) AppleWebKit/537.36 Chrome/124.0 Mobile Safari/537.36', 5, 'Android 14'],
    ['Mozilla/5.0 (Linux; Android 13.1; SM-S918B) AppleWebKit/537.36', 5, 'Android 13.1'],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/124.0 Safari/537.36', 0, ''],
  ];
  for (const [ua, touch, want] of cases) assert.equal(app.deviceInfo(ua, touch), want, ua);
  assert.equal(app.androidInfo('Pixel 8 Pro', '14.0.0', '14'), 'Pixel 8 Pro; Android 14');
  assert.equal(app.androidInfo('Galaxy\u00e9 S24', '', '13.1'), 'Galaxy S24; Android 13');
  assert.equal(app.androidInfo('x'.repeat(100), '14', '14').length, 80);
});

test('the suggested name comes from the device description', () => {
  assert.equal(app.suggestName('Apple iPhone; iOS 17.5', en), 'iPhone');
  assert.equal(app.suggestName('Apple iPad; iPadOS', en), 'iPad');
  assert.equal(app.suggestName('Pixel 8 Pro; Android 14', en), 'Pixel 8 Pro');
  assert.equal(app.suggestName('Android 14', en), en('app.default_name'));
  assert.equal(app.suggestName('', en), en('app.default_name'));
});

test('describe counts photos, videos and documents', () => {
  const f = (name, type = '') => ({ name, type, size: 1 });
  const three = [f('a.jpg'), f('b.JPG'), f('c.heic'), f('d.mov'), f('notes.txt')];
  assert.equal(app.describe(three, en), '3 photos, 1 video and 1 document');
  assert.equal(app.describe([f('a.png'), f('b')], en), '1 photo and 1 document');
  assert.equal(app.describe([f('clip', 'video/mp4')], en), '1 video');
  assert.equal(app.describe([f('x.dng'), f('y.webp')], en), '2 photos');
  if (fs.existsSync(path.join(__dirname, '..', '..', 'web', 'i18n', 'pt-BR.json'))) {
    assert.match(app.describe(three, dictionary('pt-BR')), /^3 .+, 1 .+ e 1 .+$/);
  }
});

test('file kinds and extensions', () => {
  assert.equal(app.ext('IMG_0001.HEIC'), 'heic');
  assert.equal(app.ext('.bashrc'), '');
  assert.equal(app.ext('README'), '');
  assert.equal(app.ext('archive.tar.gz'), 'gz');
  assert.equal(app.kindOf({ name: 'x.bin', type: 'image/png' }), 'photo');
  assert.equal(app.kindOf({ name: 'IMG.MOV', type: '' }), 'video');
  assert.equal(app.kindOf({ name: 'a.pdf', type: 'application/pdf' }), 'doc');
});

test('the batch request lists kinds in order of first appearance', () => {
  const one = app.batchRequest([{ name: 'IMG_0001.HEIC', size: 10 }], []);
  assert.deepEqual(one, { count: 1, bytes: 10, kinds: [{ ext: 'heic', count: 1 }], first: 'IMG_0001.HEIC', thumbs: [] });
  const four = app.batchRequest(
    [{ name: 'a.jpg', size: 1 }, { name: 'README', size: 2 }, { name: 'b.jpg', size: 3 }, { name: 'c.jpg', size: 4 }],
    [{ src: 'data:image/jpeg;base64,AA==', video: false }],
  );
  assert.deepEqual(four.kinds, [{ ext: 'jpg', count: 3 }, { ext: 'arq', count: 1 }]);
  assert.equal(four.bytes, 10);
  assert.equal('first' in four, false);
  assert.equal(four.thumbs.length, 1);
});

test('upload and inbox addresses are encoded like a form', () => {
  assert.equal(app.uploadPath('ab12', 'My photo & co.jpg', 1700000000000), '/api/batches/ab12/files?name=My+photo+%26+co.jpg&mtime=1700000000000');
  assert.equal(app.inboxPath([]), '/api/inbox?wait=25&have=');
  assert.equal(app.inboxPath(['a1', 'b2']), '/api/inbox?wait=25&have=a1,b2');
});

test('failed checks back off 8, 12, 20, then every 30 s; a found PC is checked every 20 s', () => {
  assert.deepEqual([1, 2, 3, 4, 5, 9].map((n) => app.nextCheckIn('off', n)), [8, 12, 20, 30, 30, 30]);
  assert.equal(app.nextCheckIn('on', 0), 20);
  assert.equal(app.nextCheckIn('on', 3), 20);
});

test('pull to refresh arms at 70 px of pull, that is 0.55 of the finger travel', () => {
  const short = app.pullAt(60);
  assert.ok(Math.abs(short.d - 33) < 1e-9);
  assert.equal(short.armed, false);
  const long = app.pullAt(130);
  assert.ok(Math.abs(long.d - 71.5) < 1e-9);
  assert.equal(long.armed, true);
  assert.equal(long.scale, 1);
  assert.equal(long.opacity, 1);
  assert.ok(Math.abs(long.y - (71.5 - 80)) < 1e-9);
  assert.equal(app.pullAt(400).y, 30); // the badge stops at 110 - 80
  assert.equal(app.pullAt(0).opacity, 0);
});

test('the recent list keeps eight entries, newest first, and drops old-format ones', () => {
  let list = [];
  for (let i = 1; i <= 9; i++) list = app.pushRecent(list, { kind: 'photo', title: `t${i}` });
  assert.equal(list.length, app.RECENT_MAX);
  assert.equal(list[0].title, 't9');
  assert.equal(list[7].title, 't2');
  assert.deepEqual(app.parseRecent('[{"kind":"doc","title":"a"},{"title":"old"},null,3]'), [{ kind: 'doc', title: 'a' }]);
  assert.deepEqual(app.parseRecent('not json'), []);
  assert.deepEqual(app.parseRecent(null), []);
  assert.deepEqual(app.parseRecent('{"kind":"doc"}'), []);
});

test('names are cut by bisection keeping the extension without its dot', () => {
  const width = (max) => (s) => s.length <= max;
  assert.equal(app.fitName('IMG_1234.jpeg', width(20)), 'IMG_1234.jpeg');
  assert.equal(app.fitName('IMG_123456789.jpeg', width(11)), 'IMG_12…jpeg');
  assert.equal(app.fitName('Holiday photo   with spaces.png', width(17)), 'Holiday photo…png');
  assert.equal(app.fitName('README', width(3)), 'RE…');
  assert.equal(app.fitName('abc.jpeg', width(0)), '…jpeg');
  assert.deepEqual(app.splitName('report.final.pdf'), { base: 'report.final', ext: 'pdf' });
  assert.deepEqual(app.splitName('archive.toolong'), { base: 'archive.toolong', ext: '' });
});

test('ages read now, minutes, hours, then the date', () => {
  const now = Date.UTC(2025, 2, 7, 12, 0, 0);
  assert.equal(app.age(now - 30e3, now, en, 'en'), en('app.now'));
  assert.equal(app.age(now - 5 * 60e3, now, en, 'en'), '5 min');
  assert.equal(app.age(now - 3 * 3600e3, now, en, 'en'), '3 h');
  assert.match(app.age(now - 26 * 3600e3, now, en, 'en'), /^(Mar 06|06 Mar)$/);
});

test('esc makes text safe inside HTML', () => {
  assert.equal(app.esc('<b a="1">&</b>'), '&lt;b a=&quot;1&quot;&gt;&amp;&lt;/b&gt;');
});

test('the pages carry what the program and the phone rely on', () => {
  const web = (f) => fs.readFileSync(path.join(__dirname, '..', '..', 'web', f), 'utf8');
  for (const page of ['index.html', 'setup.html']) {
    assert.ok(web(page).startsWith('<!doctype html>\n<html lang="pt-BR">\n<head>\n'), page);
  }
  const setup = web('setup.html');
  assert.equal(setup.split('{{HTTPS_URL}}').length, 2); // exactly once, the step 4 link
  assert.deepEqual([...setup.matchAll(/<script[^>]*src="([^"]+)"/g)].map((m) => m[1]), ['/i18n.js']);
  assert.deepEqual([...setup.matchAll(/<link[^>]*href="([^"]+)"/g)].map((m) => m[1]), ['/brand.css']);

  const manifest = JSON.parse(web('manifest.webmanifest'));
  assert.deepEqual(
    { ...manifest, icons: manifest.icons.map((i) => `${i.src} ${i.sizes} ${i.type}`) },
    {
      name: 'Tessary',
      short_name: 'Tessary',
      start_url: '/',
      scope: '/',
      display: 'standalone',
      background_color: '#f4f4f6',
      theme_color: '#f4f4f6',
      icons: ['/icon-180.png 180x180 image/png', '/icon-512.png 512x512 image/png'],
    },
  );
  for (const [file, size] of [['icon-180.png', 180], ['icon-512.png', 512]]) {
    const png = fs.readFileSync(path.join(__dirname, '..', '..', 'web', file));
    assert.equal(png.readUInt32BE(16), size);
    assert.equal(png.readUInt32BE(20), size);
    assert.equal(png[25], 2, `${file} is opaque RGB`);
  }
});
