// Reading a picture file for the page: handed to the reading worker (read_worker.js), which
// reads it with dotw-preview's own readers, so the page opens every picture the tool opens, with
// the same pixels, and refuses the others with the tool's reason.

// A reason to show: a key of strings.js and its values.
export class PictureError extends Error {
  constructor(key, values = {}) {
    super(key);
    this.key = key;
    this.values = values;
  }
}

let worker = null;
let requests = 0;
const waiting = new Map();

// The worker, started with the module the page uses (`script`: its address).
export function startReader(script) {
  worker = new Worker(new URL('./read_worker.js', import.meta.url), { type: 'module' });
  worker.onmessage = (event) => {
    const m = event.data;
    const request = waiting.get(m.request);
    waiting.delete(m.request);
    if (request) request(m);
  };
  worker.postMessage({ type: 'init', script });
}

// { name, width, height, rgba, hasAlpha, pages, page, orientation, storedWidth, storedHeight,
// resolution, warning } of page `page` (from 1) of `file` (a File, or { name, bytes }).
export async function readPicture(file, page = 1) {
  const name = file.name;
  const request = ++requests;
  const m = await new Promise((resolve) => {
    waiting.set(request, resolve);
    worker.postMessage({ type: 'read', request, page, name,
      file: file instanceof Blob ? file : file.bytes });
  });
  const f = m.facts;
  if (!f.ok) throw new PictureError('errReason', { name, reason: { key: f.key, values: f.values, text: f.text } });
  return { name, width: f.width, height: f.height, rgba: new Uint8ClampedArray(m.rgba),
    hasAlpha: f.hasAlpha, exact: true, pages: f.pages, page: f.page, orientation: f.orientation,
    storedWidth: f.storedWidth, storedHeight: f.storedHeight,
    resolution: f.xDpi > 0 && f.yDpi > 0 ? { x: f.xDpi, y: f.yDpi } : null, warning: f.warning };
}
