// The page: its controls and their one state at a time. It reads pictures (picture.js), shows
// them (views.js) and hands the compositing to workers (worker.js), each with a band of whole
// tile rows in its WebAssembly module; the first worker also writes the download with
// dotw-preview's own PNG writer. Every word comes from strings.js.

import { takeDrops } from './drop.js';
import { PictureError, readPicture, startReader } from './picture.js';
import { bandsFor, compositeOver, firstCoveredTile, kTile, withCoverage } from './pixels.js';
import { plainAsked, simdValidates } from './simd.js';
import { nextStep } from './state.js';
import { format, startingLanguage } from './strings.js';
import { createViews } from './views.js';

// More workers than this gain little: the bands are then short, and memory is the limit.
const kMaxWorkers = 8;
const kLanguageKey = 'dotw-language';
const kDefaultDpi = 600;

// How many workers, and which module: as the browser offers, or as the address asks
// (?workers=N, ?module=plain) for trying and testing.
function engineChoice() {
  const query = new URLSearchParams(location.search);
  const asked = Number.parseInt(query.get('workers') || '', 10);
  const workers = asked >= 1 ? Math.min(asked, 32)
    : Math.max(1, Math.min(navigator.hardwareConcurrency || 1, kMaxWorkers));
  const forcedPlain = plainAsked(location.search);
  const simd = !forcedPlain && simdValidates();
  return { workers, simd, forcedPlain, script: simd ? './dotw-simd.js' : './dotw.js' };
}

function storedLanguage() {
  try {
    return localStorage.getItem(kLanguageKey);
  } catch {
    return null;
  }
}
function storeLanguage(lang) {
  try {
    localStorage.setItem(kLanguageKey, lang);
  } catch {
    // Storage refused (a private window): the choice lasts this visit.
  }
}

const $ = (id) => document.getElementById(id);
const app = $('app');
const form = $('controls');
const engine = engineChoice();
const version = document.body.dataset.version;
const views = createViews(document);

const state = {
  lang: startingLanguage(storedLanguage(), navigator.language),
  layer: null, // readPicture's picture
  base: null,
  files: { layer: null, base: null }, // { name, bytes } of what is open, to read another page
  errors: { layer: null, base: null }, // [key, values]: why the picture chosen there is not open
  // { width, height, bands: [{ firstRow, rows, rgba, image }], settings, stem, total, seconds }
  result: null,
  running: null, // the job in the workers
  failed: false, // the last rendering failed
  job: 0,
  modeName: null,
  modeKey: null,
  message: null, // [key, values]: a failure of the module, a rendering or a download
  reading: null, // the name of the picture being read
};
// What each worker holds: the picture objects last sent, and the height they were cut for.
const sent = { layer: null, base: null, height: -1 };

const t = (key, values) => format(state.lang, key, values);

function formSettings() {
  const opaque = state.layer && !state.layer.hasAlpha;
  return {
    operation: form.operation.value,
    channels: Number(form.channels.value),
    coverage: opaque ? form.coverage.value : 'own',
    withBase: !!state.base,
  };
}
const sameSettings = (a, b) => a.operation === b.operation && a.channels === b.channels &&
  a.coverage === b.coverage && a.withBase === b.withBase;
const isStale = () => !!state.result && !sameSettings(state.result.settings, formSettings());
const sizesMatch = () => !state.base || !state.layer ||
  (state.base.width === state.layer.width && state.base.height === state.layer.height);

function describeSettings(s) {
  return t('settings', {
    operation: t(s.operation === 'merge' ? 'operationMerge' : 'operationBlend'),
    channels: t(s.channels === 3 ? 'channels3' : 'channels1'),
    coverage: s.coverage === 'ramp' ? t('settingsRamp') : s.coverage === 'full' ? t('settingsFull') : '',
  });
}

// The coverage choice concerns only the layer; a base's transparency is its own alpha.
function describe(picture, which) {
  if (!picture) return '';
  const alpha = which === 'layer' ? (picture.hasAlpha ? 'withAlpha' : 'withoutAlpha')
    : (picture.hasAlpha ? 'baseAlpha' : 'baseOpaque');
  return t('infoPicture', { name: picture.name, width: picture.width, height: picture.height, alpha: t(alpha) }) +
    (picture.pages > 1 ? t('infoPage', { page: picture.page, pages: picture.pages }) : '') +
    (picture.orientation > 1 ? t('infoTurned', { storedWidth: picture.storedWidth,
      storedHeight: picture.storedHeight, orientation: picture.orientation }) : '');
}

function status() {
  const fresh = state.result && !isStale() ? state.result : null;
  return nextStep({
    moduleReady: !!state.modeName,
    reading: state.reading,
    running: state.running,
    layerError: state.errors.layer,
    baseError: state.errors.base,
    layer: state.layer,
    sizesMatch: sizesMatch(),
    result: fresh,
    failed: state.failed,
  });
}

// Everything shown follows from `state`: called after every change.
function showText() {
  document.documentElement.lang = state.lang;
  document.title = t('title');
  for (const el of document.querySelectorAll('[data-i18n]'))
    el.textContent = t(el.dataset.i18n, { version });
  for (const b of document.querySelectorAll('[data-lang]'))
    b.setAttribute('aria-pressed', String(b.dataset.lang === state.lang));
  $('mode-key').textContent = state.modeKey ? t('modeKey', { key: state.modeKey }) : '';
  $('engine').textContent = state.modeName ? t(engine.simd ? 'engineSimd'
    : engine.forcedPlain ? 'engineForced' : 'enginePlain', { workers: engine.workers }) : '';
  for (const which of ['layer', 'base']) {
    $(`${which}-info`).textContent = describe(state[which], which);
    const error = $(`${which}-error`);
    const reason = state.errors[which];
    error.hidden = !reason;
    error.textContent = reason ? t(...reason) : '';
    const picture = state[which];
    const choice = $(`${which}-page`);
    choice.parentElement.hidden = !picture || picture.pages <= 1;
    if (picture && picture.pages > 1) {
      // Made again only when they change, so that an open list is not closed under the user.
      const words = Array.from({ length: picture.pages }, (_, i) => t('pageOption', { page: i + 1, pages: picture.pages }));
      if ([...choice.options].map((o) => o.textContent).join('\n') !== words.join('\n')) {
        choice.replaceChildren(...words.map((text, i) => {
          const o = document.createElement('option');
          o.value = String(i + 1);
          o.textContent = text;
          return o;
        }));
      }
      choice.value = String(picture.page);
    }
  }
  const [key, values] = status();
  $('status').textContent = t(key, values);
  app.dataset.status = key;
  const m = $('message');
  m.hidden = !state.message;
  m.textContent = state.message ? t(...state.message) : '';
  const stale = isStale();
  app.dataset.stale = String(stale);
  $('stale').hidden = !stale;
  $('stale').textContent = stale ? t('stale', { settings: describeSettings(state.result.settings) }) : '';
  $('render').disabled = !state.layer || !sizesMatch() || !state.modeName || !!state.reading;
  $('download').disabled = !state.result;
  $('base-clear').disabled = !state.base;
}

function setMessage(key, values) {
  state.message = key ? [key, values] : null;
}

// The result and any job that would replace it are dropped: nothing shown or saved that does
// not come from the pictures now open.
function dropResult() {
  state.result = null;
  state.running = null;
  state.failed = false;
  views.show('result', null);
  $('progress').value = 0;
}

// The layer as it is drawn: over its base (plain alpha compositing), with the coverage chosen
// for an opaque layer; or the layer alone on the checkerboard.
function showOriginal() {
  const layer = state.layer;
  if (!layer) {
    views.show('original', null);
    return;
  }
  const { width, height } = layer;
  const covered = withCoverage(layer.rgba, width, height, formSettings().coverage);
  const alone = document.querySelector('input[name=original]:checked').value === 'layer';
  const base = !alone && state.base && sizesMatch() ? state.base.rgba : null;
  const rgba = compositeOver(covered, base);
  views.show('original', { width, height,
    bands: [{ firstRow: 0, rows: height, image: new ImageData(rgba, width, height) }] });
}

function focusOnCoverage() {
  const layer = state.layer;
  if (layer) views.setFocus(firstCoveredTile(layer.rgba, layer.width, layer.height, formSettings().coverage));
}

// Reads page `page` of `file` into `which`; on failure the reason is kept beside its control,
// which then names no file. Returns whether it opened.
async function readInto(file, which, page) {
  state.reading = file.name;
  state.errors[which] = null;
  try {
    const picture = await readPicture(file, page);
    state[which] = picture;
    state.files[which] = file;
    return true;
  } catch (error) {
    state[which] = null;
    state.files[which] = null;
    state.errors[which] = error instanceof PictureError ? [error.key, error.values]
      : ['errReason', { name: file.name, reason: { key: '', values: {}, text: String(error && error.message || error) } }];
    // The control names no file that is not open.
    $(`${which}-file`).value = '';
    return false;
  } finally {
    state.reading = null;
  }
}

// One page number for both pictures, as dotw-preview's --page N gives it to the layer and the
// base: a page chosen for one is chosen for the other too, when the other has that many pages;
// else the other stays on its own page.
async function followPage(which, page) {
  const other = which === 'layer' ? 'base' : 'layer';
  const picture = state[other];
  if (!picture || picture.pages < page || picture.page === page) return true;
  return readInto(state.files[other], other, page);
}

// `chosen`: the page was chosen in the picture's page selector, and the other follows it; a new
// file follows the other's page instead.
async function openPicture(file, which, page = 1, chosen = false) {
  setMessage(null);
  dropResult();
  app.dataset.state = 'reading';
  showText();
  const other = which === 'layer' ? 'base' : 'layer';
  let ok = await readInto(file, which, page);
  if (ok && chosen) {
    ok = await followPage(which, page);
  } else if (ok && state[other] && state[other].page > 1 && state[which].pages >= state[other].page) {
    ok = await readInto(state.files[which], which, state[other].page);
  }
  app.dataset.state = ok ? 'ready' : 'error';
  if (app.dataset.state === 'ready' && !sizesMatch()) {
    state.errors.base = ['errSize', { bw: state.base.width, bh: state.base.height,
      lw: state.layer.width, lh: state.layer.height }];
    app.dataset.state = 'error';
  } else if (state.errors.base && state.errors.base[0] === 'errSize') {
    state.errors.base = null;
  }
  showOriginal();
  if (which === 'layer') focusOnCoverage();
  sendPictures();
  showText();
  const failed = state.errors[which] ? which : state.errors[other] ? other : null;
  if (failed) $(`${failed}-error`).scrollIntoView({ block: 'nearest' });
}

// ---- Workers

startReader(new URL(engine.script, import.meta.url).href);
const workers = [];
const pngRequests = new Map();
for (let i = 0; i < engine.workers; i++) {
  const w = new Worker(new URL('./worker.js', import.meta.url), { type: 'module' });
  w.onmessage = (event) => onWorkerMessage(event.data);
  w.onerror = (event) => {
    event.preventDefault();
    setMessage('errModule', { why: event.message || 'worker error' });
    app.dataset.state = 'error';
    showText();
  };
  w.postMessage({ type: 'init', script: new URL(engine.script, import.meta.url).href, catalogue: i === 0 });
  workers.push(w);
}

// Each worker gets its band of whole tile rows of the layer and of the base (when it matches
// the layer), copied once when a picture opens.
function sendPictures() {
  const height = state.layer ? state.layer.height : state.base ? state.base.height : 0;
  const base = sizesMatch() ? state.base : null;
  if (sent.height !== height) {
    sent.layer = sent.base = undefined;
    sent.height = height;
  }
  const bands = bandsFor(height, workers.length);
  for (const [which, picture] of [['layer', state.layer], ['base', base]]) {
    if (sent[which] === picture) continue;
    sent[which] = picture;
    workers.forEach((w, k) => {
      const { firstRow, rows } = bands[k];
      if (!picture || rows === 0) {
        w.postMessage({ type: 'picture', which, rgba: null, rows: 0 });
        return;
      }
      const row = picture.width * 4;
      const from = picture.rgba.byteOffset + firstRow * row;
      const rgba = picture.rgba.buffer.slice(from, from + rows * row);
      w.postMessage({ type: 'picture', which, width: picture.width, height: picture.height,
        firstRow, rows, rgba }, [rgba]);
    });
  }
}

function onWorkerMessage(m) {
  if (m.type === 'ready') {
    if (!m.modes) return;
    const mode = m.modes[0];
    if (!mode || !mode.key) {
      setMessage('errModule', { why: 'no blend mode' });
      showText();
      return;
    }
    // The host shows the name in Shift_JIS, as the library gives it.
    state.modeName = new TextDecoder('shift_jis').decode(mode.name);
    state.modeKey = mode.key;
    $('mode-name').textContent = `「${state.modeName}」`;
    if (app.dataset.state === 'loading') app.dataset.state = 'ready';
    app.dataset.module = engine.simd ? 'simd' : 'plain';
    app.dataset.workers = String(engine.workers);
    showText();
    return;
  }
  if (m.type === 'png' || m.type === 'png-failed') {
    const request = pngRequests.get(m.request);
    pngRequests.delete(m.request);
    if (request) (m.type === 'png' ? request.resolve(m.png) : request.reject(new Error(m.message)));
    return;
  }
  const job = state.running;
  if (!job || m.job !== job.job) {
    // A job cancelled by a newer one, or a module that failed to load.
    if (m.type === 'failed' && m.job === undefined) {
      setMessage(state.modeName ? 'errRender' : 'errModule', { why: m.message });
      app.dataset.state = 'error';
      showText();
    }
    return;
  }
  if (m.type === 'progress') {
    job.done += m.tiles;
    const bar = $('progress');
    bar.max = job.total;
    bar.value = job.done;
    const [key, values] = status();
    $('status').textContent = t(key, values);
    app.dataset.status = key;
  } else if (m.type === 'band') {
    const rgba = new Uint8ClampedArray(m.rgba);
    job.bands.push({ firstRow: m.firstRow, rows: m.rows, rgba,
      image: new ImageData(rgba, job.width, m.rows), thumb: m.thumb });
    job.workerMs = Math.max(job.workerMs, m.ms);
    if (--job.waiting > 0) return;
    const composited = performance.now() - job.started;
    state.running = null;
    job.bands.sort((a, b) => a.firstRow - b.firstRow);
    state.result = { width: job.width, height: job.height, bands: job.bands, settings: job.settings,
      stem: job.stem, dpi: job.dpi, total: job.total, seconds: (composited / 1000).toFixed(2) };
    const thumbs = job.bands.every((b) => b.thumb) ? job.bands.map((b) => b.thumb) : null;
    if (!thumbs) for (const b of job.bands) if (b.thumb) b.thumb.close();
    for (const b of job.bands) delete b.thumb;
    views.show('result', state.result, thumbs, job.whole);
    app.dataset.renderMs = composited.toFixed(1);
    app.dataset.workerMs = job.workerMs.toFixed(1);
    app.dataset.state = 'done';
    showText();
    $('download').focus();
    // On screen once the browser has painted the next frame.
    requestAnimationFrame(() => setTimeout(() => {
      app.dataset.shownMs = (performance.now() - job.started).toFixed(1);
    }, 0));
  } else if (m.type === 'failed') {
    state.running = null;
    state.failed = true;
    setMessage('errRender', { why: m.message });
    app.dataset.state = 'error';
    showText();
  }
}

function render() {
  if (!state.layer || !state.modeName || !sizesMatch()) return;
  setMessage(null);
  sendPictures();
  const { width, height } = state.layer;
  const total = Math.ceil(width / kTile) * Math.ceil(height / kTile);
  const bands = bandsFor(height, workers.length);
  // The bands must cover every row once: a gap would be a hole in the result, or a wait
  // for a band that never comes.
  if (bands.reduce((rows, b) => rows + b.rows, 0) !== height ||
      bands.some((b, k) => b.rows > 0 && k > 0 && b.firstRow !== bands[k - 1].firstRow + bands[k - 1].rows)) {
    setMessage('errRender', { why: 'the picture\'s rows were not shared out between the workers' });
    app.dataset.state = 'error';
    showText();
    return;
  }
  const settings = formSettings();
  // The output keeps the layer's resolution, 600 dpi when it has none, as dotw-preview's does.
  const r = state.layer.resolution;
  const job = {
    job: ++state.job, settings, width, height, total, done: 0, bands: [], workerMs: 0,
    whole: views.wholeSize(state.layer),
    waiting: bands.filter((b) => b.rows > 0).length,
    started: performance.now(),
    stem: state.layer.name.replace(/\.[^.]*$/, '') || 'picture',
    dpi: r && r.x > 0 && r.y > 0 ? { x: r.x, y: r.y } : { x: kDefaultDpi, y: kDefaultDpi },
  };
  dropResult();
  state.running = job;
  const bar = $('progress');
  bar.max = total;
  bar.value = 0;
  app.dataset.state = 'rendering';
  workers.forEach((w, k) => {
    if (bands[k].rows > 0) w.postMessage({ type: 'render', job: job.job, whole: job.whole, ...settings });
  });
  showText();
}

// The download, written in the first worker's module by dotw-preview's PNG writer.
let pngRequest = 0;
function writePng(result) {
  const request = ++pngRequest;
  return new Promise((resolve, reject) => {
    pngRequests.set(request, { resolve, reject });
    const bands = result.bands.map((b) => ({ firstRow: b.firstRow, rows: b.rows, rgba: b.rgba.slice().buffer }));
    workers[0].postMessage({ type: 'png', request, width: result.width, height: result.height,
      dpi: result.dpi, bands }, bands.map((b) => b.rgba));
  });
}

async function download() {
  const result = state.result;
  if (!result) return;
  let png;
  app.dataset.download = 'writing';
  try {
    png = await writePng(result);
  } catch (error) {
    app.dataset.download = 'failed';
    setMessage('errDownload', { why: error.message });
    showText();
    return;
  }
  const a = document.createElement('a');
  const url = URL.createObjectURL(new Blob([png], { type: 'image/png' }));
  const s = result.settings;
  a.href = url;
  a.download = `${result.stem}-dotw-${s.operation}-${s.channels}${s.coverage === 'ramp' ? '-ramp' : ''}.png`;
  document.body.append(a);
  a.click();
  a.remove();
  app.dataset.download = `saved ${png.byteLength}`;
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
}

// Pictures come from the file inputs or from a drop onto their boxes.
for (const which of ['layer', 'base']) {
  const input = $(`${which}-file`);
  input.addEventListener('change', () => input.files[0] && openPicture(input.files[0], which));
  takeDrops($(`${which}-drop`), (files) => {
    if (files.length !== 1) {
      setMessage('errDrop');
      showText();
    } else {
      openPicture(files[0], which);
    }
  });
  // Another page of the TIFF open there, as dotw-preview's --page chooses it.
  $(`${which}-page`).addEventListener('change', (e) => {
    const file = state.files[which];
    if (file) openPicture(file, which, Number(e.target.value), true);
  });
}
// A drop beside the boxes must not navigate away from the page.
window.addEventListener('dragover', (e) => e.preventDefault());
window.addEventListener('drop', (e) => e.preventDefault());

$('base-clear').addEventListener('click', () => {
  state.base = null;
  state.files.base = null;
  state.errors.base = null;
  $('base-file').value = '';
  setMessage(null);
  dropResult();
  if (state.layer) app.dataset.state = 'ready';
  showOriginal();
  sendPictures();
  showText();
  $('base-file').focus();
});
form.addEventListener('submit', (e) => {
  e.preventDefault();
  render();
});
// A change of the options after a rendering marks the result out of date (showText).
form.addEventListener('change', (e) => {
  if (e.target.name === 'coverage') {
    showOriginal();
    focusOnCoverage();
  }
  if (['coverage', 'operation', 'channels'].includes(e.target.name)) showText();
});
$('controls-original').addEventListener('change', showOriginal);
$('download').addEventListener('click', download);
for (const b of document.querySelectorAll('[data-lang]')) {
  b.addEventListener('click', () => {
    state.lang = b.dataset.lang;
    storeLanguage(state.lang);
    showText();
  });
}

// The release's zip and checksum are in downloads/ when the Windows package was built before
// the page (web/CMakeLists.txt): a copy of the page without them says so beside the link.
async function markDownloads() {
  let present = false;
  try {
    present = (await fetch($('install-zip').href, { method: 'HEAD', cache: 'no-store' })).ok;
  } catch {
    present = false;
  }
  $('install-missing').hidden = present;
  app.dataset.downloads = present ? 'present' : 'missing';
}

showText();
markDownloads();
