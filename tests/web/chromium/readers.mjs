// Pictures read in the page, by dotw-preview's own readers compiled into its module: the TIFF
// layouts dotw-preview reads, each to dotw-preview's bytes; the pages of a book as --page gives
// them; JPEGs of every EXIF orientation; and the files refused, each with dotw-preview's reason
// in either language.
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from 'node:test';

import { config } from '../config.mjs';
import { fixtures, orient, work } from '../fixtures.mjs';
import { compareFiles, expect, inBrowser, nativeResult, onePage, runCase, toolReason } from '../harness.mjs';
import { withOrientation } from '../jpeg.mjs';
import { decodePng, writePngFixture } from '../png.mjs';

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
      { label: 'premultiplied 16-bit RGBA TIFF, merge, 3 channels', layer: 'tiff16Associated', operation: 'merge', channels: 3 },
      { label: 'grey + alpha TIFF in tiles, merge, 1 channel', layer: 'tiffTiledGreyAlpha', operation: 'merge', channels: 1 },
      // The codecs of libtiff's outside libraries, built into the page as Debian's libtiff has them.
      { label: 'RGBA TIFF in LZMA (predictor), merge, 3 channels', layer: 'tiffLzma', operation: 'merge', channels: 3 },
      { label: 'RGBA TIFF in ZSTD tiles, blend, 1 channel', layer: 'tiffZstd', operation: 'blend', channels: 1 },
      { label: 'RGB TIFF in lossy WebP, merge over a TIFF base, 3 channels', layer: 'tiffWebp', base: 'tiffBase', operation: 'merge', channels: 3, coverage: 'full' },
      { label: 'RGBA TIFF in WebP at its top level, blend, 3 channels', layer: 'tiffWebpTop', operation: 'blend', channels: 3 },
      { label: 'grey TIFF in LERC, merge, 1 channel', layer: 'tiffLerc', operation: 'merge', channels: 1, coverage: 'full' },
      { label: '1-bit TIFF in JBIG, blend, 3 channels', layer: 'tiffJbig', operation: 'blend', channels: 3, coverage: 'full' },
    ];
    for (const c of tiffCases) test(`same bytes as the native library: ${c.label}`, () => runCase(held.page, c));
  });

  // Every refusal is the tool's: its reason, word for word, in English, and the same reason in
  // Japanese words (strings.js's, by the reason's key), both naming the file.
  describe('files refused, with dotw-preview\'s reason in either language', () => {
    const held = onePage(session);
    const refused = [
      ['a TIFF cut short', 'tiffCut'],
      ['a Group 4 TIFF cut short (dotw-preview writes its directory after its strips)', 'tiffCutG4'],
      ['a TIFF header and nothing else', 'tiffHeaderOnly'],
      ['a text file', 'notPicture'],
      ['a cut-off PNG', 'truncated'],
      ['an empty file', 'empty'],
      ['a PNG claiming 70000 x 70000 pixels', 'huge'],
      ['a PNG cut in half', 'cutSteps'],
      ['a CMYK JPEG', 'cmyk'],
      ['a TIFF 70000 pixels wide', 'wideTiff'],
      ['a JPEG cut before its end', 'cutJpeg'],
      ['a 12-bit JPEG', 'jpeg12'],
      ['a TIFF of 12-bit samples', 'tiff12'],
      ['a TIFF of signed samples', 'tiffSigned'],
      ['a TIFF of floating-point samples', 'tiffFloat'],
      ['a TIFF whose Deflate strip is broken (libdeflate\'s words, as Debian\'s libtiff inflates)', 'tiffDeflateBroken'],
    ];
    for (const [what, name] of refused) {
      test(`${what}: refused with dotw-preview's reason`, async () => {
        const p = held.page, path = fixtures[name];
        const reason = toolReason(path);
        expect(reason.length > 0, `dotw-preview gave no reason for ${path}`);
        expect(await p.chooseFile('layer-file', path) === 'error', 'opened');
        const file = path.split('/').pop();
        const english = await p.visibleMessage();
        expect(english.includes(`“${file}”: ${reason}`), `page: ${JSON.stringify(english)}; tool: ${JSON.stringify(reason)}`);
        await p.setLanguage('ja');
        const japanese = await p.visibleMessage();
        await p.setLanguage('en');
        const words = japanese.slice(japanese.indexOf('：') + 1);
        expect(japanese.includes(`「${file}」`) && /[\u3040-\u30ff\u4e00-\u9fff]/.test(words),
          `the Japanese message does not give the reason in Japanese: ${JSON.stringify(japanese)}`);
        expect(await p.page.evaluate(`document.getElementById('render').disabled`), 'render still enabled');
        expect(p.errors.length === 0, p.errors.join(' '));
      });
    }
  });

  // Pictures that froze or crashed the page when it read them with code of its own.
  test('an A4 Group 4 page opens and renders in under 3 s; a TIFF whose directories loop is read as dotw-preview reads it', async () => {
    const p = await session.open();
    try {
      // A4 at 600 dpi of line art: black strokes on white, written as Group 4 by dotw-preview.
      const width = 4961, height = 7016;
      const grey = Buffer.alloc(width * height, 255);
      for (let y = 0; y < height; y++)
        for (let x = 0; x < width; x++) if ((x + 3 * y) % 97 < 4 || (x * x + y) % 1013 < 6) grey[y * width + x] = 0;
      const art = writePngFixture(join(work, 'a4-art.png'), width, height, 0, grey);
      const g4 = join(work, 'a4-g4.tif');
      execFileSync(config.preview, ['--mode', 'blend', '--bilevel', art, g4], { stdio: ['ignore', 'ignore', 'inherit'] });
      const started = performance.now();
      expect(await p.chooseFile('layer-file', g4) === 'ready', await p.visibleMessage());
      expect(await p.render({ timeoutMs: 60000 }) === 'done', await p.visibleMessage());
      const seconds = (performance.now() - started) / 1000;
      expect(seconds < 3, `the A4 Group 4 page took ${seconds.toFixed(1)} s from choosing it to its picture`);
      compareFiles((await p.download()).bytes, nativeResult({ layer: g4, operation: 'merge', channels: 3 }));

      // One grey pixel whose directory names itself as the next one and as its own
      // sub-directory.
      const loop = Buffer.alloc(8 + 2 + 10 * 12 + 4 + 1);
      loop.write('II', 0, 'latin1');
      loop.writeUInt16LE(42, 2);
      loop.writeUInt32LE(8, 4);
      const entries = [[256, 3, 1], [257, 3, 1], [258, 3, 8], [259, 3, 1], [262, 3, 1],
        [273, 4, 8 + 2 + 10 * 12 + 4], [277, 3, 1], [278, 3, 1], [279, 4, 1], [330, 4, 8]];
      loop.writeUInt16LE(entries.length, 8);
      entries.forEach(([tag, type, value], i) => {
        const at = 10 + i * 12;
        loop.writeUInt16LE(tag, at);
        loop.writeUInt16LE(type, at + 2);
        loop.writeUInt32LE(1, at + 4);
        if (type === 3) loop.writeUInt16LE(value, at + 8);
        else loop.writeUInt32LE(value, at + 8);
      });
      loop.writeUInt32LE(8, 10 + entries.length * 12);
      loop[loop.length - 1] = 77;
      const looping = join(work, 'looping.tif');
      writeFileSync(looping, loop);
      let reason = null;
      try {
        reason = toolReason(looping);
      } catch {
        reason = null; // dotw-preview reads it
      }
      const opened = await p.chooseFile('layer-file', looping);
      if (reason !== null) {
        expect(opened === 'error' && (await p.visibleMessage()).includes(reason), `page: ${await p.visibleMessage()}; tool: ${reason}`);
      } else {
        expect(opened === 'ready', await p.visibleMessage());
        expect(await p.render() === 'done', await p.visibleMessage());
        compareFiles((await p.download()).bytes, nativeResult({ layer: looping, operation: 'merge', channels: 3 }));
      }
      expect(p.errors.length === 0, p.errors.join(' '));
    } finally {
      await p.close();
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

  // libjpeg-turbo's decoder in the page, as in the tool: the same pixels, not the browser's.
  test('a JPEG, plain and turned by its EXIF orientation, renders to dotw-preview\'s bytes', async () => {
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
      await p.choose('operation', 'blend');
      await p.choose('channels', 3);
      await p.choose('coverage', 'full');
      expect(await p.render() === 'done', await p.visibleMessage());
      compareFiles((await p.download()).bytes, nativeResult({ layer: jpeg, operation: 'blend', channels: 3 }));
      const turned = join(work, 'photo-turned.jpg');
      writeFileSync(turned, withOrientation(Buffer.from(data, 'base64'), 6, { bigEndian: false }));
      expect(await p.chooseFile('layer-file', turned) === 'ready', await p.visibleMessage());
      expect(await p.render() === 'done', await p.visibleMessage());
      compareFiles((await p.download()).bytes, nativeResult({ layer: turned, operation: 'blend', channels: 3 }));
    } finally {
      await p.close();
    }
  });
});
