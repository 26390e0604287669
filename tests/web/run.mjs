// The page in headless Chromium, served from the built site folder: pictures made here are
// opened in it, composited by the WebAssembly module, downloaded, and compared byte for byte
// with what dotw-preview and the native library make of the same files.
//
//   node tests/web/run.mjs --site build/web/site --preview build/native/tools/preview/dotw-preview \
//        [--screenshots DIR]
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

import { launchBrowser } from './browser.mjs';
import { openPage } from './page.mjs';
import { decodePng, encodePng } from './png.mjs';
import { serveFolder } from './server.mjs';

const args = Object.fromEntries(process.argv.slice(2).reduce((pairs, a, i, all) =>
  a.startsWith('--') ? [...pairs, [a.slice(2), all[i + 1]]] : pairs, []));
if (!args.site || !args.preview) {
  console.error('usage: run.mjs --site DIR --preview DOTW-PREVIEW [--screenshots DIR]');
  process.exit(2);
}
const site = resolve(args.site);
const preview = resolve(args.preview);
const shots = args.screenshots ? resolve(args.screenshots) : null;
const work = mkdtempSync(join(tmpdir(), 'dotw-web-test-'));
const kDisplayName = '「600dpi 50線 黒白」';

let passed = 0;
let failed = 0;
async function check(name, body) {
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
  const path = join(work, name);
  writeFileSync(path, encodePng(width, height, colourType, pixels));
  return path;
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

// What the native library makes of a case, through dotw-preview.
let nativeRuns = 0;
function nativeResult({ layer, base, operation, channels }) {
  const out = join(work, `native-${nativeRuns++}.png`);
  const argv = ['--mode', operation, '--channels', String(channels)];
  if (base) argv.push('--base', base);
  execFileSync(preview, [...argv, layer, out], { stdio: ['ignore', 'ignore', 'inherit'], timeout: 60000 });
  return decodePng(readFileSync(out));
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
    await page.setLanguage('ja');
    expect(await page.text('mode-name') === kDisplayName, 'name changed with the language');
    expect((await page.text('mode-key')).includes('キー'), 'key line not in Japanese');
    await page.setLanguage('en');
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

  for (const c of cases) {
    await check(`same bytes as the native library: ${c.label}`, async () => {
      const expected = nativeResult({ ...c, layer: c.nativeLayer || c.layer });
      await page.clearBase();
      expect(await page.chooseFile('layer-file', c.layer) === 'ready', `layer: ${await page.visibleMessage()}`);
      if (c.base) expect(await page.chooseFile('base-file', c.base) === 'ready', `base: ${await page.visibleMessage()}`);
      await page.choose('operation', c.operation);
      await page.choose('channels', c.channels);
      if (c.coverage) await page.choose('coverage', c.coverage);
      await page.page.evaluate(watchProgress);
      const state = await page.render();
      expect(state === 'done', `ended in state ${state}: ${await page.visibleMessage()} ${page.errors.join(' ')}`);
      const tiles = Math.ceil(expected.width / 64) * Math.ceil(expected.height / 64);
      const bar = await page.progress();
      expect(bar.value === tiles && bar.max === tiles, `progress ${bar.value} of ${bar.max}, ${tiles} tiles`);
      const { bytes, name } = await page.download();
      const suffix = `-dotw-${c.operation}-${c.channels}${c.coverage === 'ramp' ? '-ramp' : ''}.png`;
      expect(name.endsWith(suffix), `download named ${name}, not …${suffix}`);
      compareImages(decodePng(bytes), expected);
    });
  }

  await check('the progress bar climbs tile row by tile row to the last tile', async () => {
    // The last case above: 16 x 11 tiles.
    const seen = (await page.page.evaluate('window.__progressSeen'))
      .filter((v, i, all) => i === 0 || v[0] !== all[i - 1][0]);
    expect(seen.length >= 10, `only ${seen.length} updates`);
    for (let i = 1; i < seen.length; i++)
      expect(seen[i][0] > seen[i - 1][0], `went from ${seen[i - 1][0]} to ${seen[i][0]}`);
    expect(seen.at(-1)[0] === 176 && seen.at(-1)[1] === 176, `ended at ${seen.at(-1)}`);
  });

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
    compareImages(decodePng((await page.download()).bytes),
      nativeResult({ layer: fixtures.opaqueAsRamp, base: fixtures.opaqueBase, operation: 'merge', channels: 3 }));
  });

  const badFiles = [
    ['a text file', fixtures.notPicture, 'is not a PNG, JPEG or TIFF picture', 'PNG・JPEG・TIFF のどれでもない'],
    ['a cut-off PNG', fixtures.truncated, 'cannot be decoded', '読み取れません'],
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
    for (let i = 0; i < 30; i++) {
      await page.page.send('Input.dispatchKeyEvent', { type: 'keyDown', key: 'Tab', code: 'Tab', windowsVirtualKeyCode: 9 });
      await page.page.send('Input.dispatchKeyEvent', { type: 'keyUp', key: 'Tab', code: 'Tab', windowsVirtualKeyCode: 9 });
      reached.add(await page.page.evaluate(`(e => e.id || e.name || e.dataset.lang || e.dataset.view || e.tagName)(document.activeElement)`));
    }
    for (const control of ['en', 'ja', 'layer-file', 'base-file', 'coverage', 'operation', 'channels', 'render', 'view', 'zoom', 'whole', 'zoomed'])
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
