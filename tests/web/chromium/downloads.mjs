// The page's downloads, byte for byte the files dotw-preview built on zlib alone writes from the
// same pictures (the page's module holds the same PNG writer, with zlib as its deflater), with
// the SIMD128 module in all the page's workers; the progress bar; the same pixels from a
// dotw-preview that deflates through ISA-L.
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { before, describe, test } from 'node:test';

import { config, needs } from '../config.mjs';
import { fixtures, work } from '../fixtures.mjs';
import { compareImages, expect, inBrowser, kCases, onePage, runCase, watchProgress } from '../harness.mjs';
import { decodePng } from '../png.mjs';

describe('downloads: the same bytes as dotw-preview on zlib alone', () => {
  const session = inBrowser();
  const held = onePage(session);
  before(async () => {
    expect(await held.page.page.evaluate(`document.getElementById('app').dataset.module`) === 'simd',
      'Chromium did not get the SIMD128 module');
  });

  for (const c of kCases)
    test(`same bytes as the native library (SIMD128 module, all workers): ${c.label}`, () => runCase(held.page, c));

  test('the progress bar climbs tile row by tile row to the last tile', async () => {
    const p = held.page;
    // 16 x 11 tiles.
    await p.clearBase();
    expect(await p.chooseFile('layer-file', fixtures.large) === 'ready', await p.visibleMessage());
    await p.page.evaluate(watchProgress);
    expect(await p.render() === 'done', await p.visibleMessage());
    const seen = (await p.page.evaluate('window.__progressSeen'))
      .filter((v, i, all) => i === 0 || v[0] !== all[i - 1][0]);
    expect(seen.length >= 10, `only ${seen.length} updates`);
    for (let i = 1; i < seen.length; i++)
      expect(seen[i][0] > seen[i - 1][0], `went from ${seen[i - 1][0]} to ${seen[i][0]}`);
    expect(seen.at(-1)[0] === 176 && seen.at(-1)[1] === 176, `ended at ${seen.at(-1)}`);
  });

  test('dotw-preview deflating through ISA-L writes the pixels of the page\'s downloads',
    { skip: needs('DOTW_WEB_PREVIEW_ISAL') }, async () => {
      for (const c of kCases.slice(0, 8)) {
        const out = join(work, 'isal.png');
        // --effort fast: every band through ISA-L (the default effort deflates the bands that
        // compress well with zlib in both builds, which would leave little to compare).
        const argv = ['--effort', 'fast', '--mode', c.operation, '--channels', String(c.channels)];
        if (c.base) argv.push('--base', fixtures[c.base]);
        execFileSync(config.previewIsal, [...argv, fixtures[c.layer], out], { stdio: ['ignore', 'ignore', 'inherit'] });
        const bytes = await runCase(held.page, c);
        const isal = readFileSync(out);
        expect(!isal.equals(bytes), 'ISA-L wrote the bytes of zlib: the check compares nothing');
        compareImages(decodePng(isal), decodePng(bytes));
      }
    });
});
