// The pictures the browser tests open, each written on first use into a folder of this run's
// own (removed when the process ends): seeded, so that a failure can be repeated. A few are
// written by dotw-preview itself, as a user's files would be.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { crc32 } from 'node:zlib';

import { config } from './config.mjs';
import { flatJpeg } from './jpeg.mjs';
import { writePngFixture } from './png.mjs';
import { encodeTiff, encodeTiffPages } from './tiff.mjs';

export const work = mkdtempSync(join(tmpdir(), 'dotw-web-test-'));
process.on('exit', () => rmSync(work, { recursive: true, force: true }));

export function random(seed) {
  let s = seed >>> 0;
  return () => {
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
    return s >>> 24;
  };
}

// Colours in smooth gradients with noise, so that dots of every size appear, and coverage that
// runs through every value from 0 to 255 (patches of each value, and noise).
export function layerPixels(width, height, seed) {
  const r = random(seed);
  const px = Buffer.alloc(width * height * 4);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const o = (y * width + x) * 4;
      px[o] = (x * 255) / Math.max(1, width - 1) ^ (r() & 15);
      px[o + 1] = (y * 255) / Math.max(1, height - 1) ^ (r() & 15);
      px[o + 2] = r();
      px[o + 3] = x < width / 2 ? ((x >> 2) * 7 + (y >> 2) * 13) & 255 : r();
    }
  }
  return px;
}

export function writeFixture(name, width, height, colourType, pixels) {
  return writePngFixture(join(work, name), width, height, colourType, pixels);
}

export function rgbOnly(rgba) {
  const rgb = Buffer.alloc((rgba.length / 4) * 3);
  for (let i = 0, j = 0; i < rgba.length; i += 4, j += 3) rgba.copy(rgb, j, i, i + 3);
  return rgb;
}

// The page's ramp for pictures without transparency, written into the picture's alpha so that
// dotw-preview can be given the same coverage.
function withRampAlpha(rgb, width, height) {
  const rgba = Buffer.alloc(width * height * 4);
  for (let y = 0; y < height; y++) {
    const a = height <= 1 ? 255 : 255 - Math.floor((255 * y) / (height - 1));
    for (let x = 0; x < width; x++) {
      const i = y * width + x;
      rgb.copy(rgba, i * 4, i * 3, i * 3 + 3);
      rgba[i * 4 + 3] = a;
    }
  }
  return rgba;
}

// A picture stored in EXIF / TIFF orientation o, as it is shown: transposed for 5 to 8, then
// mirrored left to right and top to bottom as each orientation says. (Written apart from the
// page's own code, so that the two are held to each other.)
export function orient(rgba, width, height, o) {
  const [transpose, flipX, flipY] = { 1: [0, 0, 0], 2: [0, 1, 0], 3: [0, 1, 1], 4: [0, 0, 1],
    5: [1, 0, 0], 6: [1, 1, 0], 7: [1, 1, 1], 8: [1, 0, 1] }[o];
  const w = transpose ? height : width, h = transpose ? width : height;
  const out = new Uint8ClampedArray(w * h * 4);
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const tx = flipX ? w - 1 - x : x, ty = flipY ? h - 1 - y : y;
      const [sx, sy] = transpose ? [ty, tx] : [tx, ty];
      for (let c = 0; c < 4; c++) out[(y * w + x) * 4 + c] = rgba[(sy * width + sx) * 4 + c];
    }
  }
  return { width: w, height: h, rgba: out };
}

// TIFF samples of 90 x 70 pixels; the last sample of each pixel, where there is an even count,
// is an alpha that runs through its values.
export const tiffPixels = (samples, seed) => {
  const r = random(seed);
  return Buffer.from(Array.from({ length: 90 * 70 * samples }, (_, i) =>
    samples % 2 === 0 && i % samples === samples - 1 ? (i * 5) & 255 : r()));
};
const premultiplied = (px) => {
  for (let i = 0; i < px.length; i += 4)
    for (let c = 0; c < 3; c++) px[i + c] = Math.floor((px[i + c] * px[i + 3]) / 255);
  return px;
};
const writeTiff = (name, options, pixels, width = 90, height = 70) => {
  const path = join(work, name);
  writeFileSync(path, encodeTiff(width, height, options, pixels));
  return path;
};
const writeBytes = (name, bytes) => {
  const path = join(work, name);
  writeFileSync(path, bytes);
  return path;
};
const byPreview = (name, argv) => {
  const path = join(work, name);
  execFileSync(config.preview, [...argv, path]);
  return path;
};
// A copy of the fixture FROM made by libtiff's tiffcp (libtiff-tools) in COMPRESSION, one of
// the codecs of libtiff's outside libraries (LZMA, ZSTD, WebP, LERC, JBIG), which dotw-preview
// reads but never writes.
const byTiffcp = (name, from, compression) => {
  const path = join(work, name);
  execFileSync('tiffcp', ['-c', compression, from, path]);
  return path;
};
// Colour maps of 16-bit values, and of values that all fit in 8 bits (which libtiff takes as 8-bit).
const colourMap = (bits, scale) => Array.from({ length: 3 << bits }, (_, i) => (((i * 37) ^ (i >> 3)) & 255) * scale);
const indices = (bits, seed) => {
  const r = random(seed), perRow = Math.ceil((90 * bits) / 8);
  return Buffer.from(Array.from({ length: perRow * 70 }, () => r()));
};
const opaqueRgb = () => rgbOnly(layerPixels(130, 70, 3));

// A PNG whose header claims 70000 x 70000 (a valid IHDR, nothing after it but the end).
function claimingPng() {
  const ihdr = Buffer.alloc(17);
  ihdr.write('IHDR', 0, 'latin1');
  ihdr.writeUInt32BE(70000, 4);
  ihdr.writeUInt32BE(70000, 8);
  ihdr[12] = 8;
  ihdr[13] = 6;
  const chunk = (body) => {
    const out = Buffer.alloc(body.length + 8);
    out.writeUInt32BE(body.length - 4, 0);
    body.copy(out, 4);
    out.writeUInt32BE(crc32(body), body.length + 4);
    return out;
  };
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk(ihdr),
    chunk(Buffer.from('IEND', 'latin1'))]);
}

const makers = {
  layer: () => writeFixture('layer.png', 150, 97, 6, layerPixels(150, 97, 1)),
  base: () => {
    const r = random(2);
    return writeFixture('base.png', 150, 97, 6, Buffer.from(Array.from({ length: 150 * 97 * 4 }, () => r())));
  },
  opaque: () => writeFixture('opaque.png', 130, 70, 2, opaqueRgb()),
  opaqueAsRamp: () => writeFixture('opaque-ramp.png', 130, 70, 6, withRampAlpha(opaqueRgb(), 130, 70)),
  opaqueBase: () => writeFixture('opaque-base.png', 130, 70, 6, layerPixels(130, 70, 4)),
  opaqueRgbBase: () => writeFixture('opaque-rgb-base.png', 130, 70, 2, rgbOnly(layerPixels(130, 70, 44))),
  opaqueBase150: () => writeFixture('opaque-base-150.png', 150, 97, 2, rgbOnly(layerPixels(150, 97, 40))),
  grey: () => {
    const r = random(5);
    return writeFixture('grey.png', 70, 65, 4, Buffer.from(Array.from({ length: 70 * 65 * 2 }, (_, i) => (i & 1 ? r() : (i * 3) & 255))));
  },
  onePixel: () => writeFixture('one-pixel.png', 1, 1, 6, Buffer.from([40, 40, 40, 200])),
  wholeTiles: () => writeFixture('whole-tiles.png', 64, 128, 6, layerPixels(64, 128, 6)),
  large: () => writeFixture('large.png', 1000, 700, 6, layerPixels(1000, 700, 7)),
  // Every colour byte under every alpha in the base, beneath a layer that covers nothing: the
  // whole space of the base's flattening over white paper and of its copying.
  clearLayer: () => writeFixture('clear-layer.png', 256, 256, 6, Buffer.alloc(256 * 256 * 4)),
  everyBase: () => {
    const px = Buffer.alloc(256 * 256 * 4);
    for (let a = 0; a < 256; a++)
      for (let c = 0; c < 256; c++) px.set([c, 255 - c, (c * 7) & 255, a], (a * 256 + c) * 4);
    return writeFixture('every-base.png', 256, 256, 6, px);
  },
  smallBase: () => writeFixture('small-base.png', 10, 10, 6, Buffer.alloc(400, 128)),
  notPicture: () => writeBytes('notes.png', 'these are notes, not a picture\n'),
  truncated: () => writeBytes('truncated.png', readFileSync(fixtures.layer).subarray(0, 80)),
  empty: () => writeBytes('empty.png', ''),
  // 21 tile rows, the last one 20 rows high: bands of every length for any number of workers.
  tall: () => writeFixture('tall.png', 100, 1300, 6, layerPixels(100, 1300, 8)),
  tallBase: () => writeFixture('tall-base.png', 100, 1300, 6, layerPixels(100, 1300, 9)),
  // Darkness changing down the picture, so that each stripe of the whole-picture view has a
  // grey of its own: full coverage, from white at the top to black at the bottom in steps.
  steps: () => {
    const px = Buffer.alloc(600 * 1800 * 4);
    for (let y = 0; y < 1800; y++) {
      const v = 255 - Math.floor(y / 200) * 28;
      for (let x = 0; x < 600; x++) px.set([v, v, (v + x) & 255, 255], (y * 600 + x) * 4);
    }
    return writeFixture('steps.png', 600, 1800, 6, px);
  },
  cutSteps: () => {
    const steps = readFileSync(fixtures.steps);
    return writeBytes('cut-steps.png', steps.subarray(0, Math.floor(steps.length / 2)));
  },
  huge: () => writeBytes('huge.png', claimingPng()),
  // Nothing covered in the top 200 rows, then black at full coverage.
  lowCover: () => {
    const px = Buffer.alloc(300 * 400 * 4);
    for (let y = 200; y < 400; y++) for (let x = 0; x < 300; x++) px[(y * 300 + x) * 4 + 3] = 255;
    return writeFixture('low-cover.png', 300, 400, 6, px);
  },

  // JPEG: CMYK, 12-bit, and one without its end marker, which dotw-preview (libjpeg) reads as
  // the last rows cut off.
  cmyk: () => writeBytes('cmyk.jpg', flatJpeg({ components: 4 })),
  cutJpeg: () => {
    const flat = flatJpeg({ width: 64, height: 64 });
    return writeBytes('cut.jpg', flat.subarray(0, flat.length - 2));
  },
  jpeg12: () => writeBytes('twelve-bit.jpg', flatJpeg({ precision: 12 })),

  // TIFF: what dotw-preview writes (1-bit Group 4 from a black-and-white blend, 8-bit RGBA with
  // Deflate and the predictor from a merge, LZW, none), and 8-bit grey, grey + alpha, RGB and
  // associated RGBA written here; dotw-preview reads every one of them.
  tiffG4: () => byPreview('printer.tif', ['--mode', 'blend', '--channels', '1', fixtures.layer]),
  tiffRgbaDeflate: () => byPreview('merged.tif', ['--base', fixtures.base, fixtures.layer]),
  tiffLzw: () => byPreview('merged-lzw.tif', ['--compression', 'lzw', '--base', fixtures.base, fixtures.layer]),
  tiffNone: () => byPreview('merged-none.tif', ['--compression', 'none', '--base', fixtures.base, fixtures.layer]),
  tiffGrey: () => writeTiff('grey.tif', { samples: 1, photometric: 1, rowsPerStrip: 7 }, tiffPixels(1, 11)),
  tiffGreyAlpha: () => writeTiff('grey-alpha.tif', { samples: 2, photometric: 1, extra: 2,
    compression: 'deflate', bigEndian: true }, tiffPixels(2, 12)),
  tiffRgb: () => writeTiff('rgb.tif', { samples: 3, photometric: 2, compression: 'deflate', predictor: true }, tiffPixels(3, 13)),
  tiffRgbaAssociated: () => writeTiff('premultiplied.tif', { samples: 4, photometric: 2, extra: 1 }, premultiplied(tiffPixels(4, 14))),
  tiffBase: () => writeTiff('base.tif', { samples: 3, photometric: 2 }, tiffPixels(3, 15)),
  tiff16: () => writeTiff('sixteen.tif', { samples: 1, photometric: 1, bits: 16 }, tiffPixels(2, 16)),
  tiff16GreyAlpha: () => writeTiff('sixteen-grey-alpha.tif', { samples: 2, photometric: 1, bits: 16, extra: 2 }, tiffPixels(4, 17)),
  tiff16Rgb: () => writeTiff('sixteen-rgb.tif', { samples: 3, photometric: 2, bits: 16, compression: 'deflate' }, tiffPixels(6, 18)),
  tiff16Rgba: () => writeTiff('sixteen-rgba.tif', { samples: 4, photometric: 2, bits: 16, extra: 2, bigEndian: true }, tiffPixels(8, 19)),
  tiff16Associated: () => writeTiff('sixteen-premultiplied.tif', { samples: 4, photometric: 2, bits: 16, extra: 1 }, Buffer.alloc(90 * 70 * 8)),
  tiffTiled: () => writeTiff('tiled.tif', { samples: 4, photometric: 2, extra: 2, tile: 32, compression: 'deflate' }, tiffPixels(4, 33)),
  tiffTiledGrey: () => writeTiff('tiled-grey.tif', { samples: 1, photometric: 1, tile: 16, compression: 'deflate' }, tiffPixels(1, 34)),
  tiffTiledGreyAlpha: () => writeTiff('tiled-grey-alpha.tif', { samples: 2, photometric: 1, extra: 2, tile: 32, compression: 'deflate' }, tiffPixels(2, 39)),
  tiffTiledPremultiplied: () => writeTiff('tiled-premultiplied.tif', { samples: 4, photometric: 2, extra: 1, tile: 32, compression: 'deflate' },
    premultiplied(tiffPixels(4, 41))),
  tiffPalette: () => writeTiff('palette.tif', { samples: 1, photometric: 3, colormap: colourMap(8, 257) }, indices(8, 35)),
  tiffPalette8: () => writeTiff('palette-8-bit-map.tif', { samples: 1, photometric: 3, colormap: colourMap(8, 1) }, indices(8, 36)),
  tiffPalette4: () => writeTiff('palette-4-bit.tif', { samples: 1, photometric: 3, bits: 4, colormap: colourMap(4, 256) }, indices(4, 37)),
  tiffWhiteZero: () => writeTiff('min-is-white.tif', { samples: 1, photometric: 0 }, tiffPixels(1, 38)),
  // Grey of fewer bits: 4-bit stored black as 0, 2-bit stored white as 0 (88 pixels: whole bytes a row).
  tiffGrey4: () => writeTiff('grey-4-bit.tif', { samples: 1, photometric: 1, bits: 4 }, indices(4, 42)),
  tiffGrey2White: () => writeTiff('grey-2-bit-min-is-white.tif', { samples: 1, photometric: 0, bits: 2 },
    (() => { const r = random(43); return Buffer.from(Array.from({ length: 22 * 70 }, () => r())); })(), 88),
  tiff300: () => writeTiff('at-300-dpi.tif', { samples: 1, photometric: 1, dpi: 300 }, tiffPixels(1, 30)),
  // The other codecs of Debian's libtiff, each from a fixture above: LZMA with the predictor,
  // ZSTD in tiles, WebP lossy and at its top level, LERC, JBIG.
  tiffLzma: () => byTiffcp('lzma.tif', fixtures.tiffRgbaDeflate, 'lzma:2'),
  tiffZstd: () => byTiffcp('zstd-tiled.tif', fixtures.tiffTiled, 'zstd'),
  tiffWebp: () => byTiffcp('webp.tif', fixtures.tiffBase, 'webp:p60'),
  tiffWebpTop: () => byTiffcp('webp-top.tif', fixtures.tiffRgbaDeflate, 'webp:p100'),
  tiffLerc: () => byTiffcp('lerc.tif', fixtures.tiffGrey, 'lerc'),
  tiffJbig: () => byTiffcp('jbig.tif', fixtures.tiffG4, 'jbig'),
  // Deflate strips of one row each, the first with its zlib header broken: a strip read whole
  // is inflated by libdeflate in Debian's libtiff, which then gives its own words, not zlib's
  // "incorrect header check". tiffcp writes the strips from just after the 8-byte header on.
  tiffDeflateBroken: () => {
    const whole = join(work, 'deflate-rows.tif');
    execFileSync('tiffcp', ['-c', 'zip', '-r', '1', fixtures.tiffGrey, whole]);
    const bytes = readFileSync(whole);
    bytes.fill(0x5a, 8, 12);
    return writeBytes('deflate-broken.tif', bytes);
  },
  tiffCut: () => writeBytes('cut.tif', readFileSync(fixtures.tiffRgb).subarray(0, 700)),
  tiffCutG4: () => writeBytes('cut-printer.tif', readFileSync(fixtures.tiffG4).subarray(0, 200)),
  tiffHeaderOnly: () => writeBytes('header-only.tif', Buffer.from([0x49, 0x49, 42, 0, 0xff, 0xff, 0, 0])),
  wideTiff: () => writeTiff('wide.tif', { samples: 1, photometric: 1, rowsPerStrip: 1 }, Buffer.alloc(70000), 70000, 1),
  tiff12: () => writeTiff('twelve-bit.tif', { samples: 1, photometric: 1, bits: 12 }, Buffer.alloc(90 * 70 * 2)),
  tiffSigned: () => writeTiff('signed.tif', { samples: 1, photometric: 1, sampleFormat: 2 }, tiffPixels(1, 31)),
  tiffFloat: () => writeTiff('float.tif', { samples: 1, photometric: 1, bits: 16, sampleFormat: 3 }, tiffPixels(2, 32)),
  // Three pages, as dotw-preview's --page chooses them.
  book: () => writeBytes('book.tif', encodeTiffPages([1, 2, 3].map((k) => ({ width: 90, height: 70,
    options: { samples: 4, photometric: 2, extra: 2 }, pixels: tiffPixels(4, 50 + k) })))),
};
// Stored mirrored, upside down, bottom-up: turned upright by both. On its side: turned upright
// by the page, compared with dotw-preview's result for the same picture stored upright.
for (const orientation of [2, 3, 4, 5, 6, 7, 8]) {
  const pixels = () => tiffPixels(4, 20 + orientation);
  makers[`tiffOrientation${orientation}`] = () => writeTiff(`orientation-${orientation}.tif`,
    { samples: 4, photometric: 2, extra: 2, orientation }, pixels());
  makers[`tiffUpright${orientation}`] = () => {
    const up = orient(new Uint8ClampedArray(pixels()), 90, 70, orientation);
    return writeTiff(`upright-${orientation}.tif`, { samples: 4, photometric: 2, extra: 2 },
      Buffer.from(up.rgba.buffer), up.width, up.height);
  };
}

// fixtures.NAME: the path of picture NAME, written the first time it is asked for.
export const fixtures = {};
for (const [name, make] of Object.entries(makers)) {
  let path = null;
  Object.defineProperty(fixtures, name, { enumerable: true, get: () => (path ??= make()) });
}
