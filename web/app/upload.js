// Sending files to the PC: the batch request, the upload addresses, and the resume rule that
// carries a file across broken connections. No page here: the transfer itself comes in as
// `put`, so the rules run in Node as they run on the phone.

import { ext } from './format.js';
import { HttpError, sleep } from './util.js';

// Retries in a row that bring no byte further before an upload counts as failed (about
// two and a half minutes of waiting).
export const UPLOAD_TRIES = 8;
// An upload whose bytes stop moving this long is broken off and resumed.
export const UPLOAD_STALL_MS = 30000;

export function batchRequest(files, thumbs) {
  const kinds = [];
  for (const f of files) {
    const e = ext(f.name) || 'arq';
    const k = kinds.find((x) => x.ext === e);
    if (k) k.count++;
    else kinds.push({ ext: e, count: 1 });
  }
  const req = { count: files.length, bytes: files.reduce((s, f) => s + f.size, 0), kinds };
  if (files.length === 1) req.first = files[0].name;
  req.thumbs = thumbs;
  return req;
}

// Query of an upload, encoded the way an HTML form does it (a space becomes "+").
export function uploadPath(batchId, name, mtime) {
  const q = new URLSearchParams({ name, mtime: String(mtime) });
  return `/api/batches/${encodeURIComponent(batchId)}/files?${q}`;
}

// Where the PC tells how much of an upload it keeps.
export function keptPath(batchId, name, size) {
  const q = new URLSearchParams({ name, size: String(size) });
  return `/api/batches/${encodeURIComponent(batchId)}/files?${q}`;
}

// What the PC's answer to keptPath allows to resume from: only a part strictly inside the file.
export function keptBytes(answer, size) {
  const n = answer && answer.received;
  return Number.isSafeInteger(n) && n > 0 && n < size ? n : 0;
}

// The header of a PUT that sends the rest of a file from byte `from`.
export function contentRange(from, size) {
  return `bytes ${from}-${size - 1}/${size}`;
}

// Wait before the n-th retry (from 0) of an upload that broke off: 1 s doubling up to 30 s.
export function uploadRetryMs(n) {
  return Math.min(30000, 1000 * 2 ** Math.min(n, 5));
}

// Sends a file. When the connection breaks (Wi-Fi lost, screen locked, page suspended), asks
// the PC how much arrived and sends only the rest, waiting longer after each failure; a large
// file is never started again from zero. The PC's own answers (404, 500) stand.
//   io.put(path, body, headers, onProgress): the transfer; gives the answer's text
//   io.kept(batchId, file): bytes of the file the PC keeps from an earlier try
//   io.wait(ms), io.now(): the clock, the real one unless a test gives its own
export async function uploadFile(io, batchId, file, onProgress) {
  const { wait = sleep, now = Date.now } = io;
  const path = uploadPath(batchId, file.name, file.lastModified || now());
  let from = 0; // where the next try starts; null while the PC has not said
  let furthest = 0;
  for (let fails = 0; ; ) {
    if (from !== null) {
      const start = from;
      try {
        const text = await io.put(
          path,
          start ? file.slice(start) : file,
          start ? { 'Content-Range': contentRange(start, file.size) } : null,
          (n) => onProgress(start + n),
        );
        return parseAnswer(text);
      } catch (e) {
        // 409: the PC keeps another amount than we thought; it says how much below.
        if (e instanceof HttpError && e.status !== 409) throw e;
      }
    }
    if (++fails > UPLOAD_TRIES) throw new Error('network');
    await wait(uploadRetryMs(fails - 1));
    from = await io.kept(batchId, file).catch(() => null);
    if (from !== null && from > furthest) {
      furthest = from;
      fails = 0;
    }
  }
}

function parseAnswer(text) {
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}
