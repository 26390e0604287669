// A book made in the page (headless Chromium): the pages chosen in #book-bases and #book-layers,
// #book-make pressed, and the time until the PDF is offered; with the tab's peak memory, the
// proportional set size of the Chromium process that holds the page and its workers, sampled
// every 50 ms. Not a test: it prints.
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

// The tab's memory: of the renderer processes of the Chromium this script started (its
// descendants started with --type=renderer), the largest proportional set size (its private
// pages and its share of those it shares with the other processes); the page and its workers
// are one renderer.
function tabMemory() {
  const parent = new Map();
  const pids = readdirSync('/proc').filter((d) => /^\d+$/.test(d));
  for (const pid of pids) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'latin1');
      parent.set(pid, stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
    } catch {
      // gone meanwhile
    }
  }
  const ours = (pid) => {
    for (let p = pid, hops = 0; p && p !== '0' && hops < 64; p = parent.get(p), hops++)
      if (p === String(process.pid)) return true;
    return false;
  };
  let largest = 0;
  for (const pid of pids) {
    try {
      if (!ours(pid) || !readFileSync(`/proc/${pid}/cmdline`, 'latin1').includes('--type=renderer')) continue;
      const m = readFileSync(`/proc/${pid}/smaps_rollup`, 'latin1').match(/Pss:\s+(\d+) kB/);
      if (m) largest = Math.max(largest, Number(m[1]) * 1024);
    } catch {
      // gone meanwhile
    }
  }
  return largest;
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
  const before = tabMemory();
  let peak = before;
  const sampler = setInterval(() => { peak = Math.max(peak, tabMemory()); }, 50);
  const started = performance.now();
  const state = await book.make({ timeoutMs: 600000 });
  const seconds = (performance.now() - started) / 1000;
  clearInterval(sampler);
  peak = Math.max(peak, tabMemory());
  if (state !== 'done') throw new Error(`the book ${state}: ${await book.lines()}`);
  const pdf = await book.link('book-pdf');
  console.log(`book ${seconds.toFixed(2)} s, PDF ${pdf.bytes.length} bytes, the tab ${(before / 1048576).toFixed(0)} MB before, at most ${(peak / 1048576).toFixed(0)} MB`);
  await p.close();
} finally {
  await browser.close();
  await server.close();
}
