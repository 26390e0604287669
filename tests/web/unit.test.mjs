// The page's pure helpers in node (node --test tests/web/): the strings, the
// pixel helpers and the status, imported from web/ as the page imports them.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { bandsFor, compositeOver, firstCoveredTile, moveFocus, rampCoverage, thumbSpan,
  withCoverage } from '../../web/pixels.js';
import { nextStep } from '../../web/state.js';
import { bookArgv, bookStep, inPageOrder, pageName, parseBleed, planSummary, sharedName } from '../../web/book_plan.js';
import { format, kText, reasonText, startingLanguage } from '../../web/strings.js';

// ---- strings

test('every text is there in both languages, with the same fields to fill', () => {
  const fields = (s) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort().join();
  assert.deepEqual(Object.keys(kText.ja).sort(), Object.keys(kText.en).sort());
  for (const key of Object.keys(kText.en))
    assert.equal(fields(kText.ja[key]), fields(kText.en[key]), `fields of ${key}`);
});

test('format fills every field and refuses a key that does not exist', () => {
  assert.equal(format('en', 'progress', { done: 3, total: 9 }), '3 of 9 tiles');
  assert.equal(format('ja', 'progress', { done: 3, total: 9 }), '9 枚中 3 枚');
  assert.throws(() => format('en', 'noSuchText'));
});

test('a reason of the tool is said in the page\'s language by its key, else as the tool said it', () => {
  const said = 'has signed 16-bit samples; this tool reads unsigned ones: save it with unsigned samples';
  const found = { key: 'tiffSignedSamples', values: [['bits', '16']] };
  assert.equal(reasonText('en', found, said), said);
  assert.equal(reasonText('ja', found, said), kText.ja.tiffSignedSamples.replace('{bits}', '16'));
  const libtiff = { key: 'tiffDamaged', values: [['detail', 'TIFFReadDirectory: bad']] };
  assert.match(reasonText('ja', libtiff, ''), /TIFFReadDirectory: bad/);
  for (const unknown of [null, {}, { key: 'noSuchReason', values: [] }])
    assert.equal(reasonText('ja', unknown, 'something else'), 'something else');
});

test('the language kept from the last visit wins over the browser\'s', () => {
  const cases = [[null, 'ja-JP', 'ja'], [null, 'en-GB', 'en'], ['en', 'ja', 'en'], ['ja', 'en-US', 'ja'],
    ['xx', 'ja', 'ja'], [undefined, undefined, 'en']];
  for (const [stored, browser, want] of cases) assert.equal(startingLanguage(stored, browser), want, `${stored} ${browser}`);
});

test('the Japanese words name no mode, channel or key in jargon', () => {
  for (const key of ['operationMerge', 'operationBlend', 'channels3', 'channels1', 'channelsLegend', 'operationLegend'])
    assert.doesNotMatch(kText.ja[key], /merge|blend|チャンネル|キー/, key);
});

// ---- pixels

test('the original as drawn: the layer over its base, plain alpha compositing', () => {
  const cases = [
    // layer, base, drawn
    [[10, 20, 30, 255], [200, 200, 200, 255], [10, 20, 30, 255]],
    [[10, 20, 30, 0], [200, 100, 50, 255], [200, 100, 50, 255]],
    [[0, 0, 0, 128], [255, 255, 255, 255], [127, 127, 127, 255]],
    [[255, 0, 0, 128], [0, 0, 255, 0], [255, 0, 0, 128]],
    [[0, 0, 0, 0], [0, 0, 0, 0], [0, 0, 0, 0]],
    [[100, 100, 100, 64], [200, 200, 200, 128], [160, 160, 160, 160]],
  ];
  for (const [layer, base, drawn] of cases) {
    assert.deepEqual(Array.from(compositeOver(new Uint8ClampedArray(layer), new Uint8ClampedArray(base))), drawn,
      `${layer} over ${base}`);
  }
  const alone = new Uint8ClampedArray([1, 2, 3, 4]);
  assert.equal(compositeOver(alone, null), alone);
});

test('coverage: the ramp from 255 at the top to 0 at the bottom, or full', () => {
  assert.deepEqual([0, 1, 2, 3].map((y) => rampCoverage(y, 4)), [255, 170, 85, 0]);
  assert.equal(rampCoverage(0, 1), 255);
  const rgba = new Uint8ClampedArray(2 * 3 * 4).fill(9);
  const ramp = withCoverage(rgba, 2, 3, 'ramp');
  assert.deepEqual([3, 7, 11, 15, 19, 23].map((i) => ramp[i]), [255, 255, 128, 128, 0, 0]);
  assert.ok(withCoverage(rgba, 2, 3, 'full').every((v, i) => (i % 4 === 3 ? v === 255 : v === 9)));
  assert.equal(withCoverage(rgba, 2, 3, 'own'), rgba);
});

test('the zoom opens on the first tile row with coverage', () => {
  const width = 200, height = 300;
  const rgba = new Uint8ClampedArray(width * height * 4);
  assert.deepEqual(firstCoveredTile(rgba, width, height), { x: 0.5, y: 0.5 });
  rgba[(150 * width + 170) * 4 + 3] = 1; // tile (2, 2)
  assert.deepEqual(firstCoveredTile(rgba, width, height), { x: 160 / 200, y: 160 / 300 });
  rgba[(130 * width + 5) * 4 + 3] = 255; // tile (0, 2): the same row, further left
  assert.deepEqual(firstCoveredTile(rgba, width, height), { x: 32 / 200, y: 160 / 300 });
  rgba[(64 * width + 199) * 4 + 3] = 3; // tile (3, 1), a partial tile at the right edge
  assert.deepEqual(firstCoveredTile(rgba, width, height), { x: 196 / 200, y: 96 / 300 });
  assert.deepEqual(firstCoveredTile(rgba, width, height, 'ramp'), { x: 32 / 200, y: 32 / 300 });
});

test('arrow keys move the zoom a twentieth of the picture, a fifth with Shift, and stay inside', () => {
  const near = (a, b) => Math.abs(a.x - b.x) < 1e-9 && Math.abs(a.y - b.y) < 1e-9;
  const cases = [
    ['ArrowRight', false, { x: 0.55, y: 0.5 }], ['ArrowLeft', false, { x: 0.45, y: 0.5 }],
    ['ArrowDown', false, { x: 0.5, y: 0.55 }], ['ArrowUp', false, { x: 0.5, y: 0.45 }],
    ['ArrowRight', true, { x: 0.7, y: 0.5 }],
  ];
  for (const [key, shift, want] of cases) assert.ok(near(moveFocus({ x: 0.5, y: 0.5 }, key, shift), want), key);
  assert.deepEqual(moveFocus({ x: 0.98, y: 0.01 }, 'ArrowRight', true), { x: 1, y: 0.01 });
  assert.deepEqual(moveFocus({ x: 0.5, y: 0.01 }, 'ArrowUp'), { x: 0.5, y: 0 });
  assert.equal(moveFocus({ x: 0.5, y: 0.5 }, 'Enter'), null);
});

test('bands of whole tile rows cover every row once, for any number of workers', () => {
  for (const height of [1, 64, 65, 1300, 7016])
    for (const count of [1, 2, 3, 8, 32]) {
      const bands = bandsFor(height, count);
      let next = 0;
      for (const b of bands.filter((x) => x.rows > 0)) {
        assert.equal(b.firstRow, next);
        assert.equal(b.firstRow % 64, 0);
        next += b.rows;
      }
      assert.equal(next, height, `${height} rows, ${count} workers`);
    }
  const spans = bandsFor(1300, 3).map((b) => thumbSpan(b.firstRow, b.rows, 1300, 333));
  assert.equal(spans.reduce((n, s) => n + s.rows, 0), 333);
});

// ---- the status

test('the status says what to do next in every state, never just "ready"', () => {
  const layer = { name: 'a.png' };
  const base = { moduleReady: true, reading: null, running: null, layerError: null, baseError: null,
    layer, sizesMatch: true, result: null, failed: false };
  const cases = [
    [{ moduleReady: false }, 'loadingModule'],
    [{ layer: null }, 'nextLayer'],
    [{ reading: 'b.png' }, 'reading'],
    [{ layer: null, layerError: ['errEmpty', {}] }, 'nextAfterBadLayer'],
    [{ baseError: ['errEmpty', {}] }, 'nextAfterBadBase'],
    [{ sizesMatch: false }, 'nextAfterBadBase'],
    [{}, 'nextRender'],
    [{ running: { done: 0, total: 9 } }, 'rendering'],
    [{ running: { done: 3, total: 9 } }, 'progress'],
    [{ result: { total: 9, seconds: '0.10' } }, 'finished'],
    [{ failed: true }, 'nextAfterFailure'],
  ];
  for (const [change, key] of cases) {
    const [got] = nextStep({ ...base, ...change });
    assert.equal(got, key, JSON.stringify(change));
    for (const lang of ['en', 'ja']) assert.doesNotMatch(format(lang, got, {}), /^Ready\.?$|^準備ができました/);
  }
});

// ---- the book

test('the book\'s command line is the tool\'s, each option as dotw-preview takes it', () => {
  const tail = ['--base-dir', 'pages', '--pdf', 'book/book.pdf', '--contact-sheet', 'book/sheet.png'];
  const cases = [
    [{ bilevel: true, bleed: 0, trim: '' }, ['--mode', 'blend', '--bilevel', ...tail, 'tones']],
    [{ bilevel: false, bleed: 0, trim: '' }, ['--mode', 'blend', ...tail, 'tones']],
    [{ bilevel: true, bleed: 3, trim: 'B5' }, ['--mode', 'blend', '--bilevel', ...tail, '--bleed', '3', '--trim', 'B5', 'tones']],
    [{ bilevel: false, bleed: 0.5, trim: 'A4' }, ['--mode', 'blend', ...tail, '--bleed', '0.5', '--trim', 'A4', 'tones']],
  ];
  for (const [options, argv] of cases) assert.deepEqual(bookArgv(options), argv, JSON.stringify(options));
  assert.throws(() => bookArgv({ bilevel: true, bleed: 0, trim: 'Letter' }));
});

test('the bleed is 0 to 20 mm, as the tool takes it', () => {
  const cases = [['0', 0], ['', 0], [' 3 ', 3], ['2.5', 2.5], ['20', 20], ['20.5', null], ['-1', null], ['3mm', null],
    ['1e1', null], ['.5', null], ['abc', null]];
  for (const [text, mm] of cases) assert.equal(parseBleed(text), mm, JSON.stringify(text));
});

test('the plan is shown in its own order, with the pages that lack tones or line art', () => {
  // The tool's natural order, which string order is not: nothing here sorts it again.
  const names = ['p1', 'p2', 'p3', 'p9', 'p10', 'p11', 'p20'];
  const plan = { ok: true, pages: names.map((name) => ({ name: name === 'p3' ? `pages/${name}.png` : `tones/${name}.tif`, layer: name === 'p3' || name === 'p11' ? '' : `tones/${name}.png`,
    base: name === 'p20' ? '' : `pages/${name}.png` })) };
  const summary = planSummary(plan);
  assert.deepEqual(summary.pages.map((p) => p.name), names);
  assert.deepEqual(summary.pages.map((p) => p.index), names.map((_, i) => i));
  assert.deepEqual(summary.noTones, ['p3', 'p11']);
  assert.deepEqual(summary.noBase, ['p20']);
  for (const [name, shown] of [['/layers/p10.png', 'p10'], ['/bases/cover.final.tiff', 'cover.final'], ['p7', 'p7'],
    ['/layers/scan.tif page 2', 'scan.tif page 2'], ['/bases/表紙.jpg', '表紙']])
    assert.equal(pageName(name), shown, name);
  assert.equal(sharedName([{ name: 'p1.png' }, { name: 'p2.png' }, { name: 'p1.png' }]), 'p1.png');
  assert.equal(sharedName([{ name: 'p1.png' }, { name: 'p1.tif' }]), null);
});

test('pages finished in any order are handed on in page order, each once', () => {
  for (const arrival of [[0, 1, 2, 3, 4], [4, 3, 2, 1, 0], [2, 0, 4, 1, 3], [1, 0, 3, 2, 4]]) {
    const handed = [];
    const order = inPageOrder((index, item) => handed.push([index, item]));
    for (const index of arrival) order.put(index, `blob ${index}`);
    assert.deepEqual(handed, [0, 1, 2, 3, 4].map((i) => [i, `blob ${i}`]), `arrival ${arrival}`);
    assert.equal(order.waiting, 0);
    assert.equal(order.handed, 5);
  }
  const order = inPageOrder(() => {});
  order.put(1, 'a');
  assert.throws(() => order.put(1, 'b'));
  order.put(0, 'c');
  assert.throws(() => order.put(0, 'd'));
});

test('the book\'s status says what to do next, or how far the book is', () => {
  const base = { bases: 12, planning: false, plan: { ok: true, pages: [] }, bleedOk: true, running: null, result: null, failed: false };
  const cases = [
    [{ bases: 0 }, 'bookNextBases'],
    // Pages without tones go into the book as they are: tones are not asked for.
    [{ bases: 3 }, 'bookNextMake'],
    [{ planning: true }, 'bookPlanning'],
    [{ plan: null }, 'bookNextAfterBadPlan'],
    [{ plan: { ok: false, lines: 'x' } }, 'bookNextAfterBadPlan'],
    [{ plan: null, error: true }, 'bookNextAfterError'],
    [{}, 'bookNextMake'],
    [{ bleedOk: false }, 'bookNextBleed'],
    [{ running: { done: 0, total: 12 } }, 'bookStarting'],
    [{ running: { done: 7, total: 12 } }, 'bookPage'],
    [{ running: { done: 12, total: 12, writing: true } }, 'bookWriting'],
    [{ result: { ok: true, pages: 12, seconds: '1.0' } }, 'bookDone'],
    [{ result: { ok: false, pages: 12 } }, 'bookFailed'],
    [{ failed: true }, 'bookFailed'],
  ];
  for (const [change, key] of cases) assert.equal(bookStep({ ...base, ...change })[0], key, JSON.stringify(change));
  const [key, values] = bookStep({ ...base, running: { done: 7, total: 24 } });
  assert.equal(format('en', key, values), 'page 7 of 24');
  assert.equal(format('ja', key, values), '24ページ中7ページ目');
});
