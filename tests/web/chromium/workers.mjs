// The page's workers: any number of them gives the same bytes (bands of whole tile rows, some
// workers idle when the picture has fewer tile rows than there are workers), the plain module
// in one worker too; a rendering started again, or dropped for another layer, leaves nothing of
// itself behind.
import { describe, test } from 'node:test';

import { fixtures } from '../fixtures.mjs';
import { compareFiles, expect, inBrowser, kCases, nativeResult, onePage, runCase } from '../harness.mjs';

describe('workers: any number of them, the same bytes; a rendering cancelled', () => {
  const session = inBrowser();

  describe('the plain module in one worker', () => {
    const held = onePage(session, { query: '?module=plain&workers=1' });
    test('?module=plain&workers=1 runs the plain module in one worker, and the page says so', async () => {
      const p = held.page;
      expect(await p.page.evaluate(`document.getElementById('app').dataset.module`) === 'plain', 'not the plain module');
      expect(await p.page.evaluate(`document.getElementById('app').dataset.workers`) === '1', 'not one worker');
      const engine = await p.text('engine');
      expect(engine.includes('dotw.wasm') && engine.includes('1 workers'), engine);
    });
    for (const c of kCases)
      test(`same bytes as the native library (plain module, one worker): ${c.label}`, () => runCase(held.page, c));
  });

  const workerCases = [
    { label: '21 tile rows, merge over a base, 3 channels', layer: 'tall', base: 'tallBase', operation: 'merge', channels: 3 },
    { label: '21 tile rows, blend, 1 channel', layer: 'tall', operation: 'blend', channels: 1 },
    { label: '11 tile rows, blend over a base, 3 channels', layer: 'large', base: 'large', operation: 'blend', channels: 3 },
    { label: '2 tile rows, merge, 1 channel', layer: 'wholeTiles', operation: 'merge', channels: 1 },
  ];
  for (const workers of [1, 2, 3, 8]) {
    const plural = `${workers} worker${workers > 1 ? 's' : ''}`;
    describe(plural, () => {
      const held = onePage(session, { query: `?workers=${workers}` });
      test(`${plural}: the page says how many`, async () => {
        const p = held.page;
        expect(await p.page.evaluate(`document.getElementById('app').dataset.workers`) === String(workers), 'another count');
        expect((await p.text('engine')).includes(`${workers} workers`), await p.text('engine'));
      });
      for (const c of workerCases) test(`same bytes with ${plural}: ${c.label}`, () => runCase(held.page, c));
    });
  }

  describe('a rendering started again or dropped', () => {
    const held = onePage(session);
    const downloadEnabled = () => held.page.page.evaluate(`!document.getElementById('download').disabled`);
    test('starting again while a rendering runs cancels it: the result is the second one', async () => {
      const p = held.page;
      await p.clearBase();
      expect(await p.chooseFile('layer-file', fixtures.large) === 'ready', await p.visibleMessage());
      await p.choose('operation', 'merge');
      await p.choose('channels', 3);
      await p.page.evaluate(`(() => {
        const render = document.getElementById('render');
        render.click();
        document.querySelector('input[name=operation][value=blend]').click();
        document.querySelector('input[name=channels][value="1"]').click();
        render.click();
      })()`);
      await p.page.waitFor(`document.getElementById('app').dataset.state === 'done'`);
      // Late bands of the first job must not land in the second's result.
      await new Promise((r) => setTimeout(r, 300));
      const { bytes, name } = await p.download();
      expect(name.endsWith('-dotw-blend-1.png'), `saved as ${name}`);
      compareFiles(bytes, nativeResult({ layer: fixtures.large, operation: 'blend', channels: 1 }));
      const bar = await p.progress();
      expect(bar.value === bar.max, `progress ${bar.value} of ${bar.max}`);
    });
    test('opening another layer while a rendering runs drops that rendering', async () => {
      const p = held.page;
      await p.clearBase();
      expect(await p.chooseFile('layer-file', fixtures.large) === 'ready', await p.visibleMessage());
      await p.page.evaluate(`document.getElementById('render').click()`);
      expect(await p.chooseFile('layer-file', fixtures.layer) === 'ready', await p.visibleMessage());
      await new Promise((r) => setTimeout(r, 500));
      expect(await p.state() === 'ready', `state ${await p.state()}`);
      expect(!(await downloadEnabled()), 'a result of the previous layer');
      expect(p.errors.length === 0, p.errors.join(' '));
    });
  });
});
