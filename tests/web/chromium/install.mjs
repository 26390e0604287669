// The install section: every link answers 200 from the site as it is served, and the zip's
// bytes hash to what its .sha256 says. The zip and its checksum are copied into the site's
// downloads/ by the web build when the Windows package was built first (scripts/test.sh builds
// it first). A developer who has not built it can set DOTW_WEB_WITHOUT_WINDOWS_PACKAGE=1 to
// skip the checks of the zip, which then say so; under CI=true they fail all the same. A copy
// of the site without the zip must mark its link as missing, in both languages.
import { createHash } from 'node:crypto';
import { cpSync, existsSync, readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { config } from '../config.mjs';
import { work } from '../fixtures.mjs';
import { expect, inBrowser } from '../harness.mjs';
import { openPage } from '../page.mjs';
import { serveFolder } from '../server.mjs';

const version = readFileSync(resolve(config.site, '..', 'CMakeCache.txt'), 'utf8')
  .match(/CMAKE_PROJECT_VERSION:STATIC=([0-9.]+)/)[1];
const name = `dotw-${version}-windows-x86.zip`;
const haveZip = existsSync(join(config.site, 'downloads', name));
const kWithout = 'DOTW_WEB_WITHOUT_WINDOWS_PACKAGE';
const missing = `the site has no downloads/${name}: build the Windows package ` +
  '(cmake --preset windows-x86 && cmake --build --preset windows-x86-package) before the page';
// Skipped only where asked for, and never under CI.
const skipWithoutZip = !haveZip && process.env[kWithout] === '1' && process.env.CI !== 'true'
  ? `${missing} (skipped: ${kWithout}=1)` : false;

// Every link of the install section, fetched by the page from its own server: [id, href,
// status, bytes as base64 or null].
const fetchLinks = (page, { bytes = false } = {}) => page.evaluate(`Promise.all(
  [...document.querySelectorAll('#install a[href]')].map(async (a) => {
    const r = await fetch(a.href, { cache: 'no-store' });
    const body = new Uint8Array(await r.arrayBuffer());
    let text = null;
    if (${bytes}) { let s = ''; for (const b of body) s += String.fromCharCode(b); text = btoa(s); }
    return [a.id, a.getAttribute('href'), r.status, text];
  }))`);

describe('install: the zip, its checksum and the install notes from the served site', () => {
  const session = inBrowser();

  test('every link of the install section answers 200, and the zip hashes to its .sha256', { skip: skipWithoutZip }, async () => {
    expect(haveZip, `${missing}; or set ${kWithout}=1 to skip this check (not under CI)`);
    const p = await session.open();
    try {
      const links = await fetchLinks(p.page, { bytes: true });
      const ids = links.map(([id]) => id);
      for (const id of ['install-zip', 'install-sum', 'install-ja', 'install-en'])
        expect(ids.includes(id), `no ${id} among the install links: ${ids.join(' ')}`);
      for (const [id, href, status] of links) expect(status === 200, `${id} (${href}) answers ${status}`);
      const body = (id) => Buffer.from(links.find(([i]) => i === id)[3], 'base64');
      const zip = body('install-zip');
      const line = body('install-sum').toString('utf8');
      // As `sha256sum -c` reads it: the hash, two spaces, the file's name.
      const [, sum, file] = line.match(/^([0-9a-f]{64}) [ *](\S+)\n?$/) || [];
      expect(file === name, `the checksum file says ${JSON.stringify(line)}, not of ${name}`);
      const hash = createHash('sha256').update(zip).digest('hex');
      expect(sum === hash, `the zip served (${zip.length} bytes) hashes to ${hash}, its .sha256 says ${sum}`);
      expect(zip.subarray(0, 4).equals(Buffer.from([0x50, 0x4b, 3, 4])), 'the zip served is not a zip');
      await p.page.waitFor(`document.getElementById('app').dataset.downloads`, { what: 'the page to look for its zip' });
      expect(await p.page.evaluate(`document.getElementById('app').dataset.downloads`) === 'present' &&
        await p.page.evaluate(`document.getElementById('install-missing').hidden`), 'the zip is marked as missing');
    } finally {
      await p.close();
    }
  });

  // The site copied without its downloads: the notes still answer, the zip's link is marked.
  describe('a copy of the page without the Windows package', () => {
    let server = null;
    before(async () => {
      const copy = join(work, 'site-without-zip');
      cpSync(config.site, copy, { recursive: true, filter: (path) => !path.includes(`${join('downloads', 'dotw-')}`) });
      server = await serveFolder(copy);
    });
    after(async () => { await server?.close(); });

    test('marks the zip\'s link as not in this copy, in both languages; the notes answer 200', async () => {
      const p = await openPage(session.browser, server.url);
      try {
        await p.page.waitFor(`document.getElementById('app').dataset.downloads`, { what: 'the page to look for its zip' });
        expect(await p.page.evaluate(`document.getElementById('app').dataset.downloads`) === 'missing', 'the zip is taken as present');
        for (const [lang, words] of [['en', 'not in this copy of the page'], ['ja', 'zip が置かれていません']]) {
          await p.setLanguage(lang);
          const note = await p.page.evaluate(`(m => m.hidden ? null : m.textContent)(document.getElementById('install-missing'))`);
          expect(note && note.includes(words), `${lang}: the note beside the zip says ${JSON.stringify(note)}`);
        }
        await p.setLanguage('en');
        const status = Object.fromEntries((await fetchLinks(p.page)).map(([id, , s]) => [id, s]));
        expect(status['install-zip'] === 404 && status['install-ja'] === 200 && status['install-en'] === 200,
          `answers: ${JSON.stringify(status)}`);
      } finally {
        await p.close();
      }
    });
  });
});
