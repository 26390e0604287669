// The page and its workers in one module. On the page it reads pictures, shows them and hands
// the compositing to workers running this same file. Each worker holds a band of whole tile rows
// of the pictures in its WebAssembly module, whose one compositing call cuts them into 64 x 64
// tiles and hands each to the plug-in's blend or merge with dotw-preview's own compositor, so
// the page and the tool give the same bytes.

import { TiffError, decodeTiff, isTiff } from './tiff.js';

const kTile = 64;
const kMaxPixels = 100_000_000; // about 20 000 x 5 000; an A4 page at 600 dpi is 35 million
// More workers than this gain little: the bands are then short, and memory is the limit.
const kMaxWorkers = 8;
const kCoverage = { own: 0, ramp: 1, full: 2 };

// The smallest module that uses a SIMD128 instruction (v128.const, i8x16.popcnt): a browser that
// validates it runs the module with the SIMD128 kernel rows.
const kSimdProbe = new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0, 1, 5, 1, 96, 0, 1, 123, 3, 2, 1, 0,
  10, 10, 1, 8, 0, 65, 0, 253, 15, 253, 98, 11]);

// ---------------------------------------------------------------------------------------------
// Worker: the module, its band of the pictures, and the compositing call.

function startWorker() {
  let ready = null;
  // Per picture: where its band of rows lies in the module's memory.
  const held = { layer: null, base: null };
  const release = (module, which) => {
    if (held[which]) module._free(held[which].pointer);
    held[which] = null;
  };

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
          const bytes = m.rgba.byteLength;
          const pointer = module._malloc(bytes);
          if (!pointer) throw new Error('out of memory in the module');
          module.HEAPU8.set(new Uint8Array(m.rgba), pointer);
          held[m.which] = { pointer, width: m.width, height: m.height, firstRow: m.firstRow, rows: m.rows };
        }
      } else if (m.type === 'render') {
        const started = performance.now();
        const { rgba, thumb } = await composite(module, held, m, (tiles) =>
          self.postMessage({ type: 'progress', job: m.job, tiles }));
        self.postMessage({ type: 'band', job: m.job, rgba, thumb, firstRow: held.layer.firstRow,
          rows: held.layer.rows, ms: performance.now() - started }, thumb ? [rgba, thumb] : [rgba]);
      }
    } catch (error) {
      self.postMessage({ type: 'failed', job: m.job, message: String(error && error.message || error) });
    }
  };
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

// The worker's band through the module, one tile row per call so that the progress bar moves.
// Returns the result's R, G, B, A rows, and the band's part of the whole-picture view
// (`whole`: its size) as a bitmap, made here so that the page's thread only draws it.
async function composite(module, held, { operation, channels, coverage, withBase, whole }, progress) {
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

// Full coverage on the top row, none on the bottom row, falling evenly in between (the module
// applies the same ramp; the page shows it in the original view).
function rampCoverage(y, height) {
  return height <= 1 ? 255 : 255 - Math.floor((255 * y) / (height - 1));
}

// Where rows [firstRow, firstRow + rows) of a picture `height` rows tall fall in its
// whole-picture view `wholeHeight` rows tall: bands cut anywhere meet without a gap.
function thumbSpan(firstRow, rows, height, wholeHeight) {
  const top = Math.round((firstRow * wholeHeight) / height);
  return { top, rows: Math.round(((firstRow + rows) * wholeHeight) / height) - top };
}

const wholeOptions = (width, height) => ({ resizeWidth: width, resizeHeight: height,
  resizeQuality: 'high', premultiplyAlpha: 'premultiply', colorSpaceConversion: 'none' });

// Whole tile rows for each of `count` workers, as even as they come: [{ firstRow, rows }].
function bandsFor(height, count) {
  const tileRows = Math.ceil(height / kTile);
  const bands = [];
  for (let k = 0; k < count; k++) {
    const t0 = Math.floor((k * tileRows) / count);
    const t1 = Math.floor(((k + 1) * tileRows) / count);
    const firstRow = t0 * kTile;
    bands.push({ firstRow, rows: Math.max(0, Math.min(height, t1 * kTile) - firstRow) });
  }
  return bands;
}

// ---------------------------------------------------------------------------------------------
// Page.

const kText = {
  en: {
    title: 'dotw — try the halftone blend mode',
    intro: 'Open a picture: the same library as the plug-in, compiled to WebAssembly, turns it ' +
      'into black-and-white dots. Nothing is installed, and the picture never leaves this browser.',
    modeLabel: 'Blend mode:',
    modeKey: '(key “{key}”)',
    layerLabel: 'Layer picture (PNG, JPEG or TIFF)',
    dropHint: '…or drop it here. Its opacity (alpha) is the coverage.',
    baseLabel: 'Base picture, the layer beneath (optional)',
    baseHint: 'Same size as the layer. Drop it here, too.',
    baseClear: 'Remove base picture',
    coverageLegend: 'Coverage (opacity) of a picture without transparency',
    coverageFull: 'Full: 100 % everywhere',
    coverageRamp: 'Ramp: 100 % at the top, 0 % at the bottom (the original view shows it)',
    operationLegend: 'Operation',
    operationMerge: 'merge: over the base, keeping its transparency',
    operationBlend: 'blend: onto an opaque background (the base over white paper)',
    channelsLegend: 'Channels',
    channels3: '3: blue, green, red',
    channels1: '1: grey',
    render: 'Make the halftone',
    download: 'Download the result (PNG)',
    progressLabel: 'Tiles',
    viewsTitle: 'Original and result',
    viewLegend: 'Upper pair',
    viewWhole: 'Whole picture',
    viewActual: '1:1',
    zoomLabel: 'Zoom of the lower pair',
    zoomHint: 'Click a point in the upper pair to look at it zoomed.',
    originalWhole: 'Original, whole picture',
    resultWhole: 'Result, whole picture',
    original1: 'Original, 1:1',
    result1: 'Result, 1:1',
    originalZoom: 'Original, zoomed',
    resultZoom: 'Result, zoomed',
    footer: 'Every dot is computed by the plug-in’s own code, tile by tile (64 × 64 pixels) in ' +
      'background workers, with dotw-preview’s own compositor: the result has the same pixels, byte for byte.',
    engineSimd: 'Running the plug-in as WebAssembly with SIMD128 (dotw-simd.wasm) in {workers} workers.',
    enginePlain: 'Running the plug-in as plain WebAssembly (dotw.wasm; this browser has no SIMD128) in {workers} workers.',
    engineForced: 'Running the plug-in as plain WebAssembly (dotw.wasm, as asked) in {workers} workers.',
    infoPicture: '{name}: {width} × {height} pixels, {alpha}',
    withAlpha: 'with transparency (its alpha is the coverage)',
    withoutAlpha: 'opaque (coverage as chosen below)',
    baseAlpha: 'with transparency',
    baseOpaque: 'opaque',
    approximate: ' — this browser reads partly transparent colours only approximately',
    loadingModule: 'Loading the plug-in…',
    ready: 'Ready.',
    rendering: 'Compositing {total} tiles…',
    progress: '{done} of {total} tiles',
    finished: '{total} tiles in {seconds} s.',
    stale: 'The result shown was made with {settings}. Make the halftone again for the new choice; until then Download saves the result shown.',
    settings: '{operation}, {channels} channel(s){coverage}',
    settingsRamp: ', coverage ramp',
    settingsFull: ', full coverage',
    errNotPicture: '“{name}” is not a PNG, JPEG or TIFF picture, so it cannot be opened.',
    errDamaged: '“{name}” looks like a {kind} picture but cannot be decoded: it may be damaged or cut short.',
    errTiffDamaged: '“{name}” looks like a TIFF picture but cannot be decoded ({detail}): it may be damaged or cut short.',
    errTiffLayout: '“{name}” is a TIFF picture of a kind this page does not read ({detail}). It reads 1-bit, 8-bit grey, RGB and RGBA TIFF.',
    errTooLarge: '“{name}” is {width} × {height} pixels: too large for this page (at most 100 million pixels).',
    errEmpty: '“{name}” is empty.',
    errSize: 'The base picture is {bw} × {bh} pixels and the layer {lw} × {lh}: they must be the same size.',
    errModule: 'The plug-in module could not be loaded: {why}',
    errRender: 'Compositing failed: {why}',
    errDrop: 'Drop one picture file.',
  },
  ja: {
    title: 'dotw — 網点の合成モードを試す',
    intro: '絵を開くと、プラグインと同じライブラリ（WebAssembly 版）が白黒の網点にします。' +
      'インストールは不要で、絵がこのブラウザーの外に出ることはありません。',
    modeLabel: '合成モード：',
    modeKey: '（キー「{key}」）',
    layerLabel: 'レイヤーの絵（PNG・JPEG・TIFF）',
    dropHint: '……またはここにドロップしてください。絵のアルファが不透明度になります。',
    baseLabel: '下のレイヤーの絵（任意）',
    baseHint: 'レイヤーと同じ大きさの絵です。ここにドロップすることもできます。',
    baseClear: '下の絵を外す',
    coverageLegend: '透明部分のない絵の不透明度',
    coverageFull: 'どこも 100 %',
    coverageRamp: 'グラデーション：上端で 100 %、下端で 0 %（元の絵の表示にも反映）',
    operationLegend: '処理',
    operationMerge: 'merge：下の絵に重ね、その透明部分を保つ',
    operationBlend: 'blend：不透明な下地（白い紙に置いた下の絵）に描く',
    channelsLegend: 'チャンネル数',
    channels3: '3：青・緑・赤',
    channels1: '1：グレー',
    render: '網点にする',
    download: '結果を PNG で保存',
    progressLabel: 'タイル',
    viewsTitle: '元の絵と結果',
    viewLegend: '上の段の表示',
    viewWhole: '全体',
    viewActual: '等倍',
    zoomLabel: '下の段の拡大率',
    zoomHint: '上の段の絵をクリックすると、その場所を拡大して表示します。',
    originalWhole: '元の絵（全体）',
    resultWhole: '結果（全体）',
    original1: '元の絵（等倍）',
    result1: '結果（等倍）',
    originalZoom: '元の絵（拡大）',
    resultZoom: '結果（拡大）',
    footer: '点はすべてプラグイン自身のコードが、バックグラウンドのワーカーで 64 × 64 ピクセルの' +
      'タイルごとに計算します。dotw-preview と同じ合成処理なので、結果の画素はバイト単位で同じです。',
    engineSimd: 'プラグインを SIMD128 対応の WebAssembly（dotw-simd.wasm）として、{workers} 個のワーカーで実行しています。',
    enginePlain: 'このブラウザーは SIMD128 に対応していないため、プラグインを通常の WebAssembly（dotw.wasm）として、{workers} 個のワーカーで実行しています。',
    engineForced: '指定により、プラグインを通常の WebAssembly（dotw.wasm）として、{workers} 個のワーカーで実行しています。',
    infoPicture: '{name}：{width} × {height} ピクセル、{alpha}',
    withAlpha: '透明部分あり（アルファを不透明度として使用）',
    withoutAlpha: '不透明（不透明度は下で選びます）',
    baseAlpha: '透明部分あり',
    baseOpaque: '不透明',
    approximate: '。このブラウザーは半透明の色を近似でしか読めません',
    loadingModule: 'プラグインを読み込んでいます…',
    ready: '準備ができました。',
    rendering: '{total} 枚のタイルを合成しています…',
    progress: '{total} 枚中 {done} 枚',
    finished: '{total} 枚のタイルを {seconds} 秒で合成しました。',
    stale: '表示中の結果は「{settings}」で作ったものです。新しい設定で見るには、もう一度「網点にする」を押してください。それまでは、表示中の結果が保存されます。',
    settings: '{operation}、{channels} チャンネル{coverage}',
    settingsRamp: '、不透明度はグラデーション',
    settingsFull: '、不透明度はどこも 100 %',
    errNotPicture: '「{name}」は PNG・JPEG・TIFF のどれでもないため、開けません。',
    errDamaged: '「{name}」は {kind} のようですが、読み取れません。壊れているか、途中で切れている可能性があります。',
    errTiffDamaged: '「{name}」は TIFF のようですが、読み取れません（{detail}）。壊れているか、途中で切れている可能性があります。',
    errTiffLayout: '「{name}」は、このページでは読めない種類の TIFF です（{detail}）。読めるのは 1 ビット、8 ビットのグレー、RGB、RGBA の TIFF です。',
    errTooLarge: '「{name}」は {width} × {height} ピクセルで、このページには大きすぎます（上限 1 億ピクセル）。',
    errEmpty: '「{name}」は空のファイルです。',
    errSize: '下の絵は {bw} × {bh} ピクセル、レイヤーは {lw} × {lh} ピクセルです。同じ大きさにしてください。',
    errModule: 'プラグインのモジュールを読み込めませんでした：{why}',
    errRender: '合成に失敗しました：{why}',
    errDrop: '絵のファイルを 1 つドロップしてください。',
  },
};

// How many workers, and which module: as the browser offers, or as the address asks
// (?workers=N, ?module=plain) for trying and testing.
function engineChoice() {
  const query = new URLSearchParams(location.search);
  const asked = Number.parseInt(query.get('workers') || '', 10);
  const workers = asked >= 1 ? Math.min(asked, 32)
    : Math.max(1, Math.min(navigator.hardwareConcurrency || 1, kMaxWorkers));
  const forcedPlain = query.get('module') === 'plain';
  const simd = !forcedPlain && WebAssembly.validate(kSimdProbe);
  return { workers, simd, forcedPlain, script: simd ? './dotw-simd.js' : './dotw.js' };
}

function startPage() {
  const $ = (id) => document.getElementById(id);
  const app = $('app');
  const engine = engineChoice();
  const state = {
    lang: (navigator.language || '').toLowerCase().startsWith('ja') ? 'ja' : 'en',
    layer: null, // { name, width, height, rgba, hasAlpha, exact }
    base: null,
    // { width, height, bands: [{ firstRow, rows, rgba }], settings, stem }: what is shown and saved
    result: null,
    running: null, // the job in the workers: { job, settings, waiting, done, total, started, bands }
    job: 0,
    modeName: null,
    modeKey: null,
    message: null, // [key, values] so it can be shown again in the other language
    status: null,
    reading: 0, // pictures being read
  };
  // What each worker holds: the picture objects last sent, and the height they were cut for.
  const sent = { layer: null, base: null, height: -1 };

  const t = (key, values = {}) =>
    kText[state.lang][key].replace(/\{(\w+)\}/g, (_, k) => String(values[k] ?? ''));

  function formSettings() {
    const form = $('controls');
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

  function describeSettings(s) {
    return t('settings', { operation: s.operation, channels: s.channels,
      coverage: s.coverage === 'ramp' ? t('settingsRamp') : s.coverage === 'full' ? t('settingsFull') : '' });
  }

  function showText() {
    document.documentElement.lang = state.lang;
    document.title = t('title');
    for (const el of document.querySelectorAll('[data-i18n]')) el.textContent = t(el.dataset.i18n);
    for (const b of document.querySelectorAll('[data-lang]'))
      b.setAttribute('aria-pressed', String(b.dataset.lang === state.lang));
    $('mode-key').textContent = state.modeKey ? t('modeKey', { key: state.modeKey }) : '';
    $('engine').textContent = state.modeName ? t(engine.simd ? 'engineSimd'
      : engine.forcedPlain ? 'engineForced' : 'enginePlain', { workers: engine.workers }) : '';
    $('layer-info').textContent = describe(state.layer, 'layer');
    $('base-info').textContent = describe(state.base, 'base');
    $('status').textContent = state.status ? t(...state.status) : '';
    const m = $('message');
    m.hidden = !state.message;
    m.textContent = state.message ? t(...state.message) : '';
    const stale = isStale();
    app.dataset.stale = String(stale);
    $('stale').hidden = !stale;
    $('stale').textContent = stale ? t('stale', { settings: describeSettings(state.result.settings) }) : '';
  }

  // The coverage choice concerns only the layer; a base's transparency is its own alpha.
  function describe(picture, which) {
    if (!picture) return '';
    const alpha = which === 'layer' ? (picture.hasAlpha ? 'withAlpha' : 'withoutAlpha')
      : (picture.hasAlpha ? 'baseAlpha' : 'baseOpaque');
    return t('infoPicture', {
      name: picture.name, width: picture.width, height: picture.height, alpha: t(alpha),
    }) + (picture.hasAlpha && !picture.exact ? t('approximate') : '');
  }

  function setMessage(key, values) {
    state.message = key ? [key, values] : null;
    showText();
  }
  function setStatus(key, values) {
    state.status = key ? [key, values] : null;
    $('status').textContent = key ? t(key, values) : '';
  }

  const sizesMatch = () => !state.base || !state.layer ||
    (state.base.width === state.layer.width && state.base.height === state.layer.height);

  // Starting again while a job runs cancels it, so Render stays available.
  function updateButtons() {
    $('render').disabled = !state.layer || !sizesMatch() || !state.modeName || state.reading > 0;
    $('download').disabled = !state.result;
    $('base-clear').disabled = !state.base;
  }

  function checkSizes() {
    if (!sizesMatch()) {
      setMessage('errSize', { bw: state.base.width, bh: state.base.height,
        lw: state.layer.width, lh: state.layer.height });
      app.dataset.state = 'error';
      return false;
    }
    return true;
  }

  // The result and any job that would replace it are dropped: nothing shown or saved that does
  // not come from the pictures now open.
  function dropResult() {
    state.result = null;
    state.running = null;
    showSource('result', null);
    $('progress').value = 0;
    setStatus(state.modeName ? 'ready' : 'loadingModule');
  }

  async function openPicture(file, which) {
    setMessage(null);
    dropResult();
    state.reading++;
    updateButtons();
    try {
      const picture = await readPicture(file);
      state[which] = picture;
      if (which === 'layer') showOriginal();
      app.dataset.state = 'ready';
      checkSizes();
    } catch (error) {
      state[which] = null;
      if (which === 'layer') showOriginal();
      if (error instanceof PictureError) setMessage(error.key, error.values);
      else setMessage('errDamaged', { name: file.name, kind: '?' });
      app.dataset.state = 'error';
    } finally {
      state.reading--;
    }
    sendPictures();
    showText();
    updateButtons();
  }

  // ---- Workers

  const workers = [];
  for (let i = 0; i < engine.workers; i++) {
    const w = new Worker(new URL(import.meta.url), { type: 'module' });
    w.onmessage = (event) => onWorkerMessage(event.data);
    w.onerror = (event) => {
      event.preventDefault();
      setMessage('errModule', { why: event.message || 'worker error' });
      app.dataset.state = 'error';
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
        return;
      }
      // The host shows the name in Shift_JIS, as the library gives it.
      state.modeName = new TextDecoder('shift_jis').decode(mode.name);
      state.modeKey = mode.key;
      $('mode-name').textContent = `「${state.modeName}」`;
      app.dataset.state = 'ready';
      app.dataset.module = engine.simd ? 'simd' : 'plain';
      app.dataset.workers = String(engine.workers);
      setStatus('ready');
      showText();
      updateButtons();
      return;
    }
    const job = state.running;
    if (!job || m.job !== job.job) {
      // A job cancelled by a newer one, or a module that failed to load.
      if (m.type === 'failed' && m.job === undefined) {
        setMessage(state.modeName ? 'errRender' : 'errModule', { why: m.message });
        app.dataset.state = 'error';
      }
      return;
    }
    if (m.type === 'progress') {
      job.done += m.tiles;
      const bar = $('progress');
      bar.max = job.total;
      bar.value = job.done;
      setStatus('progress', { done: job.done, total: job.total });
    } else if (m.type === 'band') {
      const rgba = new Uint8ClampedArray(m.rgba);
      job.bands.push({ firstRow: m.firstRow, rows: m.rows, rgba,
        image: new ImageData(rgba, job.width, m.rows), thumb: m.thumb });
      job.workerMs = Math.max(job.workerMs, m.ms);
      if (--job.waiting > 0) return;
      const composited = performance.now() - job.started;
      state.running = null;
      job.bands.sort((a, b) => a.firstRow - b.firstRow);
      state.result = { width: job.width, height: job.height, bands: job.bands,
        settings: job.settings, stem: job.stem };
      const thumbs = job.bands.every((b) => b.thumb) ? job.bands.map((b) => b.thumb) : null;
      if (!thumbs) for (const b of job.bands) if (b.thumb) b.thumb.close();
      for (const b of job.bands) delete b.thumb;
      showSource('result', state.result, thumbs, job.whole);
      app.dataset.renderMs = composited.toFixed(1);
      app.dataset.workerMs = job.workerMs.toFixed(1);
      app.dataset.state = 'done';
      setStatus('finished', { total: job.total, seconds: (composited / 1000).toFixed(2) });
      showText();
      updateButtons();
      $('download').focus();
      // On screen once the browser has painted the next frame.
      requestAnimationFrame(() => setTimeout(() => {
        app.dataset.shownMs = (performance.now() - job.started).toFixed(1);
      }, 0));
    } else if (m.type === 'failed') {
      state.running = null;
      setMessage('errRender', { why: m.message });
      app.dataset.state = 'error';
      setStatus(null);
      updateButtons();
    }
  }

  function render() {
    if (!state.layer || !state.modeName || !checkSizes()) return;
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
      return;
    }
    const settings = formSettings();
    const job = {
      job: ++state.job, settings, width, height, total, done: 0, bands: [], workerMs: 0,
      whole: wholeSize(state.layer, $('result-whole')),
      waiting: bands.filter((b) => b.rows > 0).length,
      started: performance.now(),
      stem: state.layer.name.replace(/\.[^.]*$/, '') || 'picture',
    };
    dropResult();
    state.running = job;
    const bar = $('progress');
    bar.max = total;
    bar.value = 0;
    app.dataset.state = 'rendering';
    setStatus('rendering', { total });
    workers.forEach((w, k) => {
      if (bands[k].rows > 0) w.postMessage({ type: 'render', job: job.job, whole: job.whole, ...settings });
    });
    showText();
    updateButtons();
  }

  async function download() {
    const result = state.result;
    if (!result) return;
    const png = await encodePng(result);
    const a = document.createElement('a');
    const url = URL.createObjectURL(new Blob([png], { type: 'image/png' }));
    const s = result.settings;
    a.href = url;
    a.download = `${result.stem}-dotw-${s.operation}-${s.channels}${s.coverage === 'ramp' ? '-ramp' : ''}.png`;
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60_000);
  }

  // Pictures come from the file inputs or from a drop onto their boxes.
  for (const which of ['layer', 'base']) {
    const input = $(`${which}-file`);
    input.addEventListener('change', () => input.files[0] && openPicture(input.files[0], which));
    const zone = $(`${which}-drop`);
    zone.addEventListener('dragover', (e) => {
      e.preventDefault();
      zone.classList.add('over');
    });
    zone.addEventListener('dragleave', () => zone.classList.remove('over'));
    zone.addEventListener('drop', (e) => {
      e.preventDefault();
      zone.classList.remove('over');
      const files = e.dataTransfer.files;
      if (files.length !== 1) setMessage('errDrop');
      else openPicture(files[0], which);
    });
  }
  // A drop beside the boxes must not navigate away from the page.
  window.addEventListener('dragover', (e) => e.preventDefault());
  window.addEventListener('drop', (e) => e.preventDefault());

  $('base-clear').addEventListener('click', () => {
    state.base = null;
    $('base-file').value = '';
    setMessage(null);
    dropResult();
    if (state.layer) app.dataset.state = 'ready';
    sendPictures();
    updateButtons();
    showText();
    $('base-file').focus();
  });
  $('controls').addEventListener('submit', (e) => {
    e.preventDefault();
    render();
  });
  // A change of the options after a rendering marks the result out of date (showText).
  $('controls').addEventListener('change', (e) => {
    if (e.target.name === 'coverage') showOriginal();
    if (['coverage', 'operation', 'channels'].includes(e.target.name)) showText();
  });
  $('download').addEventListener('click', download);
  for (const b of document.querySelectorAll('[data-lang]')) {
    b.addEventListener('click', () => {
      state.lang = b.dataset.lang;
      showText();
    });
  }

  // ---- Views. The upper pair shows the whole picture fitted into its box, or 1:1; the lower
  // pair shows it enlarged with square pixels. A click in the upper pair (or Enter on it)
  // brings that point to the middle of both zoomed views.
  //
  // A picture on screen is its rows as ImageData in bands ({ width, height, bands: [{ firstRow,
  // rows, image }] }). A scrolled view holds a sizer as large as the picture at its scale and a
  // canvas as large as the view, kept in view and painted with the part of the picture the
  // view shows whenever it scrolls: an A4 page appears at once, without page-sized canvases.
  const sources = { original: null, result: null };
  const viewCanvases = {
    original: { actual: $('original'), zoomed: $('original-zoom'), whole: $('original-whole') },
    result: { actual: $('result'), zoomed: $('result-zoom'), whole: $('result-whole') },
  };
  const wholeTokens = { original: 0, result: 0 };
  const scrolled = [...document.querySelectorAll('[data-view="actual"], [data-view="zoomed"]')];
  const zoomed = [...document.querySelectorAll('[data-view="zoomed"]')];
  const zoomSelect = $('zoom');
  const scratch = document.createElement('canvas');
  let focus = { x: 0.5, y: 0.5 };

  function showSource(name, source, thumbs = null, whole = null) {
    sources[name] = source;
    applyZoom();
    for (const view of scrolled) paintVisible(view);
    drawWhole(name, thumbs, whole);
  }

  function sourceOf(view) {
    const c = view.querySelector('canvas');
    for (const name of ['original', 'result'])
      if (Object.values(viewCanvases[name]).includes(c)) return sources[name];
    return null;
  }
  const scaleOf = (view) => (view.dataset.view === 'zoomed' ? Number(zoomSelect.value) : 1);

  // The part of the picture that a scrolled view shows, square pixels at its scale.
  function paintVisible(view) {
    const c = view.querySelector('canvas');
    const source = sourceOf(view);
    const z = scaleOf(view);
    const sizer = view.querySelector('.sizer');
    sizer.style.width = `${source ? source.width * z : 0}px`;
    sizer.style.height = `${source ? source.height * z : 0}px`;
    if (!source || view.parentElement.hidden || !view.clientWidth) {
      c.width = c.height = 0;
      return;
    }
    const cssWidth = Math.min(view.clientWidth, source.width * z);
    const cssHeight = Math.min(view.clientHeight, source.height * z);
    const dpr = window.devicePixelRatio || 1;
    if (c.width !== Math.round(cssWidth * dpr) || c.height !== Math.round(cssHeight * dpr)) {
      c.width = Math.round(cssWidth * dpr);
      c.height = Math.round(cssHeight * dpr);
    }
    c.style.width = `${cssWidth}px`;
    c.style.height = `${cssHeight}px`;
    c.style.left = `${view.scrollLeft}px`;
    c.style.top = `${view.scrollTop}px`;
    const x0 = Math.max(0, Math.floor(view.scrollLeft / z));
    const y0 = Math.max(0, Math.floor(view.scrollTop / z));
    const x1 = Math.min(source.width, Math.ceil((view.scrollLeft + cssWidth) / z));
    const y1 = Math.min(source.height, Math.ceil((view.scrollTop + cssHeight) / z));
    const g = c.getContext('2d');
    g.clearRect(0, 0, c.width, c.height);
    if (x1 <= x0 || y1 <= y0) return;
    scratch.width = x1 - x0;
    scratch.height = y1 - y0;
    const s = scratch.getContext('2d');
    for (const band of source.bands) {
      const top = Math.max(y0, band.firstRow);
      const bottom = Math.min(y1, band.firstRow + band.rows);
      if (bottom > top)
        s.putImageData(band.image, -x0, band.firstRow - y0, x0, top - band.firstRow, x1 - x0, bottom - top);
    }
    g.imageSmoothingEnabled = false;
    g.drawImage(scratch, (x0 * z - view.scrollLeft) * dpr, (y0 * z - view.scrollTop) * dpr,
      (x1 - x0) * z * dpr, (y1 - y0) * z * dpr);
  }

  function applyZoom() {
    const z = Number(zoomSelect.value);
    for (const view of zoomed) {
      const source = sourceOf(view);
      const sizer = view.querySelector('.sizer');
      sizer.style.width = `${source ? source.width * z : 0}px`;
      sizer.style.height = `${source ? source.height * z : 0}px`;
      if (source) {
        view.scrollLeft = focus.x * source.width * z - view.clientWidth / 2;
        view.scrollTop = focus.y * source.height * z - view.clientHeight / 2;
      }
      paintVisible(view);
    }
  }
  zoomSelect.addEventListener('change', applyZoom);

  // The size of the whole-picture view of a picture in `canvas`'s box: never enlarged.
  function wholeSize(picture, canvas) {
    const box = canvas.parentElement;
    if (!picture || box.parentElement.hidden || !box.clientWidth) return { width: 0, height: 0 };
    const scale = Math.min(1, box.clientWidth / picture.width, box.clientHeight / picture.height);
    return { width: Math.max(1, Math.floor(picture.width * scale)),
      height: Math.max(1, Math.floor(picture.height * scale)) };
  }

  // The whole picture into its box, from bitmaps the workers made for this size or made here.
  async function drawWhole(name, thumbs = null, whole = null) {
    const to = viewCanvases[name].whole;
    const source = sources[name];
    const token = ++wholeTokens[name];
    const size = wholeSize(source, to);
    const fits = thumbs && whole && whole.width === size.width && whole.height === size.height;
    if (thumbs && !fits) for (const t of thumbs) t.close();
    if (!source || !size.width) {
      if (!source) clearCanvas(to);
      return;
    }
    const spans = source.bands.map((b) => thumbSpan(b.firstRow, b.rows, source.height, size.height));
    const bitmaps = fits ? thumbs : await Promise.all(source.bands.map((b, i) =>
      spans[i].rows > 0 ? createImageBitmap(b.image, wholeOptions(size.width, spans[i].rows)) : null));
    if (token === wholeTokens[name]) {
      to.width = size.width;
      to.height = size.height;
      const g = to.getContext('2d');
      bitmaps.forEach((b, i) => b && g.drawImage(b, 0, spans[i].top));
    }
    for (const b of bitmaps) if (b) b.close();
  }

  function showUpperView() {
    const whole = $('controls-view').querySelector('input[name=view]:checked').value === 'whole';
    for (const v of document.querySelectorAll('[data-view="whole"]')) v.parentElement.hidden = !whole;
    for (const v of document.querySelectorAll('[data-view="actual"]')) v.parentElement.hidden = whole;
    if (whole) {
      drawWhole('original');
      drawWhole('result');
    } else {
      for (const view of scrolled) paintVisible(view);
    }
  }
  $('controls-view').addEventListener('change', showUpperView);
  let lastBox = '';
  new ResizeObserver(() => {
    const box = $('result-whole').parentElement;
    const now = `${box.clientWidth}x${box.clientHeight}`;
    if (now === lastBox) return;
    lastBox = now;
    drawWhole('original');
    drawWhole('result');
  }).observe($('result-whole').parentElement);
  window.addEventListener('resize', () => { for (const view of scrolled) paintVisible(view); });

  for (const view of document.querySelectorAll('[data-view="actual"], [data-view="whole"]')) {
    const c = view.querySelector('canvas');
    const whole = view.dataset.view === 'whole';
    c.addEventListener('click', (e) => {
      const r = c.getBoundingClientRect();
      const source = sourceOf(view);
      if (!source || !r.width || !r.height) return;
      // The whole view's canvas is the whole picture; the 1:1 canvas shows the part scrolled to.
      focus = whole ? { x: (e.clientX - r.left) / r.width, y: (e.clientY - r.top) / r.height } : {
        x: (e.clientX - r.left + view.scrollLeft) / source.width,
        y: (e.clientY - r.top + view.scrollTop) / source.height,
      };
      applyZoom();
    });
    view.addEventListener('keydown', (e) => {
      if (e.key !== 'Enter') return;
      const source = sourceOf(view);
      if (!source) return;
      // The middle of what the view shows now: all of it, or the part scrolled to.
      focus = whole ? { x: 0.5, y: 0.5 } : {
        x: (view.scrollLeft + view.clientWidth / 2) / source.width,
        y: (view.scrollTop + view.clientHeight / 2) / source.height,
      };
      applyZoom();
    });
  }
  for (const view of scrolled) {
    view.addEventListener('scroll', () => {
      // Scrolling one zoomed view scrolls the other with it.
      if (view.dataset.view === 'zoomed') {
        for (const other of zoomed) {
          if (other === view) continue;
          if (other.scrollLeft !== view.scrollLeft) other.scrollLeft = view.scrollLeft;
          if (other.scrollTop !== view.scrollTop) other.scrollTop = view.scrollTop;
        }
      }
      paintVisible(view);
    });
  }

  // The layer as it is composited: an opaque layer under the ramp fades out downwards over
  // the checkerboard, as its dots do.
  function showOriginal() {
    const picture = state.layer;
    if (!picture) {
      showSource('original', null);
      return;
    }
    let rgba = picture.rgba;
    if (!picture.hasAlpha && $('controls').coverage.value === 'ramp') {
      rgba = new Uint8ClampedArray(picture.rgba);
      const row = picture.width * 4;
      for (let y = 0; y < picture.height; y++) {
        const a = rampCoverage(y, picture.height);
        for (let p = y * row + 3, end = p + row; p < end; p += 4) rgba[p] = a;
      }
    }
    const { width, height } = picture;
    showSource('original', { width, height,
      bands: [{ firstRow: 0, rows: height, image: new ImageData(rgba, width, height) }] });
  }

  function clearCanvas(c) {
    c.width = 0;
    c.height = 0;
  }

  showUpperView();
  showText();
  setStatus('loadingModule');
}

// ---------------------------------------------------------------------------------------------
// Reading pictures. The browser decodes them. Where it offers ImageDecoder, the pixels come
// straight from the decoder, unpremultiplied and without colour conversion, so a PNG gives the
// bytes dotw-preview reads from the same file; otherwise a canvas serves, which rounds the
// colour of partly transparent pixels.

class PictureError extends Error {
  constructor(key, values) {
    super(key);
    this.key = key;
    this.values = values;
  }
}

function sniffType(bytes) {
  if (bytes.length >= 8 && [137, 80, 78, 71, 13, 10, 26, 10].every((b, i) => bytes[i] === b))
    return 'image/png';
  if (bytes.length >= 3 && bytes[0] === 0xff && bytes[1] === 0xd8 && bytes[2] === 0xff)
    return 'image/jpeg';
  if (isTiff(bytes)) return 'image/tiff';
  return null;
}

async function readPicture(file) {
  const name = file.name;
  const bytes = new Uint8Array(await file.arrayBuffer());
  if (bytes.length === 0) throw new PictureError('errEmpty', { name });
  const type = sniffType(bytes);
  if (!type) throw new PictureError('errNotPicture', { name });
  const kind = { 'image/png': 'PNG', 'image/jpeg': 'JPEG', 'image/tiff': 'TIFF' }[type];
  let decoded = null;
  try {
    // Browsers do not decode TIFF: the page's own reader does.
    decoded = type === 'image/tiff' ? await decodeTiff(bytes, checkSize)
      : (await decodeExactly(bytes, type)) || (await decodeThroughCanvas(bytes, type));
  } catch (error) {
    if (error instanceof PictureError) {
      error.values.name = name;
      throw error;
    }
    if (error instanceof TiffError) {
      throw new PictureError(error.reason === 'unsupported' ? 'errTiffLayout' : 'errTiffDamaged',
        { name, detail: error.detail });
    }
    decoded = null;
  }
  if (!decoded) throw new PictureError('errDamaged', { name, kind });
  const { width, height, rgba, exact } = decoded;
  let hasAlpha = false;
  for (let p = 3; p < rgba.length; p += 4) {
    if (rgba[p] !== 255) {
      hasAlpha = true;
      break;
    }
  }
  return { name, width, height, rgba, hasAlpha, exact };
}

function checkSize(width, height) {
  if (width * height > kMaxPixels) throw new PictureError('errTooLarge', { width, height });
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

async function decodeThroughCanvas(bytes, type) {
  const bitmap = await createImageBitmap(new Blob([bytes], { type }),
    { premultiplyAlpha: 'none', colorSpaceConversion: 'none' });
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

// ---------------------------------------------------------------------------------------------
// Writing the result: 8-bit RGBA PNG, marked 600 dpi, written here rather than through a canvas
// so that no byte changes on the way (a canvas would round colours under partial transparency).

const kCrcTable = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

function crc32(bytes, crc = 0xffffffff) {
  for (let i = 0; i < bytes.length; i++) crc = kCrcTable[(crc ^ bytes[i]) & 0xff] ^ (crc >>> 8);
  return crc;
}

function pngChunk(type, data) {
  const chunk = new Uint8Array(12 + data.length);
  const view = new DataView(chunk.buffer);
  view.setUint32(0, data.length);
  for (let i = 0; i < 4; i++) chunk[4 + i] = type.charCodeAt(i);
  chunk.set(data, 8);
  view.setUint32(8 + data.length, (crc32(chunk.subarray(4, 8 + data.length)) ^ 0xffffffff) >>> 0);
  return chunk;
}

// The result's rows come in the workers' bands.
async function encodePng({ width, height, bands }) {
  const row = width * 4;
  const raw = new Uint8Array((row + 1) * height);
  for (const { firstRow, rows, rgba } of bands) {
    for (let y = 0; y < rows; y++)
      raw.set(rgba.subarray(y * row, (y + 1) * row), (firstRow + y) * (row + 1) + 1);
  }
  const compressed = await new Response(
    new Blob([raw]).stream().pipeThrough(new CompressionStream('deflate'))).arrayBuffer();
  const header = new Uint8Array(13);
  const hv = new DataView(header.buffer);
  hv.setUint32(0, width);
  hv.setUint32(4, height);
  header[8] = 8; // bits per sample
  header[9] = 6; // RGBA
  const phys = new Uint8Array(9);
  const pv = new DataView(phys.buffer);
  pv.setUint32(0, 23622); // 600 dpi in pixels per metre
  pv.setUint32(4, 23622);
  phys[8] = 1;
  return new Blob([
    new Uint8Array([137, 80, 78, 71, 13, 10, 26, 10]),
    pngChunk('IHDR', header),
    pngChunk('pHYs', phys),
    pngChunk('IDAT', new Uint8Array(compressed)),
    pngChunk('IEND', new Uint8Array(0)),
  ]);
}

// ---------------------------------------------------------------------------------------------
// Started last, once every constant above is set.

if (typeof document === 'undefined') {
  startWorker();
} else {
  startPage();
}
