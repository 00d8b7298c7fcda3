// Small pieces every part of the phone app uses: the API's error, waiting, HTML escaping and
// a gate that lets only a few jobs run at once. Nothing here touches the page when loaded.

// A status outside 200-299. `body`: the answer's JSON, when it carried any (the sizes of a
// refusal for lack of space).
export class HttpError extends Error {
  constructor(status, body = null) {
    super(`HTTP ${status}`);
    this.name = 'HttpError';
    this.status = status;
    this.body = body;
  }
}

export const isStatus = (e, ...statuses) => e instanceof HttpError && statuses.includes(e.status);

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export const byId = (id) => document.getElementById(id);

export function esc(text) {
  return String(text)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;');
}

// Runs at most `n` of the jobs given to it at a time; a job that fails gives null.
export function gate(n) {
  let running = 0;
  const queue = [];
  const next = () => {
    if (running >= n || !queue.length) return;
    running++;
    const { job, resolve } = queue.shift();
    job()
      .then(resolve, () => resolve(null))
      .finally(() => {
        running--;
        next();
      });
  };
  return (job) =>
    new Promise((resolve) => {
      queue.push({ job, resolve });
      next();
    });
}
