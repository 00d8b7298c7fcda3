'use strict';
// Keeps a copy of the app's own files so that the Home Screen app opens at once even when the
// PC is off or slow: the network is asked first, the copy answers after 2.5 s. The API is never
// cached, nor is the demonstration module, which only "?demo" loads.

// A new list comes with a new name: the new worker fills its own cache while the old one keeps
// answering from a whole set of the old files, and its activation drops the old cache.
const CACHE = 'tessary-v14';
const PATHS = [
  '/',
  '/brand.css',
  '/app.css',
  '/app/cards.css',
  '/app/overlays.css',
  '/i18n.js',
  '/app.js',
  '/app/api.js',
  '/app/connection.js',
  '/app/format.js',
  '/app/pairing.js',
  '/app/receive.js',
  '/app/recent.js',
  '/app/refresh.js',
  '/app/screens.js',
  '/app/send.js',
  '/app/store.js',
  '/app/thumbs.js',
  '/app/upload.js',
  '/app/util.js',
  '/app/views.js',
  '/manifest.webmanifest',
  '/icon-180.png',
  '/icon-512.png',
  '/fonts/InterVariable.woff2',
];
const CACHE_WAIT_MS = 2500;
// After the copy had to answer for a silent PC, the other files of the same start do not wait
// again: each waiting its own 2.5 s would put the app seconds behind. Any answer from the
// network ends this.
const SILENT_GRACE_MS = 10000;
let silentAt = 0;

self.addEventListener('install', (event) => {
  event.waitUntil(
    caches
      .open(CACHE)
      .then((cache) => cache.addAll(PATHS))
      .then(() => self.skipWaiting()),
  );
});

self.addEventListener('activate', (event) => {
  event.waitUntil(
    caches
      .keys()
      .then((names) => Promise.all(names.filter((n) => n !== CACHE).map((n) => caches.delete(n))))
      .then(() => self.clients.claim()),
  );
});

self.addEventListener('fetch', (event) => {
  const req = event.request;
  if (req.method !== 'GET') return;
  const url = new URL(req.url);
  if (url.origin !== self.location.origin || !PATHS.includes(url.pathname)) return;

  let saved = Promise.resolve();
  const network = fetch(req).then((res) => {
    silentAt = 0;
    if (res.ok) {
      const copy = res.clone();
      saved = caches.open(CACHE).then((cache) => cache.put(req, copy));
    }
    return res;
  });
  // A network answer that comes after the copy was given still refreshes the copy.
  event.waitUntil(network.then(() => saved).catch(() => {}));
  event.respondWith(answer(req, network));
});

async function answer(req, network) {
  const cached = await caches.match(req, { cacheName: CACHE });
  if (!cached) return network;
  // Whichever comes first: the network (its failure falls back to the copy) or the copy
  // once the wait is over.
  let answered = false;
  const fromNetwork = network.then(
    (res) => {
      answered = true;
      return res;
    },
    () => cached,
  );
  const wait = Date.now() - silentAt < SILENT_GRACE_MS ? 0 : CACHE_WAIT_MS;
  const fromCache = new Promise((resolve) =>
    setTimeout(() => {
      if (!answered) silentAt = Date.now();
      resolve(cached);
    }, wait),
  );
  return Promise.race([fromNetwork, fromCache]);
}
