// The page for everyone: axe-core over its states in both languages at both widths, the
// Japanese words and where its lines break, and the reflow at 200 % zoom.
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from 'node:test';

import { bookModuleSkip, bookSection, kEpoch, writeBook } from '../book_pages.mjs';
import { config } from '../config.mjs';
import { fixtures } from '../fixtures.mjs';
import { expect, inBrowser } from '../harness.mjs';

// axe-core over the whole page, the book section included: the violations found, one line each.
async function violations(p) {
  return p.page.evaluate(`axe.run(document, { resultTypes: ['violations'] })
    .then((r) => r.violations.map((v) => v.id + ': ' + v.nodes.map((n) => n.target.join(' ')).join(', ')))`);
}

describe('accessibility: axe-core, the Japanese words, 200 % zoom', () => {
  const session = inBrowser();

  for (const [width, lang] of [[1280, 'en'], [360, 'ja']]) {
    test(`axe-core finds no violation at ${width} px in ${lang === 'ja' ? 'Japanese' : 'English'}: empty, a bad file, a result`, async () => {
      const axeSource = readFileSync(config.axe, 'utf8');
      const p = await session.open({ width, height: 900, lang });
      try {
        await p.page.evaluate(axeSource);
        const audit = async (state) => {
          const found = await p.page.evaluate(`axe.run(document, { resultTypes: ['violations'] })
            .then((r) => r.violations.map((v) => v.id + ': ' + v.nodes.map((n) => n.target.join(' ')).join(', ')))`);
          expect(found.length === 0, `${state}: ${found.join('; ')}`);
        };
        await audit('empty');
        expect(await p.chooseFile('layer-file', fixtures.notPicture) === 'error', 'opened');
        await audit('a bad file');
        expect(await p.chooseFile('layer-file', fixtures.layer) === 'ready', await p.visibleMessage());
        expect(await p.chooseFile('base-file', fixtures.base) === 'ready', await p.visibleMessage());
        expect(await p.render() === 'done', await p.visibleMessage());
        await p.choose('channels', 1);
        await audit('a result, out of date');
      } finally {
        await p.close();
      }
    });
  }

  // The book section: empty, with a bleed refused, with a plan shown, and after a book (with a
  // finding, and a page without tones), at both widths in both languages.
  const bookPages = writeBook('accessible', { names: ['p1', 'p2', 'p3', 'p10'], noTones: ['p2'], larger: ['p3'] });
  for (const width of [360, 1280]) {
    for (const lang of ['en', 'ja']) {
      const where = `at ${width} px in ${lang === 'ja' ? 'Japanese' : 'English'}`;
      test(`axe-core finds no violation in the empty book section ${where}, nor with a bleed refused`, async () => {
        const p = await session.open({ width, height: 900, lang });
        try {
          await p.page.evaluate(readFileSync(config.axe, 'utf8'));
          await p.page.evaluate(`document.getElementById('book').scrollIntoView()`);
          let found = await violations(p);
          expect(found.length === 0, `empty: ${found.join('; ')}`);
          await bookSection(p).setOptions({ bleed: '25' });
          found = await violations(p);
          expect(found.length === 0, `a bleed refused: ${found.join('; ')}`);
          const overflow = await p.page.evaluate(`document.documentElement.scrollWidth - document.documentElement.clientWidth`);
          expect(overflow <= 0, `${overflow} CSS pixels wider than the window`);
        } finally {
          await p.close();
        }
      });
      test(`axe-core finds no violation in the book section ${where}: a plan shown, a book made`, { skip: bookModuleSkip() }, async () => {
        const p = await session.open({ width, height: 900, lang, query: `?source-date-epoch=${kEpoch}` });
        try {
          await p.page.evaluate(readFileSync(config.axe, 'utf8'));
          const book = bookSection(p);
          expect(await book.choose('book-bases', bookPages.baseFiles) === 'waiting', await book.message());
          expect(await book.choose('book-layers', bookPages.layerFiles) === 'ready', await book.message());
          let found = await violations(p);
          expect(found.length === 0, `a plan shown: ${found.join('; ')}`);
          await book.setOptions({ bilevel: true, bleed: 3, trim: '' });
          expect(await book.make() === 'done', `${await book.message()} ${await book.lines()}`);
          expect((await book.findings()).length > 0, 'no finding shown');
          found = await violations(p);
          expect(found.length === 0, `after a book: ${found.join('; ')}`);
          const overflow = await p.page.evaluate(`document.documentElement.scrollWidth - document.documentElement.clientWidth`);
          expect(overflow <= 0, `${overflow} CSS pixels wider than the window after a book`);
        } finally {
          await p.close();
        }
      });
    }
  }

  test('the Japanese page says 合成モード and 不透明度, and breaks no line inside a word', async () => {
    const p = await session.open({ width: 360, height: 900 });
    try {
      await p.setLanguage('ja');
      expect(await p.chooseFile('layer-file', fixtures.opaque) === 'ready', await p.visibleMessage());
      expect(await p.render() === 'done', await p.visibleMessage());
      await p.choose('operation', 'blend'); // the note on the out-of-date result, too
      const text = await p.page.evaluate(`document.body.innerText`);
      for (const word of ['合成モード', '不透明度'])
        expect(text.includes(word), `no ${word} on the page`);
      for (const word of ['ブレンドモード', 'カバー率', 'ランプ'])
        expect(!text.includes(word), `the page still says ${word}`);
      const broken = await p.page.evaluate(`(() => {
        const words = ['合成モード', '不透明度', 'グラデーション', 'ブラウザー', 'ワーカー', 'ピクセル', 'チャンネル',
          'ドロップ', 'プラグイン', 'インストール', 'ライブラリ', 'モジュール', '網点', '下端', '上端', '元の絵', '結果'];
        const broken = [];
        const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
        for (let node; (node = walker.nextNode());) {
          if (!node.parentElement.closest(':lang(ja)') || !node.parentElement.getClientRects().length) continue;
          for (const word of words) {
            for (let at = node.data.indexOf(word); at >= 0; at = node.data.indexOf(word, at + 1)) {
              const range = document.createRange();
              range.setStart(node, at);
              range.setEnd(node, at + word.length);
              const tops = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
              if (tops.size > 1) broken.push(word + ' in ' + node.data.slice(0, 30));
            }
          }
        }
        return broken;
      })()`);
      expect(broken.length === 0, `broken across lines: ${broken.join('; ')}`);
      const style = await p.page.evaluate(`getComputedStyle(document.querySelector('.hint')).wordBreak`);
      expect(style === 'auto-phrase', `word-break ${style}`);
    } finally {
      await p.close();
    }
  });

  test('at 200 % zoom the page reflows without sideways scrolling', async () => {
    // A 1280-pixel window at 200 % zoom lays the page out in 640 CSS pixels.
    const zoomed = await session.open({ width: 640, height: 900 });
    try {
      await zoomed.page.send('Emulation.setDeviceMetricsOverride', { width: 640, height: 900, deviceScaleFactor: 2, mobile: false });
      await zoomed.setLanguage('ja');
      expect(await zoomed.chooseFile('layer-file', fixtures.layer) === 'ready', await zoomed.visibleMessage());
      expect(await zoomed.render() === 'done', await zoomed.visibleMessage());
      const overflow = await zoomed.page.evaluate(
        `document.documentElement.scrollWidth - document.documentElement.clientWidth`);
      expect(overflow <= 0, `${overflow} CSS pixels wider than the window`);
      if (config.screenshots) {
        mkdirSync(config.screenshots, { recursive: true });
        await zoomed.screenshot(join(config.screenshots, 'web-page-200-percent-ja.png'));
      }
    } finally {
      await zoomed.close();
    }
  });
});
