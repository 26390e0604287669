// A book made in the page (headless Chromium): the pages chosen in #book-bases and #book-layers,
// #book-make pressed, and the time until the PDF is offered; with the tab's peak memory, the
// resident size of the Chromium processes that hold the page and its workers (the renderers),
// sampled every 50 ms, as the browser's own process figures count them. Not a test: it prints.
//
//   node bench/web/book.mjs --site build/web/site --pages FOLDER --tones FOLDER [--bilevel 1]
//        [--workers N]
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

import { launchBrowser } from '../../tests/web/browser.mjs';
import { bookSection } from '../../tests/web/book_pages.mjs';
import { openPage } from '../../tests/web/page.mjs';
import { serveFolder } from '../../tests/web/server.mjs';

const argv = process.argv.slice(2);
const args = {};
for (let i = 0; i < argv.length; i += 2) args[argv[i].replace(/^--/, '')] = argv[i + 1];
const files = (folder) => readdirSync(folder).filter((n) => !n.startsWith('.')).sort().map((n) => join(folder, n));

// The renderers' resident bytes: Chromium's processes started with --type=renderer.
function renderersRss() {
  let total = 0;
  for (const pid of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      const cmd = readFileSync(`/proc/${pid}/cmdline`, 'latin1');
      if (!cmd.includes('--type=renderer')) continue;
      const m = readFileSync(`/proc/${pid}/status`, 'latin1').match(/VmRSS:\s+(\d+) kB/);
      if (m) total += Number(m[1]) * 1024;
    } catch {
      // gone meanwhile
    }
  }
  return total;
}

const server = await serveFolder(args.site);
const browser = await launchBrowser();
try {
  const query = args.workers ? `?book-workers=${args.workers}` : '';
  const p = await openPage(browser, server.url + query);
  const book = bookSection(p);
  if (await book.choose('book-bases', files(args.pages)) !== 'ready') throw new Error(await book.message());
  if (args.tones && await book.choose('book-layers', files(args.tones)) !== 'ready') throw new Error(await book.message());
  await book.setOptions({ bilevel: args.bilevel !== '0' });
  const before = renderersRss();
  let peak = before;
  const sampler = setInterval(() => { peak = Math.max(peak, renderersRss()); }, 50);
  const started = performance.now();
  const state = await book.make({ timeoutMs: 600000 });
  const seconds = (performance.now() - started) / 1000;
  clearInterval(sampler);
  peak = Math.max(peak, renderersRss());
  if (state !== 'done') throw new Error(`the book ${state}: ${await book.lines()}`);
  const pdf = await book.link('book-pdf');
  console.log(`book ${seconds.toFixed(2)} s, PDF ${pdf.bytes.length} bytes, renderers ${(before / 1048576).toFixed(0)} MB before, peak ${(peak / 1048576).toFixed(0)} MB`);
  await p.close();
} finally {
  await browser.close();
  await server.close();
}
