// The book's writer: it loads the book's module, mounts the chosen pictures (the book's
// preamble reads their headers), opens the book with dotw-preview's own code (dotw_book_begin),
// adds each page's encoded blob as the engine hands it over, in page order (dotw_book_add), and
// at the end (dotw_book_end) reads the PDF and the contact sheet the module wrote and transfers
// them. It holds encoded pages only, never a page's pixels.

import { kPdfPath, kSheetPath } from './book_plan.js';
import { cArgv, describeError, loadMounted, readU32, takeInTurn, takeString, writeU32 } from './book_module.js';

let ready = null;
let book = 0;
let args = null; // the command line in the module's memory, for as long as the book is open

function begin(module, argv) {
  args = cArgv(module, argv);
  const lines = module._malloc(4);
  if (!lines) throw new Error('out of memory in the module');
  try {
    writeU32(module, lines, 0);
    book = module._dotw_book_begin(args.argc, args.argv, lines);
    return takeString(module, readU32(module, lines)) || '';
  } finally {
    module._free(lines);
  }
}

function add(module, index, blob) {
  const bytes = new Uint8Array(blob);
  const p = module._malloc(Math.max(1, bytes.length));
  if (!p) throw new Error('out of memory in the module');
  try {
    module.HEAPU8.set(bytes, p);
    return module._dotw_book_add(book, index, p, bytes.length) === 1;
  } finally {
    module._free(p);
  }
}

function readFile(module, path) {
  try {
    return module.FS.readFile(path).slice().buffer;
  } catch {
    return null;
  }
}

function end(module) {
  const json = takeString(module, module._dotw_book_end(book));
  book = 0;
  args.free();
  args = null;
  const report = JSON.parse(json);
  const pdf = report.ok ? readFile(module, kPdfPath) : null;
  const sheet = readFile(module, kSheetPath);
  return { json, pdf, sheet };
}

// One message at a time, in the order they came, however long the module takes to load.
takeInTurn(handle);

async function handle(m) {
  try {
    if (m.type === 'init') {
      ready = loadMounted(m);
      const module = await ready;
      const lines = begin(module, m.argv);
      self.postMessage({ type: 'begun', ok: !!book, lines });
      return;
    }
    const module = await ready;
    if (!book) return;
    if (m.type === 'add') {
      if (!add(module, m.index, m.blob))
        throw new Error(`the book refused page ${m.index + 1}: its blob is damaged or another page's`);
      self.postMessage({ type: 'added', index: m.index });
    } else if (m.type === 'end') {
      const { json, pdf, sheet } = end(module);
      self.postMessage({ type: 'ended', json, pdf, sheet }, [pdf, sheet].filter(Boolean));
    }
  } catch (error) {
    self.postMessage({ type: 'failed', stage: m.type, index: m.index, message: describeError(error) });
  }
}
