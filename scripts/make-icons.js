#!/usr/bin/env node
// Draws the app's Home Screen icons, web/icon-180.png and web/icon-512.png: opaque squares with
// the brand's diagonal gradient and a white "upload" glyph of round-capped strokes (an arrow
// pointing up above a bar). Node's own zlib writes the PNG; no image library is needed.
// Usage: node scripts/make-icons.js [output folder, default web/]
'use strict';
const fs = require('fs');
const path = require('path');
const zlib = require('zlib');

const FROM = [0x5b, 0x5b, 0xf0]; // top-left
const TO = [0x8a, 0x5c, 0xf6]; // bottom-right

// The glyph in a unit square: segments drawn with round caps.
const STROKE = 0.052; // half of the stroke width
const SEGMENTS = [
  [0.5, 0.26, 0.5, 0.58], // shaft
  [0.5, 0.26, 0.37, 0.39], // arrow head, left
  [0.5, 0.26, 0.63, 0.39], // arrow head, right
  [0.32, 0.73, 0.68, 0.73], // bar
];

function distanceToSegment(px, py, [ax, ay, bx, by]) {
  const dx = bx - ax;
  const dy = by - ay;
  const t = Math.max(0, Math.min(1, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)));
  return Math.hypot(px - ax - t * dx, py - ay - t * dy);
}

function render(size) {
  const rgb = Buffer.alloc(size * size * 3);
  for (let y = 0; y < size; y++) {
    for (let x = 0; x < size; x++) {
      const u = (x + 0.5) / size;
      const v = (y + 0.5) / size;
      const g = (u + v) / 2; // 0 at the top-left corner, 1 at the bottom-right one
      const d = Math.min(...SEGMENTS.map((s) => distanceToSegment(u, v, s)));
      const cover = Math.max(0, Math.min(1, (STROKE - d) * size + 0.5)); // one pixel of antialiasing
      for (let c = 0; c < 3; c++) {
        const base = FROM[c] + (TO[c] - FROM[c]) * g;
        rgb[(y * size + x) * 3 + c] = Math.round(base + (255 - base) * cover);
      }
    }
  }
  return rgb;
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

function png(size) {
  const rgb = render(size);
  const rows = Buffer.alloc(size * (size * 3 + 1));
  for (let y = 0; y < size; y++) {
    rows[y * (size * 3 + 1)] = 0; // no filter
    rgb.copy(rows, y * (size * 3 + 1) + 1, y * size * 3, (y + 1) * size * 3);
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header[8] = 8; // bits per channel
  header[9] = 2; // RGB, no alpha
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', zlib.deflateSync(rows, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

const out = process.argv[2] || path.join(__dirname, '..', 'web');
for (const size of [180, 512]) {
  const file = path.join(out, `icon-${size}.png`);
  fs.writeFileSync(file, png(size));
  console.log(`${file}: ${size}x${size}`);
}
