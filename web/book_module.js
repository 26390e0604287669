// What the book's two workers share: the book's module (dotw-preview's own code compiled to
// WebAssembly) loaded with the date pinned when the page asks, the chosen files mounted where
// the tool's command line looks for them, and the command line and the results passed across
// the module's C calls.

import { kBasesFolder, kLayersFolder, kOutFolder } from './book_plan.js';

// The module, with SOURCE_DATE_EPOCH set (when `epoch` is given) before any of its code runs:
// the PDF's dates are then that moment, as the tool's are. `code`: the module's WebAssembly
// already compiled (by the page, once for all the workers), or null to fetch and compile it here.
export async function loadBook(script, epoch, code = null) {
  const { default: create } = await import(script);
  const setDate = (m) => {
    if (epoch !== null && epoch !== undefined && m.ENV) m.ENV.SOURCE_DATE_EPOCH = String(epoch);
  };
  const options = { preRun: [setDate] };
  let failed = new Promise(() => {});
  if (code) {
    let fail;
    failed = new Promise((_, reject) => { fail = reject; });
    options.instantiateWasm = (imports, receive) => {
      WebAssembly.instantiate(code, imports).then((instance) => receive(instance, code), fail);
      return {};
    };
  }
  const module = await Promise.race([create(options), failed]);
  setDate(module);
  growFilesByDoubling(module);
  return module;
}

// The module's files in memory (MEMFS) grow by an eighth each time they are written past their
// end, copied whole into a new array each time: the book's scratch file and its PDF, written a
// page at a time, would leave about eight times their size behind for the collector, so that
// the tab grew with the book. Doubled, they leave at most their own size.
function growFilesByDoubling(module) {
  const memfs = module.FS.filesystems.MEMFS;
  const grow = memfs.expandFileStorage;
  memfs.expandFileStorage = (node, capacity) => {
    const held = node.contents ? node.contents.length : 0;
    grow.call(memfs, node, capacity > held ? Math.max(capacity, 2 * held) : capacity);
  };
}

// The chosen files, read in place through WORKERFS (nothing is copied into the module's
// memory), and a folder in memory for what the book writes.
export function mountPictures(module, bases, layers) {
  const { FS } = module;
  const folder = (path) => {
    try {
      FS.mkdir(path);
    } catch {
      // There already (the module may make its own): a folder all the same.
    }
  };
  for (const [path, files] of [[kBasesFolder, bases], [kLayersFolder, layers]]) {
    folder(path);
    FS.mount(FS.filesystems.WORKERFS, { files }, path);
  }
  folder(kOutFolder);
}

// The command line as C strings in the module's memory: { argc, argv, free }.
export function cArgv(module, args) {
  const pointers = [];
  const free = () => {
    for (const p of pointers) module._free(p);
    pointers.length = 0;
  };
  for (const a of args) {
    const size = module.lengthBytesUTF8(a) + 1;
    const p = module._malloc(size);
    if (!p) {
      free();
      throw new Error('out of memory in the module');
    }
    pointers.push(p);
    module.stringToUTF8(a, p, size);
  }
  const argc = pointers.length;
  const argv = module._malloc(4 * Math.max(1, argc));
  if (!argv) {
    free();
    throw new Error('out of memory in the module');
  }
  const view = new DataView(module.HEAPU8.buffer);
  for (let i = 0; i < argc; i++) view.setUint32(argv + 4 * i, pointers[i], true);
  pointers.push(argv);
  return { argc, argv, free };
}

// A string the module returned, read and freed (null stays null).
export function takeString(module, pointer) {
  if (!pointer) return null;
  const text = module.UTF8ToString(pointer);
  module._free(pointer);
  return text;
}

// A 32-bit value the module wrote at `pointer` (size_t and pointers in wasm32).
export function readU32(module, pointer) {
  return new DataView(module.HEAPU8.buffer).getUint32(pointer, true);
}

export function writeU32(module, pointer, value) {
  new DataView(module.HEAPU8.buffer).setUint32(pointer, value, true);
}

// A book worker's start: the module loaded (as loadBook) with the chosen files mounted, from
// the page's 'init' message.
export function loadMounted(m) {
  return loadBook(m.script, m.epoch, m.code).then((module) => {
    mountPictures(module, m.bases, m.layers);
    return module;
  });
}

// A worker's messages handed to `handle` one at a time, in the order they came, however long
// the module takes to load.
export function takeInTurn(handle) {
  let queue = Promise.resolve();
  self.onmessage = (event) => {
    const m = event.data;
    queue = queue.then(() => handle(m));
  };
}

export const describeError = (error) => String((error && error.message) || error);
