// What the book's browser checks share: the pages of a book written as an artist's files would
// be (line art and tones, paired by name), dotw-preview's own book of them, and the book section
// worked as a user works it (files chosen, options set, the book made, its downloads read).
import { spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, symlinkSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';

import { config } from './config.mjs';
import { random, work, writeFixture } from './fixtures.mjs';
import { encodeTiff } from './tiff.mjs';

// The date the PDFs are pinned to, here and in the tool: 2027-01-04 00:00 UTC.
export const kEpoch = 1799020800;

// Whether the site has the book's module; without it the checks that make a book fail, unless
// DOTW_WEB_SKIP_BOOK is set (a site built before the module was), when they are skipped.
export function bookModuleSkip() {
  if (existsSync(join(config.site, 'dotw-book.js'))) return false;
  if (process.env.DOTW_WEB_SKIP_BOOK) return 'the site has no dotw-book.js (DOTW_WEB_SKIP_BOOK is set)';
  return false;
}

// Line art: black strokes on white, a frame and a few circles, in 8-bit grey.
function lineArt(width, height, seed) {
  const r = random(seed);
  const px = Buffer.alloc(width * height, 255);
  const cx = [0, 1, 2].map(() => (r() / 255) * width), cy = [0, 1, 2].map(() => (r() / 255) * height);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const edge = x < 6 || y < 6 || x >= width - 6 || y >= height - 6;
      const ring = cx.some((c, k) => Math.abs(Math.hypot(x - c, y - cy[k]) - width / (5 + k)) < 1.6);
      if (edge || ring) px[y * width + x] = r() & 31;
    }
  }
  return px;
}

// Tones: grey at a coverage that runs in bands across the page (the alpha), clear elsewhere.
function tones(width, height, seed) {
  const r = random(seed);
  const px = Buffer.alloc(width * height * 4);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const o = (y * width + x) * 4;
      const g = 40 + ((x + y) >> 2) % 180;
      px[o] = px[o + 1] = px[o + 2] = g;
      px[o + 3] = y > height / 5 ? Math.min(255, ((x * 255) / width) ^ (r() & 7)) : 0;
    }
  }
  return px;
}

// A book's pages in folders of their own: `names` the pages (each a base, the line art), all
// with tones but those in `noTones`, each `width` x `height` but those in `larger` (twice as
// large, which the preflight names), each a PNG but the bases in `tiff` (grey TIFFs with
// Deflate, paired with their PNG tones by stem). Returns { bases, layers } (the folders) and the
// files in the order given.
export function writeBook(folder, { names, noTones = [], larger = [], tiff = [], width = 240, height = 340 }) {
  const bases = join(work, folder, 'pages'), layers = join(work, folder, 'tones');
  mkdirSync(bases, { recursive: true });
  mkdirSync(layers, { recursive: true });
  const baseFiles = [], layerFiles = [];
  names.forEach((name, k) => {
    const scale = larger.includes(name) ? 2 : 1;
    const w = width * scale, h = height * scale;
    if (tiff.includes(name)) {
      const path = join(bases, `${name}.tif`);
      writeFileSync(path, encodeTiff(w, h, { samples: 1, photometric: 1, compression: 'deflate', rowsPerStrip: 16 }, lineArt(w, h, 100 + k)));
      baseFiles.push(path);
    } else {
      baseFiles.push(writeFixture(join(folder, 'pages', `${name}.png`), w, h, 0, lineArt(w, h, 100 + k)));
    }
    if (!noTones.includes(name))
      layerFiles.push(writeFixture(join(folder, 'tones', `${name}.png`), w, h, 6, tones(w, h, 200 + k)));
  });
  return { bases, layers, baseFiles, layerFiles };
}

// dotw-preview's book of the same pages and options, with the date pinned: its PDF and sheet
// (null where it wrote none), its standard error and exit status.
let nativeBooks = 0;
export function nativeBook(book, { bilevel = true, bleed = 0, trim = '' }) {
  // Run where the page runs it: in a folder with the pages in pages/, the tones in tones/ and
  // the book written into book/, so that its lines name the files as the page's do.
  const where = join(work, `native-book-${nativeBooks++}`);
  const out = join(where, 'book');
  mkdirSync(out, { recursive: true });
  symlinkSync(book.bases, join(where, 'pages'));
  symlinkSync(book.layers, join(where, 'tones'));
  const argv = ['--mode', 'blend'];
  if (bilevel) argv.push('--bilevel');
  argv.push('--base-dir', 'pages', '--pdf', 'book/book.pdf', '--contact-sheet', 'book/sheet.png');
  if (bleed) argv.push('--bleed', String(bleed));
  if (trim) argv.push('--trim', trim);
  argv.push('tones');
  const run = spawnSync(resolve(config.preview), argv, {
    env: { ...process.env, SOURCE_DATE_EPOCH: String(kEpoch) }, encoding: 'utf8', timeout: 120000, cwd: where,
  });
  if (run.error) throw run.error;
  const read = (name) => (existsSync(join(out, name)) ? readFileSync(join(out, name)) : null);
  return { pdf: read('book.pdf'), sheet: read('sheet.png'), stderr: run.stderr, status: run.status, argv };
}

// The book section of an open page (page.mjs's handle).
export function bookSection(p) {
  const page = p.page;
  const api = {
    state: () => page.evaluate(`document.getElementById('book').dataset.state`),
    status: () => page.evaluate(`[document.getElementById('book').dataset.status, document.getElementById('book-status').textContent]`),
    message: () => page.evaluate(`(m => m.hidden ? '' : m.textContent)(document.getElementById('book-message'))`),
    // Chooses `files` in #book-bases or #book-layers, in the order given, and waits for the plan.
    async choose(id, files) {
      const { root } = await page.send('DOM.getDocument', { depth: 0 });
      const { nodeId } = await page.send('DOM.querySelector', { nodeId: root.nodeId, selector: `#${id}` });
      // Marked first, so that the wait below sees the section take the files, not its state before.
      await page.evaluate(`document.getElementById('book').dataset.state = 'planning'`);
      await page.send('DOM.setFileInputFiles', { nodeId, files });
      return api.settled();
    },
    // Waits until the section is not planning (and, `running` false, not making a book).
    settled({ running = false, timeoutMs = 60000 } = {}) {
      return page.waitFor(`(s => s !== 'planning' && (${running} || s !== 'running') && s)(document.getElementById('book').dataset.state)`,
        { timeoutMs, what: 'the book section to settle' });
    },
    // The plan shown: each page's name and what it lacks ('' for nothing), and the summary.
    plan: () => page.evaluate(`({
      shown: !document.getElementById('book-plan').hidden,
      summary: document.getElementById('book-plan-summary').textContent,
      pages: [...document.querySelectorAll('#book-pages li')].map((li) => [li.dataset.name, li.dataset.missing || '']),
    })`),
    async setOptions({ bilevel = true, bleed = 0, trim = '' }) {
      await page.evaluate(`(() => {
        const b = document.getElementById('book-bilevel');
        if (b.checked !== ${bilevel}) b.click();
        const bleed = document.getElementById('book-bleed');
        bleed.value = ${JSON.stringify(String(bleed))};
        bleed.dispatchEvent(new Event('input', { bubbles: true }));
        const trim = document.getElementById('book-trim');
        trim.value = ${JSON.stringify(trim)};
        trim.dispatchEvent(new Event('change', { bubbles: true }));
      })()`);
    },
    // Every status the section showed from now on, in window.__bookSeen.
    watch: () => page.evaluate(`(() => {
      const status = document.getElementById('book-status');
      window.__bookSeen = [];
      new MutationObserver(() => window.__bookSeen.push(status.textContent))
        .observe(status, { childList: true, characterData: true, subtree: true });
    })()`),
    seen: () => page.evaluate('window.__bookSeen'),
    // Presses #book-make.
    async start() {
      const enabled = await page.evaluate(`!document.getElementById('book-make').disabled`);
      if (!enabled) throw new Error(`#book-make is disabled: ${(await api.status())[1]} ${await api.message()}`);
      await page.evaluate(`document.getElementById('book-make').click()`);
    },
    // Presses #book-make; resolves with the state it ends in ('done' or 'failed').
    async make({ timeoutMs = 180000 } = {}) {
      await api.start();
      return page.waitFor(`(s => (s === 'done' || s === 'failed') && s)(document.getElementById('book').dataset.state)`,
        { timeoutMs, what: 'the book to be made' });
    },
    // What a#book-pdf or a#book-sheet offers: its bytes (fetched from its object URL) and the
    // name it downloads as; null when it is not offered.
    async link(id) {
      const got = await page.evaluate(`(async () => {
        const a = document.getElementById(${JSON.stringify(id)});
        if (a.parentElement.hidden || !a.href || !a.href.startsWith('blob:')) return null;
        const bytes = new Uint8Array(await (await fetch(a.href)).arrayBuffer());
        let text = '';
        for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
        return { name: a.getAttribute('download'), base64: btoa(text) };
      })()`);
      return got && { name: got.name, bytes: Buffer.from(got.base64, 'base64') };
    },
    findings: () => page.evaluate(`[...document.querySelectorAll('#book-findings li')].map((li) =>
      ({ pages: li.dataset.pages, text: li.dataset.text, shown: li.textContent }))`),
    failures: () => page.evaluate(`[...document.querySelectorAll('#book-failures li')].map((li) => [li.dataset.name, li.textContent])`),
    lines: () => page.evaluate(`(b => b.hidden ? '' : document.getElementById('book-lines').textContent)(document.getElementById('book-lines-box'))`),
    progress: () => page.evaluate(`(p => ({ value: p.value, max: p.max }))(document.getElementById('book-progress'))`),
  };
  return api;
}

// Where two files first differ, for a failure's message.
export function firstDifference(a, b) {
  let at = 0;
  while (at < a.length && at < b.length && a[at] === b[at]) at++;
  return `${a.length} and ${b.length} bytes, first differing at byte ${at}`;
}
