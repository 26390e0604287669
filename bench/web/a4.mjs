// An A4 page at 600 dpi (4961 x 7016) composited by the page in headless Chromium, next to the
// same picture composited natively (bench_page: the library's kernels and the plain walk).
// Not a test: it prints times. The machine may be busy with other work; quote ratios from one run.
//
//   node bench/web/a4.mjs --site build/web/site --bench-page build/bench/bench/bench_page
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

import { launchBrowser } from '../../tests/web/browser.mjs';
import { openPage } from '../../tests/web/page.mjs';
import { encodePng } from '../../tests/web/png.mjs';
import { serveFolder } from '../../tests/web/server.mjs';

const args = Object.fromEntries(process.argv.slice(2).reduce((pairs, a, i, all) =>
  a.startsWith('--') ? [...pairs, [a.slice(2), all[i + 1]]] : pairs, []));
const width = 4961, height = 7016;
const work = mkdtempSync(join(tmpdir(), 'dotw-a4-'));

// A page of artwork: smooth colour, coverage falling across the page, some noise.
const px = Buffer.alloc(width * height * 4);
let seed = 7;
for (let y = 0; y < height; y++) {
  for (let x = 0; x < width; x++) {
    seed = (Math.imul(seed, 1664525) + 1013904223) >>> 0;
    const o = (y * width + x) * 4;
    px[o] = (x * 255) / width;
    px[o + 1] = (y * 255) / height;
    px[o + 2] = seed >>> 24;
    px[o + 3] = ((x + y) * 255) / (width + height) ^ ((seed >>> 16) & 7);
  }
}
const layer = join(work, 'a4.png');
writeFileSync(layer, encodePng(width, height, 6, px));

const cases = [['merge', 3], ['blend', 1]];
for (const [mode, channels] of cases) {
  console.log(execFileSync(resolve(args['bench-page']),
    ['--mode', mode, '--channels', String(channels), layer], { encoding: 'utf8' }).trim());
}

const server = await serveFolder(resolve(args.site));
const browser = await launchBrowser();
try {
  const page = await openPage(browser, server.url);
  if (await page.chooseFile('layer-file', layer) !== 'ready') throw new Error(await page.visibleMessage());
  for (const [mode, channels] of cases) {
    await page.choose('operation', mode);
    await page.choose('channels', channels);
    let best = Infinity, bestWall = Infinity;
    for (let run = 0; run < 3; run++) {
      const started = Date.now();
      if (await page.render({ timeoutMs: 300000 }) !== 'done') throw new Error(await page.visibleMessage());
      bestWall = Math.min(bestWall, Date.now() - started);
      best = Math.min(best, Number(await page.page.evaluate(`document.getElementById('app').dataset.renderMs`)));
    }
    console.log(`headless Chromium, ${mode}, ${channels} channel(s): compositing in the worker ` +
      `${best.toFixed(1)} ms; button to picture on screen ${bestWall} ms (fastest of 3)`);
  }
  // The tile calls alone, in the page's own thread: the module's plain walk on one tile of
  // the same seeded content as bench_page's.
  for (const [mode, channels] of cases) {
    const ms = await page.page.evaluate(`(async () => {
      const m = await (await import('./dotw.js')).default();
      const stride = ${channels} === 1 ? 1 : 4, channels = ${channels}, tiles = ${Math.ceil(width / 64) * Math.ceil(height / 64)};
      const sizes = [4096 * stride, 4096 * stride, 4096 * stride, 4096, 4096, 4096 * (channels + 1)];
      const [src, base, dst, cover, baseAlpha, out] = sizes.map((n) => m._malloc(n));
      let seed = 1;
      for (const [p, n] of [[src, sizes[0]], [base, sizes[1]], [cover, 4096], [baseAlpha, 4096]])
        for (let i = 0; i < n; i++) { seed = (Math.imul(seed, 1664525) + 1013904223) >>> 0; m.HEAPU8[p + i] = seed >>> 24; }
      let best = Infinity;
      for (let run = 0; run < 3; run++) {
        const t0 = performance.now();
        for (let t = 0; t < tiles; t++) {
          if ('${mode}' === 'merge') m._merge(out, src, base, cover, baseAlpha, stride, 1, 1, channels, 0, 0);
          else m._blend(dst, src, cover, stride, 1, channels, 0, 0);
        }
        best = Math.min(best, performance.now() - t0);
      }
      return best;
    })()`);
    console.log(`headless Chromium, ${mode}, ${channels} channel(s): the tile calls alone ${ms.toFixed(1)} ms (fastest of 3)`);
  }
  await page.close();
} finally {
  await browser.close();
  await server.close();
  rmSync(work, { recursive: true, force: true });
}
