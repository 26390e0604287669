// The page's two WebAssembly modules: what they export, and which one the page runs.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from 'node:test';

import { config } from '../config.mjs';
import { expect, inBrowser, kCases, runCase } from '../harness.mjs';

describe('modules: what each exports, and which one the page runs', () => {
  for (const file of ['dotw.wasm', 'dotw-simd.wasm']) {
    test(`${file} exports the five functions under their own names, and the compositing call`, () => {
      const wasm = new WebAssembly.Module(readFileSync(join(config.site, file)));
      const functions = WebAssembly.Module.exports(wasm).filter((e) => e.kind === 'function').map((e) => e.name);
      for (const name of ['get_blend_func_count', 'get_blend_func_key', 'get_blend_func_name', 'blend', 'merge',
        'dotw_composite_rows', 'malloc', 'free'])
        expect(functions.includes(name), `no export ${name}; exports: ${functions.join(' ')}`);
    });
  }

  const session = inBrowser();
  test('the page runs the SIMD128 module where the browser validates SIMD128, and says so', async () => {
    const simd = await session.open();
    try {
      const shown = await simd.text('engine');
      expect(await simd.page.evaluate(`document.getElementById('app').dataset.module`) === 'simd', 'not the SIMD module');
      expect(shown.includes('SIMD128') && shown.includes('dotw-simd.wasm'), `says ${JSON.stringify(shown)}`);
    } finally {
      await simd.close();
    }
  });

  // A browser without SIMD128: WebAssembly.validate refuses every module with a SIMD opcode.
  const noSimd = `(() => {
    const validate = WebAssembly.validate;
    WebAssembly.validate = (bytes) => !new Uint8Array(bytes.buffer || bytes).includes(0xfd) && validate(bytes);
  })()`;
  test('a browser without SIMD128 gets the plain module, and the page says so in both languages', async () => {
    const plain = await session.open({ initScript: noSimd });
    try {
      expect(await plain.state() === 'ready', `state ${await plain.state()}`);
      expect(await plain.page.evaluate(`document.getElementById('app').dataset.module`) === 'plain', 'not the plain module');
      const en = await plain.text('engine');
      expect(en.includes('plain WebAssembly') && en.includes('dotw.wasm') && en.includes('no SIMD128'), `says ${JSON.stringify(en)}`);
      await plain.setLanguage('ja');
      const ja = await plain.text('engine');
      expect(ja.includes('SIMD128 に対応していない') && ja.includes('dotw.wasm'), `says ${JSON.stringify(ja)}`);
      await runCase(plain, kCases[4]);
    } finally {
      await plain.close();
    }
  });
});
