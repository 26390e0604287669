// Reading TIFF pictures in the page: the layouts dotw-preview writes (1-bit CCITT Group 4,
// min-is-white) and reads exactly (8 and 16 bits a sample, grey or RGB, with or without an
// alpha sample; palettes; 8-bit grey stored white as 0; in strips or tiles, any page, in any of
// the eight orientations), through UTIF.js (the npm package utif2, with pako for Deflate), both
// vendored beside this file with their licences. The decoder gives the samples; the pixels are
// made here the way dotw-preview makes them, so both see the same colours and coverage.

import { orient } from './pixels.js';

export class TiffError extends Error {
  // reason: 'damaged' (cannot be decoded) or 'unsupported' (a layout this page does not read)
  constructor(reason, detail) {
    super(`${reason}: ${detail}`);
    this.reason = reason;
    this.detail = detail;
  }
}

let decoderLoaded = null;

// The decoder is loaded on the first TIFF (or the first PNG that needs its rows counted):
// classic scripts that leave `pako` and `UTIF` on the window, in that order.
export function loadDecoder() {
  if (!decoderLoaded) {
    const load = (src) => new Promise((resolve, reject) => {
      const script = document.createElement('script');
      script.src = new URL(src, import.meta.url).href;
      script.onload = resolve;
      script.onerror = () => reject(new Error(`cannot load ${src}`));
      document.head.append(script);
    });
    decoderLoaded = load('vendor/pako/pako_inflate.min.js')
      .then(() => load('vendor/utif2/UTIF.js'))
      .then(() => ({ UTIF: window.UTIF, pako: window.pako }));
    decoderLoaded.catch(() => { decoderLoaded = null; });
  }
  return decoderLoaded;
}

const first = (ifd, tag, fallback) => (ifd[`t${tag}`] ? ifd[`t${tag}`][0] : fallback);

// As dotw-preview undoes associated alpha.
function unpremultiply(c, a) {
  return a === 0 ? 0 : Math.min(255, Math.floor((c * 255 + (a >> 1)) / a));
}

// Page `page` (from 1) of the file as upright RGBA, unpremultiplied, the samples made into
// pixels as dotw-preview makes them. checkSize(width, height) may throw to refuse a picture
// before it is decoded.
export async function decodeTiff(bytes, page, checkSize) {
  const { UTIF } = await loadDecoder();
  const buffer = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
  let ifds;
  try {
    ifds = UTIF.decode(buffer);
  } catch (error) {
    throw new TiffError('damaged', String(error && error.message || error));
  }
  const ifd = ifds && ifds[Math.min(page, ifds.length) - 1];
  const width = ifd && first(ifd, 256, 0);
  const height = ifd && first(ifd, 257, 0);
  if (!width || !height) throw new TiffError('damaged', 'no picture size in its header');
  checkSize(width, height);

  const bits = ifd.t258 || [1];
  const samples = first(ifd, 277, bits.length);
  const photometric = first(ifd, 262, -1);
  const planar = first(ifd, 284, 1);
  const extra = ifd.t338 || [];
  let orientation = first(ifd, 274, 1);
  if (orientation < 1 || orientation > 8) orientation = 1;
  if (planar !== 1) throw new TiffError('unsupported', 'separate colour planes');
  const colours = photometric === 2 ? 3 : 1;
  const bilevel = bits[0] === 1 && samples === 1 && (photometric === 0 || photometric === 1);
  const withExtra = samples === colours || (samples === colours + 1 && extra.length === 1);
  const associated = samples > colours && extra[0] === 1;
  const eightBit = bits.every((b) => b === 8) && (photometric === 1 || photometric === 2) && withExtra;
  // 16 bits: grey, grey with alpha, RGB and RGBA with unassociated alpha.
  const sixteen = bits.every((b) => b === 16) && (photometric === 1 || photometric === 2) && withExtra &&
    !(colours === 3 && associated);
  // Through libtiff's RGBA reader in dotw-preview: a palette of 1 to 8 bits, and 8-bit grey stored
  // white as 0.
  const palette = photometric === 3 && samples === 1 && [1, 2, 4, 8].includes(bits[0]) && ifd.t320 &&
    ifd.t320.length >= 3 << bits[0];
  const whiteZero = photometric === 0 && samples === 1 && bits[0] === 8;
  // 2- and 4-bit grey, through the same reader: each level spread over 0 to 255 (exactly, at
  // these depths), turned over where the file stores white as 0.
  const fewBits = (photometric === 0 || photometric === 1) && samples === 1 && (bits[0] === 2 || bits[0] === 4);
  const tiled = !!(ifd.t322 || ifd.t323);
  if (tiled && sixteen) throw new TiffError('unsupported', 'tiles of 16-bit samples');
  // Grey tiles with alpha: dotw-preview reads them; the page does not yet, and refuses them
  // rather than read them otherwise.
  if (tiled && colours === 1 && samples === 2) throw new TiffError('unsupported', 'tiles of grey with alpha');
  if (!bilevel && !eightBit && !sixteen && !palette && !whiteZero && !fewBits) {
    throw new TiffError('unsupported', `${bits[0]} bits, ${samples} samples a pixel, ` +
      `photometric ${photometric < 0 ? 'missing' : photometric}${associated ? ', premultiplied' : ''}`);
  }

  // Every strip or tile must lie inside the file: a file cut short is damaged, not black.
  const offsets = (tiled ? ifd.t324 : ifd.t273) || [];
  const counts = (tiled ? ifd.t325 : ifd.t279) || [];
  const unit = tiled ? 'tile' : 'strip';
  if (offsets.length === 0 || offsets.length !== counts.length)
    throw new TiffError('damaged', `no ${unit}s`);
  for (let i = 0; i < offsets.length; i++) {
    if (offsets[i] + counts[i] > bytes.byteLength)
      throw new TiffError('damaged', `${unit} ${i + 1} of ${offsets.length} past the end of the file`);
  }
  try {
    UTIF.decodeImage(buffer, ifd);
  } catch (error) {
    throw new TiffError('damaged', String(error && error.message || error));
  }
  const data = ifd.data;
  const bytesPerSample = sixteen ? 2 : 1;
  const rowBytes = bilevel || palette || fewBits ? Math.ceil((width * bits[0]) / 8) : width * samples * bytesPerSample;
  if (!data || data.length < rowBytes * height)
    throw new TiffError('damaged', 'fewer rows than its header says');

  const rgba = new Uint8ClampedArray(width * height * 4);
  if (bilevel) {
    const black = photometric === 0 ? 1 : 0; // the bit value that prints black
    for (let y = 0; y < height; y++) {
      const row = y * rowBytes;
      for (let x = 0, o = y * width * 4; x < width; x++, o += 4) {
        const v = ((data[row + (x >> 3)] >> (7 - (x & 7))) & 1) === black ? 0 : 255;
        rgba[o] = rgba[o + 1] = rgba[o + 2] = v;
        rgba[o + 3] = 255;
      }
    }
  } else if (palette) {
    // libtiff takes a colour map whose values all fit in 8 bits as 8-bit, else their high bytes.
    const map = ifd.t320;
    const n = 1 << bits[0];
    const wide = map.slice(0, 3 * n).some((v) => v >= 256);
    const level = (v) => (wide ? v >> 8 : v);
    const depth = bits[0], mask = n - 1;
    for (let y = 0; y < height; y++) {
      const row = y * rowBytes;
      for (let x = 0, o = y * width * 4; x < width; x++, o += 4) {
        const bit = x * depth;
        const i = (data[row + (bit >> 3)] >> (8 - depth - (bit & 7))) & mask;
        rgba[o] = level(map[i]);
        rgba[o + 1] = level(map[n + i]);
        rgba[o + 2] = level(map[2 * n + i]);
        rgba[o + 3] = 255;
      }
    }
  } else if (fewBits) {
    const depth = bits[0], top = (1 << depth) - 1;
    for (let y = 0; y < height; y++) {
      const row = y * rowBytes;
      for (let x = 0, o = y * width * 4; x < width; x++, o += 4) {
        const bit = x * depth;
        const level = (data[row + (bit >> 3)] >> (8 - depth - (bit & 7))) & top;
        rgba[o] = rgba[o + 1] = rgba[o + 2] = Math.floor(((photometric === 0 ? top - level : level) * 255) / top);
        rgba[o + 3] = 255;
      }
    }
  } else if (whiteZero) {
    for (let p = 0; p < width * height; p++) {
      rgba[p * 4] = rgba[p * 4 + 1] = rgba[p * 4 + 2] = 255 - data[p];
      rgba[p * 4 + 3] = 255;
    }
  } else if (sixteen) {
    // Little-endian samples (UTIF turns them): grey by its high byte, colour and alpha rounded;
    // premultiplied grey divided by its alpha, as dotw-preview reads it.
    const sample = (q) => data[q * 2] | (data[q * 2 + 1] << 8);
    const rounded = (v) => Math.floor((v + 128) / 257);
    for (let p = 0, q = 0, end = width * height; p < end; p++, q += samples) {
      const o = p * 4;
      if (colours === 1) {
        const a = samples === 2 ? rounded(sample(q + 1)) : 255;
        const grey = associated ? unpremultiply(data[q * 2 + 1], a) : data[q * 2 + 1];
        rgba[o] = rgba[o + 1] = rgba[o + 2] = grey;
        rgba[o + 3] = a;
      } else {
        rgba[o] = rounded(sample(q));
        rgba[o + 1] = rounded(sample(q + 1));
        rgba[o + 2] = rounded(sample(q + 2));
        rgba[o + 3] = samples === 4 ? rounded(sample(q + 3)) : 255;
      }
    }
  } else {
    // In strips and tiles alike: colour as stored, premultiplied colour divided by its alpha.
    for (let p = 0, q = 0, end = width * height; p < end; p++, q += samples) {
      const o = p * 4;
      const a = samples > colours ? data[q + colours] : 255;
      let r = data[q], g = colours === 3 ? data[q + 1] : r, b = colours === 3 ? data[q + 2] : r;
      if (associated) {
        r = unpremultiply(r, a);
        g = unpremultiply(g, a);
        b = unpremultiply(b, a);
      }
      rgba[o] = r;
      rgba[o + 1] = g;
      rgba[o + 2] = b;
      rgba[o + 3] = a;
    }
  }
  return { ...orient(rgba, width, height, orientation), exact: true, orientation,
    storedWidth: width, storedHeight: height, pages: ifds.length };
}
