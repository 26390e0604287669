// Every word the page shows, English and Japanese side by side, and the one function that fills
// them in. Importable anywhere (the page, its workers, node): it touches nothing else.
//
// The reasons a picture is refused say what dotw-preview says for the same file, in the same
// order of facts, so that a picture refused here is refused there for the same reason.

export const kLanguages = ['en', 'ja'];

export const kText = {
  en: {
    title: 'dotw — try the halftone blend mode',
    intro: 'Open a picture: the same library as the plug-in, compiled to WebAssembly, turns it ' +
      'into black-and-white dots. Nothing is installed, and the picture never leaves this browser.',
    modeLabel: 'Blend mode:',
    modeDetails: 'Details',
    modeKey: 'Key in the plug-in’s catalogue: “{key}”',
    installTitle: 'Install it in your paint program',
    installText: 'The plug-in for 32-bit Windows paint programs, version {version}:',
    installZip: 'download dotw-{version}-windows-x86.zip',
    installSum: 'its checksum (.sha256)',
    installMissing: '— not in this copy of the page: whoever built it has not built the Windows package.',
    installNotesJa: 'install notes in Japanese',
    installNotesEn: 'install notes in English',
    layerLabel: 'Layer picture (PNG, JPEG or TIFF)',
    dropHint: '…or drop it here. Its opacity (alpha) is the coverage.',
    baseLabel: 'Base picture, the layer beneath (optional)',
    baseHint: 'Same size as the layer. Drop it here, too.',
    baseClear: 'Remove base picture',
    pageLabel: 'Page of the TIFF',
    pageOption: 'page {page} of {pages}',
    coverageLegend: 'Coverage (opacity) of a picture without transparency',
    coverageFull: 'Full: 100 % everywhere',
    coverageRamp: 'Ramp: 100 % at the top, 0 % at the bottom (the original view shows it)',
    operationLegend: 'How the dots go onto the base',
    operationMerge: 'Over the base, keeping its transparency',
    operationMergeWord: 'merge',
    operationBlend: 'Onto the base as printed on white paper',
    operationBlendWord: 'blend',
    channelsLegend: 'Colours of the result',
    channels3: 'Colour (blue, green, red)',
    channels1: 'Grey',
    render: 'Make the halftone',
    download: 'Download the result (PNG)',
    progressLabel: 'Tiles',
    viewsTitle: 'Original and result',
    viewLegend: 'Upper pair',
    viewWhole: 'Whole picture',
    viewActual: '1:1',
    originalLegend: 'Original',
    originalDrawn: 'As drawn (the layer over its base)',
    originalLayer: 'The layer alone',
    zoomLabel: 'Zoom of the lower pair',
    zoomHint: 'Click a point in the upper pair, or move there with the arrow keys and press Enter, to look at it zoomed.',
    originalWhole: 'Original, whole picture',
    resultWhole: 'Result, whole picture',
    original1: 'Original, 1:1',
    result1: 'Result, 1:1',
    originalZoom: 'Original, zoomed',
    resultZoom: 'Result, zoomed',
    footer: 'Every dot is computed by the plug-in’s own code, tile by tile (64 × 64 pixels) in ' +
      'background workers, with dotw-preview’s own compositor, and the download is written by ' +
      'dotw-preview’s own PNG writer: the file has the same bytes.',
    engineSimd: 'Running the plug-in as WebAssembly with SIMD128 (dotw-simd.wasm) in {workers} workers.',
    enginePlain: 'Running the plug-in as plain WebAssembly (dotw.wasm; this browser has no SIMD128) in {workers} workers.',
    engineForced: 'Running the plug-in as plain WebAssembly (dotw.wasm, as asked) in {workers} workers.',
    infoPicture: '{name}: {width} × {height} pixels, {alpha}',
    infoTurned: ' (stored {storedWidth} × {storedHeight}, orientation {orientation}: shown upright)',
    infoPage: ', page {page} of {pages}',
    withAlpha: 'with transparency (its alpha is the coverage)',
    withoutAlpha: 'opaque (coverage as chosen below)',
    baseAlpha: 'with transparency',
    baseOpaque: 'opaque',
    // The status: what to do next, in every state.
    loadingModule: 'Loading the plug-in…',
    nextLayer: 'Choose a layer picture to begin.',
    nextAfterBadLayer: 'Choose another layer picture: this one cannot be used.',
    nextAfterBadBase: 'Choose another base picture, or go on without one.',
    nextRender: 'Press “Make the halftone”.',
    reading: 'Reading {name}…',
    rendering: 'Compositing {total} tiles…',
    progress: '{done} of {total} tiles',
    finished: '{total} tiles in {seconds} s. Download the result, or change the options and make it again.',
    nextAfterFailure: 'Press “Make the halftone” to try again.',
    stale: 'The result shown was made with {settings}. Make the halftone again for the new choice; until then Download saves the result shown.',
    settings: '{operation}, {channels}{coverage}',
    settingsRamp: ', coverage ramp',
    settingsFull: ', full coverage',
    // Why a picture cannot be used.
    errReason: '“{name}”: {reason}',
    errSize: 'The base picture is {bw} × {bh} pixels and the layer {lw} × {lh}: they must be the same size.',
    errModule: 'The plug-in module could not be loaded: {why}',
    errRender: 'Compositing failed: {why}',
    errDownload: 'The PNG file could not be written: {why}',
    errDrop: 'Drop one picture file.',
  },
  ja: {
    title: 'dotw — 網点の合成モードを試す',
    intro: '絵を開くと、プラグインと同じライブラリ（WebAssembly 版）が白黒の網点にします。' +
      'インストールは不要で、絵がこのブラウザーの外に出ることはありません。',
    modeLabel: '合成モード：',
    modeDetails: '詳しく',
    modeKey: 'プラグインの一覧での識別名：「{key}」',
    installTitle: 'ペイントソフトに入れる',
    installText: '32 ビット版 Windows のペイントソフト用のプラグイン（バージョン {version}）：',
    installZip: 'dotw-{version}-windows-x86.zip をダウンロード',
    installSum: 'チェックサム（.sha256）',
    installMissing: '― このページには zip が置かれていません（作った人が Windows 用の zip を作っていません）。',
    installNotesJa: '日本語の説明書',
    installNotesEn: '英語の説明書',
    layerLabel: 'レイヤーの絵（PNG・JPEG・TIFF）',
    dropHint: '……またはここにドロップしてください。絵のアルファが不透明度になります。',
    baseLabel: '下のレイヤーの絵（任意）',
    baseHint: 'レイヤーと同じ大きさの絵です。ここにドロップすることもできます。',
    baseClear: '下の絵を外す',
    pageLabel: 'TIFF のページ',
    pageOption: '{pages} ページ中 {page} ページ目',
    coverageLegend: '透明部分のない絵の不透明度',
    coverageFull: 'どこも 100 %',
    coverageRamp: 'グラデーション：上端で 100 %、下端で 0 %（元の絵の表示にも反映）',
    operationLegend: '網点の重ね方',
    operationMerge: '下の絵に重ねる（透明部分はそのまま）',
    operationMergeWord: 'merge',
    operationBlend: '白い紙に刷った下の絵に刷り重ねる',
    operationBlendWord: 'blend',
    channelsLegend: '結果の色',
    channels3: 'カラー（青・緑・赤）',
    channels1: 'グレー',
    render: '網点にする',
    download: '結果を PNG で保存',
    progressLabel: 'タイル',
    viewsTitle: '元の絵と結果',
    viewLegend: '上の段の表示',
    viewWhole: '全体',
    viewActual: '等倍',
    originalLegend: '元の絵',
    originalDrawn: '描いたとおり（下の絵にレイヤーを重ねたもの）',
    originalLayer: 'レイヤーだけ',
    zoomLabel: '下の段の拡大率',
    zoomHint: '上の段の絵をクリックするか、矢印キーで動かして Enter を押すと、その場所を拡大して表示します。',
    originalWhole: '元の絵（全体）',
    resultWhole: '結果（全体）',
    original1: '元の絵（等倍）',
    result1: '結果（等倍）',
    originalZoom: '元の絵（拡大）',
    resultZoom: '結果（拡大）',
    footer: '点はすべてプラグイン自身のコードが、バックグラウンドのワーカーで 64 × 64 ピクセルの' +
      'タイルごとに計算します。合成は dotw-preview と同じ処理で、保存する PNG も dotw-preview と同じ書き出し処理で作るので、ファイルはバイト単位で同じです。',
    engineSimd: 'プラグインを SIMD128 対応の WebAssembly（dotw-simd.wasm）として、{workers} 個のワーカーで実行しています。',
    enginePlain: 'このブラウザーは SIMD128 に対応していないため、プラグインを通常の WebAssembly（dotw.wasm）として、{workers} 個のワーカーで実行しています。',
    engineForced: '指定により、プラグインを通常の WebAssembly（dotw.wasm）として、{workers} 個のワーカーで実行しています。',
    infoPicture: '{name}：{width} × {height} ピクセル、{alpha}',
    infoTurned: '（保存時は {storedWidth} × {storedHeight}、向き {orientation}：正しい向きで表示）',
    infoPage: '、{pages} ページ中 {page} ページ目',
    withAlpha: '透明部分あり（アルファを不透明度として使用）',
    withoutAlpha: '不透明（不透明度は下で選びます）',
    baseAlpha: '透明部分あり',
    baseOpaque: '不透明',
    loadingModule: 'プラグインを読み込んでいます…',
    nextLayer: 'まずレイヤーの絵を選んでください。',
    nextAfterBadLayer: 'この絵は使えません。別のレイヤーの絵を選んでください。',
    nextAfterBadBase: '別の下の絵を選ぶか、下の絵なしで進めてください。',
    nextRender: '「網点にする」を押してください。',
    reading: '{name} を読み込んでいます…',
    rendering: '{total} 枚のタイルを合成しています…',
    progress: '{total} 枚中 {done} 枚',
    finished: '{total} 枚のタイルを {seconds} 秒で合成しました。結果を保存するか、設定を変えてもう一度網点にできます。',
    nextAfterFailure: 'もう一度「網点にする」を押してください。',
    stale: '表示中の結果は「{settings}」で作ったものです。新しい設定で見るには、もう一度「網点にする」を押してください。それまでは、表示中の結果が保存されます。',
    settings: '{operation}、{channels}{coverage}',
    settingsRamp: '、不透明度はグラデーション',
    settingsFull: '、不透明度はどこも 100 %',
    errReason: '「{name}」：{reason}',
    errSize: '下の絵は {bw} × {bh} ピクセル、レイヤーは {lw} × {lh} ピクセルです。同じ大きさにしてください。',
    errModule: 'プラグインのモジュールを読み込めませんでした：{why}',
    errRender: '合成に失敗しました：{why}',
    errDownload: 'PNG ファイルを書き出せませんでした：{why}',
    errDrop: '絵のファイルを 1 つドロップしてください。',
  },
};

// The text of `key` in `lang` with {name} fields filled from `values`.
export function format(lang, key, values = {}) {
  const text = kText[lang] && kText[lang][key];
  if (text === undefined) throw new Error(`no text ${key} in ${lang}`);
  return text.replace(/\{(\w+)\}/g, (_, k) => {
    const v = values[k];
    return v && typeof v === 'object' ? reasonText(lang, v) : String(v ?? '');
  });
}

// A reader's reason, { key, values, text } as the module gives it: in the words of the list of
// reasons for `lang`, or the reader's own (English) words where its key is not in the list.
export function reasonText(lang, reason) {
  return reason.key && kText[lang] && kText[lang][reason.key] !== undefined
    ? format(lang, reason.key, reason.values || {}) : reason.text;
}

// The language to start in: the one kept from the last visit, else the browser's.
export function startingLanguage(stored, browserLanguage) {
  if (kLanguages.includes(stored)) return stored;
  return String(browserLanguage || '').toLowerCase().startsWith('ja') ? 'ja' : 'en';
}
