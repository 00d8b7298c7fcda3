// Thumbnails of the phone's files: square JPEG pictures made on a canvas, at most two at a
// time, once per file. Photos decode as images, videos give a frame near their start; a
// document, or anything that cannot be drawn within 10 s, has none (null).

import { kindOf } from './format.js';
import { gate } from './util.js';

const made = new WeakMap();
const twoAtATime = gate(2);

export function thumbOf(file, size = 120) {
  if (!made.has(file)) made.set(file, kindOf(file) === 'doc' ? Promise.resolve(null) : twoAtATime(() => makeThumb(file, size)));
  return made.get(file);
}

// A stored thumbnail made smaller (the recent list keeps them at 84 pixels).
export function shrink(dataUrl, size) {
  if (!dataUrl) return Promise.resolve(null);
  return new Promise((resolve) => {
    const img = new Image();
    img.onload = () => {
      try {
        resolve(square(img, img.naturalWidth, img.naturalHeight, size));
      } catch {
        resolve(null);
      }
    };
    img.onerror = () => resolve(null);
    img.src = dataUrl;
  });
}

function square(source, w, h, size) {
  if (!w || !h) return null;
  const side = Math.min(w, h);
  const c = document.createElement('canvas');
  c.width = c.height = size;
  c.getContext('2d').drawImage(source, (w - side) / 2, (h - side) / 2, side, side, 0, 0, size, size);
  return c.toDataURL('image/jpeg', 0.72);
}

async function makeThumb(file, size) {
  const url = URL.createObjectURL(file);
  try {
    if (kindOf(file) === 'photo') {
      const img = new Image();
      img.decoding = 'async';
      img.src = url;
      await img.decode();
      return square(img, img.naturalWidth, img.naturalHeight, size);
    }
    return await videoFrame(url, size);
  } catch {
    return null;
  } finally {
    URL.revokeObjectURL(url);
  }
}

function videoFrame(url, size) {
  return new Promise((resolve) => {
    const v = document.createElement('video');
    let done = false;
    const end = (result) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      v.removeAttribute('src');
      v.load();
      resolve(result);
    };
    const timer = setTimeout(() => end(null), 10000);
    v.muted = true;
    v.playsInline = true;
    v.preload = 'metadata';
    v.onloadedmetadata = () => {
      const d = v.duration;
      v.currentTime = Math.min(0.15, isFinite(d) && d > 0 ? d / 2 : 0.5);
    };
    v.onseeked = () => {
      try {
        end(square(v, v.videoWidth, v.videoHeight, size));
      } catch {
        end(null);
      }
    };
    v.onerror = () => end(null);
    v.src = url;
  });
}
