// Pictures read in the page: the TIFF layouts dotw-preview reads, each to dotw-preview's bytes;
// the pages of a book as --page gives them; JPEGs of every EXIF orientation and one the browser
// decodes; and the files refused, each with dotw-preview's reason or the page's own clear words,
// in either language.
import { execFileSync } from 'node:child_process';
import { readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from 'node:test';

import { config } from '../config.mjs';
import { fixtures, orient, work } from '../fixtures.mjs';
import { compareFiles, expect, inBrowser, onePage, runCase, toolReason } from '../harness.mjs';
import { withOrientation } from '../jpeg.mjs';
import { decodePng } from '../png.mjs';

// The message shown for a file refused, in English and then in Japanese, both naming the file.
async function refusedIn(p, path, english, japanese) {
  const name = path.split('/').pop();
  const message = await p.visibleMessage();
  expect(message.includes(english) && message.includes(name), `message: ${JSON.stringify(message)}; expected ${JSON.stringify(english)}`);
  await p.setLanguage('ja');
  const ja = await p.visibleMessage();
  await p.setLanguage('en');
  expect(ja.includes(japanese) && ja.includes(name), `Japanese message: ${JSON.stringify(ja)}`);
}

describe('readers: pictures read in the page as dotw-preview reads them, and the files refused', () => {
  const session = inBrowser();

  describe('TIFF: the same pixels as dotw-preview reads from the same file', () => {
    const held = onePage(session);
    const tiffCases = [
      { label: '1-bit Group 4 TIFF that dotw-preview wrote, merge, 3 channels', layer: 'tiffG4', operation: 'merge', channels: 3, coverage: 'full' },
      { label: '8-bit RGBA TIFF (Deflate, predictor) that dotw-preview wrote, blend, 1 channel', layer: 'tiffRgbaDeflate', operation: 'blend', channels: 1 },
      ...[['lzw', 'tiffLzw'], ['none', 'tiffNone']].map(([compression, layer]) => ({
        label: `8-bit RGBA TIFF (${compression}) that dotw-preview wrote, merge, 1 channel`, layer, operation: 'merge', channels: 1 })),
      { label: '8-bit grey TIFF in strips, blend, 3 channels', layer: 'tiffGrey', operation: 'blend', channels: 3, coverage: 'full' },
      { label: 'big-endian grey + alpha TIFF (Deflate), merge, 1 channel', layer: 'tiffGreyAlpha', operation: 'merge', channels: 1 },
      { label: 'RGB TIFF (Deflate, predictor) over an RGB TIFF base, merge, 3 channels', layer: 'tiffRgb', base: 'tiffBase', operation: 'merge', channels: 3, coverage: 'full' },
      { label: 'premultiplied RGBA TIFF, blend over a TIFF base, 3 channels', layer: 'tiffRgbaAssociated', base: 'tiffBase', operation: 'blend', channels: 3 },
      ...[2, 3, 4].map((o) => ({ label: `RGBA TIFF stored in orientation ${o}, merge over a TIFF base, 3 channels`,
        layer: `tiffOrientation${o}`, base: 'tiffBase', operation: 'merge', channels: 3 })),
      // Stored on its side: shown upright, the same as dotw-preview gives for the upright file.
      ...[5, 6, 7, 8].map((o) => ({ label: `RGBA TIFF stored on its side (orientation ${o}), merge, 3 channels`,
        layer: `tiffOrientation${o}`, nativeLayer: `tiffUpright${o}`, operation: 'merge', channels: 3 })),
      { label: '16-bit grey TIFF, blend, 1 channel', layer: 'tiff16', operation: 'blend', channels: 1, coverage: 'full' },
      { label: '16-bit grey + alpha TIFF, merge, 3 channels', layer: 'tiff16GreyAlpha', operation: 'merge', channels: 3, coverage: 'full' },
      { label: '16-bit RGBA TIFF (big-endian), merge, 3 channels', layer: 'tiff16Rgba', operation: 'merge', channels: 3 },
      { label: '16-bit RGB TIFF, blend, 3 channels', layer: 'tiff16Rgb', operation: 'blend', channels: 3, coverage: 'full' },
      { label: 'RGBA TIFF in tiles (Deflate), merge, 3 channels', layer: 'tiffTiled', operation: 'merge', channels: 3 },
      { label: 'premultiplied RGBA TIFF in tiles, merge, 1 channel', layer: 'tiffTiledPremultiplied', operation: 'merge', channels: 1 },
      { label: 'grey TIFF in tiles, blend, 1 channel', layer: 'tiffTiledGrey', operation: 'blend', channels: 1, coverage: 'full' },
      { label: 'palette TIFF (16-bit colour map), merge, 3 channels', layer: 'tiffPalette', operation: 'merge', channels: 3, coverage: 'full' },
      { label: 'palette TIFF (colour map of 8-bit values), blend, 3 channels', layer: 'tiffPalette8', operation: 'blend', channels: 3, coverage: 'full' },
      { label: '4-bit palette TIFF, merge, 3 channels', layer: 'tiffPalette4', operation: 'merge', channels: 3, coverage: 'full' },
      { label: '8-bit grey TIFF stored white as 0, blend, 3 channels', layer: 'tiffWhiteZero', operation: 'blend', channels: 3, coverage: 'full' },
      { label: '4-bit grey TIFF, merge, 3 channels', layer: 'tiffGrey4', operation: 'merge', channels: 3, coverage: 'full' },
      { label: '2-bit grey TIFF stored white as 0, blend, 1 channel', layer: 'tiffGrey2White', operation: 'blend', channels: 1, coverage: 'full' },
      { label: 'TIFF at 300 dpi: the download keeps the resolution', layer: 'tiff300', operation: 'blend', channels: 1, coverage: 'full', dpi: 300 },
    ];
    for (const c of tiffCases) test(`same bytes as the native library: ${c.label}`, () => runCase(held.page, c));

    const badTiffs = [
      ['a TIFF cut short', 'tiffCut', 'truncated: the file ends after 0 of its 70 rows', '途中で切れています'],
      // dotw-preview writes a TIFF's directory after its strips: cut, it has none.
      ['a Group 4 TIFF cut short', 'tiffCutG4', 'cannot be decoded (no picture directory)', '読み取れません'],
      ['a TIFF header and nothing else', 'tiffHeaderOnly', 'cannot be decoded', '読み取れません'],
      ['a premultiplied 16-bit RGBA TIFF', 'tiff16Associated', 'of a kind this page does not read', '読めない種類の TIFF'],
      ['a grey + alpha TIFF in tiles', 'tiffTiledGreyAlpha', 'of a kind this page does not read (tiles of grey with alpha)', '読めない種類の TIFF'],
    ];
    for (const [what, name, english, japanese] of badTiffs) {
      test(`${what} gives a clear message on the page, in either language`, async () => {
        const p = held.page;
        expect(await p.chooseFile('layer-file', fixtures[name]) === 'error', 'opened');
        await refusedIn(p, fixtures[name], english, japanese);
        expect(p.errors.length === 0, p.errors.join(' '));
      });
    }
  });

  describe('files that are no picture, or cut', () => {
    const held = onePage(session);
    const badFiles = [
      ['a text file', 'notPicture', 'is not a PNG, JPEG or TIFF picture', 'PNG・JPEG・TIFF のどれでもない'],
      ['a cut-off PNG', 'truncated', 'truncated: the file ends', '途中で切れています'],
      ['an empty file', 'empty', 'is empty', '空のファイル'],
    ];
    for (const [what, name, english, japanese] of badFiles) {
      test(`${what} gives a clear message on the page, in either language`, async () => {
        const p = held.page;
        const state = await p.chooseFile('layer-file', fixtures[name]);
        expect(state === 'error', `state ${state}`);
        await refusedIn(p, fixtures[name], english, japanese);
        expect(await p.page.evaluate(`document.getElementById('render').disabled`), 'render still enabled');
      });
    }
  });

  describe('the header\'s reason for a file refused, as dotw-preview gives it', () => {
    const held = onePage(session);
    // [what, file, the tool's reason is in the page's message (or the page's own words), Japanese]
    const reasons = [
      ['a PNG claiming 70000 x 70000 pixels', 'huge', true, '65536'],
      ['a PNG cut in half', 'cutSteps', true, '途中で切れています'],
      ['a PNG cut in its first rows', 'truncated', true, '途中で切れています'],
      ['a CMYK JPEG', 'cmyk', true, 'CMYK'],
      ['a TIFF 70000 pixels wide', 'wideTiff', true, '65536'],
      ['a JPEG cut before its end', 'cutJpeg', (path) => `truncated: the file ends before the last of its rows (${statSync(path).size} bytes, the header claims 64x64 pixels)`, '途中で切れています'],
      ['a 12-bit JPEG', 'jpeg12', () => 'is a 12-bit JPEG; this tool reads 8-bit JPEGs', '12 ビット'],
      ['a TIFF of 12-bit samples', 'tiff12', true, '12 ビット'],
      ['a TIFF of signed samples', 'tiffSigned', true, '符号付き'],
      ['a TIFF of floating-point samples', 'tiffFloat', true, '浮動小数点数'],
    ];
    for (const [what, name, words, japanese] of reasons) {
      test(`the header's reason, as dotw-preview gives it, for ${what}`, async () => {
        const p = held.page, path = fixtures[name];
        const reason = words === true ? toolReason(path) : words(path);
        // Where the page has words of its own, dotw-preview refuses the file all the same.
        if (words !== true) toolReason(path);
        expect(reason.length > 0, `dotw-preview gave no reason for ${path}`);
        expect(await p.chooseFile('layer-file', path) === 'error', 'opened');
        const message = await p.visibleMessage();
        expect(message.includes(reason), `page: ${JSON.stringify(message)}; tool: ${JSON.stringify(reason)}`);
        await refusedIn(p, path, '', japanese);
      });
    }
  });

  test('the page selector of a multi-page TIFF gives what --page N gives', async () => {
    const p = await session.open();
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
        execFileSync(config.preview, ['--page', String(page), fixtures.book, out], { stdio: ['ignore', 'ignore', 'ignore'] });
        const file = readFileSync(out);
        compareFiles((await p.download()).bytes, { ...decodePng(file), file });
      }
    } finally {
      await p.close();
    }
  });

  // A JPEG made by the browser's own encoder: base64 of its bytes.
  const browserJpeg = (draw, quality = '') => `(async () => {
    const c = new OffscreenCanvas(90, 60), g = c.getContext('2d');
    ${draw}
    const b = new Uint8Array(await (await c.convertToBlob({ type: 'image/jpeg'${quality} })).arrayBuffer());
    let s = ''; for (const x of b) s += String.fromCharCode(x); return btoa(s);
  })()`;

  test('a JPEG with EXIF orientation 2 to 8 opens upright, as ImageMagick\'s -auto-orient shows it', async () => {
    const p = await session.open();
    try {
      const data = await p.page.evaluate(browserJpeg(`for (let y = 0; y < 60; y += 10) for (let x = 0; x < 90; x += 10) {
          g.fillStyle = 'rgb(' + (x * 2) + ',' + (y * 4) + ',' + ((x + y) & 255) + ')'; g.fillRect(x, y, 10, 10);
        }`, ', quality: 1'));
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

  test('a picture the browser decodes as JPEG opens and renders', async () => {
    const p = await session.open();
    try {
      const jpeg = join(work, 'photo.jpg');
      const data = await p.page.evaluate(browserJpeg(`const grad = g.createLinearGradient(0, 0, 90, 60);
        grad.addColorStop(0, '#123456'); grad.addColorStop(1, '#f0e0d0');
        g.fillStyle = grad; g.fillRect(0, 0, 90, 60);`));
      writeFileSync(jpeg, Buffer.from(data, 'base64'));
      expect(await p.chooseFile('layer-file', jpeg) === 'ready', await p.visibleMessage());
      const info = await p.text('layer-info');
      expect(info.includes('90 × 60') && info.includes('opaque'), `info: ${info}`);
      expect(await p.render() === 'done', await p.visibleMessage());
    } finally {
      await p.close();
    }
  });
});
