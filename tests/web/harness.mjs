// What the browser tests share: one headless Chromium and one server of the built site for each
// test file (each file is a process of its own under `node --test`, so files run side by side),
// dotw-preview's result for a case, and the comparison of the page's download with it.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { basename, dirname, join, resolve } from 'node:path';
import { after, before } from 'node:test';

import { launchBrowser } from './browser.mjs';
import { config } from './config.mjs';
import { fixtures, work } from './fixtures.mjs';
import { openPage } from './page.mjs';
import { decodePng } from './png.mjs';
import { serveFolder } from './server.mjs';

export function expect(condition, what) {
  assert.ok(condition, what);
}

// In a describe(): the site served and Chromium started before its first test, both closed
// after its last. open(options) opens the page (openPage's options, and `query`, added to the
// page's address).
export function inBrowser() {
  const session = {
    browser: null, server: null,
    get url() { return session.server.url; },
    open: ({ query = '', ...options } = {}) => openPage(session.browser, session.server.url + query, options),
  };
  before(async () => {
    session.server = await serveFolder(config.site);
    session.browser = await launchBrowser();
  });
  after(async () => {
    await session.browser?.close();
    await session.server?.close();
  });
  return session;
}

// In a describe(): one page for all its tests, in their order (the page keeps what the tests
// before have chosen). Its `page` is the page's handle once open.
export function onePage(session, options = {}) {
  const held = { page: null };
  before(async () => { held.page = await session.open(options); });
  after(async () => { await held.page?.close(); });
  return held;
}

// A case names its pictures by their fixtures' names: the path of one.
const picture = (name) => (name ? fixtures[name] : null);

// What the native library makes of a case, through dotw-preview (once per case and process).
let nativeRuns = 0;
const nativeResults = new Map();
export function nativeResult({ layer, base, operation, channels }) {
  const key = JSON.stringify([layer, base, operation, channels]);
  if (nativeResults.has(key)) return nativeResults.get(key);
  const out = join(work, `native-${nativeRuns++}.png`);
  const argv = ['--mode', operation, '--channels', String(channels)];
  if (base) argv.push('--base', base);
  execFileSync(config.preview, [...argv, layer, out], { stdio: ['ignore', 'ignore', 'inherit'], timeout: 60000 });
  const file = readFileSync(out);
  const result = { ...decodePng(file), file };
  nativeResults.set(key, result);
  return result;
}

// What dotw-preview says of a file it refuses: the reason after the file's name. The file is
// given by its name, from its folder, as the page reads it, so that words of libtiff's that
// name the file name it alike.
export function toolReason(path, extra = []) {
  const name = basename(path);
  try {
    execFileSync(resolve(config.preview), [...extra, name, join(work, 'refused.png')],
      { stdio: ['ignore', 'ignore', 'pipe'], cwd: dirname(path) });
  } catch (error) {
    const line = String(error.stderr).trim().split('\n').find((l) => l.includes(`${name}: `)) || '';
    return line.slice(line.indexOf(`${name}: `) + name.length + 2);
  }
  throw new Error(`dotw-preview read ${path}`);
}

export function compareImages(actual, expected) {
  expect(actual.width === expected.width && actual.height === expected.height,
    `size ${actual.width}x${actual.height}, expected ${expected.width}x${expected.height}`);
  const differing = [];
  for (let i = 0; i < expected.rgba.length; i += 4) {
    if (actual.rgba.readUInt32BE(i) !== expected.rgba.readUInt32BE(i)) differing.push(i / 4);
  }
  if (differing.length) {
    const n = differing[0];
    const at = (img) => Array.from(img.rgba.subarray(n * 4, n * 4 + 4)).join(',');
    assert.fail(`${differing.length} pixels differ; first at (${n % expected.width}, ` +
      `${Math.floor(n / expected.width)}): page ${at(actual)}, native ${at(expected)}`);
  }
}

// The download against dotw-preview's file: the same bytes; where they differ, which pixels do.
export function compareFiles(actual, expected) {
  if (actual.equals(expected.file)) return;
  compareImages(decodePng(actual), expected);
  let at = 0;
  while (at < actual.length && actual[at] === expected.file[at]) at++;
  assert.fail(`the same pixels, but the files differ from byte ${at} (${actual.length} and ${expected.file.length} bytes)`);
}

// Watches the progress bar: every value it shows during one rendering, in window.__progressSeen.
export const watchProgress = `(() => {
  const bar = document.getElementById('progress');
  window.__progressSeen = [];
  new MutationObserver(() => window.__progressSeen.push([bar.value, bar.max]))
    .observe(bar, { attributes: true, attributeFilter: ['value'] });
})()`;

// One case in the page: a layer (and base) opened, options chosen, rendered, downloaded and
// compared with dotw-preview's result; the progress bar must end on the last tile. The case's
// layer, base and nativeLayer (the layer dotw-preview is given, where it is another) are
// fixtures' names.
export async function runCase(page, c) {
  const layer = picture(c.layer), base = picture(c.base);
  const expected = nativeResult({ layer: picture(c.nativeLayer) || layer, base, operation: c.operation, channels: c.channels });
  await page.clearBase();
  expect(await page.chooseFile('layer-file', layer) === 'ready', `layer: ${await page.visibleMessage()}`);
  if (base) expect(await page.chooseFile('base-file', base) === 'ready', `base: ${await page.visibleMessage()}`);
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
  return bytes;
}

// The cases of layer and base, mode and channels that every module and worker count must
// render to dotw-preview's bytes.
export const kCases = [];
for (const base of [null, 'base'])
  for (const operation of ['merge', 'blend'])
    for (const channels of [3, 1])
      kCases.push({ label: `${operation}, ${channels} channel${channels > 1 ? 's' : ''}, ${base ? 'over a base' : 'no base'}`,
        layer: 'layer', base, operation, channels });
kCases.push(
  { label: 'opaque picture, coverage ramp, merge over a base, 3 channels', layer: 'opaque',
    nativeLayer: 'opaqueAsRamp', base: 'opaqueBase', coverage: 'ramp', operation: 'merge', channels: 3 },
  { label: 'opaque picture, coverage ramp, blend, 1 channel', layer: 'opaque',
    nativeLayer: 'opaqueAsRamp', coverage: 'ramp', operation: 'blend', channels: 1 },
  { label: 'opaque picture, full coverage, blend over a base, 1 channel', layer: 'opaque',
    base: 'opaqueBase', coverage: 'full', operation: 'blend', channels: 1 },
  { label: 'opaque picture, full coverage, merge, 3 channels', layer: 'opaque',
    coverage: 'full', operation: 'merge', channels: 3 },
  { label: 'grey picture with transparency, merge, 1 channel', layer: 'grey', operation: 'merge', channels: 1 },
  { label: 'grey picture with transparency, blend, 3 channels', layer: 'grey', operation: 'blend', channels: 3 },
  { label: 'one pixel, merge, 3 channels', layer: 'onePixel', operation: 'merge', channels: 3 },
  { label: 'whole tiles only (64 x 128), blend, 1 channel', layer: 'wholeTiles', operation: 'blend', channels: 1 },
  { label: 'nothing covered, every base colour and alpha, blend, 3 channels', layer: 'clearLayer',
    base: 'everyBase', operation: 'blend', channels: 3 },
  { label: 'nothing covered, every base colour and alpha, blend, 1 channel', layer: 'clearLayer',
    base: 'everyBase', operation: 'blend', channels: 1 },
  { label: 'nothing covered, every base colour and alpha, merge, 3 channels', layer: 'clearLayer',
    base: 'everyBase', operation: 'merge', channels: 3 },
  { label: '1000 x 700 picture, merge over itself, 3 channels', layer: 'large', base: 'large', operation: 'merge', channels: 3 },
);
