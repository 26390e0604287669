// The book's workers: the plan asked of the book's module in a page worker, then a pool of page
// workers (book_page_worker.js), each rendering one page at a time, at most
// min(hardwareConcurrency, 8) at once, and one writer (book_writer_worker.js) that is handed the
// finished pages in page order and writes the PDF and the contact sheet. Memory stays a few
// pages' worth whatever the book's length: a page's worker holds its page, and what waits for
// the writer is encoded. cancel() stops every worker at once (the user chose other files).

import { inPageOrder } from './book_plan.js';

// Each page worker holds one page as it renders: eight B5 pages at 600 dpi at once keep the tab
// under half a gigabyte, and more gain little on the machines artists draw on.
const kMaxPageWorkers = 8;
const kPagesPerWorker = 4;

export class BookCancelled extends Error {}

// A failure in a worker: where (init: the module did not load) and why.
export class BookWorkerError extends Error {
  constructor(stage, message) {
    super(message);
    this.stage = stage;
  }
}

// script: the book module's address; epoch: SOURCE_DATE_EPOCH for the module, or null;
// workers: how many page workers at most (default min(hardwareConcurrency, 8)).
export function createBookEngine({ script, epoch = null, workers = 0 }) {
  const pageWorkerUrl = new URL('./book_page_worker.js', import.meta.url);
  const writerUrl = new URL('./book_writer_worker.js', import.meta.url);
  const poolSize = workers > 0 ? workers
    : Math.max(1, Math.min(navigator.hardwareConcurrency || 1, kMaxPageWorkers));
  // The module's code compiled once, here, and handed to every worker, which then only
  // instantiates it; null where it cannot be (each worker then loads the module as it is).
  let compiled = null;
  const compiledCode = () => (compiled ??= WebAssembly.compileStreaming(fetch(script.replace(/\.js$/, '.wasm')))
    .catch(() => null));
  const live = new Set(); // every worker started and not yet ended
  const aborts = new Set(); // what rejects the promises waiting on them
  let spare = null; // the plan's worker, kept for the book of the same files: { worker, files }

  // A worker, given its first message once the code is compiled: send() keeps every later
  // message behind it, in the order sent.
  const started = new WeakMap();
  function start(url, init, files) {
    const worker = new Worker(url, { type: 'module' });
    live.add(worker);
    started.set(worker, compiledCode().then((code) => {
      if (live.has(worker)) worker.postMessage({ ...init, script, code, epoch, bases: files.bases, layers: files.layers });
    }));
    return worker;
  }
  function send(worker, message, transfer = []) {
    started.get(worker).then(() => {
      if (live.has(worker)) worker.postMessage(message, transfer);
    });
  }
  function end(worker) {
    worker.terminate();
    live.delete(worker);
    if (spare && spare.worker === worker) spare = null;
  }

  // A job of workers: its promise settles on the first failure, on cancel(), or when done.
  function job(body) {
    return new Promise((resolve, reject) => {
      let settled = false;
      const abort = (error) => {
        if (settled) return;
        settled = true;
        aborts.delete(abort);
        reject(error);
      };
      aborts.add(abort);
      const finish = (value) => {
        if (settled) return;
        settled = true;
        aborts.delete(abort);
        resolve(value);
      };
      const listen = (worker, onMessage) => {
        worker.onmessage = (event) => {
          if (settled) return;
          const m = event.data;
          if (m.type === 'failed') abort(new BookWorkerError(m.stage, m.message));
          else {
            try {
              onMessage(m);
            } catch (error) {
              abort(error);
            }
          }
        };
        worker.onerror = (event) => {
          event.preventDefault();
          abort(new BookWorkerError('init', event.message || 'the worker could not start'));
        };
      };
      try {
        body({ finish, abort, listen });
      } catch (error) {
        abort(error);
      }
    });
  }

  function cancel() {
    for (const abort of [...aborts]) abort(new BookCancelled('cancelled'));
    for (const worker of [...live]) end(worker);
  }

  // The module's plan of the book of these files: { ok, pages } or { ok: false, lines }.
  function plan(files, argv) {
    cancel();
    const worker = start(pageWorkerUrl, { type: 'init' }, files);
    spare = { worker, files };
    return job(({ finish, listen }) => {
      listen(worker, (m) => {
        if (m.type === 'plan') finish(JSON.parse(m.json));
      });
      send(worker, { type: 'plan', argv });
    });
  }

  // The book: every page of `total` rendered and handed to the writer in page order.
  // onProgress({ done, total, writing }) after each page. Resolves with { report (the module's
  // end of the book, or its refusal to begin; its lines all the tool says, before the pages and
  // after), pdf, sheet (ArrayBuffers or null) }.
  function make(files, argv, total, onProgress) {
    for (const abort of [...aborts]) abort(new BookCancelled('cancelled'));
    const pool = [];
    if (spare && spare.files === files) pool.push(spare.worker);
    for (const worker of [...live]) if (!pool.includes(worker)) end(worker);
    spare = null;
    while (pool.length < Math.min(poolSize, total)) pool.push(start(pageWorkerUrl, { type: 'init' }, files));
    const writer = start(writerUrl, { type: 'init', argv }, files);
    const all = [...pool, writer];
    const promise = job(({ finish, listen }) => {
      let next = 0; // the next page to start
      let done = 0;
      // Pages finished before the writer has opened the book wait in order too.
      const order = inPageOrder((index, blob) => send(writer, { type: 'add', index, blob }, [blob]));
      const give = (worker) => {
        if (next < total) send(worker, { type: 'page', index: next++, argv });
      };
      let before = ''; // what the tool says before the pages
      listen(writer, (m) => {
        if (m.type === 'begun') {
          before = m.lines || '';
          if (!m.ok) finish({ report: { ok: false, lines: before, findings: [], pages: [] }, pdf: null, sheet: null });
        } else if (m.type === 'ended') {
          const report = JSON.parse(m.json);
          report.lines = before + (report.lines || '');
          finish({ report, pdf: m.pdf, sheet: m.sheet });
        }
      });
      // A page worker serves kPagesPerWorker pages, then a fresh one takes its place: what a
      // worker leaves for its collector (the pictures' bytes read, the blobs handed on) goes with
      // it, so that the tab holds as much for a long book as for a short one.
      const serve = (worker) => {
        let served = 0;
        listen(worker, (m) => {
          if (m.type !== 'page') return;
          order.put(m.index, m.blob);
          done++;
          if (++served >= kPagesPerWorker && next < total) {
            end(worker);
            const fresh = start(pageWorkerUrl, { type: 'init' }, files);
            all.push(fresh);
            serve(fresh);
          } else {
            give(worker);
          }
          const writing = done === total;
          onProgress({ done, total, writing });
          if (writing) send(writer, { type: 'end' });
        });
        give(worker);
      };
      for (const worker of pool) serve(worker);
      if (total === 0) send(writer, { type: 'end' });
    });
    // The workers end with the book, whatever its end.
    const close = () => { for (const worker of all) end(worker); };
    promise.then(close, (error) => { if (!(error instanceof BookCancelled)) close(); });
    return promise;
  }

  return { plan, make, cancel, get poolSize() { return poolSize; } };
}
