// An A4 page at 600 dpi (4961 x 7016) composited by the page in headless Chromium, next to the
// same picture composited natively on one thread (bench_page: dotw-preview's compositor with the
// library's kernels, and with the plain walk forced), the two taking turns so that a busy
// machine slows both alike. Not a test: it prints times.
//
//   node bench/web/a4.mjs --site build/web/site --bench-page build/native/bench/bench_page \
//        [--rounds 3] [--workers N] [--module plain]
//
// Page times: "compositing" from the button to the last band back from the workers (the rows
// handed to the module, tiled, composited and returned, all workers together); "on screen" from
// the button to the next frame painted after every view is drawn.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

import { launchBrowser } from '../../tests/web/browser.mjs';
import { openPage } from '../../tests/web/page.mjs';
import { writePngFixture } from '../../tests/web/png.mjs';
import { serveFolder } from '../../tests/web/server.mjs';

const args = Object.fromEntries(process.argv.slice(2).reduce((pairs, a, i, all) =>
  a.startsWith('--') ? [...pairs, [a.slice(2), all[i + 1]]] : pairs, []));
const rounds = Number(args.rounds || 3);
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
writePngFixture(layer, width, height, 6, px);

const cases = [['merge', 3], ['blend', 1]];
const best = {};
const keep = (key, v) => { best[key] = Math.min(best[key] ?? Infinity, v); };

const query = new URLSearchParams();
if (args.workers) query.set('workers', args.workers);
if (args.module) query.set('module', args.module);
const server = await serveFolder(resolve(args.site));
const browser = await launchBrowser();
try {
  const page = await openPage(browser, `${server.url}?${query}`);
  if (await page.chooseFile('layer-file', layer) !== 'ready') throw new Error(await page.visibleMessage());
  const engine = await page.page.evaluate(`[document.getElementById('app').dataset.module,
    document.getElementById('app').dataset.workers]`);
  console.log(`page: ${engine[0]} module, ${engine[1]} workers; native: one thread`);
  for (let round = 0; round < rounds; round++) {
    for (const [mode, channels] of cases) {
      // Native first, then the page, in turn.
      const out = execFileSync(resolve(args['bench-page']),
        ['--mode', mode, '--channels', String(channels), layer], { encoding: 'utf8' });
      keep(`${mode} native kernels`, Number(/kernels: ([\d.]+) ms/.exec(out)[1]));
      keep(`${mode} native plain`, Number(/plain walk forced: +([\d.]+) ms/.exec(out)[1]));
      await page.choose('operation', mode);
      await page.choose('channels', channels);
      if (await page.render({ timeoutMs: 300000 }) !== 'done') throw new Error(await page.visibleMessage());
      const shown = await page.page.waitFor(`document.getElementById('app').dataset.shownMs`);
      keep(`${mode} page compositing`, Number(await page.page.evaluate(`document.getElementById('app').dataset.renderMs`)));
      keep(`${mode} page on screen`, Number(shown));
      await page.page.evaluate(`delete document.getElementById('app').dataset.shownMs`);
    }
  }
  await page.close();
} finally {
  await browser.close();
  await server.close();
  rmSync(work, { recursive: true, force: true });
}

console.log(`fastest of ${rounds}, ms:`);
console.log('| A4 page | native, kernels, 1 thread | native, plain walk | page: compositing | ratio to native kernels | page: button to picture |');
console.log('|---|---|---|---|---|---|');
for (const [mode, channels] of cases) {
  const n = best[`${mode} native kernels`], p = best[`${mode} page compositing`];
  console.log(`| ${mode}, ${channels} channel(s) | ${n.toFixed(1)} | ${best[`${mode} native plain`].toFixed(1)} | ` +
    `${p.toFixed(1)} | ${(p / n).toFixed(2)}× | ${best[`${mode} page on screen`].toFixed(0)} |`);
}
