// The page as a user works it, through the DevTools protocol: files chosen in the file inputs,
// options clicked, the render button pressed, the download caught where the browser saves it.
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

// initScript: run in the page before its own scripts (to stand in for another browser).
// lang: the language to set once it is open (the page keeps the last one chosen in its
// storage, which the pages of one browser share); null leaves the page's own choice.
export async function openPage(browser, url, { width = 1280, height = 1400, initScript = null, lang = 'en' } = {}) {
  const page = await browser.newPage();
  const downloads = mkdtempSync(join(tmpdir(), 'dotw-downloads-'));
  await page.send('Emulation.setDeviceMetricsOverride',
    { width, height, deviceScaleFactor: 1, mobile: false });
  await browser.send('Browser.setDownloadBehavior',
    { behavior: 'allowAndName', downloadPath: downloads, eventsEnabled: true });
  // Uncaught errors of the page and its worker, for the report of a failing case.
  const errors = [];
  browser.onEvent((m) => {
    if (m.method === 'Runtime.exceptionThrown')
      errors.push(m.params.exceptionDetails.exception?.description || m.params.exceptionDetails.text);
  });
  if (initScript) await page.send('Page.addScriptToEvaluateOnNewDocument', { source: initScript });
  await page.goto(url);
  await page.waitFor(`document.getElementById('app').dataset.state !== 'loading'`,
    { what: 'the module to load' });

  const api = {
    page, errors,
    state: () => page.evaluate(`document.getElementById('app').dataset.state`),
    text: (id) => page.evaluate(`document.getElementById(${JSON.stringify(id)}).textContent`),
    // Every message shown: beside the layer's and the base's controls, and below the buttons.
    visibleMessage: () => page.evaluate(
      `['layer-error', 'base-error', 'message'].map((id) => document.getElementById(id))
        .filter((m) => !m.hidden).map((m) => m.textContent).join(' ')`),
    status: () => page.evaluate(`[document.getElementById('app').dataset.status, document.getElementById('status').textContent]`),
    progress: () => page.evaluate(
      `(() => { const p = document.getElementById('progress'); return { value: p.value, max: p.max }; })()`),

    // Chooses a file in the input `id` (or clears it) and waits until the page has read it.
    async chooseFile(id, path) {
      const { root } = await page.send('DOM.getDocument', { depth: 0 });
      const { nodeId } = await page.send('DOM.querySelector', { nodeId: root.nodeId, selector: `#${id}` });
      // Emptied first, so that choosing the same file again is a change, as it is for a user.
      await page.evaluate(`document.getElementById(${JSON.stringify(id)}).value = '';
        document.getElementById('app').dataset.state = 'reading'`);
      await page.send('DOM.setFileInputFiles', { nodeId, files: [path] });
      return page.waitFor(`(s => s !== 'reading' && s)(document.getElementById('app').dataset.state)`,
        { what: `the page to read ${path}` });
    },
    async clearBase() {
      await page.evaluate(`document.getElementById('base-clear').disabled || document.getElementById('base-clear').click()`);
    },
    async choose(name, value) {
      await page.evaluate(`document.querySelector('input[name=${name}][value="${value}"]').click()`);
    },
    async setLanguage(lang) {
      await page.evaluate(`document.querySelector('[data-lang=${lang}]').click()`);
    },
    // Presses the render button; resolves with the final state ('done' or 'error').
    async render({ onPoll, timeoutMs = 120000 } = {}) {
      const enabled = await page.evaluate(`!document.getElementById('render').disabled`);
      if (!enabled) throw new Error('the render button is disabled');
      await page.evaluate(`document.getElementById('render').click()`);
      const until = Date.now() + timeoutMs;
      for (;;) {
        const s = await api.state();
        if (s === 'done' || s === 'error') return s;
        if (onPoll) await onPoll();
        if (Date.now() > until) throw new Error('rendering did not finish');
        await new Promise((r) => setTimeout(r, 20));
      }
    },
    // Clicks the download button and returns the bytes the browser saved.
    async download() {
      // Both events are caught from the start: a small file may be saved before the browser
      // has told us it began.
      let guid = null, name = null;
      const finished = new Set();
      const done = new Promise((resolve, reject) => {
        const timer = setTimeout(() => page.evaluate(`[document.getElementById('message').textContent,
          document.getElementById('app').dataset.download]`)
          .then(([m, d]) => reject(new Error(`the download did not finish (page: ${d}; guid ${guid})${m ? `: the page says ${m}` : ''}`)), reject), 60000);
        browser.onEvent(function listener(m) {
          if (m.method === 'Browser.downloadWillBegin' && guid === null) {
            guid = m.params.guid;
            name = m.params.suggestedFilename;
          } else if (m.method === 'Browser.downloadProgress' &&
                     (m.params.state === 'completed' || m.params.state === 'canceled')) {
            finished.add(m.params.guid);
          }
          if (guid !== null && finished.has(guid)) {
            clearTimeout(timer);
            browser.offEvent(listener);
            resolve();
          }
        });
      });
      // Chromium drops a download now and then when a page saves many in a row (about one in
      // eleven less than a second apart): without a sign of it in 3 s, the button is pressed
      // again. The page saves the same file each time.
      const click = () => page.evaluate(`document.getElementById('download').click()`);
      await click();
      for (let tries = 1; guid === null && tries < 20; tries++) {
        const begun = await Promise.race([done.then(() => true, () => true),
          new Promise((r) => setTimeout(() => r(guid !== null), 3000))]);
        if (!begun && guid === null) await click();
        else break;
      }
      await done;
      const file = join(downloads, guid);
      const bytes = readFileSync(file);
      rmSync(file);
      return { bytes, name };
    },
    async screenshot(path) {
      const { data } = await page.send('Page.captureScreenshot', { format: 'png', captureBeyondViewport: false });
      writeFileSync(path, Buffer.from(data, 'base64'));
    },
    async reload() {
      await page.goto(url);
      await page.waitFor(`document.getElementById('app').dataset.state !== 'loading'`, { what: 'the module to load again' });
    },
    async close() {
      await page.send('Page.close').catch(() => {});
      rmSync(downloads, { recursive: true, force: true });
    },
  };
  if (lang) await api.setLanguage(lang);
  return api;
}
