// What a picture file says about itself before it is decoded: its kind, its size, its pages, its
// orientation and resolution, and, where dotw-preview would refuse it, the reason in its words
// (a key of strings.js and the values to fill in). Pure functions of the file's bytes, so node
// tests them as they are; the page runs them before it decodes anything.

export const kMaxSide = 65536;

const u16be = (b, at) => (b[at] << 8) | b[at + 1];
const u32be = (b, at) => ((b[at] << 24) >>> 0) + (b[at + 1] << 16) + (b[at + 2] << 8) + b[at + 3];

export function sniff(bytes) {
  if (bytes.length >= 8 && [137, 80, 78, 71, 13, 10, 26, 10].every((b, i) => bytes[i] === b)) return 'png';
  if (bytes.length >= 3 && bytes[0] === 0xff && bytes[1] === 0xd8 && bytes[2] === 0xff) return 'jpeg';
  if (bytes.length >= 4 &&
      ((bytes[0] === 0x49 && bytes[1] === 0x49 && bytes[2] === 42 && bytes[3] === 0) ||
       (bytes[0] === 0x4d && bytes[1] === 0x4d && bytes[2] === 0 && bytes[3] === 42))) return 'tiff';
  return null;
}

const refuse = (key, values = {}) => ({ key, values });

// ---- PNG

const kPngChannels = { 0: 1, 2: 3, 3: 1, 4: 2, 6: 4 };
const kPngReadSize = 8192;

// A resolution in pixels per metre as dots per inch: a whole number this close is meant (as
// dotw-preview reads it; pixels per metre cannot say 350 dpi exactly).
function dpiOf(ppm) {
  const d = ppm * 0.0254;
  return Math.abs(d - Math.round(d)) < 0.02 ? Math.round(d) : d;
}

// { width, height, resolution, interlaced, rowBytes, problem }: the IHDR, the pHYs, and
// whether the chunks run past the end of the file.
export function readPngHeader(bytes) {
  if (bytes.length < 33) return { problem: refuse('errCutHeader', { bytes: bytes.length }) };
  const width = u32be(bytes, 16);
  const height = u32be(bytes, 20);
  const depth = bytes[24];
  const colourType = bytes[25];
  const interlaced = bytes[28] === 1;
  const info = { width, height, interlaced, resolution: null, cut: false,
    rowBytes: Math.ceil((width * (kPngChannels[colourType] || 1) * depth) / 8) };
  if (width > kMaxSide || height > kMaxSide) {
    info.problem = refuse('errSide', { width, height });
    return info;
  }
  let at = 8;
  let sawEnd = false;
  while (at + 8 <= bytes.length) {
    const length = u32be(bytes, at);
    const type = String.fromCharCode(bytes[at + 4], bytes[at + 5], bytes[at + 6], bytes[at + 7]);
    if (at + 12 + length > bytes.length) {
      info.cut = true;
      break;
    }
    if (type === 'pHYs' && length === 9 && bytes[at + 16] === 1) {
      const x = u32be(bytes, at + 8), y = u32be(bytes, at + 12);
      if (x > 0 && y > 0) info.resolution = { x: dpiOf(x), y: dpiOf(y) };
    }
    if (type === 'IEND') {
      sawEnd = true;
      break;
    }
    at += 12 + length;
  }
  if (!sawEnd && at < bytes.length) info.cut = true;
  if (!sawEnd && at >= bytes.length) info.noEnd = true;
  return info;
}

// Why a PNG that fails to decode fails, as dotw-preview says it: the rows its picture data
// holds, counted by inflating what the file has (Inflate: pako's streaming inflater).
export function explainPng(bytes, Inflate) {
  const info = readPngHeader(bytes);
  if (info.problem) return info.problem;
  const { width, height } = info;
  let inflated = 0;
  let ended = false;
  const inflater = new Inflate();
  inflater.onData = (chunk) => { inflated += chunk.length; };
  inflater.onEnd = () => {};
  let at = 8;
  while (at + 8 <= bytes.length) {
    const length = u32be(bytes, at);
    const type = String.fromCharCode(bytes[at + 4], bytes[at + 5], bytes[at + 6], bytes[at + 7]);
    // libpng reads a chunk's data in pieces of 8192 bytes: a piece the file cuts never arrives.
    const end = at + 8 + length <= bytes.length ? at + 8 + length
      : at + 8 + Math.max(0, Math.floor((bytes.length - at - 8) / kPngReadSize) * kPngReadSize);
    if (type === 'IDAT' && end > at + 8) {
      inflater.push(bytes.subarray(at + 8, end), 2);
      if (inflater.err) break;
      if (inflater.ended) ended = true;
    }
    if (type === 'IEND') break;
    at += 12 + length;
  }
  const rows = Math.min(height, Math.floor(inflated / (info.rowBytes + 1)));
  if (info.cut || (!ended && info.noEnd)) {
    if (info.interlaced) return refuse('errCut', { width, height, bytes: bytes.length });
    return refuse('errCutRows', { rows, width, height, bytes: bytes.length });
  }
  return null;
}

// ---- JPEG

const isSof = (m) => m >= 0xc0 && m <= 0xcf && m !== 0xc4 && m !== 0xc8 && m !== 0xcc;

// The orientation in an Exif block (the bytes after "Exif\0\0"): 1 to 8, 1 when absent.
export function exifOrientation(tiff) {
  if (tiff.length < 8) return 1;
  const little = tiff[0] === 0x49 && tiff[1] === 0x49;
  if (!little && !(tiff[0] === 0x4d && tiff[1] === 0x4d)) return 1;
  const u16 = (at) => (little ? tiff[at] | (tiff[at + 1] << 8) : u16be(tiff, at));
  const u32 = (at) => (little ? (tiff[at] | (tiff[at + 1] << 8) | (tiff[at + 2] << 16)) + tiff[at + 3] * 2 ** 24
    : u32be(tiff, at));
  const ifd = u32(4);
  if (ifd + 2 > tiff.length) return 1;
  const count = u16(ifd);
  for (let i = 0; i < count; i++) {
    const e = ifd + 2 + i * 12;
    if (e + 12 > tiff.length) break;
    if (u16(e) === 0x0112 && u16(e + 2) === 3) {
      const v = u16(e + 8);
      return v >= 1 && v <= 8 ? v : 1;
    }
  }
  return 1;
}

// { width, height (as stored), orientation, resolution, problem }.
export function readJpegHeader(bytes) {
  let at = 2;
  let orientation = 1;
  let resolution = null;
  let adobe = -1;
  while (at + 4 <= bytes.length) {
    if (bytes[at] !== 0xff) {
      at++; // stray bytes between segments: skipped, as libjpeg skips them
      continue;
    }
    const marker = bytes[at + 1];
    if (marker === 0xff) {
      at++;
      continue;
    }
    if (marker === 0xd8 || (marker >= 0xd0 && marker <= 0xd7) || marker === 0x01) {
      at += 2;
      continue;
    }
    if (marker === 0xd9) break;
    const length = u16be(bytes, at + 2);
    const data = at + 4;
    const end = at + 2 + length;
    if (end > bytes.length) break;
    if (marker === 0xe1 && length >= 8 && String.fromCharCode(...bytes.subarray(data, data + 4)) === 'Exif' &&
        bytes[data + 4] === 0 && bytes[data + 5] === 0) {
      orientation = exifOrientation(bytes.subarray(data + 6, end));
    } else if (marker === 0xe0 && length >= 16 && String.fromCharCode(...bytes.subarray(data, data + 5)) === 'JFIF\0') {
      const unit = bytes[data + 7], x = u16be(bytes, data + 8), y = u16be(bytes, data + 10);
      if (x > 0 && y > 0 && (unit === 1 || unit === 2)) {
        const scale = unit === 2 ? 2.54 : 1;
        resolution = { x: x * scale, y: y * scale };
      }
    } else if (marker === 0xee && length >= 14 && String.fromCharCode(...bytes.subarray(data, data + 5)) === 'Adobe') {
      adobe = bytes[data + 11];
    } else if (isSof(marker)) {
      if (length < 8) break;
      const precision = bytes[data];
      const height = u16be(bytes, data + 1);
      const width = u16be(bytes, data + 3);
      const components = bytes[data + 5];
      const info = { width, height, orientation, resolution, components, precision, adobe };
      if (precision !== 8) info.problem = refuse('errJpegBits', { bits: precision });
      else if (width === 0 || height === 0 || width > kMaxSide || height > kMaxSide)
        info.problem = refuse('errSideRange', { width, height });
      else if (components === 4) info.problem = refuse('errJpegCmyk');
      else if (components !== 1 && components !== 3)
        info.problem = refuse('errJpegSpace', { components });
      else if (!hasEndMarker(bytes, end))
        info.problem = refuse('errCut', { width, height, bytes: bytes.length });
      return info;
    }
    at = end;
  }
  return { problem: refuse('errCutHeader', { bytes: bytes.length }) };
}

// Whether the picture data after `from` is followed by the end marker (EOI).
function hasEndMarker(bytes, from) {
  for (let i = bytes.length - 2; i >= from; i--) if (bytes[i] === 0xff && bytes[i + 1] === 0xd9) return true;
  return false;
}

// ---- TIFF

const kTypeSize = { 1: 1, 2: 1, 3: 2, 4: 4, 5: 8, 6: 1, 7: 1, 8: 2, 9: 4, 10: 8, 11: 4, 12: 8, 16: 8 };

// Every page's directory: { pages: [{ tag: [values] }], problem }. Values of the tags read here.
export function readTiffDirectories(bytes) {
  const little = bytes[0] === 0x49;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const u16 = (at) => view.getUint16(at, little);
  const u32 = (at) => view.getUint32(at, little);
  const pages = [];
  const seen = new Set();
  let ifd = bytes.length >= 8 ? u32(4) : 0;
  if (bytes.length < 8) return { pages, problem: refuse('errCutHeader', { bytes: bytes.length }) };
  while (ifd !== 0 && !seen.has(ifd)) {
    seen.add(ifd);
    if (ifd + 2 > bytes.length) break;
    const count = u16(ifd);
    if (ifd + 2 + count * 12 + 4 > bytes.length) break;
    const tags = {};
    for (let i = 0; i < count; i++) {
      const e = ifd + 2 + i * 12;
      const tag = u16(e), type = u16(e + 2), n = u32(e + 4);
      const size = kTypeSize[type] || 1;
      if (n > 1 << 24) continue;
      let at = n * size <= 4 ? e + 8 : u32(e + 8);
      if (at + n * size > bytes.length) continue;
      const values = [];
      for (let k = 0; k < n; k++, at += size) {
        if (type === 3 || type === 8) values.push(u16(at));
        else if (type === 4 || type === 9) values.push(u32(at));
        else if (type === 5) values.push(u32(at + 4) ? u32(at) / u32(at + 4) : 0);
        else if (type === 16) values.push(u32(at + (little ? 0 : 4)) + u32(at + (little ? 4 : 0)) * 2 ** 32);
        else values.push(bytes[at]);
        if (type === 2 && k > 64) break;
      }
      tags[tag] = values;
    }
    pages.push(tags);
    ifd = u32(ifd + 2 + count * 12);
  }
  if (pages.length === 0) return { pages, problem: refuse('errTiffDamaged', { detail: 'no picture directory' }) };
  return { pages, problem: null };
}

// The chosen page (from 1) of a TIFF: { width, height, pages, orientation, resolution, tags,
// problem }, refused as dotw-preview refuses it.
export function readTiffHeader(bytes, page = 1) {
  const { pages, problem } = readTiffDirectories(bytes);
  if (problem) return { pages: pages.length, problem };
  const tags = pages[Math.min(page, pages.length) - 1];
  const one = (tag, fallback) => (tags[tag] && tags[tag].length ? tags[tag][0] : fallback);
  const width = one(256, 0), height = one(257, 0);
  const info = { width, height, pages: pages.length, tags, orientation: one(274, 1),
    resolution: null };
  if (info.orientation < 1 || info.orientation > 8) info.orientation = 1;
  const x = one(282, 0), y = one(283, 0), unit = one(296, 2);
  if (x > 0 && y > 0 && unit !== 1) {
    const scale = unit === 3 ? 2.54 : 1;
    info.resolution = { x: x * scale, y: y * scale };
  }
  const bits = tags[258] ? tags[258][0] : 1;
  const format = one(339, 1);
  if (width === 0 || height === 0 || width > kMaxSide || height > kMaxSide)
    info.problem = refuse('errSideRange', { width, height });
  else if (format === 2) info.problem = refuse('errTiffSigned', { bits });
  else if (format === 3) info.problem = refuse('errTiffFloat', { bits });
  // A palette's samples are indices: 1 to 8 bits of them are read.
  else if (![1, 2, 4, 8, 16].includes(bits) && !(one(262, -1) === 3 && bits >= 1 && bits <= 8))
    info.problem = refuse('errTiffBits', { bits });
  else {
    // Every strip inside the file: the rows before the first that is not are what it has.
    const offsets = tags[273] || tags[324] || [];
    const counts = tags[279] || tags[325] || [];
    const perStrip = Math.min(height, one(278, height) || height);
    for (let i = 0; i < offsets.length; i++) {
      if (counts[i] !== undefined && offsets[i] + counts[i] > bytes.length) {
        info.problem = tags[273]
          ? refuse('errCutRows', { rows: Math.min(height, i * perStrip), width, height, bytes: bytes.length })
          : refuse('errCut', { width, height, bytes: bytes.length });
        break;
      }
    }
  }
  return info;
}

// One entry point: the kind, then that kind's header. `page` chooses a TIFF's page.
export function readHeader(bytes, page = 1) {
  if (bytes.length === 0) return { kind: null, problem: refuse('errEmpty') };
  const kind = sniff(bytes);
  if (!kind) return { kind, problem: refuse('errNotPicture') };
  const info = kind === 'png' ? readPngHeader(bytes) : kind === 'jpeg' ? readJpegHeader(bytes)
    : readTiffHeader(bytes, page);
  // A PNG whose chunks run past the end (info.cut) is refused by explainPng, which counts the
  // rows it holds; that needs an inflater, which the caller hands it.
  if (kind === 'png') info.orientation = 1;
  return { kind, pages: 1, ...info };
}
