// The browser tests, tests/web/chromium/*.mjs, one file per room of the page, each a process of
// node's test runner with its own headless Chromium and server:
//
//   node --test tests/web/chromium/*.mjs                        (every file, side by side)
//   node --test --test-name-pattern='TIFF' tests/web/chromium/readers.mjs   (some checks of one)
//
// Their names are not the runner's names for test files, so `node --test tests/web/` runs the
// page's pure helpers alone. What they are given comes from the environment (scripts/test.sh
// sets every one):
//
//   DOTW_WEB_SITE          the built site folder (default build/web/site)
//   DOTW_WEB_PREVIEW       dotw-preview built on zlib alone, whose bytes the page's downloads
//                          must have (default build/no-isal/tools/preview/dotw-preview)
//   DOTW_WEB_AXE           axe-core's axe.min.js (default build/node/node_modules/axe-core/axe.min.js)
//   DOTW_WEB_PREVIEW_ISAL  a dotw-preview that deflates through ISA-L: the same pixels in other
//                          bytes (no default: its check is skipped without it)
//   DOTW_WEB_SCREENSHOTS   the folder for the screenshots (no default: none are taken)
//   DOTW_WEB_WITHOUT_WINDOWS_PACKAGE
//                          1: the checks of the release zip in the site's downloads/ skip,
//                          saying so, where the Windows package was not built before the page
//                          (install.mjs; never under CI=true, where they fail)
//   DOTW_WEB_SKIP_BOOK     set: the checks that make a book are skipped when the site has no
//                          book module (dotw-book.js); unset, they fail without it
//
// The defaults are the folders of the CMake presets, under the source tree; relative paths
// given are taken from the current folder. A path that is needed and missing fails the tests
// that need it, with the variable to set.
import { existsSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export const sourceTree = fileURLToPath(new URL('../..', import.meta.url));

function required(variable, fallback, what, inside = null) {
  const given = process.env[variable];
  const path = given ? resolve(given) : join(sourceTree, fallback);
  if (!existsSync(inside ? join(path, inside) : path))
    throw new Error(`${variable}: no ${what} at ${path}${inside ? ` (no ${inside} in it)` : ''}; ` +
      `build it or set ${variable}`);
  return path;
}

function optional(variable) {
  const given = process.env[variable];
  return given ? resolve(given) : null;
}

export const config = {
  get site() { return required('DOTW_WEB_SITE', 'build/web/site', 'built site (the web preset)', 'index.html'); },
  get preview() {
    return required('DOTW_WEB_PREVIEW', 'build/no-isal/tools/preview/dotw-preview', 'dotw-preview built on zlib alone (the no-isal preset)');
  },
  get axe() { return required('DOTW_WEB_AXE', 'build/node/node_modules/axe-core/axe.min.js', 'axe-core (npm axe-core)'); },
  previewIsal: optional('DOTW_WEB_PREVIEW_ISAL'),
  screenshots: optional('DOTW_WEB_SCREENSHOTS'),
};

// The skip option of a check that needs an optional path: false when it is given.
export const needs = (variable) => (process.env[variable] ? false : `set ${variable} to run it`);
