// The book section: its controls and words; a book of 12 pages (one without tones, two with line
// art in TIFF, names whose string order is not their natural order) chosen through #book-bases
// and #book-layers and made in the page, whose PDF and contact sheet are byte for byte
// dotw-preview's for the same files and options with the date pinned, its progress and its
// preflight's findings shown; a page that fails; other files chosen while a book is made.
import { spawnSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { describe, test } from 'node:test';

import { bookModuleSkip, bookSection, firstDifference, kEpoch, nativeBook, writeBook } from '../book_pages.mjs';
import { config } from '../config.mjs';
import { fixtures, work } from '../fixtures.mjs';
import { expect, inBrowser, onePage } from '../harness.mjs';
import { format } from '../../../web/strings.js';

const skip = bookModuleSkip();
const twelve = Array.from({ length: 12 }, (_, k) => `p${k + 1}`);
// As a file chooser may list them: in string order, p10 before p2.
const stringOrder = (files) => [...files].sort();

function sameFile(what, actual, expected) {
  expect(expected, `dotw-preview wrote no ${what}`);
  expect(actual, `the page offers no ${what}`);
  expect(actual.bytes.equals(expected), `the page's ${what} is not dotw-preview's: ${firstDifference(actual.bytes, expected)}`);
}

describe('book: the section, and books made in the page as dotw-preview makes them', () => {
  const session = inBrowser();

  test('the section lies between the views and the install notes, its options as the tool takes them', async () => {
    const p = await session.open({ width: 1280, height: 900 });
    try {
      const layout = await p.page.evaluate(`(() => {
        const ids = [...document.querySelectorAll('main > section')].map((s) => s.id || s.className);
        const trim = [...document.getElementById('book-trim').options].map((o) => o.value);
        const bleed = document.getElementById('book-bleed');
        return { ids, trim, bleed: [bleed.value, bleed.min, bleed.max],
          multiple: ['book-bases', 'book-layers'].map((id) => document.getElementById(id).multiple),
          bilevel: document.getElementById('book-bilevel').checked,
          make: document.getElementById('book-make').disabled,
          progress: document.getElementById('book-progress').tagName,
          links: ['book-pdf', 'book-sheet'].map((id) => [document.getElementById(id).tagName,
            document.getElementById(id).getAttribute('download'), document.getElementById(id).parentElement.hidden]) };
      })()`);
      expect(layout.ids.join() === 'views,book,install', `sections ${layout.ids}`);
      expect(layout.multiple.every(Boolean), 'a file input takes one file');
      expect(layout.bilevel, 'two-tone is not on by default');
      expect(layout.make, '#book-make is enabled with nothing chosen');
      expect(layout.progress === 'PROGRESS', `#book-progress is a ${layout.progress}`);
      expect(layout.bleed.join() === '0,0,20', `bleed ${layout.bleed}`);
      expect(JSON.stringify(layout.links) === JSON.stringify([['A', 'book.pdf', true], ['A', 'book-sheet.png', true]]),
        `links ${JSON.stringify(layout.links)}`);
      expect(layout.trim[0] === '' && layout.trim.length === 5, `trim sizes ${layout.trim}`);
      // Every size offered is one dotw-preview's --trim takes (its usage errors exit 2).
      for (const trim of layout.trim.slice(1)) {
        const run = spawnSync(config.preview, ['--preflight', '--trim', trim, '--pdf', 'unwritten.pdf', fixtures.layer], { encoding: 'utf8', cwd: work });
        expect(run.status === 0 || run.status === 1, `dotw-preview refuses --trim ${trim}: ${run.stderr}`);
      }

      // The book's module is fetched only once pages are chosen, not with the page.
      const fetched = await p.page.evaluate(`performance.getEntriesByType('resource').map((r) => r.name)`);
      expect(!fetched.some((url) => /dotw-book/.test(url)), `fetched with the page: ${fetched.filter((u) => /dotw-book/.test(u))}`);

      const book = bookSection(p);
      for (const lang of ['en', 'ja']) {
        await p.setLanguage(lang);
        const [key, text] = await book.status();
        expect(key === 'bookNextBases' && text === format(lang, 'bookNextBases'), `${lang}: status ${key} “${text}”`);
        const title = await p.text('book-title');
        expect(title === format(lang, 'bookTitle'), `${lang}: title “${title}”`);
      }
      await p.setLanguage('en');
      // A bleed the tool would refuse is said at once.
      for (const [bleed, refused] of [['25', true], ['-1', true], ['3', false], ['0.5', false], ['20', false], ['', false]]) {
        await book.setOptions({ bleed });
        const shown = await p.page.evaluate(`(e => e.hidden ? '' : e.textContent)(document.getElementById('book-bleed-error'))`);
        expect(refused === (shown === format('en', 'bookErrBleed')), `bleed “${bleed}”: “${shown}”`);
      }
    } finally {
      await p.close();
    }
  });

  describe('a book of 12 pages, one without tones', () => {
    // p2 and p11's line art in TIFF, paired with PNG tones by stem as the tool pairs them.
    const pages = writeBook('twelve', { names: twelve, noTones: ['p7'], larger: ['p5'], tiff: ['p2', 'p11'] });
    const held = onePage(session, { query: `?source-date-epoch=${kEpoch}`, width: 1280, height: 1000 });

    test('chosen through #book-bases and #book-layers: the plan shows the pages in natural order, p7 without tones', { skip }, async () => {
      const book = bookSection(held.page);
      expect(await book.choose('book-bases', stringOrder(pages.baseFiles)) === 'ready', `bases: ${await book.message()}`);
      expect(await book.choose('book-layers', stringOrder(pages.layerFiles)) === 'ready', `layers: ${await book.message()}`);
      const fetched = await held.page.page.evaluate(`performance.getEntriesByType('resource').map((r) => r.name)`);
      expect(fetched.some((url) => /dotw-book(-simd)?\.wasm$/.test(url)), 'the book\'s module was not fetched by the page');
      const plan = await book.plan();
      expect(plan.shown, 'no plan shown');
      expect(plan.pages.map(([name]) => name).join() === twelve.join(), `pages ${plan.pages.map(([n]) => n)}`);
      const missing = plan.pages.filter(([, m]) => m).map(([name, m]) => `${name}:${m}`);
      expect(missing.join() === 'p7:tones', `without tones or line art: ${missing}`);
      expect(plan.summary.includes('12') && plan.summary.includes('p7'), `summary “${plan.summary}”`);
    });

    const cases = [
      { label: 'two-tone, 3 mm of bleed', options: { bilevel: true, bleed: 3, trim: '' } },
      { label: 'in grey and colour, trimmed to B5', options: { bilevel: false, bleed: 0, trim: 'B5' } },
    ];
    for (const c of cases) {
      test(`${c.label}: the PDF and the sheet are dotw-preview's, the progress and the findings shown`, { skip }, async () => {
        const expected = nativeBook(pages, c.options);
        const book = bookSection(held.page);
        await book.setOptions(c.options);
        await book.watch();
        const end = await book.make();
        expect(end === 'done', `ended ${end}: ${await book.message()} ${await book.lines()}`);
        sameFile('PDF', await book.link('book-pdf'), expected.pdf);
        sameFile('contact sheet', await book.link('book-sheet'), expected.sheet);
        expect((await book.link('book-pdf')).name === 'book.pdf', 'the PDF is not saved as book.pdf');
        expect((await book.link('book-sheet')).name === 'book-sheet.png', 'the sheet is not saved as book-sheet.png');

        const seen = (await book.seen()).filter((s, i, all) => i === 0 || s !== all[i - 1]);
        const counted = seen.filter((s) => /^page \d+ of 12$/.test(s));
        expect(counted.length > 0, `no “page N of 12” among ${JSON.stringify(seen)}`);
        const numbers = counted.map((s) => Number(s.split(' ')[1]));
        expect(numbers.every((n, i) => n >= 1 && n <= 12 && (i === 0 || n > numbers[i - 1])), `pages counted ${numbers}`);
        const [key] = await book.status();
        expect(key === 'bookDone', `status ${key}`);
        const bar = await book.progress();
        expect(bar.value === 12 && bar.max === 12, `progress ${bar.value} of ${bar.max}`);

        // The preflight's findings, each as the tool says it, with the pages it names.
        const findings = await book.findings();
        expect(findings.length > 0, 'no finding shown');
        for (const f of findings) {
          expect(expected.stderr.includes(f.text), `“${f.text}” is not among dotw-preview's lines:\n${expected.stderr}`);
          expect(f.pages.split(' ').every((name) => twelve.includes(name)) && f.shown.includes(f.pages.split(' ')[0]),
            `finding ${JSON.stringify(f)}`);
        }
        expect(findings.some((f) => f.pages.split(' ').includes('p5')), `p5, twice as large, is not named: ${JSON.stringify(findings)}`);
      });
    }
  });

  test('pages dropped onto the pages\' box are chosen there, as through #book-bases', { skip }, async () => {
    const pages = writeBook('dropped', { names: ['p10', 'p2', 'p1'], noTones: ['p10', 'p2', 'p1'] });
    const p = await session.open();
    try {
      const files = pages.baseFiles.map((path) => [path.split('/').pop(), readFileSync(path).toString('base64')]);
      await p.page.evaluate(`document.getElementById('book').dataset.state = 'planning';
        (() => {
          const list = new DataTransfer();
          for (const [name, base64] of ${JSON.stringify(files)})
            list.items.add(new File([Uint8Array.from(atob(base64), (c) => c.charCodeAt(0))], name, { type: 'image/png' }));
          const box = document.getElementById('book-bases').closest('.drop');
          box.dispatchEvent(new DragEvent('dragover', { dataTransfer: list, bubbles: true, cancelable: true }));
          box.dispatchEvent(new DragEvent('drop', { dataTransfer: list, bubbles: true, cancelable: true }));
        })()`);
      const book = bookSection(p);
      expect(await book.settled() === 'ready', await book.message());
      const plan = await book.plan();
      expect(plan.pages.map(([n]) => n).join() === 'p1,p2,p10', JSON.stringify(plan.pages));
    } finally {
      await p.close();
    }
  });

  test('a book of line art alone, no tones chosen, is the tool\'s book of the same pages', { skip }, async () => {
    const names = ['p1', 'p2', 'p10'];
    const pages = writeBook('lineart-only', { names, noTones: names });
    const expected = nativeBook(pages, { bilevel: true });
    expect(expected.status === 0 && expected.pdf, `dotw-preview exited ${expected.status}: ${expected.stderr}`);
    const p = await session.open({ query: `?source-date-epoch=${kEpoch}` });
    try {
      const book = bookSection(p);
      expect(await book.choose('book-bases', pages.baseFiles) === 'ready', await book.message());
      const plan = await book.plan();
      expect(plan.pages.map(([n, m]) => `${n}:${m}`).join() === 'p1:tones,p2:tones,p10:tones', JSON.stringify(plan.pages));
      expect(await book.make() === 'done', `${await book.message()} ${await book.lines()}`);
      sameFile('PDF', await book.link('book-pdf'), expected.pdf);
      sameFile('contact sheet', await book.link('book-sheet'), expected.sheet);
    } finally {
      await p.close();
    }
  });

  test('a page that cannot be read fails the book as it fails the tool\'s: no PDF, the page and its lines shown', { skip }, async () => {
    const pages = writeBook('failing', { names: ['p1', 'p2', 'p3', 'p4'] });
    // p3's line art cut short after its header.
    const cut = pages.baseFiles[2];
    writeFileSync(cut, readFileSync(cut).subarray(0, 60));
    const expected = nativeBook(pages, { bilevel: true });
    expect(expected.status === 1 && !expected.pdf, `dotw-preview exited ${expected.status} with${expected.pdf ? '' : 'out'} a PDF`);
    const p = await session.open({ query: `?source-date-epoch=${kEpoch}` });
    try {
      const book = bookSection(p);
      expect(await book.choose('book-bases', pages.baseFiles) === 'ready', await book.message());
      expect(await book.choose('book-layers', pages.layerFiles) === 'ready', await book.message());
      expect(await book.make() === 'failed', 'the book was made');
      expect(await book.link('book-pdf') === null, 'a PDF is offered');
      const failures = await book.failures();
      expect(failures.length === 1 && failures[0][0] === 'p3', `failures ${JSON.stringify(failures)}`);
      // The tool's lines, as the page's workers name the files: pages/p3.png.
      const native = expected.stderr;
      const said = failures[0][1].replace(/^p3\s*/, '').trim();
      expect(said && native.includes(said.split('\n')[0]), `“${said}” is not among dotw-preview's lines:\n${native}`);
      const lines = (await book.lines()).trim();
      expect(lines && native.includes(lines.split('\n').at(-1)), `the book's lines “${lines}”, not among:\n${native}`);
      if (expected.sheet) sameFile('contact sheet', await book.link('book-sheet'), expected.sheet);
      const [key] = await book.status();
      expect(key === 'bookFailed', `status ${key}`);
    } finally {
      await p.close();
    }
  });

  test('other files chosen while a book is made stop it; the book of the new files is theirs', { skip }, async () => {
    const first = writeBook('first', { names: twelve, width: 400, height: 560 });
    const second = writeBook('second', { names: ['p1', 'p2', 'p9', 'p10'], noTones: ['p2'] });
    const expected = nativeBook(second, { bilevel: true });
    const p = await session.open({ query: `?source-date-epoch=${kEpoch}&book-workers=1` });
    try {
      const book = bookSection(p);
      expect(await book.choose('book-bases', first.baseFiles) === 'ready', await book.message());
      expect(await book.choose('book-layers', first.layerFiles) === 'ready', await book.message());
      await book.start();
      await p.page.waitFor(`document.getElementById('book').dataset.status === 'bookPage'`, { what: 'a page of the first book' });
      const during = await book.status();
      // The first book stops: the section goes to the new files' plan instead.
      const state = await book.choose('book-bases', stringOrder(second.baseFiles));
      expect(/^page \d+ of 12$/.test(during[1]), `status while making: ${during}`);
      expect(state === 'ready', `after other files: ${state}`);
      expect(await book.link('book-pdf') === null, 'the stopped book is offered');
      expect(await book.choose('book-layers', stringOrder(second.layerFiles)) === 'ready', await book.message());
      const plan = await book.plan();
      expect(plan.pages.map(([n, m]) => n + (m ? `:${m}` : '')).join() === 'p1,p2:tones,p9,p10', `plan ${JSON.stringify(plan.pages)}`);
      expect(await book.make() === 'done', `${await book.message()} ${await book.lines()}`);
      sameFile('PDF', await book.link('book-pdf'), expected.pdf);
      sameFile('contact sheet', await book.link('book-sheet'), expected.sheet);
    } finally {
      await p.close();
    }
  });
});
