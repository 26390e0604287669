// Other projects' test pictures through both front ends: each file opened as the layer in the
// page (headless Chromium), rendered and downloaded, and given to dotw-preview as the layer,
// merge, 3 channels, both ways; then the outcome per file and the counts. Not a test (the
// suite never depends on these files): a check by hand, for the page of any release.
//
//   node bench/web/corpus.mjs --site build/web/site --preview build/no-isal/tools/preview/dotw-preview \
//        [--list files.txt | FOLDER...] [--timeout 60]
//
// Outcomes: same (the same pixels), other (other pixels), reason (both refuse, with the same
// words), refused-both (both refuse, other words), page-refuses, tool-refuses, page-hangs
// (no answer within the timeout), page-crashes (the tab is gone).
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, dirname, join, resolve } from 'node:path';

import { launchBrowser } from '../../tests/web/browser.mjs';
import { openPage } from '../../tests/web/page.mjs';
import { decodePng } from '../../tests/web/png.mjs';
import { serveFolder } from '../../tests/web/server.mjs';

const argv = process.argv.slice(2);
const args = {};
const folders = [];
for (let i = 0; i < argv.length; i++) {
  if (argv[i].startsWith('--')) args[argv[i].slice(2)] = argv[++i];
  else folders.push(argv[i]);
}
const timeoutMs = Number(args.timeout || 60) * 1000;
const kPicture = /\.(png|jpe?g|tiff?)$/i;

function walk(folder, out) {
  for (const name of readdirSync(folder).sort()) {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) walk(path, out);
    else if (kPicture.test(name)) out.push(path);
  }
  return out;
}
const files = args.list ? readFileSync(args.list, 'utf8').split('\n').filter(Boolean)
  : folders.flatMap((f) => walk(f, []));

const work = mkdtempSync(join(tmpdir(), 'dotw-corpus-'));
function tool(path) {
  const out = join(work, 'tool.png');
  rmSync(out, { force: true });
  try {
    // By its name, from its folder, as the page names it.
    execFileSync(resolve(args.preview), ['--mode', 'merge', '--channels', '3', basename(path), out],
      { stdio: ['ignore', 'ignore', 'pipe'], timeout: timeoutMs, cwd: dirname(path) });
    return { image: decodePng(readFileSync(out)) };
  } catch (error) {
    // Its reason: the line about the file that is not a warning.
    const name = `${basename(path)}: `;
    const line = String(error.stderr || '').trim().split('\n')
      .find((l) => l.includes(name) && !l.includes(`${name}warning: `)) || String(error.stderr || error.message);
    return { reason: line.includes(name) ? line.slice(line.indexOf(name) + name.length) : line };
  }
}

const samePixels = (a, b) => a.width === b.width && a.height === b.height && a.rgba.equals(b.rgba);

const server = await serveFolder(args.site);
let browser = await launchBrowser();
let page = null;
const counts = {};
try {
  for (const path of files) {
    const native = tool(path);
    let outcome, detail = '';
    try {
      if (!page) page = await openPage(browser, server.url);
      const opened = await Promise.race([page.chooseFile('layer-file', path),
        new Promise((_, reject) => setTimeout(() => reject(new Error('hang')), timeoutMs))]);
      if (opened === 'error') {
        const message = await page.visibleMessage();
        if (native.reason !== undefined) {
          outcome = message.includes(native.reason) ? 'reason' : 'refused-both';
          if (outcome === 'refused-both') detail = `page: ${message} | tool: ${native.reason}`;
        } else {
          outcome = 'page-refuses';
          detail = message;
        }
      } else {
        await page.choose('operation', 'merge');
        await page.choose('channels', 3);
        const state = await page.render({ timeoutMs });
        if (state !== 'done') throw new Error(`render ended in ${state}`);
        const mine = decodePng((await page.download()).bytes);
        if (native.reason !== undefined) {
          outcome = 'tool-refuses';
          detail = native.reason;
        } else {
          outcome = samePixels(mine, native.image) ? 'same' : 'other';
          if (outcome === 'other') {
            let n = 0, most = 0;
            for (let i = 0; i < Math.min(mine.rgba.length, native.image.rgba.length); i++) {
              const d = Math.abs(mine.rgba[i] - native.image.rgba[i]);
              if (d) n++;
              most = Math.max(most, d);
            }
            detail = `${mine.width}x${mine.height} vs ${native.image.width}x${native.image.height}, ${n} samples differ, by up to ${most}`;
          }
        }
      }
    } catch (error) {
      outcome = String(error.message).includes('hang') ? 'page-hangs' : 'page-crashes';
      detail = String(error.message).slice(0, 200);
      // A fresh tab (and browser, if the tab took it down) for the next file.
      try { await page?.close(); } catch { /* gone */ }
      page = null;
      if (outcome === 'page-crashes') {
        try { await browser.close(); } catch { /* gone */ }
        browser = await launchBrowser();
      }
    }
    counts[outcome] = (counts[outcome] || 0) + 1;
    console.log(`${outcome}\t${path}${detail ? `\t${detail}` : ''}`);
  }
} finally {
  try { await page?.close(); } catch { /* gone */ }
  await browser.close();
  await server.close();
  rmSync(work, { recursive: true, force: true });
}
console.log(`\n${files.length} files: ${Object.entries(counts).map(([k, v]) => `${k} ${v}`).join(', ')}`);
