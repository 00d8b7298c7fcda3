// The app's only lasting state, in the browser's local storage: the token, the names of this
// phone and of the PC, the recent transfers, the acknowledgements not yet confirmed and the
// large files handed to the browser's downloads. A full or refused storage is never an error.

export const RECENT_MAX = 8;

// The stored list of recent transfers: newest first, never more than eight, older entries
// without a kind dropped.
export function parseRecent(raw) {
  try {
    const list = JSON.parse(raw);
    return Array.isArray(list) ? list.filter((e) => e && typeof e === 'object' && e.kind) : [];
  } catch {
    return [];
  }
}

export function pushRecent(list, entry) {
  return [entry, ...list].slice(0, RECENT_MAX);
}

// A JSON list in storage, only its entries that `keep` accepts.
function readList(raw, keep) {
  try {
    const list = JSON.parse(raw || '[]');
    return Array.isArray(list) ? list.filter(keep) : [];
  } catch {
    return [];
  }
}

// `sampleRecent`: the list shown while none is stored (the demonstration's).
export function createStore({ storage = () => globalThis.localStorage, sampleRecent = null } = {}) {
  return {
    get(key) {
      try {
        return storage().getItem(key);
      } catch {
        return null;
      }
    },
    set(key, value) {
      try {
        if (value === '' || value == null) storage().removeItem(key);
        else storage().setItem(key, value);
      } catch {}
    },
    get token() {
      return this.get('ty.token') || '';
    },
    set token(v) {
      this.set('ty.token', v || '');
    },
    get name() {
      return this.get('ty.name') || '';
    },
    set name(v) {
      try {
        storage().setItem('ty.name', v || '');
      } catch {}
    },
    get pc() {
      return this.get('ty.pc') || '';
    },
    set pc(v) {
      this.set('ty.pc', v || '');
    },
    get recent() {
      const raw = this.get('ty.recent');
      if (raw == null && sampleRecent) return sampleRecent();
      return parseRecent(raw);
    },
    set recent(list) {
      try {
        storage().setItem('ty.recent', JSON.stringify(list.slice(0, RECENT_MAX)));
      } catch {}
    },
    // Files saved on this phone whose acknowledgement the PC has not confirmed yet.
    get acks() {
      return readList(this.get('ty.acks'), (id) => typeof id === 'string');
    },
    set acks(list) {
      this.set('ty.acks', list.length ? JSON.stringify(list) : '');
    },
    // Large files handed to the browser's downloads ({ id, at }): the PC counts them delivered
    // itself once it has sent every byte.
    get handed() {
      return readList(this.get('ty.handed'), (h) => h && typeof h.id === 'string' && typeof h.at === 'number');
    },
    set handed(list) {
      this.set('ty.handed', list.length ? JSON.stringify(list) : '');
    },
  };
}
