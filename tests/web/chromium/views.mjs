// The page's views, each painted from the result: the whole picture, the 1:1 view and the zoom;
// the original as drawn; the zoom's start on coverage; the arrow keys.
import { readFileSync } from 'node:fs';
import { describe, test } from 'node:test';

import { fixtures } from '../fixtures.mjs';
import { expect, inBrowser, nativeResult, onePage } from '../harness.mjs';
import { decodePng } from '../png.mjs';

describe('views: the whole picture, 1:1, the zoom and the original', () => {
  const session = inBrowser();

  describe('the result\'s views', () => {
    const held = onePage(session);
    const expected = () => nativeResult({ layer: fixtures.steps, operation: 'blend', channels: 3 });
    // The 1:1 and zoomed views' pixels against the result's: blend is opaque, so the canvas
    // holds the exact bytes.
    const viewPixels = (id, x, y) => held.page.page.evaluate(`Array.from(document.getElementById('${id}')
      .getContext('2d').getImageData(${x}, ${y}, 1, 1).data)`);
    const resultPixel = (x, y) => Array.from(expected().rgba.subarray((y * 600 + x) * 4, (y * 600 + x) * 4 + 4));
    // The stripes' picture rendered, as the tests below look at it.
    const rendered = async () => {
      const p = held.page;
      if (await p.page.evaluate(`window.__stepsRendered === true`)) return;
      expect(await p.chooseFile('layer-file', fixtures.steps) === 'ready', await p.visibleMessage());
      await p.choose('operation', 'blend');
      await p.choose('channels', 3);
      expect(await p.render() === 'done', await p.visibleMessage());
      await p.page.evaluate(`window.__stepsRendered = true`);
    };

    test('the whole picture fits its box, keeps its shape, and shows every band where it belongs', async () => {
      const p = held.page;
      await rendered();
      const view = await p.page.evaluate(`(() => {
        const c = document.getElementById('result-whole'), box = c.parentElement;
        const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        const stripes = [];
        for (let k = 0; k < 9; k++) {
          let sum = 0, n = 0;
          // The middle of each 200-row stripe, away from its edges.
          const y0 = Math.round((k * 200 + 60) * c.height / 1800), y1 = Math.round((k * 200 + 140) * c.height / 1800);
          for (let y = y0; y < y1; y++) for (let x = 0; x < c.width; x++) { sum += data[(y * c.width + x) * 4 + 1]; n++; }
          stripes.push(sum / n);
        }
        return { width: c.width, height: c.height, boxWidth: box.clientWidth, boxHeight: box.clientHeight, stripes };
      })()`);
      expect(view.width <= view.boxWidth && view.height <= view.boxHeight, `${view.width}x${view.height} in ${view.boxWidth}x${view.boxHeight}`);
      expect(view.height === Math.floor(view.boxHeight) || view.width === Math.floor(view.boxWidth), 'does not fill its box');
      expect(Math.abs(view.width / view.height - 600 / 1800) < 0.01, `shape ${view.width}x${view.height}`);
      for (let k = 0; k < 9; k++) {
        let sum = 0, n = 0;
        for (let y = k * 200 + 60; y < k * 200 + 140; y++)
          for (let x = 0; x < 600; x++) { sum += expected().rgba[(y * 600 + x) * 4 + 1]; n++; }
        expect(Math.abs(view.stripes[k] - sum / n) < 10, `stripe ${k}: ${view.stripes[k].toFixed(1)} shown, ${(sum / n).toFixed(1)} in the result`);
      }
    });

    test('a click in the whole picture brings that point into the zoomed views, painted with the result', async () => {
      const p = held.page;
      await rendered();
      await p.page.evaluate(`(c => { const r = c.getBoundingClientRect();
        c.dispatchEvent(new MouseEvent('click', { clientX: r.left + r.width * 0.25, clientY: r.top + r.height * 0.75 })); })(document.getElementById('result-whole'))`);
      const at = await p.page.evaluate(`(() => {
        const v = document.querySelector('[data-view=zoomed]:has(#result-zoom)');
        const z = Number(document.getElementById('zoom').value);
        return { x: (v.scrollLeft + v.clientWidth / 2) / z, y: (v.scrollTop + v.clientHeight / 2) / z, left: v.scrollLeft, top: v.scrollTop, z,
          // A click lands on a whole pixel of the whole-picture view.
          step: 600 / document.getElementById('result-whole').width };
      })()`);
      expect(Math.abs(at.x - 150) <= at.step + 1 && Math.abs(at.y - 1350) <= at.step + 1,
        `zoomed views centred on ${at.x}, ${at.y}, not within ${at.step + 1} of 150, 1350`);
      // Pixel (i, j) of the zoomed view's canvas is picture pixel (left / z + i / z, …).
      for (const [i, j] of [[1, 1], [37, 90], [150, 201]]) {
        const x = Math.floor((at.left + i) / at.z), y = Math.floor((at.top + j) / at.z);
        const shown = await viewPixels('result-zoom', i, j);
        expect(shown.join() === resultPixel(x, y).join(), `zoomed (${i}, ${j}) shows ${shown}, result (${x}, ${y}) is ${resultPixel(x, y)}`);
      }
    });

    test('the 1:1 view, scrolled anywhere, shows the result\'s own pixels', async () => {
      const p = held.page;
      await rendered();
      await p.choose('view', 'actual');
      for (const [left, top] of [[0, 0], [123, 917], [600, 1800]]) {
        const at = await p.page.evaluate(`(() => {
          const v = document.querySelector('[data-view=actual]:has(#result)');
          v.scrollLeft = ${left}; v.scrollTop = ${top};
          v.dispatchEvent(new Event('scroll'));
          return { left: v.scrollLeft, top: v.scrollTop };
        })()`);
        for (const [i, j] of [[0, 0], [5, 77], [31, 200]]) {
          const shown = await viewPixels('result', i, j);
          const want = resultPixel(at.left + i, at.top + j);
          expect(shown.join() === want.join(), `scrolled to ${at.left}, ${at.top}: (${i}, ${j}) shows ${shown}, result has ${want}`);
        }
      }
      await p.choose('view', 'whole');
    });
  });

  describe('the original and the zoom', () => {
    const held = onePage(session);
    const originalPixels = (width = 150, height = 97) => held.page.page.evaluate(`(() => {
      const c = document.getElementById('original');
      return Array.from(c.getContext('2d').getImageData(0, 0, ${width}, ${height}).data);
    })()`);
    // The layer over an opaque base, with coverage alpha(x, y): each channel rounded.
    const drawnOver = (layer, base, width, height, alpha) => {
      const out = [];
      for (let y = 0; y < height; y++) {
        for (let x = 0; x < width; x++) {
          const i = (y * width + x) * 4, a = alpha(i, y);
          for (let c = 0; c < 3; c++) out.push(Math.round((layer[i + c] * a + base[i + c] * (255 - a)) / 255));
          out.push(255);
        }
      }
      return out;
    };
    const firstDifference = (shown, want, width) => {
      const at = shown.findIndex((v, i) => v !== want[i]);
      return at < 0 ? null : `pixel (${(at >> 2) % width}, ${Math.floor((at >> 2) / width)}) channel ${at & 3}: shown ${shown[at]}, drawn ${want[at]}`;
    };
    test('"original" shows the layer over its base, and the toggle the layer alone', async () => {
      const p = held.page;
      expect(await p.chooseFile('layer-file', fixtures.layer) === 'ready', await p.visibleMessage());
      expect(await p.chooseFile('base-file', fixtures.opaqueBase150) === 'ready', await p.visibleMessage());
      await p.choose('view', 'actual');
      const shown = await originalPixels();
      const layer = decodePng(readFileSync(fixtures.layer)).rgba;
      const base = decodePng(readFileSync(fixtures.opaqueBase150)).rgba;
      const differs = firstDifference(shown, drawnOver(layer, base, 150, 97, (i) => layer[i + 3]), 150);
      expect(differs === null, differs);
      await p.choose('original', 'layer');
      const alone = await originalPixels();
      const see = alone.filter((v, i) => i % 4 === 3 && v < 255).length;
      expect(see > 1000, `the layer alone shows only ${see} pixels with transparency`);
      await p.choose('original', 'drawn');
      await p.choose('view', 'whole');
      await p.clearBase();
    });
    test('"original" draws an opaque layer with the coverage chosen: the ramp over its base, or all of it', async () => {
      const p = held.page;
      expect(await p.chooseFile('layer-file', fixtures.opaque) === 'ready', await p.visibleMessage());
      expect(await p.chooseFile('base-file', fixtures.opaqueRgbBase) === 'ready', await p.visibleMessage());
      await p.choose('view', 'actual');
      const layer = decodePng(readFileSync(fixtures.opaque)).rgba;
      const base = decodePng(readFileSync(fixtures.opaqueRgbBase)).rgba;
      try {
        // Full coverage on the top row, none on the bottom one, falling evenly between.
        for (const [coverage, alpha] of [['ramp', (i, y) => 255 - Math.floor((255 * y) / 69)], ['full', () => 255]]) {
          await p.choose('coverage', coverage);
          const differs = firstDifference(await originalPixels(130, 70), drawnOver(layer, base, 130, 70, alpha), 130);
          expect(differs === null, `coverage ${coverage}: ${differs}`);
        }
      } finally {
        await p.choose('view', 'whole');
        await p.clearBase();
      }
    });
    const zoomCentre = (id) => held.page.page.evaluate(`(() => {
      const v = document.getElementById('${id}').parentElement;
      const z = Number(document.getElementById('zoom').value);
      return { x: (v.scrollLeft + v.clientWidth / 2) / z, y: (v.scrollTop + v.clientHeight / 2) / z, left: v.scrollLeft / z, top: v.scrollTop / z,
        bottom: (v.scrollTop + v.clientHeight) / z };
    })()`);
    test('the zoomed pair opens on the first tile row that has coverage, and shows dots there', async () => {
      const p = held.page;
      await p.clearBase();
      expect(await p.chooseFile('layer-file', fixtures.lowCover) === 'ready', await p.visibleMessage());
      // The middle of tile (0, 3), as near the middle of the view as the picture's edge allows.
      const at = await zoomCentre('original-zoom');
      expect(Math.abs(at.y - 224) <= 1 && at.left === 0, `zoom centred on ${at.x}, ${at.y} from the left edge ${at.left}, not on 32, 224`);
      await p.choose('operation', 'blend');
      expect(await p.render() === 'done', await p.visibleMessage());
      const inked = await p.page.evaluate(`(() => {
        const c = document.getElementById('result-zoom');
        const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        let black = 0;
        for (let i = 0; i < d.length; i += 4) if (d[i] === 0 && d[i + 3] === 255) black++;
        return black;
      })()`);
      expect(inked > 100, `the zoomed result shows ${inked} black pixels`);
    });
    test('the arrow keys move the zoom in the whole view, Enter zooms there', async () => {
      const p = held.page;
      if (await p.page.evaluate(`document.getElementById('download').disabled`)) {
        expect(await p.chooseFile('layer-file', fixtures.lowCover) === 'ready', await p.visibleMessage());
        expect(await p.render() === 'done', await p.visibleMessage());
      }
      // From the middle, where the zoomed views can centre on any step.
      await p.page.evaluate(`(c => { const r = c.getBoundingClientRect();
        c.dispatchEvent(new MouseEvent('click', { clientX: r.left + r.width / 2, clientY: r.top + r.height / 2 })); })(document.getElementById('result-whole'))`);
      const start = await zoomCentre('result-zoom');
      await p.page.evaluate(`document.getElementById('result-whole').parentElement.focus()`);
      const key = async (k, code) => {
        await p.page.send('Input.dispatchKeyEvent', { type: 'keyDown', key: k, code: k, windowsVirtualKeyCode: code });
        await p.page.send('Input.dispatchKeyEvent', { type: 'keyUp', key: k, code: k, windowsVirtualKeyCode: code });
      };
      await key('ArrowRight', 39);
      await key('ArrowRight', 39);
      await key('ArrowUp', 38);
      const moved = await zoomCentre('result-zoom');
      expect(Math.abs(moved.x - (start.x + 0.1 * 300)) <= 1 && Math.abs(moved.y - (start.y - 0.05 * 400)) <= 1,
        `from ${start.x}, ${start.y} to ${moved.x}, ${moved.y}`);
      const other = await zoomCentre('original-zoom');
      expect(other.x === moved.x && other.y === moved.y, 'the zoomed original did not follow');
      await key('Enter', 13);
      const entered = await zoomCentre('result-zoom');
      expect(entered.x === moved.x && entered.y === moved.y, 'Enter moved the zoom elsewhere');
      const mark = await p.page.evaluate(`!document.querySelector('#result-whole + .focus').hidden`);
      expect(mark, 'no frame marks the zoomed part in the whole view');
      await p.choose('operation', 'merge');
    });
  });
});
