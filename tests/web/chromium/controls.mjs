// The page's controls and states as a user works them: the mode's name, files chosen or dropped,
// a base of another size, the keyboard, no stale result after any order of clicks, the status
// in each state, a bad file's reason in view at 360 px, the language kept, the links on.
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { describe, test } from 'node:test';

import { config } from '../config.mjs';
import { fixtures, tiffPixels, work } from '../fixtures.mjs';
import { compareFiles, expect, inBrowser, nativeResult, onePage } from '../harness.mjs';
import { decodePng } from '../png.mjs';
import { encodeTiffPages } from '../tiff.mjs';

const kDisplayName = '「600dpi 50線 黒白」';
const key = async (p, name, code, text) => {
  await p.page.send('Input.dispatchKeyEvent', { type: 'keyDown', key: name, code: name, windowsVirtualKeyCode: code, ...(text ? { text } : {}) });
  await p.page.send('Input.dispatchKeyEvent', { type: 'keyUp', key: name, code: name, windowsVirtualKeyCode: code });
};

describe('controls: files, options, keys, the status and the language', () => {
  const session = inBrowser();

  describe('one page, worked in turn', () => {
    const held = onePage(session);
    test('the catalogue\'s display name is shown, decoded from Shift_JIS', async () => {
      const page = held.page;
      expect(await page.state() === 'ready', `state ${await page.state()}`);
      const name = await page.text('mode-name');
      expect(name === kDisplayName, `shown: ${JSON.stringify(name)}`);
      expect((await page.text('mode-key')).includes('dotw'), 'key not shown');
      expect(await page.page.evaluate(`(d => d.tagName === 'DETAILS' && !d.open)(document.getElementById('mode-key').closest('details'))`),
        'the key is not behind a closed details toggle');
      await page.setLanguage('ja');
      const ja = [await page.text('mode-name'), await page.text('mode-key')];
      await page.setLanguage('en');
      expect(ja[0] === kDisplayName, 'name changed with the language');
      expect(ja[1].includes('識別名'), 'key line not in Japanese');
    });

    test('pictures dropped onto the boxes open as the layer and the base, same bytes', async () => {
      const page = held.page;
      await page.clearBase();
      const drop = async (box, path) => {
        const base64 = readFileSync(path).toString('base64');
        await page.page.evaluate(`document.getElementById('app').dataset.state = 'reading';
          (() => {
            const bytes = Uint8Array.from(atob('${base64}'), (c) => c.charCodeAt(0));
            const files = new DataTransfer();
            files.items.add(new File([bytes], '${path.split('/').pop()}', { type: 'image/png' }));
            const box = document.getElementById('${box}');
            box.dispatchEvent(new DragEvent('dragover', { dataTransfer: files, bubbles: true, cancelable: true }));
            box.dispatchEvent(new DragEvent('drop', { dataTransfer: files, bubbles: true, cancelable: true }));
          })()`);
        return page.page.waitFor(`(s => s !== 'reading' && s)(document.getElementById('app').dataset.state)`);
      };
      expect(await drop('layer-drop', fixtures.opaque) === 'ready', await page.visibleMessage());
      expect(await drop('base-drop', fixtures.opaqueBase) === 'ready', await page.visibleMessage());
      expect((await page.text('base-info')).startsWith('opaque-base.png'), 'base not shown');
      await page.choose('operation', 'merge');
      await page.choose('channels', 3);
      await page.choose('coverage', 'ramp');
      expect(await page.render() === 'done', await page.visibleMessage());
      compareFiles((await page.download()).bytes,
        nativeResult({ layer: fixtures.opaqueAsRamp, base: fixtures.opaqueBase, operation: 'merge', channels: 3 }));
    });

    test('a base of another size is refused with a clear message', async () => {
      const page = held.page;
      await page.clearBase();
      expect(await page.chooseFile('layer-file', fixtures.layer) === 'ready', await page.visibleMessage());
      expect(await page.chooseFile('base-file', fixtures.smallBase) === 'error', 'accepted');
      const message = await page.visibleMessage();
      expect(message.includes('10 × 10') && message.includes('150 × 97') && message.includes('same size'),
        `message: ${JSON.stringify(message)}`);
      expect(await page.page.evaluate(`document.getElementById('render').disabled`), 'render enabled');
      await page.clearBase();
      expect(await page.page.evaluate(`!document.getElementById('render').disabled`), 'render still disabled');
    });

    test('the page works from the keyboard: Tab reaches every control, Enter renders', async () => {
      const page = held.page;
      await page.clearBase();
      expect(await page.chooseFile('layer-file', fixtures.layer) === 'ready', await page.visibleMessage());
      await page.page.evaluate(`document.activeElement && document.activeElement.blur()`);
      const reached = new Set();
      for (let i = 0; i < 60; i++) {
        await key(page, 'Tab', 9);
        reached.add(await page.page.evaluate(`(e => e.id || e.name || e.dataset.lang || e.dataset.view || e.tagName)(document.activeElement)`));
      }
      for (const control of ['en', 'ja', 'layer-file', 'base-file', 'coverage', 'operation', 'channels', 'render', 'view', 'original', 'zoom', 'whole', 'zoomed', 'install-zip', 'install-ja', 'install-en'])
        expect(reached.has(control), `Tab never reaches ${control}; reached ${[...reached].join(' ')}`);
      await page.page.evaluate(`document.getElementById('render').focus()`);
      await key(page, 'Enter', 13, '\r');
      await page.page.waitFor(`document.getElementById('app').dataset.state === 'done'`, { what: 'rendering by Enter' });
      // Enter on a scrolled 1:1 view brings its middle into the zoomed views.
      await page.choose('view', 'actual');
      const middle = await page.page.evaluate(`(() => {
        const zoom = document.getElementById('zoom');
        zoom.value = '8';
        zoom.dispatchEvent(new Event('change'));
        const actual = document.querySelector('[data-view=actual]');
        actual.style.height = '40px';
        actual.scrollTop = 20;
        actual.focus();
        return actual.scrollTop + actual.clientHeight / 2;
      })()`);
      await key(page, 'Enter', 13, '\r');
      const centres = await page.page.evaluate(`(() => {
        document.querySelector('[data-view=actual]').removeAttribute('style');
        return [...document.querySelectorAll('[data-view=zoomed]')].map((z) => z.scrollTop + z.clientHeight / 2);
      })()`);
      expect(Math.abs(centres[0] - middle * 8) <= 1 && centres[1] === centres[0],
        `zoomed views centred at ${centres}, expected ${middle * 8}`);
      await page.choose('view', 'whole');
    });
  });

  // No stale result: what is shown and saved always comes from the pictures open and says how
  // it was made; no order of clicks throws.
  describe('no stale result', () => {
    const held = onePage(session);
    const downloadEnabled = () => held.page.page.evaluate(`!document.getElementById('download').disabled`);
    const stale = () => held.page.page.evaluate(`document.getElementById('app').dataset.stale === 'true'`);
    const resultShown = () => held.page.page.evaluate(`document.getElementById('result-whole').width > 0`);
    const renderCase = async (c) => {
      const p = held.page;
      if (c.layer) expect(await p.chooseFile('layer-file', c.layer) === 'ready', await p.visibleMessage());
      await p.choose('operation', c.operation);
      await p.choose('channels', c.channels);
      expect(await p.render() === 'done', await p.visibleMessage());
    };
    test('before any rendering Download is disabled, and a click on it does nothing', async () => {
      const p = held.page;
      expect(!(await downloadEnabled()), 'Download enabled with no result');
      await p.page.evaluate(`document.getElementById('download').click()`);
      expect(p.errors.length === 0, p.errors.join(' '));
    });
    const failures = [
      ['a file that is no picture (a PSD)', 'drawing.psd', () => '8BPS\u0000\u0001 not read here'],
      ['an empty file', 'empty.png', () => ''],
      ['a damaged TIFF', 'cut.tif', () => readFileSync(fixtures.tiffCut)],
    ];
    for (const [what, name, content] of failures) {
      for (const which of ['layer', 'base']) {
        test(`after a rendering, ${what} opened as the ${which} clears the result and disables Download`, async () => {
          const p = held.page;
          await p.clearBase();
          await renderCase({ layer: fixtures.layer, operation: 'merge', channels: 3 });
          expect(await downloadEnabled() && await resultShown(), 'no result to begin with');
          mkdirSync(join(work, 'refused'), { recursive: true });
          const path = join(work, 'refused', name);
          writeFileSync(path, content());
          expect(await p.chooseFile(`${which}-file`, path) === 'error', 'opened');
          expect(!(await downloadEnabled()), 'Download still enabled');
          expect(!(await resultShown()), 'the old result still shown');
          await p.page.evaluate(`document.getElementById('download').click()`);
          expect(p.errors.length === 0, p.errors.join(' '));
          if (which === 'layer') {
            expect(await p.page.evaluate(`document.getElementById('render').disabled`), 'Render enabled without a layer');
            expect(await p.page.evaluate(`document.getElementById('original-whole').width === 0`), 'the old original still shown');
          }
        });
      }
    }
    test('after a rendering, a change of mode, channels or coverage marks the result out of date; the download keeps its own name and pixels', async () => {
      const p = held.page;
      await p.clearBase();
      await p.choose('coverage', 'full');
      await renderCase({ layer: fixtures.opaque, operation: 'merge', channels: 3 });
      expect(!(await stale()), 'stale straight after rendering');
      const merged = nativeResult({ layer: fixtures.opaque, operation: 'merge', channels: 3 });
      for (const [name, value, back] of [['operation', 'blend', 'merge'], ['channels', 1, 3], ['coverage', 'ramp', 'full']]) {
        await p.choose(name, value);
        expect(await stale(), `not out of date after choosing ${name} ${value}`);
        const note = await p.text('stale');
        expect(note.includes('Over the base, keeping its transparency, Colour'), `the note says ${JSON.stringify(note)}`);
        const { bytes, name: file } = await p.download();
        expect(file.endsWith('-dotw-merge-3.png'), `saved as ${file} after choosing ${name} ${value}`);
        compareFiles(bytes, merged);
        await p.choose(name, back);
        expect(!(await stale()), `still out of date after choosing ${name} ${back} again`);
      }
      await p.choose('operation', 'blend');
      await p.setLanguage('ja');
      expect((await p.text('stale')).includes('もう一度'), 'no Japanese note');
      await p.setLanguage('en');
      expect(await p.render() === 'done', await p.visibleMessage());
      expect(!(await stale()), 'out of date after rendering again');
      expect((await p.download()).name.endsWith('-dotw-blend-3.png'), 'new result under the old name');
    });
    test('removing or replacing the base after a rendering drops the result', async () => {
      const p = held.page;
      await p.clearBase();
      expect(await p.chooseFile('layer-file', fixtures.layer) === 'ready', await p.visibleMessage());
      expect(await p.chooseFile('base-file', fixtures.base) === 'ready', await p.visibleMessage());
      await renderCase({ operation: 'merge', channels: 3 });
      await p.clearBase();
      expect(!(await downloadEnabled()) && !(await resultShown()), 'result of the removed base kept');
      await renderCase({ operation: 'merge', channels: 3 });
      expect(await p.chooseFile('base-file', fixtures.base) === 'ready', await p.visibleMessage());
      expect(!(await downloadEnabled()) && !(await resultShown()), 'result without the base kept');
    });
  });

  test('the status says what to do next in each state, and a bad file then a good one leaves no trace', async () => {
    const p = await session.open();
    try {
      const seen = [];
      const at = async (want, english) => {
        const [state, text] = await p.status();
        seen.push(text);
        expect(state === want, `status ${state} (${text}), not ${want}`);
        if (english) expect(text.includes(english), `status says ${JSON.stringify(text)}`);
      };
      const value = (id) => p.page.evaluate(`document.getElementById('${id}').value`);
      const hidden = (id) => p.page.evaluate(`document.getElementById('${id}').hidden`);
      const enabled = (id) => p.page.evaluate(`!document.getElementById('${id}').disabled`);
      await at('nextLayer', 'Choose a layer picture');
      expect(await p.chooseFile('layer-file', fixtures.empty) === 'error', 'opened');
      await at('nextAfterBadLayer', 'Choose another layer picture');
      expect(await value('layer-file') === '', 'the file control still names the bad file');
      expect(!(await hidden('layer-error')) && !(await enabled('render')), 'no error shown, or Render enabled');
      expect(await p.chooseFile('layer-file', fixtures.layer) === 'ready', await p.visibleMessage());
      await at('nextRender', 'Make the halftone');
      expect(await hidden('layer-error') && await p.visibleMessage() === '', `left: ${await p.visibleMessage()}`);
      expect(await enabled('render'), 'Render disabled');
      expect(await p.render() === 'done', await p.visibleMessage());
      await at('finished', 'Download the result');
      await p.choose('operation', 'blend');
      await at('nextRender', 'Make the halftone');
      await p.choose('operation', 'merge');
      expect(await p.chooseFile('base-file', fixtures.smallBase) === 'error', 'a base of another size opened');
      await at('nextAfterBadBase', 'base picture');
      expect(!(await hidden('base-error')) && await hidden('layer-error'), 'the size message is not beside the base');
      await p.clearBase();
      await at('nextRender');
      expect(await p.chooseFile('base-file', fixtures.notPicture) === 'error', 'a text file opened');
      await at('nextAfterBadBase');
      expect(await value('base-file') === '', 'the base control still names the bad file');
      expect(await p.chooseFile('base-file', fixtures.base) === 'ready', await p.visibleMessage());
      await at('nextRender');
      expect(await hidden('base-error'), 'the base error stays');
      await p.setLanguage('ja');
      const [, ja] = await p.status();
      await p.setLanguage('en');
      expect(ja.includes('網点にする'), `Japanese status ${ja}`);
      for (const text of [...seen, ja]) expect(!/^Ready|準備ができました/.test(text), `status ${text}`);
    } finally {
      await p.close();
    }
  });

  test('at 360 px a bad file\'s reason is in view beside its control, without scrolling', async () => {
    const p = await session.open({ width: 360, height: 640 });
    try {
      // The layer's control from the top of the page; the base's where the user has it in view.
      for (const [id, path] of [['layer-file', fixtures.notPicture], ['base-file', fixtures.empty]]) {
        const from = await p.page.evaluate(`(e => { if (e.id === 'base-file') e.scrollIntoView({ block: 'center' }); return scrollY; })(document.getElementById('${id}'))`);
        expect(await p.chooseFile(id, path) === 'error', 'opened');
        const box = await p.page.evaluate(`(() => {
          const m = document.getElementById('${id.replace('-file', '-error')}');
          const r = m.getBoundingClientRect();
          return { top: r.top, bottom: r.bottom, height: innerHeight, scrolled: scrollY,
            role: m.getAttribute('role'), box: m.closest('.drop') && m.closest('.drop').id };
        })()`);
        expect(box.role === 'alert', `role ${box.role}`);
        expect(box.box === id.replace('-file', '-drop'), `the message is in ${box.box}`);
        expect(box.scrolled === from && box.top >= 0 && box.bottom <= box.height,
          `message at ${box.top}–${box.bottom} of ${box.height}, scrolled from ${from} to ${box.scrolled}`);
        await p.page.evaluate('scrollTo(0, 0)');
      }
    } finally {
      await p.close();
    }
  });

  test('the language chosen is kept across a reload', async () => {
    const p = await session.open();
    try {
      await p.setLanguage('ja');
      await p.reload();
      const lang = await p.page.evaluate('document.documentElement.lang');
      const pressed = await p.page.evaluate(`document.querySelector('[data-lang=ja]').getAttribute('aria-pressed')`);
      expect(lang === 'ja' && pressed === 'true', `after a reload: lang ${lang}, 日本語 pressed ${pressed}`);
      expect((await p.text('status')).includes('レイヤーの絵'), `status ${await p.text('status')}`);
      await p.setLanguage('en');
      await p.reload();
      expect(await p.page.evaluate('document.documentElement.lang') === 'en', 'English not kept');
    } finally {
      await p.close();
    }
  });

  // One page number for both, as --page N: a layer of 4 pages (RGBA) over bases of 4 and 2
  // pages (RGB), every page its own pixels. Each file is also written a page at a time, for
  // dotw-preview's result of a layer and a base on pages of their own.
  describe('the page selectors of a multi-page layer and base move together', () => {
    const held = onePage(session);
    // The layer clear on its left third, where the base's own page shows through.
    const clearLeft = (px) => {
      for (let i = 0; i < 90 * 70; i++) if (i % 90 < 30) px[i * 4 + 3] = 0;
      return px;
    };
    const pages = (samples, count, seed) => Array.from({ length: count }, (_, k) =>
      ({ width: 90, height: 70, options: { samples, photometric: 2, extra: samples === 4 ? 2 : null },
        pixels: samples === 4 ? clearLeft(tiffPixels(4, seed + k)) : tiffPixels(samples, seed + k) }));
    const files = {};
    const write = (name, list) => {
      mkdirSync(join(work, 'selectors'), { recursive: true });
      files[name] = join(work, 'selectors', `${name}.tif`);
      writeFileSync(files[name], encodeTiffPages(list));
      list.forEach((one, k) => writeFileSync(join(work, 'selectors', `${name}-${k + 1}.tif`), encodeTiffPages([one])));
    };
    write('layer', pages(4, 4, 70));
    write('base', pages(3, 4, 80));
    write('short', pages(3, 2, 90));
    const pageOf = (name, page) => join(work, 'selectors', `${name}-${page}.tif`);
    // dotw-preview's result: with --page, for the same page of both files; else for a layer
    // and a base of one page each.
    const tool = (argv) => {
      const out = join(work, 'selectors', 'tool.png');
      execFileSync(config.preview, ['--mode', 'merge', '--channels', '3', ...argv, out], { stdio: ['ignore', 'ignore', 'inherit'] });
      const file = readFileSync(out);
      return { ...decodePng(file), file };
    };
    const shown = (which) => held.page.page.evaluate(`(s => s.parentElement.hidden ? null : s.value)(document.getElementById('${which}-page'))`);
    const choosePage = async (which, page) => {
      await held.page.page.evaluate(`document.getElementById('app').dataset.state = 'reading';
        (s => { s.value = '${page}'; s.dispatchEvent(new Event('change', { bubbles: true })); })(document.getElementById('${which}-page'))`);
      return held.page.page.waitFor(`(s => s !== 'reading' && s)(document.getElementById('app').dataset.state)`);
    };
    const renderAndCompare = async (expected) => {
      const p = held.page;
      await p.choose('operation', 'merge');
      await p.choose('channels', 3);
      expect(await p.render() === 'done', await p.visibleMessage());
      compareFiles((await p.download()).bytes, expected);
    };

    const cases = [
      // [what, which selector, page, the other's file, the other's page shown after]
      ['page 3 for the layer takes the 4-page base to page 3', 'layer', 3, 'base', 3],
      ['page 2 for the base takes the layer to page 2', 'base', 2, 'base', 2],
      ['page 4 for the layer takes the base to page 4', 'layer', 4, 'base', 4],
      ['page 1 for the base takes the layer back to page 1', 'base', 1, 'base', 1],
    ];
    for (const [what, which, page, baseName, otherPage] of cases) {
      test(what, async () => {
        const p = held.page;
        if (!(await p.text('base-info')).startsWith(`${baseName}.tif`)) {
          await p.clearBase();
          expect(await p.chooseFile('layer-file', files.layer) === 'ready', await p.visibleMessage());
          expect(await p.chooseFile('base-file', files[baseName]) === 'ready', await p.visibleMessage());
        }
        expect(await choosePage(which, page) === 'ready', await p.visibleMessage());
        const other = which === 'layer' ? 'base' : 'layer';
        expect(await shown(which) === String(page), `the ${which}'s selector shows ${await shown(which)}`);
        expect(await shown(other) === String(otherPage), `the ${other}'s selector shows ${await shown(other)}, not ${otherPage}`);
        expect((await p.text(`${other}-info`)).includes(`page ${otherPage} of 4`), await p.text(`${other}-info`));
        await renderAndCompare(tool(['--page', String(page), '--base', files[baseName], files.layer]));
      });
    }

    test('a base of 2 pages stays on its page when the layer goes to page 3, and follows it back to page 1', async () => {
      const p = held.page;
      await p.clearBase();
      expect(await p.chooseFile('layer-file', files.layer) === 'ready', await p.visibleMessage());
      expect(await p.chooseFile('base-file', files.short) === 'ready', await p.visibleMessage());
      expect(await choosePage('base', 2) === 'ready', await p.visibleMessage());
      expect(await shown('layer') === '2', `the layer's selector shows ${await shown('layer')}, not 2`);
      expect(await choosePage('layer', 3) === 'ready', await p.visibleMessage());
      expect(await shown('layer') === '3' && await shown('base') === '2',
        `selectors show layer ${await shown('layer')}, base ${await shown('base')}`);
      expect((await p.text('base-info')).includes('page 2 of 2'), await p.text('base-info'));
      await renderAndCompare(tool(['--base', pageOf('short', 2), pageOf('layer', 3)]));
      expect(await choosePage('layer', 1) === 'ready', await p.visibleMessage());
      expect(await shown('base') === '1', `the base's selector shows ${await shown('base')}, not 1`);
      await renderAndCompare(tool(['--page', '1', '--base', files.short, files.layer]));
    });

    test('a multi-page base opened under a layer on page 3 opens at page 3', async () => {
      const p = held.page;
      await p.clearBase();
      expect(await p.chooseFile('layer-file', files.layer) === 'ready', await p.visibleMessage());
      expect(await choosePage('layer', 3) === 'ready', await p.visibleMessage());
      expect(await p.chooseFile('base-file', files.base) === 'ready', await p.visibleMessage());
      expect(await shown('base') === '3' && await shown('layer') === '3',
        `selectors show layer ${await shown('layer')}, base ${await shown('base')}`);
      await renderAndCompare(tool(['--page', '3', '--base', files.base, files.layer]));
    });
  });

  test('the page links to the release zip, its checksum and the install notes in both languages', async () => {
    const p = await session.open();
    try {
      const version = readFileSync(resolve(config.site, '..', 'CMakeCache.txt'), 'utf8').match(/CMAKE_PROJECT_VERSION:STATIC=([0-9.]+)/)[1];
      const links = await p.page.evaluate(`Object.fromEntries(['install-zip', 'install-sum', 'install-ja', 'install-en']
        .map((id) => [id, { href: document.getElementById(id).getAttribute('href'), text: document.getElementById(id).textContent }]))`);
      expect(links['install-zip'].href === `downloads/dotw-${version}-windows-x86.zip` &&
        links['install-zip'].text.includes(version), JSON.stringify(links['install-zip']));
      expect(links['install-sum'].href === `downloads/dotw-${version}-windows-x86.zip.sha256`, links['install-sum'].href);
      for (const lang of ['ja', 'en']) {
        const { status, body } = await p.page.evaluate(`fetch(${JSON.stringify(links[`install-${lang}`].href)})
          .then(async (r) => ({ status: r.status, body: await r.text() }))`);
        expect(status === 200 && body.includes(`dotw ${version}`) && !body.includes('@PROJECT_VERSION@'),
          `${lang} notes: ${status} ${body.slice(0, 60)}`);
      }
    } finally {
      await p.close();
    }
  });
});
