// A worker of the page: it loads the plug-in's WebAssembly module, holds its band of whole tile
// rows of the pictures in the module's memory and composites them there with the module's one
// compositing call (dotw-preview's own compositor, which cuts the rows into 64 x 64 tiles and
// hands each to the plug-in's blend or merge). The first worker also reads the catalogue, and
// writes the download with dotw-preview's own PNG writer, compiled into the module.

import { kTile, thumbSpan } from './pixels.js';

const kCoverage = { own: 0, ramp: 1, full: 2 };

let ready = null;
// Per picture: where its band of rows lies in the module's memory.
const held = { layer: null, base: null };

function release(module, which) {
  if (held[which]) module._free(held[which].pointer);
  held[which] = null;
}

function cString(module, pointer) {
  if (pointer === 0) return null;
  const heap = module.HEAPU8;
  let end = pointer;
  while (heap[end] !== 0) end++;
  return heap.slice(pointer, end);
}

function readCatalogue(module) {
  const count = module._get_blend_func_count();
  const modes = [];
  for (let i = 0; i < count; i++) {
    const key = cString(module, module._get_blend_func_key(i));
    modes.push({ key: key && String.fromCharCode(...key), name: cString(module, module._get_blend_func_name(i)) });
  }
  return { count, modes };
}

const wholeOptions = (width, height) => ({ resizeWidth: width, resizeHeight: height,
  resizeQuality: 'high', premultiplyAlpha: 'premultiply', colorSpaceConversion: 'none' });

// The worker's band through the module, one tile row per call so that the progress bar moves.
// Returns the result's R, G, B, A rows, and the band's part of the whole-picture view
// (`whole`: its size) as a bitmap, made here so that the page's thread only draws it.
async function composite(module, { operation, channels, coverage, withBase, whole }, progress) {
  const layer = held.layer;
  if (!layer) throw new Error('no picture in this worker');
  const base = withBase ? held.base : null;
  if (withBase && (!base || base.width !== layer.width || base.firstRow !== layer.firstRow ||
                   base.rows !== layer.rows))
    throw new Error('the base picture does not match the layer');
  const rowBytes = layer.width * 4;
  const out = module._malloc(layer.rows * rowBytes);
  if (!out) throw new Error('out of memory in the module');
  try {
    const across = Math.ceil(layer.width / kTile);
    for (let y = 0; y < layer.rows; y += kTile) {
      const rows = Math.min(kTile, layer.rows - y);
      const at = y * rowBytes;
      const status = module._dotw_composite_rows(out + at, layer.pointer + at,
        base ? base.pointer + at : 0, layer.width, layer.firstRow + y, rows, layer.height,
        operation === 'merge' ? 0 : 1, channels, kCoverage[coverage]);
      if (status !== 0) throw new Error(`the module refused rows ${layer.firstRow + y} to ${layer.firstRow + y + rows}`);
      progress(across);
    }
    // The memory may have grown since: the view is taken now.
    const pixels = new Uint8ClampedArray(module.HEAPU8.buffer, out, layer.rows * rowBytes);
    const span = thumbSpan(layer.firstRow, layer.rows, layer.height, whole.height);
    const thumb = whole.width && span.rows ? await createImageBitmap(
      new ImageData(pixels, layer.width, layer.rows), wholeOptions(whole.width, span.rows)) : null;
    return { rgba: pixels.slice().buffer, thumb };
  } finally {
    module._free(out);
  }
}

// The download: the result's rows (in bands) written by dotw-preview's PNG writer in the module.
function writePng(module, { width, height, bands, dpi }) {
  const bytes = width * height * 4;
  const pixels = module._malloc(bytes);
  const size = module._malloc(8);
  if (!pixels || !size) throw new Error('out of memory in the module');
  try {
    for (const band of bands) module.HEAPU8.set(new Uint8Array(band.rgba), pixels + band.firstRow * width * 4);
    const png = module._dotw_write_png(pixels, width, height, dpi.x, dpi.y, size);
    if (!png) throw new Error('the PNG writer failed');
    const length = new Uint32Array(module.HEAPU8.buffer, size, 1)[0];
    const file = module.HEAPU8.slice(png, png + length);
    module._free(png);
    return file.buffer;
  } finally {
    module._free(pixels);
    module._free(size);
  }
}

self.onmessage = async (event) => {
  const m = event.data;
  try {
    if (m.type === 'init') {
      ready = import(m.script).then((x) => x.default());
      const module = await ready;
      self.postMessage({ type: 'ready', ...(m.catalogue ? readCatalogue(module) : {}) });
      return;
    }
    const module = await ready;
    if (m.type === 'picture') {
      release(module, m.which);
      if (m.rgba && m.rows > 0) {
        const pointer = module._malloc(m.rgba.byteLength);
        if (!pointer) throw new Error('out of memory in the module');
        module.HEAPU8.set(new Uint8Array(m.rgba), pointer);
        held[m.which] = { pointer, width: m.width, height: m.height, firstRow: m.firstRow, rows: m.rows };
      }
    } else if (m.type === 'render') {
      const started = performance.now();
      const { rgba, thumb } = await composite(module, m, (tiles) =>
        self.postMessage({ type: 'progress', job: m.job, tiles }));
      self.postMessage({ type: 'band', job: m.job, rgba, thumb, firstRow: held.layer.firstRow,
        rows: held.layer.rows, ms: performance.now() - started }, thumb ? [rgba, thumb] : [rgba]);
    } else if (m.type === 'png') {
      const png = writePng(module, m);
      self.postMessage({ type: 'png', request: m.request, png }, [png]);
    }
  } catch (error) {
    self.postMessage({ type: m.type === 'png' ? 'png-failed' : 'failed', job: m.job, request: m.request,
      message: String(error && error.message || error) });
  }
};
