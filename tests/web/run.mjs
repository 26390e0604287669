// The page in headless Chromium, served from the built site folder: pictures made here are
// opened in it, composited by the WebAssembly module, downloaded, and compared byte for byte
// with the files dotw-preview writes from the same pictures; its messages against
// dotw-preview's; its views, keys, states and words; axe-core over every state.
//
//   node tests/web/run.mjs --site build/web/site --preview build/native/tools/preview/dotw-preview \
//        --axe node_modules/axe-core/axe.min.js [--screenshots DIR] [--preview-isal DOTW-PREVIEW]
//
// --preview is dotw-preview built on zlib alone, whose bytes the page's downloads must have;
// --preview-isal, a build that deflates through ISA-L: the same pixels, in other bytes.
import { execFileSync } from 'node:child_process';
import { crc32 } from 'node:zlib';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

import { launchBrowser } from './browser.mjs';
import { openPage } from './page.mjs';
import { decodePng, writePngFixture } from './png.mjs';
import { encodeTiff, encodeTiffPages } from './tiff.mjs';
import { flatJpeg, withOrientation } from './jpeg.mjs';
import { serveFolder } from './server.mjs';

const args = Object.fromEntries(process.argv.slice(2).reduce((pairs, a, i, all) =>
  a.startsWith('--') ? [...pairs, [a.slice(2), all[i + 1]]] : pairs, []));
if (!args.site || !args.preview || !args.axe) {
  console.error('usage: run.mjs --site DIR --preview DOTW-PREVIEW --axe AXE.MIN.JS [--screenshots DIR]');
  process.exit(2);
}
const site = resolve(args.site);
const preview = resolve(args.preview);
const shots = args.screenshots ? resolve(args.screenshots) : null;
const axeSource = readFileSync(resolve(args.axe), 'utf8');
const work = mkdtempSync(join(tmpdir(), 'dotw-web-test-'));
const kDisplayName = '「600dpi 50線 黒白」';

let passed = 0;
let failed = 0;
async function check(name, body) {
  // --only REGEX: the checks whose names match (their set-up still runs), for working on one.
  if (args.only && !new RegExp(args.only).test(name)) return;
  try {
    await body();
    passed++;
    console.log(`ok - ${name}`);
  } catch (error) {
    failed++;
    console.log(`not ok - ${name}\n    ${String(error.stack || error).split('\n').slice(0, 4).join('\n    ')}`);
  }
}
function expect(condition, what) {
  if (!condition) throw new Error(what);
}

// ---------------------------------------------------------------------------------------------
// Fixtures: seeded, so a failure can be repeated.

function random(seed) {
  let s = seed >>> 0;
  return () => {
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
    return s >>> 24;
  };
}

// Colours in smooth gradients with noise, so that dots of every size appear, and coverage that
// runs through every value from 0 to 255 (patches of each value, and noise).
function layerPixels(width, height, seed) {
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

function writeFixture(name, width, height, colourType, pixels) {
  return writePngFixture(join(work, name), width, height, colourType, pixels);
}

function rgbOnly(rgba) {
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

const fixtures = {};
fixtures.layer = writeFixture('layer.png', 150, 97, 6, layerPixels(150, 97, 1));
fixtures.base = writeFixture('base.png', 150, 97, 6, (() => {
  const r = random(2);
  return Buffer.from(Array.from({ length: 150 * 97 * 4 }, () => r()));
})());
const opaqueRgb = rgbOnly(layerPixels(130, 70, 3));
fixtures.opaque = writeFixture('opaque.png', 130, 70, 2, opaqueRgb);
fixtures.opaqueAsRamp = writeFixture('opaque-ramp.png', 130, 70, 6, withRampAlpha(opaqueRgb, 130, 70));
fixtures.opaqueBase = writeFixture('opaque-base.png', 130, 70, 6, layerPixels(130, 70, 4));
fixtures.grey = writeFixture('grey.png', 70, 65, 4, (() => {
  const r = random(5);
  return Buffer.from(Array.from({ length: 70 * 65 * 2 }, (_, i) => (i & 1 ? r() : (i * 3) & 255)));
})());
fixtures.onePixel = writeFixture('one-pixel.png', 1, 1, 6, Buffer.from([40, 40, 40, 200]));
fixtures.wholeTiles = writeFixture('whole-tiles.png', 64, 128, 6, layerPixels(64, 128, 6));
fixtures.large = writeFixture('large.png', 1000, 700, 6, layerPixels(1000, 700, 7));
// Every colour byte under every alpha in the base, beneath a layer that covers nothing: the
// whole space of the base's flattening over white paper and of its copying.
fixtures.clearLayer = writeFixture('clear-layer.png', 256, 256, 6, Buffer.alloc(256 * 256 * 4));
fixtures.everyBase = writeFixture('every-base.png', 256, 256, 6, (() => {
  const px = Buffer.alloc(256 * 256 * 4);
  for (let a = 0; a < 256; a++)
    for (let c = 0; c < 256; c++) px.set([c, 255 - c, (c * 7) & 255, a], (a * 256 + c) * 4);
  return px;
})());
fixtures.smallBase = writeFixture('small-base.png', 10, 10, 6, Buffer.alloc(400, 128));
fixtures.notPicture = join(work, 'notes.png');
writeFileSync(fixtures.notPicture, 'these are notes, not a picture\n');
fixtures.truncated = join(work, 'truncated.png');
writeFileSync(fixtures.truncated, readFileSync(fixtures.layer).subarray(0, 80));
fixtures.empty = join(work, 'empty.png');
writeFileSync(fixtures.empty, '');
// 21 tile rows, the last one 20 rows high: bands of every length for any number of workers.
fixtures.tall = writeFixture('tall.png', 100, 1300, 6, layerPixels(100, 1300, 8));
fixtures.tallBase = writeFixture('tall-base.png', 100, 1300, 6, layerPixels(100, 1300, 9));
// Darkness changing down the picture, so that each stripe of the whole-picture view has a grey
// of its own: full coverage, from white at the top to black at the bottom in steps.
fixtures.steps = writeFixture('steps.png', 600, 1800, 6, (() => {
  const px = Buffer.alloc(600 * 1800 * 4);
  for (let y = 0; y < 1800; y++) {
    const v = 255 - Math.floor(y / 200) * 28;
    for (let x = 0; x < 600; x++) px.set([v, v, (v + x) & 255, 255], (y * 600 + x) * 4);
  }
  return px;
})());

// TIFF: what dotw-preview writes (1-bit Group 4 from a black-and-white blend, 8-bit RGBA with
// Deflate and the predictor from a merge), and 8-bit grey, grey + alpha, RGB and associated
// RGBA written here; dotw-preview reads every one of them.
const tiffPixels = (samples, seed) => {
  const r = random(seed);
  return Buffer.from(Array.from({ length: 90 * 70 * samples }, (_, i) =>
    samples % 2 === 0 && i % samples === samples - 1 ? (i * 5) & 255 : r()));
};
fixtures.tiffG4 = join(work, 'printer.tif');
execFileSync(preview, ['--mode', 'blend', '--channels', '1', fixtures.layer, fixtures.tiffG4]);
fixtures.tiffRgbaDeflate = join(work, 'merged.tif');
execFileSync(preview, ['--base', fixtures.base, fixtures.layer, fixtures.tiffRgbaDeflate]);
for (const compression of ['lzw', 'none']) {
  fixtures[`tiff-${compression}`] = join(work, `merged-${compression}.tif`);
  execFileSync(preview, ['--compression', compression, '--base', fixtures.base, fixtures.layer, fixtures[`tiff-${compression}`]]);
}
const writeTiff = (name, options, pixels, width = 90, height = 70) => {
  const path = join(work, name);
  writeFileSync(path, encodeTiff(width, height, options, pixels));
  return path;
};
fixtures.tiffGrey = writeTiff('grey.tif', { samples: 1, photometric: 1, rowsPerStrip: 7 }, tiffPixels(1, 11));
fixtures.tiffGreyAlpha = writeTiff('grey-alpha.tif', { samples: 2, photometric: 1, extra: 2,
  compression: 'deflate', bigEndian: true }, tiffPixels(2, 12));
fixtures.tiffRgb = writeTiff('rgb.tif', { samples: 3, photometric: 2, compression: 'deflate',
  predictor: true }, tiffPixels(3, 13));
fixtures.tiffRgbaAssociated = writeTiff('premultiplied.tif', { samples: 4, photometric: 2, extra: 1 },
  (() => {
    const px = tiffPixels(4, 14);
    for (let i = 0; i < px.length; i += 4)
      for (let c = 0; c < 3; c++) px[i + c] = Math.floor((px[i + c] * px[i + 3]) / 255);
    return px;
  })());
// Stored mirrored, upside down, bottom-up: turned upright by both. On its side: turned upright by
// the page, compared with dotw-preview's result for the same picture stored upright.
for (const orientation of [2, 3, 4, 5, 6, 7, 8]) {
  const pixels = tiffPixels(4, 20 + orientation);
  fixtures[`tiffOrientation${orientation}`] = writeTiff(`orientation-${orientation}.tif`,
    { samples: 4, photometric: 2, extra: 2, orientation }, pixels);
  const up = orient(new Uint8ClampedArray(pixels), 90, 70, orientation);
  fixtures[`tiffUpright${orientation}`] = writeTiff(`upright-${orientation}.tif`,
    { samples: 4, photometric: 2, extra: 2 }, Buffer.from(up.rgba.buffer), up.width, up.height);
}
fixtures.tiffBase = writeTiff('base.tif', { samples: 3, photometric: 2 }, tiffPixels(3, 15));
fixtures.tiff16 = writeTiff('sixteen.tif', { samples: 1, photometric: 1, bits: 16 }, tiffPixels(2, 16));
fixtures.tiff16GreyAlpha = writeTiff('sixteen-grey-alpha.tif', { samples: 2, photometric: 1, bits: 16, extra: 2 }, tiffPixels(4, 17));
fixtures.tiff16Rgb = writeTiff('sixteen-rgb.tif', { samples: 3, photometric: 2, bits: 16, compression: 'deflate' }, tiffPixels(6, 18));
fixtures.tiff16Rgba = writeTiff('sixteen-rgba.tif', { samples: 4, photometric: 2, bits: 16, extra: 2, bigEndian: true }, tiffPixels(8, 19));
fixtures.tiff16Associated = writeTiff('sixteen-premultiplied.tif', { samples: 4, photometric: 2, bits: 16, extra: 1 }, Buffer.alloc(90 * 70 * 8));
fixtures.tiffTiled = writeTiff('tiled.tif', { samples: 4, photometric: 2, extra: 2, tile: 32, compression: 'deflate' }, tiffPixels(4, 33));
fixtures.tiffTiledGrey = writeTiff('tiled-grey.tif', { samples: 1, photometric: 1, tile: 16, compression: 'deflate' }, tiffPixels(1, 34));
fixtures.tiffTiledGreyAlpha = writeTiff('tiled-grey-alpha.tif', { samples: 2, photometric: 1, extra: 2, tile: 32, compression: 'deflate' }, tiffPixels(2, 39));
fixtures.tiffTiledPremultiplied = writeTiff('tiled-premultiplied.tif', { samples: 4, photometric: 2, extra: 1, tile: 32, compression: 'deflate' },
  (() => {
    const px = tiffPixels(4, 41);
    for (let i = 0; i < px.length; i += 4)
      for (let c = 0; c < 3; c++) px[i + c] = Math.floor((px[i + c] * px[i + 3]) / 255);
    return px;
  })());
// Colour maps of 16-bit values, and of values that all fit in 8 bits (which libtiff takes as 8-bit).
const colourMap = (bits, scale) => Array.from({ length: 3 << bits }, (_, i) => (((i * 37) ^ (i >> 3)) & 255) * scale);
const indices = (bits, seed) => {
  const r = random(seed), perRow = Math.ceil((90 * bits) / 8);
  return Buffer.from(Array.from({ length: perRow * 70 }, () => r()));
};
fixtures.tiffPalette = writeTiff('palette.tif', { samples: 1, photometric: 3, colormap: colourMap(8, 257) }, indices(8, 35));
fixtures.tiffPalette8 = writeTiff('palette-8-bit-map.tif', { samples: 1, photometric: 3, colormap: colourMap(8, 1) }, indices(8, 36));
fixtures.tiffPalette4 = writeTiff('palette-4-bit.tif', { samples: 1, photometric: 3, bits: 4, colormap: colourMap(4, 256) }, indices(4, 37));
fixtures.tiffWhiteZero = writeTiff('min-is-white.tif', { samples: 1, photometric: 0 }, tiffPixels(1, 38));
// Grey of fewer bits: 4-bit stored black as 0, 2-bit stored white as 0 (88 pixels: whole bytes a row).
fixtures.tiffGrey4 = writeTiff('grey-4-bit.tif', { samples: 1, photometric: 1, bits: 4 }, indices(4, 42));
fixtures.tiffGrey2White = writeTiff('grey-2-bit-min-is-white.tif', { samples: 1, photometric: 0, bits: 2 },
  (() => { const r = random(43); return Buffer.from(Array.from({ length: 22 * 70 }, () => r())); })(), 88);
fixtures.tiff300 = writeTiff('at-300-dpi.tif', { samples: 1, photometric: 1, dpi: 300 }, tiffPixels(1, 30));
fixtures.tiffCut = join(work, 'cut.tif');
writeFileSync(fixtures.tiffCut, readFileSync(fixtures.tiffRgb).subarray(0, 700));
fixtures.tiffCutG4 = join(work, 'cut-printer.tif');
writeFileSync(fixtures.tiffCutG4, readFileSync(fixtures.tiffG4).subarray(0, 200));
fixtures.tiffHeaderOnly = join(work, 'header-only.tif');
writeFileSync(fixtures.tiffHeaderOnly, Buffer.from([0x49, 0x49, 42, 0, 0xff, 0xff, 0, 0]));

// A picture stored in EXIF / TIFF orientation o, as it is shown: transposed for 5 to 8, then
// mirrored left to right and top to bottom as each orientation says. (Written apart from the
// page's own code, so that the two are held to each other.)
function orient(rgba, width, height, o) {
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

// What the native library makes of a case, through dotw-preview (once per case).
let nativeRuns = 0;
const nativeResults = new Map();
function nativeResult({ layer, base, operation, channels }) {
  const key = JSON.stringify([layer, base, operation, channels]);
  if (nativeResults.has(key)) return nativeResults.get(key);
  const out = join(work, `native-${nativeRuns++}.png`);
  const argv = ['--mode', operation, '--channels', String(channels)];
  if (base) argv.push('--base', base);
  execFileSync(preview, [...argv, layer, out], { stdio: ['ignore', 'ignore', 'inherit'], timeout: 60000 });
  const file = readFileSync(out);
  const result = { ...decodePng(file), file };
  nativeResults.set(key, result);
  return result;
}

// What dotw-preview says of a file it refuses: the reason after the file's name.
function toolReason(path, extra = []) {
  try {
    execFileSync(preview, [...extra, path, join(work, 'refused.png')], { stdio: ['ignore', 'ignore', 'pipe'] });
  } catch (error) {
    const line = String(error.stderr).trim().split('\n').find((l) => l.includes(path)) || '';
    return line.slice(line.indexOf(path) + path.length + 2);
  }
  throw new Error(`dotw-preview read ${path}`);
}

// The download against dotw-preview's file: the same bytes; where they differ, which pixels do.
function compareFiles(actual, expected) {
  if (actual.equals(expected.file)) return;
  compareImages(decodePng(actual), expected);
  let at = 0;
  while (at < actual.length && actual[at] === expected.file[at]) at++;
  throw new Error(`the same pixels, but the files differ from byte ${at} (${actual.length} and ${expected.file.length} bytes)`);
}

// One case in the page: a layer (and base) opened, options chosen, rendered, downloaded and
// compared with dotw-preview's result; the progress bar must end on the last tile.
async function runCase(page, c) {
  const expected = nativeResult({ ...c, layer: c.nativeLayer || c.layer });
  await page.clearBase();
  expect(await page.chooseFile('layer-file', c.layer) === 'ready', `layer: ${await page.visibleMessage()}`);
  if (c.base) expect(await page.chooseFile('base-file', c.base) === 'ready', `base: ${await page.visibleMessage()}`);
  await page.choose('operation', c.operation);
  await page.choose('channels', c.channels);
  if (c.coverage) await page.choose('coverage', c.coverage);
  await page.page.evaluate(watchProgress);
  const state = await page.render({ timeoutMs: 30000 });
  expect(state === 'done', `ended in state ${state}: ${await page.visibleMessage()} ${page.errors.join(' ')}`);
  const tiles = Math.ceil(expected.width / 64) * Math.ceil(expected.height / 64);
  const bar = await page.progress();
  expect(bar.value === tiles && bar.max === tiles, `progress ${bar.value} of ${bar.max}, ${tiles} tiles`);
  const { bytes, name } = await page.download();
  const suffix = `-dotw-${c.operation}-${c.channels}${c.coverage === 'ramp' ? '-ramp' : ''}.png`;
  expect(name.endsWith(suffix), `download named ${name}, not …${suffix}`);
  // Marked with the layer's resolution, 600 dpi where it has none: in pixels per metre.
  const ppm = Math.round((c.dpi || 600) / 0.0254);
  const { phys } = decodePng(bytes);
  expect(phys && phys.x === ppm && phys.y === ppm && phys.unit === 1, `pHYs ${JSON.stringify(phys)}, not ${ppm} per metre`);
  compareFiles(bytes, expected);
}

function compareImages(actual, expected) {
  expect(actual.width === expected.width && actual.height === expected.height,
    `size ${actual.width}x${actual.height}, expected ${expected.width}x${expected.height}`);
  const differing = [];
  for (let i = 0; i < expected.rgba.length; i += 4) {
    if (actual.rgba.readUInt32BE(i) !== expected.rgba.readUInt32BE(i)) differing.push(i / 4);
  }
  if (differing.length) {
    const n = differing[0];
    const at = (img) => Array.from(img.rgba.subarray(n * 4, n * 4 + 4)).join(',');
    throw new Error(`${differing.length} pixels differ; first at (${n % expected.width}, ` +
      `${Math.floor(n / expected.width)}): page ${at(actual)}, native ${at(expected)}`);
  }
}

// Watches the progress bar: every value it shows during one rendering.
const watchProgress = `(() => {
  const bar = document.getElementById('progress');
  window.__progressSeen = [];
  new MutationObserver(() => window.__progressSeen.push([bar.value, bar.max]))
    .observe(bar, { attributes: true, attributeFilter: ['value'] });
})()`;

// ---------------------------------------------------------------------------------------------

for (const file of ['dotw.wasm', 'dotw-simd.wasm']) {
  await check(`${file} exports the five functions under their own names, and the compositing call`, async () => {
    const wasm = new WebAssembly.Module(readFileSync(join(site, file)));
    const functions = WebAssembly.Module.exports(wasm).filter((e) => e.kind === 'function').map((e) => e.name);
    for (const name of ['get_blend_func_count', 'get_blend_func_key', 'get_blend_func_name', 'blend', 'merge',
      'dotw_composite_rows', 'malloc', 'free'])
      expect(functions.includes(name), `no export ${name}; exports: ${functions.join(' ')}`);
  });
}

const server = await serveFolder(site);
const browser = await launchBrowser();
try {
  const page = await openPage(browser, server.url);

  await check('the catalogue\'s display name is shown, decoded from Shift_JIS', async () => {
    expect(await page.state() === 'ready', `state ${await page.state()}`);
    const name = await page.text('mode-name');
    expect(name === kDisplayName, `shown: ${JSON.stringify(name)}`);
    expect((await page.text('mode-key')).includes('dotw'), 'key not shown');
    expect(await page.page.evaluate(`(d => d.tagName === 'DETAILS' && !d.open)(document.getElementById('mode-key').closest('details'))`),
      'the key is not behind a closed details toggle');
    await page.setLanguage('ja');
    const ja = [await page.text('mode-name'), await page.text('mode-key')];
    await page.setLanguage('en');
    expect(ja[0] === kDisplayName, 'name changed with the language');
    expect(ja[1].includes('識別名'), 'key line not in Japanese');
  });

  // Each case: a layer (and base) opened in the page, options chosen, rendered, downloaded.
  const cases = [];
  for (const base of [null, fixtures.base])
    for (const operation of ['merge', 'blend'])
      for (const channels of [3, 1])
        cases.push({ label: `${operation}, ${channels} channel${channels > 1 ? 's' : ''}, ${base ? 'over a base' : 'no base'}`,
          layer: fixtures.layer, base, operation, channels });
  cases.push(
    { label: 'opaque picture, coverage ramp, merge over a base, 3 channels', layer: fixtures.opaque,
      nativeLayer: fixtures.opaqueAsRamp, base: fixtures.opaqueBase, coverage: 'ramp', operation: 'merge', channels: 3 },
    { label: 'opaque picture, coverage ramp, blend, 1 channel', layer: fixtures.opaque,
      nativeLayer: fixtures.opaqueAsRamp, coverage: 'ramp', operation: 'blend', channels: 1 },
    { label: 'opaque picture, full coverage, blend over a base, 1 channel', layer: fixtures.opaque,
      base: fixtures.opaqueBase, coverage: 'full', operation: 'blend', channels: 1 },
    { label: 'opaque picture, full coverage, merge, 3 channels', layer: fixtures.opaque,
      coverage: 'full', operation: 'merge', channels: 3 },
    { label: 'grey picture with transparency, merge, 1 channel', layer: fixtures.grey, operation: 'merge', channels: 1 },
    { label: 'grey picture with transparency, blend, 3 channels', layer: fixtures.grey, operation: 'blend', channels: 3 },
    { label: 'one pixel, merge, 3 channels', layer: fixtures.onePixel, operation: 'merge', channels: 3 },
    { label: 'whole tiles only (64 x 128), blend, 1 channel', layer: fixtures.wholeTiles, operation: 'blend', channels: 1 },
    { label: 'nothing covered, every base colour and alpha, blend, 3 channels', layer: fixtures.clearLayer,
      base: fixtures.everyBase, operation: 'blend', channels: 3 },
    { label: 'nothing covered, every base colour and alpha, blend, 1 channel', layer: fixtures.clearLayer,
      base: fixtures.everyBase, operation: 'blend', channels: 1 },
    { label: 'nothing covered, every base colour and alpha, merge, 3 channels', layer: fixtures.clearLayer,
      base: fixtures.everyBase, operation: 'merge', channels: 3 },
    { label: '1000 x 700 picture, merge over itself, 3 channels', layer: fixtures.large, base: fixtures.large, operation: 'merge', channels: 3 },
  );

  // Every case with the SIMD128 module in all the page's workers here; below, again with the
  // plain module in one worker.
  expect(await page.page.evaluate(`document.getElementById('app').dataset.module`) === 'simd',
    'Chromium did not get the SIMD128 module');
  for (const c of cases)
    await check(`same bytes as the native library (SIMD128 module, all workers): ${c.label}`, () => runCase(page, c));

  await check('the progress bar climbs tile row by tile row to the last tile', async () => {
    // The last case above: 16 x 11 tiles.
    const seen = (await page.page.evaluate('window.__progressSeen'))
      .filter((v, i, all) => i === 0 || v[0] !== all[i - 1][0]);
    expect(seen.length >= 10, `only ${seen.length} updates`);
    for (let i = 1; i < seen.length; i++)
      expect(seen[i][0] > seen[i - 1][0], `went from ${seen[i - 1][0]} to ${seen[i][0]}`);
    expect(seen.at(-1)[0] === 176 && seen.at(-1)[1] === 176, `ended at ${seen.at(-1)}`);
  });

  if (args['preview-isal']) {
    await check('dotw-preview deflating through ISA-L writes the pixels of the page\'s downloads', async () => {
      for (const c of cases.slice(0, 8)) {
        const out = join(work, 'isal.png');
        const argv = ['--mode', c.operation, '--channels', String(c.channels)];
        if (c.base) argv.push('--base', c.base);
        execFileSync(resolve(args['preview-isal']), [...argv, c.layer, out], { stdio: ['ignore', 'ignore', 'inherit'] });
        await runCase(page, c);
        const { bytes } = await page.download();
        compareImages(decodePng(readFileSync(out)), decodePng(bytes));
      }
    });
  }

  await check('a picture the browser decodes as JPEG opens and renders', async () => {
    const jpeg = join(work, 'photo.jpg');
    const data = await page.page.evaluate(`(async () => {
      const c = new OffscreenCanvas(90, 60), g = c.getContext('2d');
      const grad = g.createLinearGradient(0, 0, 90, 60);
      grad.addColorStop(0, '#123456'); grad.addColorStop(1, '#f0e0d0');
      g.fillStyle = grad; g.fillRect(0, 0, 90, 60);
      const b = new Uint8Array(await (await c.convertToBlob({ type: 'image/jpeg' })).arrayBuffer());
      let s = ''; for (const x of b) s += String.fromCharCode(x); return btoa(s);
    })()`);
    writeFileSync(jpeg, Buffer.from(data, 'base64'));
    await page.clearBase();
    expect(await page.chooseFile('layer-file', jpeg) === 'ready', await page.visibleMessage());
    const info = await page.text('layer-info');
    expect(info.includes('90 × 60') && info.includes('opaque'), `info: ${info}`);
    expect(await page.render() === 'done', await page.visibleMessage());
  });

  await check('pictures dropped onto the boxes open as the layer and the base, same bytes', async () => {
    await page.clearBase();
    const drop = async (box, path) => {
      const base64 = readFileSync(path).toString('base64');
      await page.page.evaluate(`document.getElementById('app').dataset.state = 'reading';
        (() => {
          const bytes = Uint8Array.from(atob('${base64}'), (c) => c.charCodeAt(0));
          const files = new DataTransfer();
          files.items.add(new File([bytes], '${path.split('/').pop()}', { type: 'image/png' }));
          const box = document.getElementById('${box}');
          box.dispatchEvent(new DragEvent('dragover', { dataTransfer: files, bubbles: true, cancelable: true }));
          box.dispatchEvent(new DragEvent('drop', { dataTransfer: files, bubbles: true, cancelable: true }));
        })()`);
      return page.page.waitFor(`(s => s !== 'reading' && s)(document.getElementById('app').dataset.state)`);
    };
    expect(await drop('layer-drop', fixtures.opaque) === 'ready', await page.visibleMessage());
    expect(await drop('base-drop', fixtures.opaqueBase) === 'ready', await page.visibleMessage());
    expect((await page.text('base-info')).startsWith('opaque-base.png'), 'base not shown');
    await page.choose('operation', 'merge');
    await page.choose('channels', 3);
    await page.choose('coverage', 'ramp');
    expect(await page.render() === 'done', await page.visibleMessage());
    compareFiles((await page.download()).bytes,
      nativeResult({ layer: fixtures.opaqueAsRamp, base: fixtures.opaqueBase, operation: 'merge', channels: 3 }));
  });

  const badFiles = [
    ['a text file', fixtures.notPicture, 'is not a PNG, JPEG or TIFF picture', 'PNG・JPEG・TIFF のどれでもない'],
    ['a cut-off PNG', fixtures.truncated, 'truncated: the file ends', '途中で切れています'],
    ['an empty file', fixtures.empty, 'is empty', '空のファイル'],
  ];
  for (const [what, path, english, japanese] of badFiles) {
    await check(`${what} gives a clear message on the page, in either language`, async () => {
      const state = await page.chooseFile('layer-file', path);
      expect(state === 'error', `state ${state}`);
      const name = path.split('/').pop();
      const message = await page.visibleMessage();
      expect(message.includes(english) && message.includes(name), `message: ${JSON.stringify(message)}`);
      await page.setLanguage('ja');
      const ja = await page.visibleMessage();
      await page.setLanguage('en');
      expect(ja.includes(japanese) && ja.includes(name), `Japanese message: ${JSON.stringify(ja)}`);
      expect(await page.page.evaluate(`document.getElementById('render').disabled`), 'render still enabled');
    });
  }

  await check('a base of another size is refused with a clear message', async () => {
    await page.clearBase();
    expect(await page.chooseFile('layer-file', fixtures.layer) === 'ready', await page.visibleMessage());
    expect(await page.chooseFile('base-file', fixtures.smallBase) === 'error', 'accepted');
    const message = await page.visibleMessage();
    expect(message.includes('10 × 10') && message.includes('150 × 97') && message.includes('same size'),
      `message: ${JSON.stringify(message)}`);
    expect(await page.page.evaluate(`document.getElementById('render').disabled`), 'render enabled');
    await page.clearBase();
    expect(await page.page.evaluate(`!document.getElementById('render').disabled`), 'render still disabled');
  });

  await check('the page works from the keyboard: Tab reaches every control, Enter renders', async () => {
    await page.clearBase();
    expect(await page.chooseFile('layer-file', fixtures.layer) === 'ready', await page.visibleMessage());
    await page.page.evaluate(`document.activeElement && document.activeElement.blur()`);
    const reached = new Set();
    for (let i = 0; i < 60; i++) {
      await page.page.send('Input.dispatchKeyEvent', { type: 'keyDown', key: 'Tab', code: 'Tab', windowsVirtualKeyCode: 9 });
      await page.page.send('Input.dispatchKeyEvent', { type: 'keyUp', key: 'Tab', code: 'Tab', windowsVirtualKeyCode: 9 });
      reached.add(await page.page.evaluate(`(e => e.id || e.name || e.dataset.lang || e.dataset.view || e.tagName)(document.activeElement)`));
    }
    for (const control of ['en', 'ja', 'layer-file', 'base-file', 'coverage', 'operation', 'channels', 'render', 'view', 'original', 'zoom', 'whole', 'zoomed', 'install-zip', 'install-ja', 'install-en'])
      expect(reached.has(control), `Tab never reaches ${control}; reached ${[...reached].join(' ')}`);
    await page.page.evaluate(`document.getElementById('render').focus()`);
    await page.page.send('Input.dispatchKeyEvent', { type: 'keyDown', key: 'Enter', code: 'Enter', windowsVirtualKeyCode: 13, text: '\r' });
    await page.page.send('Input.dispatchKeyEvent', { type: 'keyUp', key: 'Enter', code: 'Enter', windowsVirtualKeyCode: 13 });
    await page.page.waitFor(`document.getElementById('app').dataset.state === 'done'`, { what: 'rendering by Enter' });
    // Enter on a scrolled 1:1 view brings its middle into the zoomed views.
    await page.choose('view', 'actual');
    const middle = await page.page.evaluate(`(() => {
      const zoom = document.getElementById('zoom');
      zoom.value = '8';
      zoom.dispatchEvent(new Event('change'));
      const actual = document.querySelector('[data-view=actual]');
      actual.style.height = '40px';
      actual.scrollTop = 20;
      actual.focus();
      return actual.scrollTop + actual.clientHeight / 2;
    })()`);
    await page.page.send('Input.dispatchKeyEvent', { type: 'keyDown', key: 'Enter', code: 'Enter', windowsVirtualKeyCode: 13, text: '\r' });
    await page.page.send('Input.dispatchKeyEvent', { type: 'keyUp', key: 'Enter', code: 'Enter', windowsVirtualKeyCode: 13 });
    const centres = await page.page.evaluate(`(() => {
      document.querySelector('[data-view=actual]').removeAttribute('style');
      return [...document.querySelectorAll('[data-view=zoomed]')].map((z) => z.scrollTop + z.clientHeight / 2);
    })()`);
    expect(Math.abs(centres[0] - middle * 8) <= 1 && centres[1] === centres[0],
      `zoomed views centred at ${centres}, expected ${middle * 8}`);
    await page.choose('view', 'whole');
  });

  if (shots) {
    mkdirSync(shots, { recursive: true });
    await check('screenshot of the page with the example pictures', async () => {
      const docs = resolve(new URL('../../docs', import.meta.url).pathname);
      expect(await page.chooseFile('layer-file', join(docs, 'example-layer.png')) === 'ready', await page.visibleMessage());
      expect(await page.chooseFile('base-file', join(docs, 'example-base.png')) === 'ready', await page.visibleMessage());
      await page.choose('operation', 'merge');
      await page.choose('channels', 3);
      expect(await page.render() === 'done', await page.visibleMessage());
      await page.page.evaluate(`(z => { z.value = '4'; z.dispatchEvent(new Event('change')); })(document.getElementById('zoom'))`);
      await page.page.evaluate(`(c => c.dispatchEvent(new MouseEvent('click',
        { clientX: c.getBoundingClientRect().left + c.getBoundingClientRect().width / 2,
          clientY: c.getBoundingClientRect().top + c.getBoundingClientRect().height / 2 })))(document.querySelector('#result-whole'))`);
      await page.screenshot(join(shots, 'web-page.png'));
    });
  }
  await page.close();

  // ---- Which module the page runs, and the same bytes from the plain one.
  await check('the page runs the SIMD128 module where the browser validates SIMD128, and says so', async () => {
    const simd = await openPage(browser, server.url);
    try {
      const shown = await simd.text('engine');
      expect(await simd.page.evaluate(`document.getElementById('app').dataset.module`) === 'simd', 'not the SIMD module');
      expect(shown.includes('SIMD128') && shown.includes('dotw-simd.wasm'), `says ${JSON.stringify(shown)}`);
    } finally {
      await simd.close();
    }
  });
  // A browser without SIMD128: WebAssembly.validate refuses every module with a SIMD opcode.
  const noSimd = `(() => {
    const validate = WebAssembly.validate;
    WebAssembly.validate = (bytes) => !new Uint8Array(bytes.buffer || bytes).includes(0xfd) && validate(bytes);
  })()`;
  await check('a browser without SIMD128 gets the plain module, and the page says so in both languages', async () => {
    const plain = await openPage(browser, server.url, { initScript: noSimd });
    try {
      expect(await plain.state() === 'ready', `state ${await plain.state()}`);
      expect(await plain.page.evaluate(`document.getElementById('app').dataset.module`) === 'plain', 'not the plain module');
      const en = await plain.text('engine');
      expect(en.includes('plain WebAssembly') && en.includes('dotw.wasm') && en.includes('no SIMD128'), `says ${JSON.stringify(en)}`);
      await plain.setLanguage('ja');
      const ja = await plain.text('engine');
      expect(ja.includes('SIMD128 に対応していない') && ja.includes('dotw.wasm'), `says ${JSON.stringify(ja)}`);
      await runCase(plain, cases[4]);
    } finally {
      await plain.close();
    }
  });
  {
    const plain = await openPage(browser, `${server.url}?module=plain&workers=1`);
    expect(await plain.page.evaluate(`document.getElementById('app').dataset.module`) === 'plain', 'not the plain module');
    for (const c of cases)
      await check(`same bytes as the native library (plain module, one worker): ${c.label}`, () => runCase(plain, c));
    await plain.close();
  }

  // ---- Any number of workers, the same bytes: bands of whole tile rows, some workers idle
  // when the picture has fewer tile rows than there are workers.
  const workerCases = [
    { label: '21 tile rows, merge over a base, 3 channels', layer: fixtures.tall, base: fixtures.tallBase, operation: 'merge', channels: 3 },
    { label: '21 tile rows, blend, 1 channel', layer: fixtures.tall, operation: 'blend', channels: 1 },
    { label: '11 tile rows, blend over a base, 3 channels', layer: fixtures.large, base: fixtures.base === null ? null : fixtures.large, operation: 'blend', channels: 3 },
    { label: '2 tile rows, merge, 1 channel', layer: fixtures.wholeTiles, operation: 'merge', channels: 1 },
  ];
  for (const workers of [1, 2, 3, 8]) {
    const p = await openPage(browser, `${server.url}?workers=${workers}`);
    await check(`${workers} worker${workers > 1 ? 's' : ''}: the page says how many`, async () => {
      expect(await p.page.evaluate(`document.getElementById('app').dataset.workers`) === String(workers), 'another count');
      expect((await p.text('engine')).includes(`${workers} workers`), await p.text('engine'));
    });
    for (const c of workerCases)
      await check(`same bytes with ${workers} worker${workers > 1 ? 's' : ''}: ${c.label}`, () => runCase(p, c));
    await p.close();
  }

  // ---- No stale result: what is shown and saved always comes from the pictures open and says
  // how it was made; no order of clicks throws.
  {
    const p = await openPage(browser, server.url);
    const downloadEnabled = () => p.page.evaluate(`!document.getElementById('download').disabled`);
    const stale = () => p.page.evaluate(`document.getElementById('app').dataset.stale === 'true'`);
    const resultShown = () => p.page.evaluate(`document.getElementById('result-whole').width > 0`);
    const renderCase = async (c) => {
      if (c.layer) expect(await p.chooseFile('layer-file', c.layer) === 'ready', await p.visibleMessage());
      await p.choose('operation', c.operation);
      await p.choose('channels', c.channels);
      expect(await p.render() === 'done', await p.visibleMessage());
    };
    await check('before any rendering Download is disabled, and a click on it does nothing', async () => {
      expect(!(await downloadEnabled()), 'Download enabled with no result');
      await p.page.evaluate(`document.getElementById('download').click()`);
      expect(p.errors.length === 0, p.errors.join(' '));
    });
    const failures = [
      ['a file that is no picture (a PSD)', 'drawing.psd', '8BPS\u0000\u0001 not read here'],
      ['an empty file', 'empty.png', ''],
      ['a damaged TIFF', 'cut.tif', null],
    ];
    for (const [what, name, content] of failures) {
      for (const which of ['layer', 'base']) {
        await check(`after a rendering, ${what} opened as the ${which} clears the result and disables Download`, async () => {
          await p.clearBase();
          await renderCase({ layer: fixtures.layer, operation: 'merge', channels: 3 });
          expect(await downloadEnabled() && await resultShown(), 'no result to begin with');
          const path = join(work, name);
          if (content !== null) writeFileSync(path, content);
          else writeFileSync(path, readFileSync(fixtures.tiffCut));
          expect(await p.chooseFile(`${which}-file`, path) === 'error', 'opened');
          expect(!(await downloadEnabled()), 'Download still enabled');
          expect(!(await resultShown()), 'the old result still shown');
          await p.page.evaluate(`document.getElementById('download').click()`);
          expect(p.errors.length === 0, p.errors.join(' '));
          if (which === 'layer') {
            expect(await p.page.evaluate(`document.getElementById('render').disabled`), 'Render enabled without a layer');
            expect(await p.page.evaluate(`document.getElementById('original-whole').width === 0`), 'the old original still shown');
          }
        });
      }
    }
    await check('after a rendering, a change of mode, channels or coverage marks the result out of date; the download keeps its own name and pixels', async () => {
      await p.clearBase();
      await p.choose('coverage', 'full');
      await renderCase({ layer: fixtures.opaque, operation: 'merge', channels: 3 });
      expect(!(await stale()), 'stale straight after rendering');
      const merged = nativeResult({ layer: fixtures.opaque, operation: 'merge', channels: 3 });
      for (const [name, value, back] of [['operation', 'blend', 'merge'], ['channels', 1, 3], ['coverage', 'ramp', 'full']]) {
        await p.choose(name, value);
        expect(await stale(), `not out of date after choosing ${name} ${value}`);
        const note = await p.text('stale');
        expect(note.includes('Over the base, keeping its transparency, Colour'), `the note says ${JSON.stringify(note)}`);
        const { bytes, name: file } = await p.download();
        expect(file.endsWith('-dotw-merge-3.png'), `saved as ${file} after choosing ${name} ${value}`);
        compareFiles(bytes, merged);
        await p.choose(name, back);
        expect(!(await stale()), `still out of date after choosing ${name} ${back} again`);
      }
      await p.choose('operation', 'blend');
      await p.setLanguage('ja');
      expect((await p.text('stale')).includes('もう一度'), 'no Japanese note');
      await p.setLanguage('en');
      expect(await p.render() === 'done', await p.visibleMessage());
      expect(!(await stale()), 'out of date after rendering again');
      expect((await p.download()).name.endsWith('-dotw-blend-3.png'), 'new result under the old name');
    });
    await check('removing or replacing the base after a rendering drops the result', async () => {
      await p.clearBase();
      expect(await p.chooseFile('layer-file', fixtures.layer) === 'ready', await p.visibleMessage());
      expect(await p.chooseFile('base-file', fixtures.base) === 'ready', await p.visibleMessage());
      await renderCase({ operation: 'merge', channels: 3 });
      await p.clearBase();
      expect(!(await downloadEnabled()) && !(await resultShown()), 'result of the removed base kept');
      await renderCase({ operation: 'merge', channels: 3 });
      expect(await p.chooseFile('base-file', fixtures.base) === 'ready', await p.visibleMessage());
      expect(!(await downloadEnabled()) && !(await resultShown()), 'result without the base kept');
    });
    await check('starting again while a rendering runs cancels it: the result is the second one', async () => {
      await p.clearBase();
      expect(await p.chooseFile('layer-file', fixtures.large) === 'ready', await p.visibleMessage());
      await p.choose('operation', 'merge');
      await p.choose('channels', 3);
      await p.page.evaluate(`(() => {
        const render = document.getElementById('render');
        render.click();
        document.querySelector('input[name=operation][value=blend]').click();
        document.querySelector('input[name=channels][value="1"]').click();
        render.click();
      })()`);
      await p.page.waitFor(`document.getElementById('app').dataset.state === 'done'`);
      // Late bands of the first job must not land in the second's result.
      await new Promise((r) => setTimeout(r, 300));
      const { bytes, name } = await p.download();
      expect(name.endsWith('-dotw-blend-1.png'), `saved as ${name}`);
      compareFiles(bytes, nativeResult({ layer: fixtures.large, operation: 'blend', channels: 1 }));
      const bar = await p.progress();
      expect(bar.value === bar.max, `progress ${bar.value} of ${bar.max}`);
    });
    await check('opening another layer while a rendering runs drops that rendering', async () => {
      await p.page.evaluate(`document.getElementById('render').click()`);
      expect(await p.chooseFile('layer-file', fixtures.layer) === 'ready', await p.visibleMessage());
      await new Promise((r) => setTimeout(r, 500));
      expect(await p.state() === 'ready', `state ${await p.state()}`);
      expect(!(await downloadEnabled()), 'a result of the previous layer');
      expect(p.errors.length === 0, p.errors.join(' '));
    });
    await p.close();
  }

  // ---- The whole-picture view, the 1:1 view and the zoom, each painted from the result.
  {
    const p = await openPage(browser, server.url);
    const expected = nativeResult({ layer: fixtures.steps, operation: 'blend', channels: 3 });
    await check('the whole picture fits its box, keeps its shape, and shows every band where it belongs', async () => {
      expect(await p.chooseFile('layer-file', fixtures.steps) === 'ready', await p.visibleMessage());
      await p.choose('operation', 'blend');
      await p.choose('channels', 3);
      expect(await p.render() === 'done', await p.visibleMessage());
      const view = await p.page.evaluate(`(() => {
        const c = document.getElementById('result-whole'), box = c.parentElement;
        const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        const stripes = [];
        for (let k = 0; k < 9; k++) {
          let sum = 0, n = 0;
          // The middle of each 200-row stripe, away from its edges.
          const y0 = Math.round((k * 200 + 60) * c.height / 1800), y1 = Math.round((k * 200 + 140) * c.height / 1800);
          for (let y = y0; y < y1; y++) for (let x = 0; x < c.width; x++) { sum += data[(y * c.width + x) * 4 + 1]; n++; }
          stripes.push(sum / n);
        }
        return { width: c.width, height: c.height, boxWidth: box.clientWidth, boxHeight: box.clientHeight, stripes };
      })()`);
      expect(view.width <= view.boxWidth && view.height <= view.boxHeight, `${view.width}x${view.height} in ${view.boxWidth}x${view.boxHeight}`);
      expect(view.height === Math.floor(view.boxHeight) || view.width === Math.floor(view.boxWidth), 'does not fill its box');
      expect(Math.abs(view.width / view.height - 600 / 1800) < 0.01, `shape ${view.width}x${view.height}`);
      for (let k = 0; k < 9; k++) {
        let sum = 0, n = 0;
        for (let y = k * 200 + 60; y < k * 200 + 140; y++)
          for (let x = 0; x < 600; x++) { sum += expected.rgba[(y * 600 + x) * 4 + 1]; n++; }
        expect(Math.abs(view.stripes[k] - sum / n) < 10, `stripe ${k}: ${view.stripes[k].toFixed(1)} shown, ${(sum / n).toFixed(1)} in the result`);
      }
    });
    // The 1:1 and zoomed views' pixels against the result's: blend is opaque, so the canvas
    // holds the exact bytes.
    const viewPixels = (id, x, y) => p.page.evaluate(`Array.from(document.getElementById('${id}')
      .getContext('2d').getImageData(${x}, ${y}, 1, 1).data)`);
    const resultPixel = (x, y) => Array.from(expected.rgba.subarray((y * 600 + x) * 4, (y * 600 + x) * 4 + 4));
    await check('a click in the whole picture brings that point into the zoomed views, painted with the result', async () => {
      await p.page.evaluate(`(c => { const r = c.getBoundingClientRect();
        c.dispatchEvent(new MouseEvent('click', { clientX: r.left + r.width * 0.25, clientY: r.top + r.height * 0.75 })); })(document.getElementById('result-whole'))`);
      const at = await p.page.evaluate(`(() => {
        const v = document.querySelector('[data-view=zoomed]:has(#result-zoom)');
        const z = Number(document.getElementById('zoom').value);
        return { x: (v.scrollLeft + v.clientWidth / 2) / z, y: (v.scrollTop + v.clientHeight / 2) / z, left: v.scrollLeft, top: v.scrollTop, z,
          // A click lands on a whole pixel of the whole-picture view.
          step: 600 / document.getElementById('result-whole').width };
      })()`);
      expect(Math.abs(at.x - 150) <= at.step + 1 && Math.abs(at.y - 1350) <= at.step + 1,
        `zoomed views centred on ${at.x}, ${at.y}, not within ${at.step + 1} of 150, 1350`);
      // Pixel (i, j) of the zoomed view's canvas is picture pixel (left / z + i / z, …).
      for (const [i, j] of [[1, 1], [37, 90], [150, 201]]) {
        const x = Math.floor((at.left + i) / at.z), y = Math.floor((at.top + j) / at.z);
        const shown = await viewPixels('result-zoom', i, j);
        expect(shown.join() === resultPixel(x, y).join(), `zoomed (${i}, ${j}) shows ${shown}, result (${x}, ${y}) is ${resultPixel(x, y)}`);
      }
    });
    await check('the 1:1 view, scrolled anywhere, shows the result\'s own pixels', async () => {
      await p.choose('view', 'actual');
      for (const [left, top] of [[0, 0], [123, 917], [600, 1800]]) {
        const at = await p.page.evaluate(`(() => {
          const v = document.querySelector('[data-view=actual]:has(#result)');
          v.scrollLeft = ${left}; v.scrollTop = ${top};
          v.dispatchEvent(new Event('scroll'));
          return { left: v.scrollLeft, top: v.scrollTop };
        })()`);
        for (const [i, j] of [[0, 0], [5, 77], [31, 200]]) {
          const shown = await viewPixels('result', i, j);
          const want = resultPixel(at.left + i, at.top + j);
          expect(shown.join() === want.join(), `scrolled to ${at.left}, ${at.top}: (${i}, ${j}) shows ${shown}, result has ${want}`);
        }
      }
      await p.choose('view', 'whole');
    });
    if (shots) {
      await check('screenshot of the whole-picture view in Japanese', async () => {
        // The example pictures at three times their size, so that the whole picture is shown
        // reduced and the zoomed views show its dots.
        const docs = resolve(new URL('../../docs', import.meta.url).pathname);
        const enlarged = (name) => {
          const small = decodePng(readFileSync(join(docs, name)));
          const w = small.width * 3, h = small.height * 3, px = Buffer.alloc(w * h * 4);
          for (let y = 0; y < h; y++)
            for (let x = 0; x < w; x++)
              small.rgba.copy(px, (y * w + x) * 4, ((Math.floor(y / 3) * small.width) + Math.floor(x / 3)) * 4,
                ((Math.floor(y / 3) * small.width) + Math.floor(x / 3)) * 4 + 4);
          return writeFixture(name, w, h, 6, px);
        };
        await p.setLanguage('ja');
        expect(await p.chooseFile('layer-file', enlarged('example-layer.png')) === 'ready', await p.visibleMessage());
        expect(await p.chooseFile('base-file', enlarged('example-base.png')) === 'ready', await p.visibleMessage());
        await p.choose('operation', 'merge');
        await p.choose('channels', 3);
        expect(await p.render() === 'done', await p.visibleMessage());
        await p.page.evaluate(`(c => { const r = c.getBoundingClientRect();
          c.dispatchEvent(new MouseEvent('click', { clientX: r.left + r.width * 0.35, clientY: r.top + r.height * 0.3 })); })(document.getElementById('result-whole'))`);
        await p.screenshot(join(shots, 'web-page-whole-ja.png'));
      });
    }
    await p.close();
  }

  // ---- TIFF in the page: the same pixels as dotw-preview reads from the same file.
  {
    const p = await openPage(browser, server.url);
    const tiffCases = [
      { label: '1-bit Group 4 TIFF that dotw-preview wrote, merge, 3 channels', layer: fixtures.tiffG4, operation: 'merge', channels: 3, coverage: 'full' },
      { label: '8-bit RGBA TIFF (Deflate, predictor) that dotw-preview wrote, blend, 1 channel', layer: fixtures.tiffRgbaDeflate, operation: 'blend', channels: 1 },
      ...['lzw', 'none'].map((compression) => ({ label: `8-bit RGBA TIFF (${compression}) that dotw-preview wrote, merge, 1 channel`,
        layer: fixtures[`tiff-${compression}`], operation: 'merge', channels: 1 })),
      { label: '8-bit grey TIFF in strips, blend, 3 channels', layer: fixtures.tiffGrey, operation: 'blend', channels: 3, coverage: 'full' },
      { label: 'big-endian grey + alpha TIFF (Deflate), merge, 1 channel', layer: fixtures.tiffGreyAlpha, operation: 'merge', channels: 1 },
      { label: 'RGB TIFF (Deflate, predictor) over an RGB TIFF base, merge, 3 channels', layer: fixtures.tiffRgb, base: fixtures.tiffBase, operation: 'merge', channels: 3, coverage: 'full' },
      { label: 'premultiplied RGBA TIFF, blend over a TIFF base, 3 channels', layer: fixtures.tiffRgbaAssociated, base: fixtures.tiffBase, operation: 'blend', channels: 3 },
      ...[2, 3, 4].map((o) => ({ label: `RGBA TIFF stored in orientation ${o}, merge over a TIFF base, 3 channels`,
        layer: fixtures[`tiffOrientation${o}`], base: fixtures.tiffBase, operation: 'merge', channels: 3 })),
      // Stored on its side: shown upright, the same as dotw-preview gives for the upright file.
      ...[5, 6, 7, 8].map((o) => ({ label: `RGBA TIFF stored on its side (orientation ${o}), merge, 3 channels`,
        layer: fixtures[`tiffOrientation${o}`], nativeLayer: fixtures[`tiffUpright${o}`], operation: 'merge', channels: 3 })),
      { label: '16-bit grey TIFF, blend, 1 channel', layer: fixtures.tiff16, operation: 'blend', channels: 1, coverage: 'full' },
      { label: '16-bit grey + alpha TIFF, merge, 3 channels', layer: fixtures.tiff16GreyAlpha, operation: 'merge', channels: 3, coverage: 'full' },
      { label: '16-bit RGBA TIFF (big-endian), merge, 3 channels', layer: fixtures.tiff16Rgba, operation: 'merge', channels: 3 },
      { label: '16-bit RGB TIFF, blend, 3 channels', layer: fixtures.tiff16Rgb, operation: 'blend', channels: 3, coverage: 'full' },
      { label: 'RGBA TIFF in tiles (Deflate), merge, 3 channels', layer: fixtures.tiffTiled, operation: 'merge', channels: 3 },
      { label: 'premultiplied RGBA TIFF in tiles, merge, 1 channel', layer: fixtures.tiffTiledPremultiplied, operation: 'merge', channels: 1 },
      { label: 'grey TIFF in tiles, blend, 1 channel', layer: fixtures.tiffTiledGrey, operation: 'blend', channels: 1, coverage: 'full' },
      { label: 'palette TIFF (16-bit colour map), merge, 3 channels', layer: fixtures.tiffPalette, operation: 'merge', channels: 3, coverage: 'full' },
      { label: 'palette TIFF (colour map of 8-bit values), blend, 3 channels', layer: fixtures.tiffPalette8, operation: 'blend', channels: 3, coverage: 'full' },
      { label: '4-bit palette TIFF, merge, 3 channels', layer: fixtures.tiffPalette4, operation: 'merge', channels: 3, coverage: 'full' },
      { label: '8-bit grey TIFF stored white as 0, blend, 3 channels', layer: fixtures.tiffWhiteZero, operation: 'blend', channels: 3, coverage: 'full' },
      { label: '4-bit grey TIFF, merge, 3 channels', layer: fixtures.tiffGrey4, operation: 'merge', channels: 3, coverage: 'full' },
      { label: '2-bit grey TIFF stored white as 0, blend, 1 channel', layer: fixtures.tiffGrey2White, operation: 'blend', channels: 1, coverage: 'full' },
      { label: 'TIFF at 300 dpi: the download keeps the resolution', layer: fixtures.tiff300, operation: 'blend', channels: 1, coverage: 'full', dpi: 300 },
    ];
    for (const c of tiffCases) await check(`same bytes as the native library: ${c.label}`, () => runCase(p, c));
    const badTiffs = [
      ['a TIFF cut short', fixtures.tiffCut, 'truncated: the file ends after 0 of its 70 rows', '途中で切れています'],
      // dotw-preview writes a TIFF's directory after its strips: cut, it has none.
      ['a Group 4 TIFF cut short', fixtures.tiffCutG4, 'cannot be decoded (no picture directory)', '読み取れません'],
      ['a TIFF header and nothing else', fixtures.tiffHeaderOnly, 'cannot be decoded', '読み取れません'],
      ['a premultiplied 16-bit RGBA TIFF', fixtures.tiff16Associated, 'of a kind this page does not read', '読めない種類の TIFF'],
      ['a grey + alpha TIFF in tiles', fixtures.tiffTiledGreyAlpha, 'of a kind this page does not read (tiles of grey with alpha)', '読めない種類の TIFF'],
    ];
    for (const [what, path, english, japanese] of badTiffs) {
      await check(`${what} gives a clear message on the page, in either language`, async () => {
        expect(await p.chooseFile('layer-file', path) === 'error', 'opened');
        const name = path.split('/').pop();
        const message = await p.visibleMessage();
        expect(message.includes(english) && message.includes(name), `message: ${JSON.stringify(message)}`);
        await p.setLanguage('ja');
        const ja = await p.visibleMessage();
        await p.setLanguage('en');
        expect(ja.includes(japanese) && ja.includes(name), `Japanese message: ${JSON.stringify(ja)}`);
        expect(p.errors.length === 0, p.errors.join(' '));
      });
    }
    await p.close();
  }

  // ---- A bad file: one state at a time. The reason beside the control it concerns, in view at
  // 360 px without scrolling, the control cleared, the status saying what to do next.
  {
    const reasons = [];
    // A PNG whose header claims 70000 x 70000 (a valid IHDR, nothing after it but the end).
    const claims = (() => {
      const ihdr = Buffer.alloc(17);
      ihdr.write('IHDR', 0, 'latin1');
      ihdr.writeUInt32BE(70000, 4);
      ihdr.writeUInt32BE(70000, 8);
      ihdr[12] = 8;
      ihdr[13] = 6;
      const chunk = (type, body) => {
        const out = Buffer.alloc(body.length + 8);
        out.writeUInt32BE(body.length - 4, 0);
        body.copy(out, 4);
        out.writeUInt32BE(crc32(body), body.length + 4);
        return out;
      };
      return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr),
        chunk('IEND', Buffer.from('IEND', 'latin1'))]);
    })();
    fixtures.huge = join(work, 'huge.png');
    writeFileSync(fixtures.huge, claims);
    fixtures.cutSteps = join(work, 'cut-steps.png');
    const steps = readFileSync(fixtures.steps);
    writeFileSync(fixtures.cutSteps, steps.subarray(0, Math.floor(steps.length / 2)));
    fixtures.cmyk = join(work, 'cmyk.jpg');
    writeFileSync(fixtures.cmyk, flatJpeg({ components: 4 }));
    // Without its end marker, which dotw-preview (libjpeg) reads as the last rows cut off.
    fixtures.cutJpeg = join(work, 'cut.jpg');
    const flat = flatJpeg({ width: 64, height: 64 });
    writeFileSync(fixtures.cutJpeg, flat.subarray(0, flat.length - 2));
    fixtures.jpeg12 = join(work, 'twelve-bit.jpg');
    writeFileSync(fixtures.jpeg12, flatJpeg({ precision: 12 }));
    fixtures.wideTiff = writeTiff('wide.tif', { samples: 1, photometric: 1, rowsPerStrip: 1 }, Buffer.alloc(70000), 70000, 1);
    fixtures.tiff12 = writeTiff('twelve-bit.tif', { samples: 1, photometric: 1, bits: 12 }, Buffer.alloc(90 * 70 * 2));
    fixtures.tiffSigned = writeTiff('signed.tif', { samples: 1, photometric: 1, sampleFormat: 2 }, tiffPixels(1, 31));
    fixtures.tiffFloat = writeTiff('float.tif', { samples: 1, photometric: 1, bits: 16, sampleFormat: 3 }, tiffPixels(2, 32));
    // [what, file, the tool's reason is in the page's message (or the page's own words), Japanese]
    reasons.push(
      ['a PNG claiming 70000 x 70000 pixels', fixtures.huge, true, '65536'],
      ['a PNG cut in half', fixtures.cutSteps, true, '途中で切れています'],
      ['a PNG cut in its first rows', fixtures.truncated, true, '途中で切れています'],
      ['a CMYK JPEG', fixtures.cmyk, true, 'CMYK'],
      ['a TIFF 70000 pixels wide', fixtures.wideTiff, true, '65536'],
      ['a JPEG cut before its end', fixtures.cutJpeg, `truncated: the file ends before the last of its rows (${flat.length - 2} bytes, the header claims 64x64 pixels)`, '途中で切れています'],
      ['a 12-bit JPEG', fixtures.jpeg12, 'is a 12-bit JPEG; this tool reads 8-bit JPEGs', '12 ビット'],
      ['a TIFF of 12-bit samples', fixtures.tiff12, true, '12 ビット'],
      ['a TIFF of signed samples', fixtures.tiffSigned, true, '符号付き'],
      ['a TIFF of floating-point samples', fixtures.tiffFloat, true, '浮動小数点数'],
    );
    const p = await openPage(browser, server.url);
    for (const [what, path, words, japanese] of reasons) {
      await check(`the header's reason, as dotw-preview gives it, for ${what}`, async () => {
        const name = path.split('/').pop();
        const reason = words === true ? toolReason(path) : words;
        // Where the page has words of its own, dotw-preview refuses the file all the same.
        if (words !== true) toolReason(path);
        expect(await p.chooseFile('layer-file', path) === 'error', 'opened');
        const message = await p.visibleMessage();
        expect(message.includes(reason) && message.includes(name), `page: ${JSON.stringify(message)}; tool: ${JSON.stringify(reason)}`);
        await p.setLanguage('ja');
        const ja = await p.visibleMessage();
        await p.setLanguage('en');
        expect(ja.includes(japanese) && ja.includes(name), `Japanese: ${JSON.stringify(ja)}`);
      });
    }
    await p.close();
  }

  await check('the status says what to do next in each state, and a bad file then a good one leaves no trace', async () => {
    const p = await openPage(browser, server.url);
    try {
      const seen = [];
      const at = async (want, english) => {
        const [key, text] = await p.status();
        seen.push(text);
        expect(key === want, `status ${key} (${text}), not ${want}`);
        if (english) expect(text.includes(english), `status says ${JSON.stringify(text)}`);
      };
      const value = (id) => p.page.evaluate(`document.getElementById('${id}').value`);
      const hidden = (id) => p.page.evaluate(`document.getElementById('${id}').hidden`);
      const enabled = (id) => p.page.evaluate(`!document.getElementById('${id}').disabled`);
      await at('nextLayer', 'Choose a layer picture');
      expect(await p.chooseFile('layer-file', fixtures.empty) === 'error', 'opened');
      await at('nextAfterBadLayer', 'Choose another layer picture');
      expect(await value('layer-file') === '', 'the file control still names the bad file');
      expect(!(await hidden('layer-error')) && !(await enabled('render')), 'no error shown, or Render enabled');
      expect(await p.chooseFile('layer-file', fixtures.layer) === 'ready', await p.visibleMessage());
      await at('nextRender', 'Make the halftone');
      expect(await hidden('layer-error') && await p.visibleMessage() === '', `left: ${await p.visibleMessage()}`);
      expect(await enabled('render'), 'Render disabled');
      expect(await p.render() === 'done', await p.visibleMessage());
      await at('finished', 'Download the result');
      await p.choose('operation', 'blend');
      await at('nextRender', 'Make the halftone');
      await p.choose('operation', 'merge');
      expect(await p.chooseFile('base-file', fixtures.smallBase) === 'error', 'a base of another size opened');
      await at('nextAfterBadBase', 'base picture');
      expect(!(await hidden('base-error')) && await hidden('layer-error'), 'the size message is not beside the base');
      await p.clearBase();
      await at('nextRender');
      expect(await p.chooseFile('base-file', fixtures.notPicture) === 'error', 'a text file opened');
      await at('nextAfterBadBase');
      expect(await value('base-file') === '', 'the base control still names the bad file');
      expect(await p.chooseFile('base-file', fixtures.base) === 'ready', await p.visibleMessage());
      await at('nextRender');
      expect(await hidden('base-error'), 'the base error stays');
      await p.setLanguage('ja');
      const [, ja] = await p.status();
      await p.setLanguage('en');
      expect(ja.includes('網点にする'), `Japanese status ${ja}`);
      for (const text of [...seen, ja]) expect(!/^Ready|準備ができました/.test(text), `status ${text}`);
    } finally {
      await p.close();
    }
  });

  await check('at 360 px a bad file\'s reason is in view beside its control, without scrolling', async () => {
    const p = await openPage(browser, server.url, { width: 360, height: 640 });
    try {
      // The layer's control from the top of the page; the base's where the user has it in view.
      for (const [id, path] of [['layer-file', fixtures.notPicture], ['base-file', fixtures.empty]]) {
        const from = await p.page.evaluate(`(e => { if (e.id === 'base-file') e.scrollIntoView({ block: 'center' }); return scrollY; })(document.getElementById('${id}'))`);
        expect(await p.chooseFile(id, path) === 'error', 'opened');
        const box = await p.page.evaluate(`(() => {
          const m = document.getElementById('${id.replace('-file', '-error')}');
          const r = m.getBoundingClientRect();
          return { top: r.top, bottom: r.bottom, height: innerHeight, scrolled: scrollY,
            role: m.getAttribute('role'), box: m.closest('.drop') && m.closest('.drop').id };
        })()`);
        expect(box.role === 'alert', `role ${box.role}`);
        expect(box.box === id.replace('-file', '-drop'), `the message is in ${box.box}`);
        expect(box.scrolled === from && box.top >= 0 && box.bottom <= box.height,
          `message at ${box.top}–${box.bottom} of ${box.height}, scrolled from ${from} to ${box.scrolled}`);
        await p.page.evaluate('scrollTo(0, 0)');
      }
    } finally {
      await p.close();
    }
  });

  await check('the language chosen is kept across a reload', async () => {
    const p = await openPage(browser, server.url);
    try {
      await p.setLanguage('ja');
      await p.reload();
      const lang = await p.page.evaluate('document.documentElement.lang');
      const pressed = await p.page.evaluate(`document.querySelector('[data-lang=ja]').getAttribute('aria-pressed')`);
      expect(lang === 'ja' && pressed === 'true', `after a reload: lang ${lang}, 日本語 pressed ${pressed}`);
      expect((await p.text('status')).includes('レイヤーの絵'), `status ${await p.text('status')}`);
      await p.setLanguage('en');
      await p.reload();
      expect(await p.page.evaluate('document.documentElement.lang') === 'en', 'English not kept');
    } finally {
      await p.close();
    }
  });

  // ---- The views: the original as drawn, the zoom on coverage, the arrow keys.
  {
    const p = await openPage(browser, server.url);
    fixtures.opaqueBase150 = writeFixture('opaque-base-150.png', 150, 97, 2, rgbOnly(layerPixels(150, 97, 40)));
    // Nothing covered in the top 200 rows, then black at full coverage.
    fixtures.lowCover = writeFixture('low-cover.png', 300, 400, 6, (() => {
      const px = Buffer.alloc(300 * 400 * 4);
      for (let y = 200; y < 400; y++) for (let x = 0; x < 300; x++) px[(y * 300 + x) * 4 + 3] = 255;
      return px;
    })());
    const originalPixels = () => p.page.evaluate(`(() => {
      const c = document.getElementById('original');
      return Array.from(c.getContext('2d').getImageData(0, 0, 150, 97).data);
    })()`);
    await check('"original" shows the layer over its base, and the toggle the layer alone', async () => {
      expect(await p.chooseFile('layer-file', fixtures.layer) === 'ready', await p.visibleMessage());
      expect(await p.chooseFile('base-file', fixtures.opaqueBase150) === 'ready', await p.visibleMessage());
      await p.choose('view', 'actual');
      const shown = await originalPixels();
      const layer = decodePng(readFileSync(fixtures.layer)).rgba;
      const base = decodePng(readFileSync(fixtures.opaqueBase150)).rgba;
      for (let i = 0; i < 150 * 97 * 4; i += 4) {
        const a = layer[i + 3];
        for (let c = 0; c < 4; c++) {
          const want = c === 3 ? 255 : Math.round((layer[i + c] * a + base[i + c] * (255 - a)) / 255);
          expect(shown[i + c] === want, `pixel ${i / 4} channel ${c}: shown ${shown[i + c]}, drawn ${want}`);
        }
      }
      await p.choose('original', 'layer');
      const alone = await originalPixels();
      const see = alone.filter((v, i) => i % 4 === 3 && v < 255).length;
      expect(see > 1000, `the layer alone shows only ${see} pixels with transparency`);
      await p.choose('original', 'drawn');
      await p.choose('view', 'whole');
      await p.clearBase();
    });
    const zoomCentre = (id) => p.page.evaluate(`(() => {
      const v = document.getElementById('${id}').parentElement;
      const z = Number(document.getElementById('zoom').value);
      return { x: (v.scrollLeft + v.clientWidth / 2) / z, y: (v.scrollTop + v.clientHeight / 2) / z, left: v.scrollLeft / z, top: v.scrollTop / z,
        bottom: (v.scrollTop + v.clientHeight) / z };
    })()`);
    await check('the zoomed pair opens on the first tile row that has coverage, and shows dots there', async () => {
      expect(await p.chooseFile('layer-file', fixtures.lowCover) === 'ready', await p.visibleMessage());
      // The middle of tile (0, 3), as near the middle of the view as the picture's edge allows.
      const at = await zoomCentre('original-zoom');
      expect(Math.abs(at.y - 224) <= 1 && at.left === 0, `zoom centred on ${at.x}, ${at.y} from the left edge ${at.left}, not on 32, 224`);
      await p.choose('operation', 'blend');
      expect(await p.render() === 'done', await p.visibleMessage());
      const inked = await p.page.evaluate(`(() => {
        const c = document.getElementById('result-zoom');
        const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        let black = 0;
        for (let i = 0; i < d.length; i += 4) if (d[i] === 0 && d[i + 3] === 255) black++;
        return black;
      })()`);
      expect(inked > 100, `the zoomed result shows ${inked} black pixels`);
    });
    await check('the arrow keys move the zoom in the whole view, Enter zooms there', async () => {
      if (await p.page.evaluate(`document.getElementById('download').disabled`)) {
        expect(await p.chooseFile('layer-file', fixtures.lowCover) === 'ready', await p.visibleMessage());
        expect(await p.render() === 'done', await p.visibleMessage());
      }
      // From the middle, where the zoomed views can centre on any step.
      await p.page.evaluate(`(c => { const r = c.getBoundingClientRect();
        c.dispatchEvent(new MouseEvent('click', { clientX: r.left + r.width / 2, clientY: r.top + r.height / 2 })); })(document.getElementById('result-whole'))`);
      const start = await zoomCentre('result-zoom');
      await p.page.evaluate(`document.getElementById('result-whole').parentElement.focus()`);
      const key = async (k, code) => {
        await p.page.send('Input.dispatchKeyEvent', { type: 'keyDown', key: k, code: k, windowsVirtualKeyCode: code });
        await p.page.send('Input.dispatchKeyEvent', { type: 'keyUp', key: k, code: k, windowsVirtualKeyCode: code });
      };
      await key('ArrowRight', 39);
      await key('ArrowRight', 39);
      await key('ArrowUp', 38);
      const moved = await zoomCentre('result-zoom');
      expect(Math.abs(moved.x - (start.x + 0.1 * 300)) <= 1 && Math.abs(moved.y - (start.y - 0.05 * 400)) <= 1,
        `from ${start.x}, ${start.y} to ${moved.x}, ${moved.y}`);
      const other = await zoomCentre('original-zoom');
      expect(other.x === moved.x && other.y === moved.y, 'the zoomed original did not follow');
      await key('Enter', 13);
      const entered = await zoomCentre('result-zoom');
      expect(entered.x === moved.x && entered.y === moved.y, 'Enter moved the zoom elsewhere');
      const mark = await p.page.evaluate(`!document.querySelector('#result-whole + .focus').hidden`);
      expect(mark, 'no frame marks the zoomed part in the whole view');
      await p.choose('operation', 'merge');
    });
    await p.close();
  }

  // ---- A TIFF of several pages: the page chosen as dotw-preview's --page chooses it.
  await check('the page selector of a multi-page TIFF gives what --page N gives', async () => {
    fixtures.book = join(work, 'book.tif');
    writeFileSync(fixtures.book, encodeTiffPages([1, 2, 3].map((k) => ({ width: 90, height: 70,
      options: { samples: 4, photometric: 2, extra: 2 }, pixels: tiffPixels(4, 50 + k) }))));
    const p = await openPage(browser, server.url);
    try {
      expect(await p.chooseFile('layer-file', fixtures.book) === 'ready', await p.visibleMessage());
      const options = await p.page.evaluate(`(() => { const s = document.getElementById('layer-page');
        return { hidden: s.parentElement.hidden, values: [...s.options].map((o) => o.value), shown: s.value }; })()`);
      expect(!options.hidden && options.values.join() === '1,2,3' && options.shown === '1', JSON.stringify(options));
      for (const page of [2, 3, 1]) {
        await p.page.evaluate(`(s => { s.value = '${page}'; s.dispatchEvent(new Event('change', { bubbles: true })); })(document.getElementById('layer-page'))`);
        await p.page.waitFor(`document.getElementById('app').dataset.state === 'ready' && document.getElementById('layer-page').value === '${page}'`);
        expect((await p.text('layer-info')).includes(`page ${page} of 3`), await p.text('layer-info'));
        expect(await p.render() === 'done', await p.visibleMessage());
        const out = join(work, `book-page-${page}.png`);
        execFileSync(preview, ['--page', String(page), fixtures.book, out], { stdio: ['ignore', 'ignore', 'ignore'] });
        const file = readFileSync(out);
        compareFiles((await p.download()).bytes, { ...decodePng(file), file });
      }
    } finally {
      await p.close();
    }
  });

  // ---- A JPEG with an EXIF orientation: shown and composited upright.
  await check('a JPEG with EXIF orientation 2 to 8 opens upright, as ImageMagick\'s -auto-orient shows it', async () => {
    const p = await openPage(browser, server.url);
    try {
      const data = await p.page.evaluate(`(async () => {
        const c = new OffscreenCanvas(90, 60), g = c.getContext('2d');
        for (let y = 0; y < 60; y += 10) for (let x = 0; x < 90; x += 10) {
          g.fillStyle = 'rgb(' + (x * 2) + ',' + (y * 4) + ',' + ((x + y) & 255) + ')'; g.fillRect(x, y, 10, 10);
        }
        const b = new Uint8Array(await (await c.convertToBlob({ type: 'image/jpeg', quality: 1 })).arrayBuffer());
        let s = ''; for (const x of b) s += String.fromCharCode(x); return btoa(s);
      })()`);
      const plain = Buffer.from(data, 'base64');
      const readOriginal = async (path) => {
        expect(await p.chooseFile('layer-file', path) === 'ready', await p.visibleMessage());
        return p.page.evaluate(`(() => { const c = document.getElementById('original');
          return { width: c.width, height: c.height, info: document.getElementById('layer-info').textContent,
            px: Array.from(c.getContext('2d').getImageData(0, 0, c.width, c.height).data) }; })()`);
      };
      await p.choose('coverage', 'full');
      await p.choose('view', 'actual');
      const upright = join(work, 'photo-1.jpg');
      writeFileSync(upright, plain);
      const stored = await readOriginal(upright);
      expect(stored.width === 90 && stored.height === 60, `${stored.width}x${stored.height}`);
      for (let o = 2; o <= 8; o++) {
        const path = join(work, `photo-${o}.jpg`);
        writeFileSync(path, withOrientation(plain, o, { bigEndian: o % 2 === 0 }));
        const shown = await readOriginal(path);
        const want = orient(new Uint8ClampedArray(stored.px), 90, 60, o);
        expect(shown.width === want.width && shown.height === want.height, `orientation ${o}: ${shown.width}x${shown.height}`);
        expect(shown.info.includes(`${want.width} × ${want.height}`) && shown.info.includes(`orientation ${o}`), shown.info);
        const differing = shown.px.filter((v, i) => v !== want.rgba[i]).length;
        expect(differing === 0, `orientation ${o}: ${differing} samples differ from the turned picture`);
        expect(await p.render() === 'done', await p.visibleMessage());
      }
      await p.choose('view', 'whole');
    } finally {
      await p.close();
    }
  });

  // ---- The way on: the release download and the install notes.
  await check('the page links to the release zip, its checksum and the install notes in both languages', async () => {
    const p = await openPage(browser, server.url);
    try {
      const version = readFileSync(resolve(site, '..', 'CMakeCache.txt'), 'utf8').match(/CMAKE_PROJECT_VERSION:STATIC=([0-9.]+)/)[1];
      const links = await p.page.evaluate(`Object.fromEntries(['install-zip', 'install-sum', 'install-ja', 'install-en']
        .map((id) => [id, { href: document.getElementById(id).getAttribute('href'), text: document.getElementById(id).textContent }]))`);
      expect(links['install-zip'].href === `downloads/dotw-${version}-windows-x86.zip` &&
        links['install-zip'].text.includes(version), JSON.stringify(links['install-zip']));
      expect(links['install-sum'].href === `downloads/dotw-${version}-windows-x86.zip.sha256`, links['install-sum'].href);
      for (const lang of ['ja', 'en']) {
        const { status, body } = await p.page.evaluate(`fetch(${JSON.stringify(links[`install-${lang}`].href)})
          .then(async (r) => ({ status: r.status, body: await r.text() }))`);
        expect(status === 200 && body.includes(`dotw ${version}`) && !body.includes('@PROJECT_VERSION@'),
          `${lang} notes: ${status} ${body.slice(0, 60)}`);
      }
    } finally {
      await p.close();
    }
  });

  // ---- axe-core over the page in its states, in both languages, at both widths.
  for (const [width, lang] of [[1280, 'en'], [360, 'ja']]) {
    await check(`axe-core finds no violation at ${width} px in ${lang === 'ja' ? 'Japanese' : 'English'}: empty, a bad file, a result`, async () => {
      const p = await openPage(browser, server.url, { width, height: 900, lang });
      try {
        await p.page.evaluate(axeSource);
        const audit = async (state) => {
          const found = await p.page.evaluate(`axe.run(document, { resultTypes: ['violations'] })
            .then((r) => r.violations.map((v) => v.id + ': ' + v.nodes.map((n) => n.target.join(' ')).join(', ')))`);
          expect(found.length === 0, `${state}: ${found.join('; ')}`);
        };
        await audit('empty');
        expect(await p.chooseFile('layer-file', fixtures.notPicture) === 'error', 'opened');
        await audit('a bad file');
        expect(await p.chooseFile('layer-file', fixtures.layer) === 'ready', await p.visibleMessage());
        expect(await p.chooseFile('base-file', fixtures.base) === 'ready', await p.visibleMessage());
        expect(await p.render() === 'done', await p.visibleMessage());
        await p.choose('channels', 1);
        await audit('a result, out of date');
      } finally {
        await p.close();
      }
    });
  }

  // ---- Screenshots: a bad file and a result, at 360 px and 1280 px, in both languages.
  if (shots) {
    mkdirSync(shots, { recursive: true });
    const docs = resolve(new URL('../../docs', import.meta.url).pathname);
    for (const width of [360, 1280]) {
      for (const lang of ['en', 'ja']) {
        await check(`screenshots at ${width} px in ${lang === 'ja' ? 'Japanese' : 'English'}: a bad file, a result`, async () => {
          const p = await openPage(browser, server.url, { width, height: width === 360 ? 740 : 1000, lang });
          try {
            expect(await p.chooseFile('layer-file', fixtures.cutSteps) === 'error', 'opened');
            await p.screenshot(join(shots, `page-${width}-${lang}-bad-file.png`));
            expect(await p.chooseFile('layer-file', join(docs, 'example-layer.png')) === 'ready', await p.visibleMessage());
            expect(await p.chooseFile('base-file', join(docs, 'example-base.png')) === 'ready', await p.visibleMessage());
            expect(await p.render() === 'done', await p.visibleMessage());
            await p.page.evaluate(`document.querySelector('.views').scrollIntoView()`);
            await p.screenshot(join(shots, `page-${width}-${lang}-result.png`));
          } finally {
            await p.close();
          }
        });
      }
    }
  }

  // ---- The words: 合成モード and 不透明度 throughout, and no line broken inside a word.
  await check('the Japanese page says 合成モード and 不透明度, and breaks no line inside a word', async () => {
    const p = await openPage(browser, server.url, { width: 360, height: 900 });
    try {
      await p.setLanguage('ja');
      expect(await p.chooseFile('layer-file', fixtures.opaque) === 'ready', await p.visibleMessage());
      expect(await p.render() === 'done', await p.visibleMessage());
      await p.choose('operation', 'blend'); // the note on the out-of-date result, too
      const text = await p.page.evaluate(`document.body.innerText`);
      for (const word of ['合成モード', '不透明度'])
        expect(text.includes(word), `no ${word} on the page`);
      for (const word of ['ブレンドモード', 'カバー率', 'ランプ'])
        expect(!text.includes(word), `the page still says ${word}`);
      const broken = await p.page.evaluate(`(() => {
        const words = ['合成モード', '不透明度', 'グラデーション', 'ブラウザー', 'ワーカー', 'ピクセル', 'チャンネル',
          'ドロップ', 'プラグイン', 'インストール', 'ライブラリ', 'モジュール', '網点', '下端', '上端', '元の絵', '結果'];
        const broken = [];
        const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
        for (let node; (node = walker.nextNode());) {
          if (!node.parentElement.closest(':lang(ja)') || !node.parentElement.getClientRects().length) continue;
          for (const word of words) {
            for (let at = node.data.indexOf(word); at >= 0; at = node.data.indexOf(word, at + 1)) {
              const range = document.createRange();
              range.setStart(node, at);
              range.setEnd(node, at + word.length);
              const tops = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
              if (tops.size > 1) broken.push(word + ' in ' + node.data.slice(0, 30));
            }
          }
        }
        return broken;
      })()`);
      expect(broken.length === 0, `broken across lines: ${broken.join('; ')}`);
      const style = await p.page.evaluate(`getComputedStyle(document.querySelector('.hint')).wordBreak`);
      expect(style === 'auto-phrase', `word-break ${style}`);
    } finally {
      await p.close();
    }
  });

  await check('at 200 % zoom the page reflows without sideways scrolling', async () => {
    // A 1280-pixel window at 200 % zoom lays the page out in 640 CSS pixels.
    const zoomed = await openPage(browser, server.url, { width: 640, height: 900 });
    await zoomed.page.send('Emulation.setDeviceMetricsOverride', { width: 640, height: 900, deviceScaleFactor: 2, mobile: false });
    await zoomed.setLanguage('ja');
    expect(await zoomed.chooseFile('layer-file', fixtures.layer) === 'ready', await zoomed.visibleMessage());
    expect(await zoomed.render() === 'done', await zoomed.visibleMessage());
    const overflow = await zoomed.page.evaluate(
      `document.documentElement.scrollWidth - document.documentElement.clientWidth`);
    expect(overflow <= 0, `${overflow} CSS pixels wider than the window`);
    if (shots) await zoomed.screenshot(join(shots, 'web-page-200-percent-ja.png'));
    await zoomed.close();
  });
} finally {
  await browser.close();
  await server.close();
  rmSync(work, { recursive: true, force: true });
}

console.log(`browser tests: ${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
