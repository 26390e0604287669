// Reading TIFF pictures in the page: the layouts dotw-preview writes (1-bit CCITT Group 4,
// min-is-white) and reads exactly (8 and 16 bits a sample, grey or RGB, with or without an
// alpha sample, in strips, any page, in any of the eight orientations), through UTIF.js (the npm package utif2, with pako for Deflate), both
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
  if (ifd.t322 || ifd.t323) throw new TiffError('unsupported', 'tiles');
  let orientation = first(ifd, 274, 1);
  if (orientation < 1 || orientation > 8) orientation = 1;
  if (planar !== 1) throw new TiffError('unsupported', 'separate colour planes');
  const colours = photometric === 2 ? 3 : 1;
  const bilevel = bits[0] === 1 && samples === 1 && (photometric === 0 || photometric === 1);
  const withExtra = samples === colours || (samples === colours + 1 && extra.length === 1);
  const associated = samples > colours && extra[0] === 1;
  const eightBit = bits.every((b) => b === 8) && (photometric === 1 || photometric === 2) && withExtra;
  // 16 bits: grey (its alpha, if any, left out, as libtiff's RGBA reader leaves it), RGB and
  // RGBA with unassociated alpha.
  const sixteen = bits.every((b) => b === 16) && (photometric === 1 || photometric === 2) && withExtra &&
    !(colours === 3 && associated);
  if (!bilevel && !eightBit && !sixteen) {
    throw new TiffError('unsupported', `${bits[0]} bits, ${samples} samples a pixel, ` +
      `photometric ${photometric < 0 ? 'missing' : photometric}${associated ? ', premultiplied' : ''}`);
  }

  // Every strip must lie inside the file: a file cut short is damaged, not black.
  const offsets = ifd.t273 || [];
  const counts = ifd.t279 || [];
  if (offsets.length === 0 || offsets.length !== counts.length)
    throw new TiffError('damaged', 'no strips');
  for (let i = 0; i < offsets.length; i++) {
    if (offsets[i] + counts[i] > bytes.byteLength)
      throw new TiffError('damaged', `strip ${i + 1} of ${offsets.length} past the end of the file`);
  }
  try {
    UTIF.decodeImage(buffer, ifd);
  } catch (error) {
    throw new TiffError('damaged', String(error && error.message || error));
  }
  const data = ifd.data;
  const bytesPerSample = sixteen ? 2 : 1;
  const rowBytes = bilevel ? Math.ceil(width / 8) : width * samples * bytesPerSample;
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
  } else if (sixteen) {
    // Little-endian samples (UTIF turns them): grey by its high byte, colour and alpha rounded.
    const sample = (q) => data[q * 2] | (data[q * 2 + 1] << 8);
    const rounded = (v) => Math.floor((v + 128) / 257);
    for (let p = 0, q = 0, end = width * height; p < end; p++, q += samples) {
      const o = p * 4;
      if (colours === 1) {
        rgba[o] = rgba[o + 1] = rgba[o + 2] = data[q * 2 + 1];
        rgba[o + 3] = 255;
      } else {
        rgba[o] = rounded(sample(q));
        rgba[o + 1] = rounded(sample(q + 1));
        rgba[o + 2] = rounded(sample(q + 2));
        rgba[o + 3] = samples === 4 ? rounded(sample(q + 3)) : 255;
      }
    }
  } else {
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
