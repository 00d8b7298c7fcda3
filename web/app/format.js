// How the app words files for people: kinds, counts, sizes, ages, names cut to fit one line,
// and how long a pop-up stays. Pure rules, no page.

const PHOTO_EXTS = ['jpg', 'jpeg', 'heic', 'heif', 'png', 'gif', 'webp', 'tif', 'tiff', 'dng', 'bmp'];
const VIDEO_EXTS = ['mov', 'mp4', 'm4v', 'avi', 'mkv', '3gp', 'webm'];

export function ext(name) {
  const i = String(name).lastIndexOf('.');
  return i > 0 ? String(name).slice(i + 1).toLowerCase() : '';
}

export function kindOf(file) {
  const type = file.type || '';
  const e = ext(file.name);
  if (type.startsWith('image/') || PHOTO_EXTS.includes(e)) return 'photo';
  if (type.startsWith('video/') || VIDEO_EXTS.includes(e)) return 'video';
  return 'doc';
}

// "3 photos, 1 video and 1 document"
export function describe(files, t) {
  const n = { photo: 0, video: 0, doc: 0 };
  for (const f of files) n[kindOf(f)]++;
  const parts = [];
  if (n.photo) parts.push(t('app.photos', { n: n.photo }));
  if (n.video) parts.push(t('app.videos', { n: n.video }));
  if (n.doc) parts.push(t('app.docs', { n: n.doc }));
  if (parts.length < 2) return parts[0] || '';
  return parts.slice(0, -1).join(', ') + t('common.and') + parts[parts.length - 1];
}

// Decimal units; one decimal below 10. A value that rounds up to 1,000 moves to the next unit
// ("1 MB", not "1,000 KB"); from GB on the value just grows.
export function fmtBytes(n, locale) {
  n = Math.max(0, Number(n) || 0);
  if (n < 1000) return `${Math.round(n)} B`;
  const units = ['KB', 'MB', 'GB'];
  let v = n / 1000;
  let u = 0;
  const rounded = (x) => (x < 10 ? Math.round(x * 10) / 10 : Math.round(x));
  while (rounded(v) >= 1000 && u < units.length - 1) {
    v /= 1000;
    u++;
  }
  const digits = v < 10 ? 1 : 0;
  let text;
  try {
    text = new Intl.NumberFormat(locale || undefined, { maximumFractionDigits: digits }).format(v);
  } catch {
    text = new Intl.NumberFormat(undefined, { maximumFractionDigits: digits }).format(v);
  }
  return `${text} ${units[u]}`;
}

// A file name split into its base and a short extension ("IMG_0001", "jpeg").
export function splitName(name) {
  const m = /^(.*)\.([A-Za-z0-9]{1,5})$/.exec(name);
  return m && m[1] ? { base: m[1], ext: m[2] } : { base: name, ext: '' };
}

// The longest "base…ext" that fits, by bisection over the base's length.
export function fitName(name, fits) {
  if (fits(name)) return name;
  const { base, ext: e } = splitName(name);
  const cut = (k) => base.slice(0, k).trimEnd() + '…' + e;
  let lo = 0;
  let hi = base.length;
  while (lo < hi) {
    const mid = Math.ceil((lo + hi) / 2);
    if (fits(cut(mid))) lo = mid;
    else hi = mid - 1;
  }
  return cut(lo);
}

export function age(at, now, t, locale) {
  const ms = Math.max(0, now - at);
  if (ms < 60e3) return t('app.now');
  if (ms < 3600e3) return `${Math.round(ms / 60e3)} min`;
  if (ms < 86400e3) return `${Math.round(ms / 3600e3)} h`;
  try {
    return new Date(at).toLocaleDateString(locale || undefined, { day: '2-digit', month: 'short' });
  } catch {
    return new Date(at).toLocaleDateString(undefined, { day: '2-digit', month: 'short' });
  }
}

// How long a pop-up stays: long enough to read it, about 15 characters a second.
export function toastMs(text) {
  return Math.min(10000, Math.max(2600, 1200 + 65 * String(text).length));
}
