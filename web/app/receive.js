// Receiving from the PC: the inbox long poll, the downloads, the incoming card, saving through
// the share sheet (or the browser's downloads), the acknowledgements that let the PC drop a
// saved file, and the large files handed to the browser's download manager through a link.

import { describe, ext, kindOf } from './format.js';
import { shrink, thumbOf } from './thumbs.js';
import { collapseOut, expandIn, fadeIn, fitText, leadHtml, refit, release, setState, toast, vibrate, wakeLock } from './views.js';
import { pushRecent } from './store.js';
import { byId as $, isStatus, sleep } from './util.js';

const SAVE_GAP_MS = 1200; // between two files handed to the browser's downloads, one at a time
// From this size a file from the PC is not held in the page: the browser's own download manager
// fetches it to disk through a single-use link (iOS ends a page that holds a few of them).
const BIG_FILE = 50 * 1024 * 1024;
// How long a file handed to the download manager is not offered again while its download has
// not started yet (the browser may first ask the user); once started, the PC says so.
const HANDED_GRACE_MS = 120000;

// Wait before the n-th retry (from 0) of an acknowledgement the PC has not confirmed.
export function ackRetryMs(n) {
  return Math.min(60000, 1000 * 2 ** Math.min(n, 6));
}

// Handed files stay out of the card while the PC lists them as being fetched, or while their
// download may still be about to start; one the PC no longer lists was delivered, and one
// whose download was cut is offered again. Gives the handed entries still out.
export function stillHanded(handed, items, now) {
  const byId = new Map(items.map((it) => [it.id, it]));
  return handed.filter((h) => byId.has(h.id) && (byId.get(h.id).fetching || now - h.at < HANDED_GRACE_MS));
}

// What describes an item whose bytes the page does not hold.
const asFile = (it) => it.file || { name: it.name, type: it.type, size: it.size };

const visible = () => document.visibilityState === 'visible';

export function createReceive(app) {
  const { t, store, bytes } = app;
  const inbox = { gen: 0, items: new Map(), downloading: false, saving: false };

  // Acknowledgements: each saved file's id stays in storage until the PC answers 204 (or 404:
  // it no longer has it), retried with back-off, across restarts of the app. A saved file is
  // never listed or downloaded again, even while its acknowledgement is on its way.
  const acks = { confirmed: new Set(), running: false, timer: 0, tries: 0 };
  const isSaved = (id) => acks.confirmed.has(id) || store.acks.includes(id);
  function queueAck(id) {
    if (!store.acks.includes(id)) store.acks = [...store.acks, id];
    acks.tries = 0;
    flushAcks();
  }
  function settleAck(id) {
    acks.confirmed.add(id);
    store.acks = store.acks.filter((x) => x !== id);
  }
  async function flushAcks() {
    if (acks.running || !store.token) return;
    acks.running = true;
    clearTimeout(acks.timer);
    let failed = false;
    try {
      // Ids queued while this run is under way are taken too.
      const tried = new Set();
      for (let id; (id = store.acks.find((x) => !tried.has(x))); ) {
        tried.add(id);
        try {
          await app.api.ack(id);
          settleAck(id);
        } catch (e) {
          if (isStatus(e, 404)) settleAck(id);
          else {
            failed = true;
            break;
          }
        }
      }
    } finally {
      acks.running = false;
    }
    if (failed) acks.timer = setTimeout(flushAcks, ackRetryMs(acks.tries++));
    else acks.tries = 0;
  }

  // A newer loop supersedes an older one, whose pending answer is then ignored.
  function stop() {
    inbox.gen++;
  }

  async function start() {
    if (!store.token) return;
    const gen = ++inbox.gen;
    while (gen === inbox.gen && store.token && visible()) {
      try {
        // Saved files still waiting for their acknowledgement are held too, so the PC does
        // not answer at once for them; so are files handed to the browser's downloads.
        const have = [...new Set([...inbox.items.keys(), ...store.acks, ...store.handed.map((h) => h.id)])];
        const res = await app.api.inbox(have);
        if (gen !== inbox.gen) return;
        const items = (res && res.items) || [];
        const handed = keepHanded(items);
        const listed = new Map(items.filter((it) => !isSaved(it.id) && !handed.has(it.id)).map((it) => [it.id, it]));
        for (const [id, it] of listed) {
          if (!inbox.items.has(id)) {
            inbox.items.set(id, { id, name: it.name, size: it.size, type: it.type, file: null, loaded: 0, big: it.size >= BIG_FILE });
          }
        }
        for (const [id, it] of inbox.items) if (!listed.has(id) && !it.file) inbox.items.delete(id);
        render();
        downloadAll();
      } catch (e) {
        if (gen !== inbox.gen) return;
        if (isStatus(e, 401)) return;
        await sleep(4000);
      }
    }
  }

  function keepHanded(items) {
    const kept = stillHanded(store.handed, items, Date.now());
    store.handed = kept;
    return new Set(kept.map((h) => h.id));
  }
  function markHanded(id) {
    store.handed = [...store.handed.filter((h) => h.id !== id), { id, at: Date.now() }];
  }

  // One run at a time, first item without a file first; large files are left to their links.
  async function downloadAll() {
    if (inbox.downloading) return;
    inbox.downloading = true;
    const lock = await wakeLock();
    try {
      for (;;) {
        const item = [...inbox.items.values()].find((it) => !it.file && !it.big);
        if (!item) break;
        try {
          const blob = await app.api.download(item, (n) => {
            item.loaded = n;
            render();
          });
          if (inbox.items.get(item.id) !== item) continue;
          item.file = new File([blob], item.name, { type: item.type || blob.type || '', lastModified: Date.now() });
          item.loaded = item.size;
          render();
        } catch (e) {
          if (isStatus(e, 404, 410)) {
            inbox.items.delete(item.id);
            render();
            continue;
          }
          await sleep(3000);
          if (!visible()) break;
        }
      }
    } finally {
      inbox.downloading = false;
      release(lock);
      render();
    }
  }

  // The incoming card; not redrawn while saving.
  let cardKey = '';
  let cardReady = false;
  function render() {
    if (inbox.saving) return;
    const card = $('incoming');
    const items = [...inbox.items.values()];
    if (!items.length) {
      if (!card.hidden) collapseOut(card);
      cardKey = '';
      cardReady = false;
      return;
    }
    const wasHidden = card.hidden;
    const total = items.reduce((s, it) => s + it.size, 0);
    const loaded = items.reduce((s, it) => s + (it.big ? it.size : Math.min(it.loaded, it.size)), 0);
    const ready = items.filter((it) => it.file || it.big);
    const all = ready.length === items.length;
    const pc = app.conn.pcName || 'PC';

    // The leading thumbnail changes only with the list of ids or their ready states.
    const key = items.map((it) => it.id + (it.file || it.big ? '+' : '-')).join(',');
    if (key !== cardKey) {
      cardKey = key;
      const first = items[0];
      const f = asFile(first);
      $('i-lead').innerHTML = leadHtml(kindOf(f), ext(f.name), null, items.length);
      if (first.file) {
        thumbOf(first.file).then((src) => {
          if (src && cardKey === key) $('i-lead').innerHTML = leadHtml(kindOf(f), ext(f.name), src, items.length);
        });
      }
    }
    $('i-bar').style.width = (total ? loaded / total : 1) * 100 + '%';
    $('i-barbox').classList.toggle('ok', all);
    card.classList.toggle('ready', all);
    if (all) {
      fitText($('i-title'), items.length === 1 ? items[0].name : describe(ready.map(asFile), t));
      $('i-meta').textContent = t('app.from_pc', { pc }) + ' · ' + bytes(total);
      setState($('i-state'), 'in');
      if (!cardReady) {
        cardReady = true;
        const save = $('i-save');
        save.classList.add('pulse');
        if (!wasHidden) fadeIn(save);
        else save.hidden = false;
      }
    } else {
      const title = items.length === 1 ? items[0].name : t('app.receiving_n', { a: Math.min(ready.length + 1, items.length), b: items.length });
      if ($('i-title').dataset.full !== title) fitText($('i-title'), title);
      $('i-meta').textContent = t('app.from_pc', { pc }) + ' · ' + t('common.of', { a: bytes(loaded), b: bytes(total) });
      if (!$('i-state').classList.contains('wait')) setState($('i-state'), 'wait');
      cardReady = false;
      $('i-save').hidden = true;
    }
    if (wasHidden && app.screens.current === 'home') {
      expandIn(card).then(() => refit($('i-title')));
      vibrate(15);
    } else if (wasHidden) {
      card.hidden = false;
    }
  }

  // Saving: the share sheet when the browser can share these files (cancelling it saves
  // nothing and acknowledges nothing), else one download link after another.
  $('i-save').addEventListener('click', async () => {
    const all = [...inbox.items.values()].filter((it) => it.file || it.big);
    if (!all.length || inbox.saving) return;
    const items = all.filter((it) => it.file);
    const bigs = all.filter((it) => !it.file);
    const files = items.map((it) => it.file);
    let shared = false;
    if (files.length && navigator.canShare && navigator.share) {
      let can = false;
      try {
        can = navigator.canShare({ files });
      } catch {}
      if (can) {
        try {
          await navigator.share({ files });
          shared = true;
        } catch (e) {
          if (e && e.name === 'AbortError') {
            toast(t('app.not_saved'));
            return;
          }
        }
      }
    }
    inbox.saving = true;
    $('i-save').classList.remove('pulse');
    if (shared) {
      for (const it of items) queueAck(it.id);
    } else {
      // One after another: a browser that is handed several downloads at once may keep only
      // the last. Each file is acknowledged once its own download has had time to start.
      for (const it of items) {
        const url = URL.createObjectURL(it.file);
        saveByLink(url, it.name);
        setTimeout(() => URL.revokeObjectURL(url), 60000);
        await sleep(SAVE_GAP_MS);
        queueAck(it.id);
      }
    }
    // Large files go straight from the PC to the browser's downloads, one after another too.
    // The PC counts each delivered once it has sent it whole; a file whose link cannot be had
    // stays in the card.
    const handed = [];
    for (const it of bigs) {
      try {
        const { url } = await app.api.link(it.id);
        saveByLink(url, it.name);
        markHanded(it.id);
        handed.push(it);
      } catch (e) {
        if (isStatus(e, 404, 410)) inbox.items.delete(it.id);
        continue;
      }
      await sleep(SAVE_GAP_MS);
    }
    const done = [...items, ...handed];
    if (!done.length) {
      inbox.saving = false;
      render();
      return;
    }
    const doneFiles = done.map(asFile);
    const total = done.reduce((s, it) => s + it.size, 0);
    const first = doneFiles[0];
    const entry = {
      ok: true,
      dir: 'in',
      title: doneFiles.length === 1 ? first.name : describe(doneFiles, t),
      sub: t('app.received') + ' · ' + bytes(total),
      kind: kindOf(first),
      ext: ext(first.name),
      thumb: first instanceof Blob ? await shrink(await thumbOf(first), 84) : null,
      count: doneFiles.length,
      at: Date.now(),
    };
    store.recent = pushRecent(store.recent, entry);
    for (const it of done) inbox.items.delete(it.id);
    // Received files always fly.
    await app.recent.moveIn(entry, true, $('incoming'), $('i-lead'));
    $('i-save').hidden = true;
    $('i-lead').innerHTML = '';
    setState($('i-state'), '');
    cardKey = '';
    cardReady = false;
    inbox.saving = false;
    render();
  });

  function saveByLink(url, name) {
    const a = document.createElement('a');
    a.href = url;
    a.download = name;
    document.body.appendChild(a);
    a.click();
    a.remove();
  }

  return {
    inbox,
    start,
    stop,
    render,
    flushAcks,
    // Unpaired: the loop ends and its items are forgotten.
    forget() {
      stop();
      inbox.items.clear();
      render();
    },
    // Something is on its way or waiting to be saved.
    busy: () => inbox.downloading || inbox.saving || inbox.items.size > 0,
  };
}
