// The pieces the screens are drawn with: motion (cards that expand, collapse, fade, shake and
// fly), the toast, the wake lock and vibration, names fitted on one line, icons, thumbnails
// with their kind placeholders, and the state badge of a card.

import { ext, fitName, kindOf, toastMs } from './format.js';
import { thumbOf } from './thumbs.js';
import { byId as $, esc } from './util.js';

export const EASE = 'cubic-bezier(.2,.8,.2,1)';

/* ----- Motion ----- */

let reducedMotion = null;
export function calm() {
  if (!reducedMotion) reducedMotion = matchMedia('(prefers-reduced-motion: reduce)');
  return reducedMotion.matches;
}

// A direct child of the main grid also slides its bottom margin, so that its neighbours move
// instead of jumping.
function inGrid(el) {
  return el.parentElement && el.parentElement.id === 'grid';
}
function naturalBox(el) {
  const cs = getComputedStyle(el);
  return { h: el.getBoundingClientRect().height, pt: cs.paddingTop, pb: cs.paddingBottom };
}

export async function expandIn(el) {
  el.hidden = false;
  if (calm() || !el.getClientRects().length) return;
  const box = naturalBox(el);
  const from = { height: '0px', paddingTop: '0px', paddingBottom: '0px', opacity: 0, transform: 'scale(.97)' };
  const to = { height: box.h + 'px', paddingTop: box.pt, paddingBottom: box.pb, opacity: 1, transform: 'none' };
  if (inGrid(el)) {
    from.marginBottom = '-18px';
    to.marginBottom = '0px';
  }
  el.style.overflow = 'hidden';
  const a = el.animate([from, to], { duration: 460, easing: EASE });
  await a.finished.catch(() => {});
  el.style.overflow = '';
}

export async function collapseOut(el) {
  if (el.hidden) return;
  if (!calm()) {
    const box = naturalBox(el);
    const from = { height: box.h + 'px', paddingTop: box.pt, paddingBottom: box.pb, opacity: 1, transform: 'none' };
    const to = { height: '0px', paddingTop: '0px', paddingBottom: '0px', opacity: 0, transform: 'scale(.97)' };
    if (inGrid(el)) {
      from.marginBottom = '0px';
      to.marginBottom = '-18px';
    }
    el.style.overflow = 'hidden';
    const a = el.animate([from, to], { duration: 440, easing: EASE, fill: 'forwards' });
    await a.finished.catch(() => {});
    el.style.overflow = '';
    el.hidden = true;
    a.cancel();
    return;
  }
  el.hidden = true;
}

export function fadeIn(el) {
  el.hidden = false;
  if (calm()) return Promise.resolve();
  return el
    .animate([{ opacity: 0, transform: 'translateY(8px)' }, { opacity: 1, transform: 'none' }], {
      duration: 380,
      easing: EASE,
    })
    .finished.catch(() => {});
}

export function shake(el) {
  if (calm()) return;
  el.animate(
    [
      { transform: 'none' },
      { transform: 'translateX(-6px)' },
      { transform: 'translateX(6px)' },
      { transform: 'translateX(-6px)' },
      { transform: 'translateX(6px)' },
      { transform: 'none' },
    ],
    { duration: 450, easing: 'ease-in-out' },
  );
}

// A copy of `source` flies along an arc from the box `from` to the box `to`.
export function flyThumb(source, from, to) {
  const ghost = source.cloneNode(true);
  ghost.classList.add('flying');
  Object.assign(ghost.style, {
    position: 'fixed',
    left: from.left + 'px',
    top: from.top + 'px',
    width: from.width + 'px',
    height: from.height + 'px',
    margin: '0',
    zIndex: 50,
    transformOrigin: 'center',
  });
  document.body.appendChild(ghost);
  const dx = to.left + to.width / 2 - (from.left + from.width / 2);
  const dy = to.top + to.height / 2 - (from.top + from.height / 2);
  const endScale = to.width / from.width;
  const midScale = (1.12 * (from.width + to.width)) / 2 / from.width;
  const a = ghost.animate(
    [
      { transform: 'translate(0,0) scale(1)', boxShadow: '0 0 0 rgba(0,0,0,0)' },
      { transform: `translate(${dx * 0.45}px, ${dy * 0.45 - 34}px) scale(${midScale})`, boxShadow: '0 18px 40px rgba(12,12,16,.28)', offset: 0.45 },
      { transform: `translate(${dx}px, ${dy}px) scale(${endScale})`, boxShadow: '0 0 0 rgba(0,0,0,0)' },
    ],
    { duration: 720, easing: 'cubic-bezier(.45,0,.2,1)', fill: 'forwards' },
  );
  return a.finished.catch(() => {}).then(() => ghost.remove());
}

/* ----- Toast, wake lock, vibration ----- */

let toastTimer = 0;
export function toast(text) {
  const el = $('toast');
  el.textContent = text;
  el.classList.add('show');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => el.classList.remove('show'), toastMs(text));
}

export async function wakeLock() {
  try {
    if (navigator.wakeLock) return await navigator.wakeLock.request('screen');
  } catch {}
  return null;
}
export function release(lock) {
  if (lock) lock.release().catch(() => {});
}

export function vibrate(pattern) {
  try {
    navigator.vibrate && navigator.vibrate(pattern);
  } catch {}
}

/* ----- Names on one line ----- */

export function fitText(el, text) {
  el.dataset.full = text;
  el.title = text;
  el.textContent = text;
  refit(el);
}
export function refit(el) {
  const full = el.dataset.full;
  if (full == null) return;
  el.textContent = full;
  if (!el.clientWidth) return; // a hidden box keeps the plain ellipsis of the style sheet
  el.textContent = fitName(full, (s) => {
    el.textContent = s;
    return el.scrollWidth <= el.clientWidth;
  });
}
// Fitted names are fitted again when the width changes.
export function refitOnResize() {
  let frame = 0;
  addEventListener('resize', () => {
    cancelAnimationFrame(frame);
    frame = requestAnimationFrame(() => document.querySelectorAll('.fit').forEach(refit));
  });
}

/* ----- Icons, thumbnails, badges ----- */

const KIND_ICON = { photo: 'i-photo', video: 'i-video', doc: 'i-doc' };
export const icon = (id, cls = '') => `<svg class="svg-i ${cls}"><use href="#${id}"/></svg>`;

export function thumbHtml(kind, extension, src) {
  const play = kind === 'video' ? `<span class="play">${icon('i-play')}</span>` : '';
  if (src) return `<span class="th"><img alt="" src="${esc(src)}">${play}</span>`;
  const label = extension ? `<b>${esc(extension.slice(0, 4).toUpperCase())}</b>` : '';
  return `<span class="th ph k-${kind}">${icon(KIND_ICON[kind])}${label}${play}</span>`;
}

// A card's leading thumbnail, stacked with a count for several files.
export function leadHtml(kind, extension, src, count) {
  const stack = count > 1 ? ' stack' : '';
  const badge = count > 1 ? `<span class="count">${count}</span>` : '';
  return `<div class="lead-in${stack}">${thumbHtml(kind, extension, src)}${badge}</div>`;
}

// The placeholder at once, the real thumbnail when it is made (if the lead still shows `file`).
export function fillLead(el, file, count) {
  el.innerHTML = leadHtml(kindOf(file), ext(file.name), null, count);
  thumbOf(file).then((src) => {
    if (src && el.dataset.for === file.name) el.innerHTML = leadHtml(kindOf(file), ext(file.name), src, count);
  });
  el.dataset.for = file.name;
}

// The badge at a card's end: 'wait', 'ok', 'fail', 'in' or '' for none.
export function setState(el, what) {
  el.className = 'state ' + what;
  el.innerHTML =
    what === 'wait' ? '<span class="spinner"></span>' : what === 'ok' ? icon('i-check') : what === 'fail' ? icon('i-x') : what === 'in' ? icon('i-down') : '';
}
