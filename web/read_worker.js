// A worker of the page with one job: reading a picture file with dotw-preview's own readers,
// compiled into the page's module. The file is mounted in the module's file system (WORKERFS:
// the module reads the File's bytes where they lie, as the tool reads a file from disk), read
// upright into R, G, B, A rows, and handed back with its facts, or with the reader's reason
// for refusing it.

let ready = null;
let script = null;
let reads = 0;

function cString(module, pointer) {
  return pointer ? module.UTF8ToString(pointer) : '';
}

function read(module, file, page) {
  const folder = `/picture-${++reads}`;
  module.FS.mkdir(folder);
  module.FS.mount(module.FS.filesystems.WORKERFS, { files: [file] }, folder);
  // Read from its folder by its name, so that the reader's words (libtiff's among them) name the
  // file as the artist knows it, as dotw-preview's name a file given by its name.
  module.FS.chdir(folder);
  const path = file.name;
  const pathBytes = module.lengthBytesUTF8(path) + 1;
  const pathPointer = module._malloc(pathBytes);
  const rgbaPointer = module._malloc(4);
  try {
    if (!pathPointer || !rgbaPointer) throw new Error('out of memory in the module');
    module.stringToUTF8(path, pathPointer, pathBytes);
    const report = module._dotw_picture_read(pathPointer, page, rgbaPointer);
    const facts = JSON.parse(cString(module, report) || '{"ok":false,"text":"out of memory"}');
    module._free(report);
    const pixels = new Uint32Array(module.HEAPU8.buffer, rgbaPointer, 1)[0];
    if (!facts.ok) return { facts };
    const bytes = facts.width * facts.height * 4;
    const rgba = module.HEAPU8.slice(pixels, pixels + bytes).buffer;
    module._free(pixels);
    return { facts, rgba };
  } finally {
    module._free(pathPointer);
    module._free(rgbaPointer);
    module.FS.chdir('/');
    module.FS.unmount(folder);
    module.FS.rmdir(folder);
  }
}

self.onmessage = async (event) => {
  const m = event.data;
  if (m.type === 'init') {
    script = m.script;
    ready = import(script).then((x) => x.default());
    return;
  }
  try {
    const module = await ready;
    // Bytes (a drop handed on, a test's) are read as a file of that name.
    const file = m.file instanceof File ? m.file : new File([m.file], m.name);
    const { facts, rgba } = read(module, file, m.page);
    self.postMessage({ type: 'read', request: m.request, facts, rgba }, rgba ? [rgba] : []);
  } catch (error) {
    // A module that stopped (out of memory) is of no more use: the next file gets a fresh one.
    ready = import(script).then((x) => x.default());
    self.postMessage({ type: 'read', request: m.request,
      facts: { ok: false, text: String(error && error.message || error), key: '', values: {} } });
  }
};
