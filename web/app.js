// The page and its worker in one module. On the page it reads pictures, shows them and hands
// the compositing to a worker running this same file, which cuts the picture into 64 x 64 tiles
// and calls the plug-in's blend or merge in its WebAssembly build for each, the way
// dotw-preview does natively, so both give the same bytes.

const kTile = 64;
const kTilePixels = kTile * kTile;
const kMaxPixels = 100_000_000; // about 20 000 x 5 000; an A4 page at 600 dpi is 35 million

// ---------------------------------------------------------------------------------------------
// Worker: the module and the tile loop.

function startWorker() {
  const ready = import('./dotw.js').then((m) => m.default());
  self.onmessage = async (event) => {
    const message = event.data;
    try {
      const module = await ready;
      if (message.type === 'catalogue') {
        self.postMessage({ type: 'catalogue', ...readCatalogue(module) });
      } else if (message.type === 'render') {
        const started = performance.now();
        const rgba = composite(module, message, (done, total) =>
          self.postMessage({ type: 'progress', done, total }));
        const ms = performance.now() - started;
        self.postMessage({ type: 'done', rgba, ms }, [rgba.buffer]);
      }
    } catch (error) {
      self.postMessage({ type: 'failed', message: String(error && error.message || error) });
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

// The grey level handed to the plug-in for an RGB colour in one-channel mode.
function greyOf(r, g, b) {
  return (77 * r + 150 * g + 29 * b) >> 8;
}

// The whole picture through the plug-in, tile by tile. Pixels past the picture's edge get zero
// coverage (and zero base) and are cropped afterwards. merge: the layer over the base, or over
// a transparent picture; blend: the layer drawn onto the base flattened over white paper, or
// onto white paper.
function composite(module, { width, height, layer, base, coverage, operation, channels }, progress) {
  layer = new Uint8Array(layer);
  base = base ? new Uint8Array(base) : null;
  applyCoverage(layer, width, height, coverage);
  const stride = channels === 1 ? 1 : 4;
  const outPixel = channels + 1;
  const sizes = [kTilePixels * stride, kTilePixels * stride, kTilePixels * stride, kTilePixels,
    kTilePixels, kTilePixels * outPixel];
  const pointers = sizes.map((size) => module._malloc(size));
  if (pointers.includes(0)) throw new Error('out of memory in the module');
  try {
    const heap = module.HEAPU8; // the module's memory does not grow, so these views stay valid
    const [pSrc, pBase, pDst, pCover, pBaseAlpha, pOut] = pointers;
    const result = new Uint8Array(width * height * 4);
    const merging = operation === 'merge';
    // Pixels move as 32-bit words where they are four bytes (RGBA in the pictures, read as
    // 0xAABBGGRR; blue, green, red and a pad byte in colour tiles): one access instead of four.
    // Every browser's machine is little-endian, as WebAssembly is.
    if (!kLittleEndian) throw new Error('this page needs a little-endian machine');
    const view = (Type, pointer, i) =>
      new Type(heap.buffer, pointer, sizes[i] / Type.BYTES_PER_ELEMENT);
    const colour = channels === 3 ? Uint32Array : Uint8Array;
    const t = {
      src: view(colour, pSrc, 0), base: view(colour, pBase, 1), dst: view(colour, pDst, 2),
      cover: view(Uint8Array, pCover, 3), baseAlpha: view(Uint8Array, pBaseAlpha, 4),
      out: view(colour, pOut, 5),
      layerPicture: new Uint32Array(layer.buffer, layer.byteOffset, width * height),
      basePicture: base ? new Uint32Array(base.buffer, base.byteOffset, width * height) : null,
      resultPicture: new Uint32Array(result.buffer),
    };
    const fill = channels === 3 ? fillColourTile : fillGreyTile;
    const read = channels === 3 ? readColourTile : readGreyTile;
    const across = Math.ceil(width / kTile);
    const down = Math.ceil(height / kTile);
    const total = across * down;
    let done = 0;
    let reported = 0;

    for (let ty = 0; ty < down; ty++) {
      for (let tx = 0; tx < across; tx++) {
        const w = Math.min(kTile, width - tx * kTile);
        const h = Math.min(kTile, height - ty * kTile);
        const first = ty * kTile * width + tx * kTile; // the tile's first pixel
        fill(t, first, w, h, width);
        if (merging) {
          module._merge(pOut, pSrc, pBase, pCover, pBaseAlpha, stride, 1, 1, channels, 0, 0);
        } else {
          module._blend(pDst, pSrc, pCover, stride, 1, channels, 0, 0);
        }
        read(t, first, w, h, width, merging);
        done++;
        // About two hundred updates for any size: enough for a smooth bar, few messages.
        if (done === total || done - reported >= total / 200) {
          reported = done;
          progress(done, total);
        }
      }
    }
    return result;
  } finally {
    for (const p of pointers) if (p) module._free(p);
  }
}

const kLittleEndian = new Uint8Array(new Uint32Array([1]).buffer)[0] === 1;

// RGBA as a little-endian word is 0xAABBGGRR; the plug-in's blue, green, red, pad is 0x00RRGGBB.
function swapRedBlue(v) {
  return (v & 0x0000ff00) | ((v & 0xff) << 16) | ((v >>> 16) & 0xff);
}

// What lies past the picture's edge: no colour, no coverage, no base, white paper for blend.
function clearTile(t) {
  t.src.fill(0);
  t.base.fill(0);
  t.cover.fill(0);
  t.baseAlpha.fill(0);
  t.dst.fill(0xffffffff); // every byte 255
}

// One tile's buffers from the picture, for three channels at stride 4: the layer's colour in
// the plug-in's layout and its alpha as coverage, the base's colour and alpha, and the base over
// white paper for blend; pixels past the picture's edge stay cleared.
function fillColourTile(t, pixel, w, h, width) {
  clearTile(t);
  for (let j = 0; j < h; j++) {
    let q = pixel + j * width;
    for (let n = j * kTile, end = n + w; n < end; n++, q++) {
      const v = t.layerPicture[q];
      t.src[n] = swapRedBlue(v);
      t.cover[n] = v >>> 24;
      if (t.basePicture) {
        const b = t.basePicture[q];
        const a = b >>> 24;
        t.base[n] = swapRedBlue(b);
        t.baseAlpha[n] = a;
        t.dst[n] = (flatten(b & 0xff, a) << 16) | (flatten((b >>> 8) & 0xff, a) << 8) |
          flatten((b >>> 16) & 0xff, a) | 0xff000000;
      }
    }
  }
}

// The result's pixels of one tile back into the picture, cropped at its edge.
function readColourTile(t, pixel, w, h, width, merging) {
  for (let j = 0; j < h; j++) {
    let q = pixel + j * width;
    for (let n = j * kTile, end = n + w; n < end; n++, q++) {
      // merge: blue, green, red, alpha; blend: blue, green, red and the opaque result.
      t.resultPicture[q] = merging ? (t.out[n] & 0xff000000) | swapRedBlue(t.out[n])
        : 0xff000000 | swapRedBlue(t.dst[n]);
    }
  }
}

// The same for one channel at stride 1: grey bytes in the tiles.
function fillGreyTile(t, pixel, w, h, width) {
  clearTile(t);
  for (let j = 0; j < h; j++) {
    let q = pixel + j * width;
    for (let n = j * kTile, end = n + w; n < end; n++, q++) {
      const v = t.layerPicture[q];
      t.src[n] = greyOf(v & 0xff, (v >>> 8) & 0xff, (v >>> 16) & 0xff);
      t.cover[n] = v >>> 24;
      if (t.basePicture) {
        const b = t.basePicture[q];
        const a = b >>> 24;
        t.base[n] = greyOf(b & 0xff, (b >>> 8) & 0xff, (b >>> 16) & 0xff);
        t.baseAlpha[n] = a;
        t.dst[n] = greyOf(flatten(b & 0xff, a), flatten((b >>> 8) & 0xff, a),
          flatten((b >>> 16) & 0xff, a));
      }
    }
  }
}

function readGreyTile(t, pixel, w, h, width, merging) {
  for (let j = 0; j < h; j++) {
    let q = pixel + j * width;
    for (let n = j * kTile, end = n + w; n < end; n++, q++) {
      const grey = merging ? t.out[2 * n] : t.dst[n];
      const alpha = merging ? t.out[2 * n + 1] : 255;
      t.resultPicture[q] = ((alpha << 24) | (grey * 0x010101)) >>> 0;
    }
  }
}

// A picture without transparency gets its coverage from the page's choice.
function applyCoverage(rgba, width, height, choice) {
  if (choice === 'own') return;
  for (let y = 0; y < height; y++) {
    const value = choice === 'ramp' ? rampCoverage(y, height) : 255;
    for (let p = y * width * 4 + 3, end = (y + 1) * width * 4; p < end; p += 4) rgba[p] = value;
  }
}

// Full coverage on the top row, none on the bottom row, falling evenly in between.
function rampCoverage(y, height) {
  return height <= 1 ? 255 : 255 - Math.floor((255 * y) / (height - 1));
}

// One colour byte of the base over white paper.
function flatten(c, a) {
  return Math.floor((c * a + 255 * (255 - a) + 127) / 255);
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
    layerLabel: 'Layer picture (PNG or JPEG)',
    dropHint: '…or drop it here. Its transparency is the coverage.',
    baseLabel: 'Base picture, the layer beneath (optional)',
    baseHint: 'Same size as the layer. Drop it here, too.',
    baseClear: 'Remove base picture',
    coverageLegend: 'Coverage of a picture without transparency',
    coverageRamp: 'Ramp: full at the top, none at the bottom',
    coverageFull: 'Full coverage everywhere',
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
    zoomLabel: 'Zoom of the lower pair',
    zoomHint: 'Click a point in the 1:1 view to look at it zoomed.',
    original1: 'Original, 1:1',
    result1: 'Result, 1:1',
    originalZoom: 'Original, zoomed',
    resultZoom: 'Result, zoomed',
    footer: 'Every dot is computed by the plug-in’s own code, tile by tile (64 × 64 pixels) in a ' +
      'background worker, exactly as dotw-preview does: the result has the same pixels, byte for byte.',
    infoPicture: '{name}: {width} × {height} pixels, {alpha}',
    withAlpha: 'with transparency (used as coverage)',
    withoutAlpha: 'opaque (coverage from the choice below)',
    baseAlpha: 'with transparency',
    baseOpaque: 'opaque',
    approximate: ' — this browser reads partly transparent colours only approximately',
    loadingModule: 'Loading the plug-in…',
    ready: 'Ready.',
    rendering: 'Compositing {total} tiles…',
    progress: '{done} of {total} tiles',
    finished: '{total} tiles in {seconds} s.',
    errNotPicture: '“{name}” is not a PNG or JPEG picture, so it cannot be opened.',
    errDamaged: '“{name}” looks like a {kind} picture but cannot be decoded: it may be damaged or cut short.',
    errTooLarge: '“{name}” is {width} × {height} pixels: too large for this page (at most 100 million pixels).',
    errEmpty: '“{name}” is empty.',
    errSize: 'The base picture is {bw} × {bh} pixels and the layer {lw} × {lh}: they must be the same size.',
    errModule: 'The plug-in module could not be loaded: {why}',
    errRender: 'Compositing failed: {why}',
    errDrop: 'Drop one picture file.',
  },
  ja: {
    title: 'dotw — 網点ブレンドモードを試す',
    intro: '絵を開くと、プラグインと同じライブラリ（WebAssembly 版）が白黒の網点にします。' +
      'インストールは不要で、絵がこのブラウザーの外に出ることはありません。',
    modeLabel: 'ブレンドモード：',
    modeKey: '（キー「{key}」）',
    layerLabel: 'レイヤーの絵（PNG または JPEG）',
    dropHint: '……またはここにドロップ。透明度がカバー率になります。',
    baseLabel: '下のレイヤーの絵（任意）',
    baseHint: 'レイヤーと同じ大きさの絵。ここにドロップもできます。',
    baseClear: '下の絵を外す',
    coverageLegend: '透明度のない絵のカバー率',
    coverageRamp: 'ランプ：上端で全面、下端でゼロ',
    coverageFull: '全面（どこも 100 %）',
    operationLegend: '処理',
    operationMerge: 'merge：下の絵に重ね、その透明度を保つ',
    operationBlend: 'blend：不透明な下地（白い紙に置いた下の絵）に描く',
    channelsLegend: 'チャンネル数',
    channels3: '3：青・緑・赤',
    channels1: '1：グレー',
    render: '網点にする',
    download: '結果を PNG で保存',
    progressLabel: 'タイル',
    viewsTitle: '元の絵と結果',
    zoomLabel: '下の段の拡大率',
    zoomHint: '等倍の絵をクリックすると、その場所を拡大して表示します。',
    original1: '元の絵（等倍）',
    result1: '結果（等倍）',
    originalZoom: '元の絵（拡大）',
    resultZoom: '結果（拡大）',
    footer: '点はすべてプラグイン自身のコードが、バックグラウンドのワーカーで 64 × 64 ピクセルの' +
      'タイルごとに計算します。dotw-preview と同じ手順なので、結果の画素はバイト単位で同じです。',
    infoPicture: '{name}：{width} × {height} ピクセル、{alpha}',
    withAlpha: '透明度あり（カバー率として使用）',
    withoutAlpha: '不透明（カバー率は下の選択による）',
    baseAlpha: '透明度あり',
    baseOpaque: '不透明',
    approximate: '。このブラウザーは半透明の色を近似でしか読めません',
    loadingModule: 'プラグインを読み込んでいます…',
    ready: '準備ができました。',
    rendering: '{total} 枚のタイルを合成しています…',
    progress: '{total} 枚中 {done} 枚',
    finished: '{total} 枚のタイルを {seconds} 秒で合成しました。',
    errNotPicture: '「{name}」は PNG でも JPEG でもないため、開けません。',
    errDamaged: '「{name}」は {kind} のようですが、読み取れません。壊れているか、途中で切れている可能性があります。',
    errTooLarge: '「{name}」は {width} × {height} ピクセルで、このページには大きすぎます（上限 1 億ピクセル）。',
    errEmpty: '「{name}」は空のファイルです。',
    errSize: '下の絵は {bw} × {bh} ピクセル、レイヤーは {lw} × {lh} ピクセルです。同じ大きさにしてください。',
    errModule: 'プラグインのモジュールを読み込めませんでした：{why}',
    errRender: '合成に失敗しました：{why}',
    errDrop: '絵のファイルを 1 つドロップしてください。',
  },
};

function startPage() {
  const $ = (id) => document.getElementById(id);
  const app = $('app');
  const state = {
    lang: (navigator.language || '').toLowerCase().startsWith('ja') ? 'ja' : 'en',
    layer: null, // { name, width, height, rgba, hasAlpha, exact }
    base: null,
    result: null, // { width, height, rgba }
    modeName: null,
    modeKey: null,
    message: null, // [key, values] so it can be shown again in the other language
    status: null,
    busy: false,
  };
  const worker = new Worker(new URL(import.meta.url), { type: 'module' });

  const t = (key, values = {}) =>
    kText[state.lang][key].replace(/\{(\w+)\}/g, (_, k) => String(values[k] ?? ''));

  function showText() {
    document.documentElement.lang = state.lang;
    document.title = t('title');
    for (const el of document.querySelectorAll('[data-i18n]')) el.textContent = t(el.dataset.i18n);
    for (const b of document.querySelectorAll('[data-lang]'))
      b.setAttribute('aria-pressed', String(b.dataset.lang === state.lang));
    $('mode-key').textContent = state.modeKey ? t('modeKey', { key: state.modeKey }) : '';
    $('layer-info').textContent = describe(state.layer, 'layer');
    $('base-info').textContent = describe(state.base, 'base');
    $('status').textContent = state.status ? t(...state.status) : '';
    const m = $('message');
    m.hidden = !state.message;
    m.textContent = state.message ? t(...state.message) : '';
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

  function updateButtons() {
    const sizesMatch = !state.base || !state.layer ||
      (state.base.width === state.layer.width && state.base.height === state.layer.height);
    $('render').disabled = state.busy || !state.layer || !sizesMatch || !state.modeName;
    $('download').disabled = state.busy || !state.result;
    $('base-clear').disabled = state.busy || !state.base;
    // A picture changed while its tiles are in the worker would not match the result.
    $('layer-file').disabled = state.busy;
    $('base-file').disabled = state.busy;
    app.dataset.state = state.busy ? 'rendering' : app.dataset.state === 'rendering' ? 'ready' : app.dataset.state;
  }

  function checkSizes() {
    if (state.layer && state.base &&
        (state.layer.width !== state.base.width || state.layer.height !== state.base.height)) {
      setMessage('errSize', { bw: state.base.width, bh: state.base.height,
        lw: state.layer.width, lh: state.layer.height });
      app.dataset.state = 'error';
      return false;
    }
    return true;
  }

  async function openPicture(file, which) {
    if (state.busy) return;
    setMessage(null);
    try {
      const picture = await readPicture(file);
      state[which] = picture;
      state.result = null;
      clearCanvas($('result'));
      clearCanvas($('result-zoom'));
      if (which === 'layer') {
        drawPicture([$('original'), $('original-zoom')], picture);
      }
      app.dataset.state = 'ready';
      checkSizes();
    } catch (error) {
      state[which] = null;
      if (error instanceof PictureError) setMessage(error.key, error.values);
      else setMessage('errDamaged', { name: file.name, kind: '?' });
      app.dataset.state = 'error';
    }
    showText();
    updateButtons();
  }

  worker.onmessage = (event) => {
    const m = event.data;
    if (m.type === 'catalogue') {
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
      setStatus('ready');
      showText();
      updateButtons();
    } else if (m.type === 'progress') {
      const bar = $('progress');
      bar.max = m.total;
      bar.value = m.done;
      setStatus('progress', { done: m.done, total: m.total });
    } else if (m.type === 'done') {
      const { width, height } = state.layer;
      state.result = { width, height, rgba: new Uint8ClampedArray(m.rgba.buffer) };
      drawPicture([$('result'), $('result-zoom')], state.result);
      state.busy = false;
      app.dataset.state = 'done';
      const total = Math.ceil(width / kTile) * Math.ceil(height / kTile);
      app.dataset.renderMs = m.ms.toFixed(1);
      setStatus('finished', { total, seconds: (m.ms / 1000).toFixed(2) });
      updateButtons();
      $('download').focus();
    } else if (m.type === 'failed') {
      state.busy = false;
      setMessage(state.modeName ? 'errRender' : 'errModule', { why: m.message });
      app.dataset.state = 'error';
      setStatus(null);
      updateButtons();
    }
  };
  worker.onerror = (event) => {
    event.preventDefault();
    setMessage('errModule', { why: event.message || 'worker error' });
    app.dataset.state = 'error';
  };

  function render() {
    if (!state.layer || !checkSizes()) return;
    setMessage(null);
    const form = $('controls');
    const { width, height } = state.layer;
    const total = Math.ceil(width / kTile) * Math.ceil(height / kTile);
    const bar = $('progress');
    bar.max = total;
    bar.value = 0;
    state.busy = true;
    state.result = null;
    updateButtons();
    setStatus('rendering', { total });
    // Copies go to the worker, so the pictures stay here for the next rendering.
    const layer = state.layer.rgba.buffer.slice(0);
    const base = state.base ? state.base.rgba.buffer.slice(0) : null;
    worker.postMessage({
      type: 'render', width, height, layer, base,
      coverage: state.layer.hasAlpha ? 'own' : form.coverage.value,
      operation: form.operation.value,
      channels: Number(form.channels.value),
    }, base ? [layer, base] : [layer]);
  }

  async function download() {
    if (!state.result) return;
    const png = await encodePng(state.result);
    const a = document.createElement('a');
    const url = URL.createObjectURL(new Blob([png], { type: 'image/png' }));
    const form = $('controls');
    const stem = state.layer.name.replace(/\.[^.]*$/, '') || 'picture';
    a.href = url;
    a.download = `${stem}-dotw-${form.operation.value}-${form.channels.value}.png`;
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
    updateButtons();
    showText();
    $('base-file').focus();
  });
  $('controls').addEventListener('submit', (e) => {
    e.preventDefault();
    render();
  });
  $('download').addEventListener('click', download);
  for (const b of document.querySelectorAll('[data-lang]')) {
    b.addEventListener('click', () => {
      state.lang = b.dataset.lang;
      showText();
    });
  }

  // Zoom: the lower pair shows the pictures enlarged with square pixels; a click in a 1:1 view
  // (or Enter on it) brings that point to the middle of both zoomed views.
  const zoomed = [...document.querySelectorAll('[data-view="zoomed"]')];
  const zoomSelect = $('zoom');
  let focus = { x: 0.5, y: 0.5 };
  function applyZoom() {
    const z = Number(zoomSelect.value);
    for (const view of zoomed) {
      const c = view.querySelector('canvas');
      c.style.width = `${c.width * z}px`;
      c.style.height = `${c.height * z}px`;
      view.scrollLeft = focus.x * c.width * z - view.clientWidth / 2;
      view.scrollTop = focus.y * c.height * z - view.clientHeight / 2;
    }
  }
  zoomSelect.addEventListener('change', applyZoom);
  for (const view of document.querySelectorAll('[data-view="actual"]')) {
    const c = view.querySelector('canvas');
    c.addEventListener('click', (e) => {
      const r = c.getBoundingClientRect();
      focus = { x: (e.clientX - r.left) / r.width, y: (e.clientY - r.top) / r.height };
      applyZoom();
    });
    view.addEventListener('keydown', (e) => {
      if (e.key !== 'Enter') return;
      // The middle of what the 1:1 view shows now.
      focus = {
        x: (view.scrollLeft + view.clientWidth / 2) / Math.max(1, c.width),
        y: (view.scrollTop + view.clientHeight / 2) / Math.max(1, c.height),
      };
      applyZoom();
    });
  }
  // Scrolling one zoomed view scrolls the other with it.
  for (const view of zoomed) {
    view.addEventListener('scroll', () => {
      for (const other of zoomed) {
        if (other === view) continue;
        if (other.scrollLeft !== view.scrollLeft) other.scrollLeft = view.scrollLeft;
        if (other.scrollTop !== view.scrollTop) other.scrollTop = view.scrollTop;
      }
    });
  }

  function drawPicture(canvases, picture) {
    const image = new ImageData(picture.rgba, picture.width, picture.height);
    for (const c of canvases) {
      c.width = picture.width;
      c.height = picture.height;
      c.getContext('2d').putImageData(image, 0, 0);
    }
    applyZoom();
  }

  function clearCanvas(c) {
    c.width = 0;
    c.height = 0;
  }

  showText();
  setStatus('loadingModule');
  worker.postMessage({ type: 'catalogue' });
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
  return null;
}

async function readPicture(file) {
  const name = file.name;
  const bytes = new Uint8Array(await file.arrayBuffer());
  if (bytes.length === 0) throw new PictureError('errEmpty', { name });
  const type = sniffType(bytes);
  if (!type) throw new PictureError('errNotPicture', { name });
  const kind = type === 'image/png' ? 'PNG' : 'JPEG';
  let decoded = null;
  try {
    decoded = (await decodeExactly(bytes, type)) || (await decodeThroughCanvas(bytes, type));
  } catch (error) {
    if (error instanceof PictureError) {
      error.values.name = name;
      throw error;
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

async function encodePng({ width, height, rgba }) {
  const row = width * 4;
  const raw = new Uint8Array((row + 1) * height);
  for (let y = 0; y < height; y++) raw.set(rgba.subarray(y * row, (y + 1) * row), y * (row + 1) + 1);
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
