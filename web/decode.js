// Reading a picture file into upright R, G, B, A pixels. Its header is read first (headers.js),
// so that a picture dotw-preview refuses is refused here for the same reason before anything is
// decoded. The browser decodes PNG and JPEG: where it offers ImageDecoder, the pixels come
// straight from the decoder, unpremultiplied and without colour conversion, so a PNG gives the
// bytes dotw-preview reads from the same file; otherwise a canvas serves, which rounds the
// colour of partly transparent pixels. TIFF goes through tiff.js. A JPEG's EXIF orientation
// turns it upright, as dotw-preview writes it.

import { explainPng, readHeader } from './headers.js';
import { orient } from './pixels.js';
import { TiffError, decodeTiff, loadDecoder } from './tiff.js';

const kMaxPixels = 100_000_000; // about 20 000 x 5 000; an A4 page at 600 dpi is 35 million
const kKinds = { png: 'PNG', jpeg: 'JPEG', tiff: 'TIFF' };
const kTypes = { png: 'image/png', jpeg: 'image/jpeg', tiff: 'image/tiff' };

// A reason to show: a key of strings.js and its values.
export class PictureError extends Error {
  constructor(key, values = {}) {
    super(key);
    this.key = key;
    this.values = values;
  }
}

function checkSize(width, height) {
  if (width * height > kMaxPixels) throw new PictureError('errTooLarge', { width, height });
}

// { name, width, height, rgba, hasAlpha, exact, pages, page, orientation, storedWidth,
// storedHeight, resolution } of page `page` (TIFF; from 1) of `bytes`.
export async function readPicture(bytes, name, page = 1) {
  const header = readHeader(bytes, page);
  const refuse = (key, values) => new PictureError(key, { name, ...values });
  if (header.problem) throw refuse(header.problem.key, header.problem.values);
  const { kind } = header;
  if (kind === 'png' && header.cut) throw await explainedPng(bytes, name);
  let decoded = null;
  try {
    if (kind === 'tiff') {
      decoded = await decodeTiff(bytes, page, checkSize);
    } else {
      checkSize(header.width, header.height);
      decoded = (await decodeExactly(bytes, kTypes[kind])) || (await decodeThroughCanvas(bytes, kTypes[kind]));
      if (decoded && kind === 'jpeg') {
        decoded = { ...decoded, ...orient(decoded.rgba, decoded.width, decoded.height, header.orientation),
          orientation: header.orientation, storedWidth: decoded.width, storedHeight: decoded.height };
      }
    }
  } catch (error) {
    if (error instanceof PictureError) {
      error.values.name = name;
      throw error;
    }
    if (error instanceof TiffError) {
      throw refuse(error.reason === 'unsupported' ? 'errTiffLayout' : 'errTiffDamaged', { detail: error.detail });
    }
    decoded = null;
  }
  if (!decoded) {
    if (kind === 'png') throw await explainedPng(bytes, name);
    throw refuse('errDamaged', { kind: kKinds[kind] });
  }
  const { width, height, rgba, exact } = decoded;
  let hasAlpha = false;
  for (let p = 3; p < rgba.length; p += 4) {
    if (rgba[p] !== 255) {
      hasAlpha = true;
      break;
    }
  }
  return { name, width, height, rgba, hasAlpha, exact, page: Math.min(page, header.pages || 1),
    pages: header.pages || 1, orientation: decoded.orientation || 1,
    storedWidth: decoded.storedWidth || width, storedHeight: decoded.storedHeight || height,
    resolution: header.resolution || null };
}

// A PNG that does not decode: the rows it holds, as dotw-preview counts them.
async function explainedPng(bytes, name) {
  let reason = null;
  try {
    const { pako } = await loadDecoder();
    reason = explainPng(bytes, pako.Inflate);
  } catch {
    reason = null;
  }
  return reason ? new PictureError(reason.key, { name, ...reason.values })
    : new PictureError('errDamaged', { name, kind: 'PNG' });
}

async function decodeExactly(bytes, type) {
  if (typeof ImageDecoder === 'undefined' || !(await ImageDecoder.isTypeSupported(type))) return null;
  const decoder = new ImageDecoder({
    data: bytes, type, premultiplyAlpha: 'none', colorSpaceConversion: 'none',
  });
  try {
    const { image } = await decoder.decode();
    try {
      const width = image.visibleRect.width;
      const height = image.visibleRect.height;
      checkSize(width, height);
      const order = { RGBA: [0, 1, 2, 3], RGBX: [0, 1, 2, -1], BGRA: [2, 1, 0, 3], BGRX: [2, 1, 0, -1] }[image.format];
      const rgba = new Uint8ClampedArray(width * height * 4);
      if (order) {
        const raw = new Uint8Array(image.allocationSize());
        await image.copyTo(raw);
        const [r, g, b, a] = order;
        for (let p = 0; p < rgba.length; p += 4) {
          rgba[p] = raw[p + r];
          rgba[p + 1] = raw[p + g];
          rgba[p + 2] = raw[p + b];
          rgba[p + 3] = a < 0 ? 255 : raw[p + a];
        }
      } else {
        // Planar forms (a JPEG's YUV): the browser converts; a JPEG has no transparency to keep.
        await image.copyTo(rgba, { format: 'RGBA' });
      }
      return { width, height, rgba, exact: true };
    } finally {
      image.close();
    }
  } catch (error) {
    if (error instanceof PictureError) throw error;
    return null;
  } finally {
    decoder.close();
  }
}

// The stored pixels, not turned: the orientation is applied above, once, for every decoder.
async function decodeThroughCanvas(bytes, type) {
  const bitmap = await createImageBitmap(new Blob([bytes], { type }),
    { premultiplyAlpha: 'none', colorSpaceConversion: 'none', imageOrientation: 'none' });
  try {
    checkSize(bitmap.width, bitmap.height);
    const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
    const context = canvas.getContext('2d', { willReadFrequently: true });
    context.drawImage(bitmap, 0, 0);
    const { data } = context.getImageData(0, 0, bitmap.width, bitmap.height);
    return { width: bitmap.width, height: bitmap.height, rgba: data, exact: false };
  } finally {
    bitmap.close();
  }
}
