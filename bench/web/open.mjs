// One picture opened as the layer in the page (headless Chromium) and rendered: the time from
// choosing the file to the picture shown (read, stood upright and drawn), and from the render
// button to the result shown. One picture, one page, one process: run it under a timer that
// takes turns with another site or the native tool. Not a test: it prints times.
//
//   node bench/web/open.mjs --site build/web/site --file PICTURE [--rounds 1]
import { launchBrowser } from '../../tests/web/browser.mjs';
import { openPage } from '../../tests/web/page.mjs';
import { serveFolder } from '../../tests/web/server.mjs';

const argv = process.argv.slice(2);
const args = {};
for (let i = 0; i < argv.length; i += 2) args[argv[i].replace(/^--/, '')] = argv[i + 1];
const rounds = Number(args.rounds || 1);

const server = await serveFolder(args.site);
const browser = await launchBrowser();
try {
  const page = await openPage(browser, server.url);
  for (let r = 0; r < rounds; r++) {
    const started = performance.now();
    const state = await page.chooseFile('layer-file', args.file);
    // Drawn: the frame after the original's view is painted.
    await page.page.evaluate('new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)))');
    const opened = performance.now();
    if (state !== 'ready') throw new Error(`${args.file}: ${await page.visibleMessage()}`);
    const done = await page.render({ timeoutMs: 300000 });
    const rendered = performance.now();
    if (done !== 'done') throw new Error(`render: ${await page.visibleMessage()}`);
    console.log(`open ${((opened - started) / 1000).toFixed(3)} s, render ${((rendered - opened) / 1000).toFixed(3)} s`);
  }
  await page.close();
} finally {
  await browser.close();
  await server.close();
}
