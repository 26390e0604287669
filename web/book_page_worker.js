// A page worker of the book: it loads the book's module, mounts the chosen pictures, and renders
// one page at a time with dotw-preview's own code (dotw_book_page), handing the page back as the
// module encoded it (an opaque blob, transferred): the worker holds one page at a time. The
// first worker also asks the module for the book's plan (dotw_book_plan): which pages, in which
// order, paired with which tones, as the tool pairs them.

import { cArgv, describeError, loadMounted, readU32, takeInTurn, takeString } from './book_module.js';

let ready = null;

function plan(module, argv) {
  const { argc, argv: cargv, free } = cArgv(module, argv);
  try {
    return takeString(module, module._dotw_book_plan(argc, cargv));
  } finally {
    free();
  }
}

function page(module, argv, index) {
  const { argc, argv: cargv, free } = cArgv(module, argv);
  const size = module._malloc(4);
  try {
    if (!size) throw new Error('out of memory in the module');
    const blob = module._dotw_book_page(argc, cargv, index, size);
    if (!blob) throw new Error(`out of memory in the module rendering page ${index + 1}`);
    const length = readU32(module, size);
    const bytes = module.HEAPU8.slice(blob, blob + length);
    module._free(blob);
    return bytes.buffer;
  } finally {
    module._free(size);
    free();
  }
}

// One message at a time, in the order they came, however long the module takes to load.
takeInTurn(handle);

async function handle(m) {
  try {
    if (m.type === 'init') {
      ready = loadMounted(m);
      await ready;
      return;
    }
    const module = await ready;
    if (m.type === 'plan') {
      self.postMessage({ type: 'plan', json: plan(module, m.argv) });
    } else if (m.type === 'page') {
      const blob = page(module, m.argv, m.index);
      self.postMessage({ type: 'page', index: m.index, blob }, [blob]);
    }
  } catch (error) {
    self.postMessage({ type: 'failed', stage: m.type, index: m.index, message: describeError(error) });
  }
}
