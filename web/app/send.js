// Sending to the PC, as the user sees it: the send card opens the file picker, the transfer
// card waits for the PC's approval, then shows the uploads (two at a time) with their tiles,
// and ends ok or failed, naming the files that did not arrive with a way to send just those
// again. The upload rules themselves are in upload.js.

import { batchRequest } from './upload.js';
import { describe, ext, kindOf } from './format.js';
import { shrink, thumbOf } from './thumbs.js';
import { expandIn, fillLead, fitText, icon, release, setState, shake, thumbHtml, vibrate, wakeLock } from './views.js';
import { pushRecent } from './store.js';
import { byId as $, esc, isStatus, sleep } from './util.js';

const RING = 2 * Math.PI * 9; // the circumference of a tile's progress ring

export function createSend(app) {
  const { t, store, bytes } = app;
  let busy = false; // a send is in progress

  $('send').addEventListener('click', () => {
    if (busy) return;
    if (app.demo) app.demo.files().then(sendFiles);
    else $('picker').click();
  });
  $('picker').addEventListener('change', () => {
    const files = Array.from($('picker').files || []);
    $('picker').value = '';
    if (files.length) sendFiles(files);
  });

  // One tile per file, for two files or more.
  function buildStrip(files) {
    const strip = $('t-strip');
    strip.innerHTML = '';
    strip.hidden = files.length < 2;
    if (files.length < 2) return [];
    const tiles = files.map((f, i) => {
      const tile = document.createElement('div');
      tile.className = 'tile';
      tile.style.animationDelay = Math.min(i, 12) * 35 + 'ms';
      tile.innerHTML =
        thumbHtml(kindOf(f), ext(f.name), null) +
        `<span class="shade"><svg viewBox="0 0 24 24" class="ring"><circle cx="12" cy="12" r="9"/><circle class="fg" cx="12" cy="12" r="9" stroke-dasharray="${RING}" stroke-dashoffset="${RING}"/></svg></span>` +
        `<span class="mark">${icon('i-check', 'ok')}${icon('i-x', 'bad')}</span>`;
      strip.appendChild(tile);
      thumbOf(f, 92).then((src) => {
        if (src) tile.querySelector('.th').outerHTML = thumbHtml(kindOf(f), ext(f.name), src);
      });
      return tile;
    });
    return tiles;
  }

  async function sendFiles(files) {
    if (busy || !files.length) return;
    busy = true;
    $('send').disabled = true;
    const card = $('transfer');
    const total = files.reduce((s, f) => s + f.size, 0);
    const label = files.length === 1 ? files[0].name : describe(files, t);

    card.classList.remove('ok', 'fail');
    $('t-bar').parentElement.classList.add('waiting');
    $('t-bar').style.width = '0%';
    fillLead($('t-lead'), files[0], files.length);
    $('t-lead').classList.add('breathe');
    const tiles = buildStrip(files);
    $('t-meta').textContent = t('app.confirm_on_pc');
    $('t-meta').classList.add('accent');
    setState($('t-state'), 'wait');
    const shown = expandIn(card);
    fitText($('t-title'), t('app.waiting_pc'));

    // The PC's approval window shows up to three thumbnails, if they are made within 1.5 s.
    const media = files.filter((f) => kindOf(f) !== 'doc').slice(0, 3);
    const ready = await Promise.race([Promise.all(media.map((f) => thumbOf(f, 120))), sleep(1500).then(() => null)]);
    const sent = (ready || []).map((src, i) => src && { src, video: kindOf(media[i]) === 'video' }).filter(Boolean);

    const lock = await wakeLock();
    let batchId;
    try {
      const res = await app.api.startBatch(batchRequest(files, sent));
      batchId = res.batch_id;
    } catch (e) {
      release(lock);
      await shown;
      // A decision on the PC stands; anything else can be tried again.
      if (isStatus(e, 403)) return finish(files, false, t('app.refused'), label, total);
      if (isStatus(e, 507)) return finish(files, false, t('app.no_space'), spaceShort(e.body) || label, total, files);
      return finish(files, false, t('app.send_failed'), label, total, files);
    }

    $('t-bar').parentElement.classList.remove('waiting');
    $('t-lead').classList.remove('breathe');
    $('t-meta').classList.remove('accent');
    const start = performance.now();
    const loaded = files.map(() => 0);
    let done = 0;
    let next = 0;
    const missed = [];

    const draw = () => {
      const sum = loaded.reduce((s, x) => s + x, 0);
      const secs = (performance.now() - start) / 1000;
      const speed = secs > 0.3 ? sum / secs : 0;
      $('t-bar').style.width = (total ? Math.min(1, sum / total) : 1) * 100 + '%';
      const title = files.length === 1 ? label : t('app.sending_n', { a: Math.min(done + 1, files.length), b: files.length });
      if ($('t-title').dataset.full !== title) fitText($('t-title'), title);
      let meta = t('common.of', { a: bytes(sum), b: bytes(total) });
      if (speed) meta += ' · ' + bytes(speed) + '/s';
      $('t-meta').textContent = meta;
    };
    const ring = (i, frac) => {
      const fg = tiles[i] && tiles[i].querySelector('.fg');
      if (fg) fg.setAttribute('stroke-dashoffset', String(RING * (1 - frac)));
    };
    draw();

    // Two workers share the next-file counter; each file is taken by exactly one of them.
    const worker = async () => {
      while (next < files.length) {
        const i = next++;
        const f = files[i];
        if (tiles[i]) tiles[i].classList.add('active');
        try {
          await app.api.upload(batchId, f, (n) => {
            loaded[i] = Math.min(n, f.size);
            ring(i, f.size ? loaded[i] / f.size : 1);
            draw();
          });
          loaded[i] = f.size;
          ring(i, 1);
          if (tiles[i]) tiles[i].classList.add('done');
        } catch {
          // What the PC did not keep does not count as sent, however far it got.
          loaded[i] = 0;
          ring(i, 0);
          missed.push(i);
          if (tiles[i]) tiles[i].classList.add('failed');
        }
        if (tiles[i]) tiles[i].classList.remove('active');
        done++;
        draw();
      }
    };
    await Promise.all(Array.from({ length: Math.min(2, files.length) }, worker));
    await app.api.finishBatch(batchId).catch(() => {});
    release(lock);
    if (!missed.length) return finish(files, true, label, t('app.sent_ok'), total);
    const again = missed.sort((a, b) => a - b).map((i) => files[i]);
    return finish(files, false, t('app.n_failed', { a: again.length, b: files.length }), t('app.try_again'), total, again);
  }

  // What the PC needs free for the batch and what it has, as it answered.
  function spaceShort(sizes) {
    const known = (n) => Number.isFinite(n) && n >= 0;
    if (!sizes || !known(sizes.needed) || !known(sizes.free)) return '';
    return t('app.no_space_sizes', { needed: bytes(sizes.needed), free: bytes(sizes.free) });
  }

  // The files that did not arrive, named, with the choice to send just those again.
  function offerRetry(failedFiles) {
    const list = $('t-failed');
    list.innerHTML = failedFiles.map((f) => `<li>${icon('i-x')}<span title="${esc(f.name)}">${esc(f.name)}</span></li>`).join('');
    list.hidden = false;
    $('t-actions').hidden = false;
    return new Promise((resolve) => {
      $('t-retry').onclick = () => resolve(true);
      $('t-dismiss').onclick = () => resolve(false);
    });
  }

  // The card's last look, a recent entry, then the card moves into the recent list. `retry`:
  // the files the user may send again.
  async function finish(files, ok, title, meta, total, retry) {
    const card = $('transfer');
    $('t-bar').parentElement.classList.remove('waiting');
    $('t-lead').classList.remove('breathe');
    $('t-meta').classList.remove('accent');
    if (ok) $('t-bar').style.width = '100%';
    card.classList.add(ok ? 'ok' : 'fail');
    fitText($('t-title'), title);
    $('t-meta').textContent = meta;
    setState($('t-state'), ok ? 'ok' : 'fail');
    if (!ok) shake(card);
    vibrate(ok ? 20 : [30, 60, 30]);

    const first = files[0];
    const entry = {
      ok,
      title: files.length === 1 ? first.name : describe(files, t),
      sub: ok ? bytes(total) : title,
      kind: kindOf(first),
      ext: ext(first.name),
      thumb: await shrink(await thumbOf(first), 84),
      count: files.length,
      at: Date.now(),
    };
    store.recent = pushRecent(store.recent, entry);
    let again = false;
    if (retry && retry.length) {
      again = await offerRetry(retry);
      $('t-retry').onclick = $('t-dismiss').onclick = null;
    } else {
      await sleep(ok ? 1100 : 2200);
    }
    // Sends fly only when they succeeded.
    await app.recent.moveIn(entry, ok, card, $('t-lead'));
    card.classList.remove('ok', 'fail');
    $('t-strip').innerHTML = '';
    $('t-failed').hidden = $('t-actions').hidden = true;
    $('t-failed').innerHTML = '';
    busy = false;
    app.conn.redraw();
    if (again) sendFiles(retry);
  }

  return {
    sendFiles,
    get busy() {
      return busy;
    },
  };
}
