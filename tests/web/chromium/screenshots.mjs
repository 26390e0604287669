// Screenshots of the page for the README and for a look by eye (into DOTW_WEB_SCREENSHOTS; each
// skipped without it): the example pictures rendered, the whole-picture view in Japanese, and a
// bad file and a result at 360 px and 1280 px in both languages. Each checks the page got there.
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from 'node:test';

import { bookModuleSkip, bookSection, kEpoch, writeBook } from '../book_pages.mjs';
import { config, needs, sourceTree } from '../config.mjs';
import { fixtures, writeFixture } from '../fixtures.mjs';
import { expect, inBrowser } from '../harness.mjs';
import { decodePng } from '../png.mjs';

const docs = join(sourceTree, 'docs');
const skip = needs('DOTW_WEB_SCREENSHOTS');
const shot = (name) => {
  mkdirSync(config.screenshots, { recursive: true });
  return join(config.screenshots, name);
};

describe('screenshots: the page with the example pictures, a bad file and a result', () => {
  const session = inBrowser();

  test('screenshot of the page with the example pictures', { skip }, async () => {
    const p = await session.open();
    try {
      expect(await p.chooseFile('layer-file', join(docs, 'example-layer.png')) === 'ready', await p.visibleMessage());
      expect(await p.chooseFile('base-file', join(docs, 'example-base.png')) === 'ready', await p.visibleMessage());
      await p.choose('operation', 'merge');
      await p.choose('channels', 3);
      expect(await p.render() === 'done', await p.visibleMessage());
      await p.page.evaluate(`(z => { z.value = '4'; z.dispatchEvent(new Event('change')); })(document.getElementById('zoom'))`);
      await p.page.evaluate(`(c => c.dispatchEvent(new MouseEvent('click',
        { clientX: c.getBoundingClientRect().left + c.getBoundingClientRect().width / 2,
          clientY: c.getBoundingClientRect().top + c.getBoundingClientRect().height / 2 })))(document.querySelector('#result-whole'))`);
      await p.screenshot(shot('web-page.png'));
    } finally {
      await p.close();
    }
  });

  test('screenshot of the whole-picture view in Japanese', { skip }, async () => {
    // The example pictures at three times their size, so that the whole picture is shown
    // reduced and the zoomed views show its dots.
    const enlarged = (name) => {
      const small = decodePng(readFileSync(join(docs, name)));
      const w = small.width * 3, h = small.height * 3, px = Buffer.alloc(w * h * 4);
      for (let y = 0; y < h; y++)
        for (let x = 0; x < w; x++)
          small.rgba.copy(px, (y * w + x) * 4, ((Math.floor(y / 3) * small.width) + Math.floor(x / 3)) * 4,
            ((Math.floor(y / 3) * small.width) + Math.floor(x / 3)) * 4 + 4);
      return writeFixture(name, w, h, 6, px);
    };
    const p = await session.open({ lang: 'ja' });
    try {
      expect(await p.chooseFile('layer-file', enlarged('example-layer.png')) === 'ready', await p.visibleMessage());
      expect(await p.chooseFile('base-file', enlarged('example-base.png')) === 'ready', await p.visibleMessage());
      await p.choose('operation', 'merge');
      await p.choose('channels', 3);
      expect(await p.render() === 'done', await p.visibleMessage());
      await p.page.evaluate(`(c => { const r = c.getBoundingClientRect();
        c.dispatchEvent(new MouseEvent('click', { clientX: r.left + r.width * 0.35, clientY: r.top + r.height * 0.3 })); })(document.getElementById('result-whole'))`);
      await p.screenshot(shot('web-page-whole-ja.png'));
    } finally {
      await p.close();
    }
  });

  // The book section while a book is made (one page worker, pages large enough to be caught
  // on the way) and after it, with its findings and downloads.
  const bookPages = writeBook('screenshots', { names: Array.from({ length: 12 }, (_, k) => `p${k + 1}`),
    noTones: ['p7'], larger: ['p5'], width: 1000, height: 1400 });
  for (const width of [360, 1280]) {
    for (const lang of ['en', 'ja']) {
      test(`screenshots of the book section at ${width} px in ${lang === 'ja' ? 'Japanese' : 'English'}: during a book, after it`,
        { skip: skip || bookModuleSkip() }, async () => {
          const p = await session.open({ width, height: width === 360 ? 740 : 1000, lang,
            query: `?source-date-epoch=${kEpoch}&book-workers=1` });
          try {
            const book = bookSection(p);
            expect(await book.choose('book-bases', bookPages.baseFiles) === 'waiting', await book.message());
            expect(await book.choose('book-layers', bookPages.layerFiles) === 'ready', await book.message());
            await book.setOptions({ bilevel: true, bleed: 3, trim: '' });
            await p.page.evaluate(`document.getElementById('book-progress').scrollIntoView({ block: 'center' })`);
            await book.start();
            await p.page.waitFor(`document.getElementById('book').dataset.status === 'bookPage'`,
              { what: 'a page of the book done', timeoutMs: 120000 });
            const [, during] = await book.status();
            await p.screenshot(shot(`book-${width}-${lang}-during.png`));
            const counted = lang === 'ja' ? /^12ページ中\d+ページ目$/ : /^page \d+ of 12$/;
            expect(counted.test(during), `status while making: ${during}`);
            expect(await book.settled({ timeoutMs: 180000 }) === 'done', `${await book.message()} ${await book.lines()}`);
            await p.page.evaluate(`document.getElementById('book-status').scrollIntoView()`);
            await p.screenshot(shot(`book-${width}-${lang}-after.png`));
          } finally {
            await p.close();
          }
        });
    }
  }

  for (const width of [360, 1280]) {
    for (const lang of ['en', 'ja']) {
      test(`screenshots at ${width} px in ${lang === 'ja' ? 'Japanese' : 'English'}: a bad file, a result`, { skip }, async () => {
        const p = await session.open({ width, height: width === 360 ? 740 : 1000, lang });
        try {
          expect(await p.chooseFile('layer-file', fixtures.cutSteps) === 'error', 'opened');
          await p.screenshot(shot(`page-${width}-${lang}-bad-file.png`));
          expect(await p.chooseFile('layer-file', join(docs, 'example-layer.png')) === 'ready', await p.visibleMessage());
          expect(await p.chooseFile('base-file', join(docs, 'example-base.png')) === 'ready', await p.visibleMessage());
          expect(await p.render() === 'done', await p.visibleMessage());
          await p.page.evaluate(`document.querySelector('.views').scrollIntoView()`);
          await p.screenshot(shot(`page-${width}-${lang}-result.png`));
        } finally {
          await p.close();
        }
      });
    }
  }
});
