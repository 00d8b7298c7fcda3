'use strict';
// Keeps a copy of the app's own files so that the Home Screen app opens at once even when the
// PC is off or slow: the network is asked first, the copy answers after 2.5 s. The API is never
// cached.

const CACHE = 'tessary-v13';
const PATHS = [
  '/',
  '/brand.css',
  '/app.css',
  '/app.js',
  '/i18n.js',
  '/manifest.webmanifest',
  '/icon-180.png',
  '/icon-512.png',
  '/fonts/InterVariable.woff2',
];
const CACHE_WAIT_MS = 2500;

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
  const fromNetwork = network.catch(() => cached);
  const fromCache = new Promise((resolve) => setTimeout(() => resolve(cached), CACHE_WAIT_MS));
  return Promise.race([fromNetwork, fromCache]);
}
