// The book's pure helpers, shared by its section, its engine and its workers (and node's tests):
// the tool's command line for the book, what the plan says, the status, and the pages handed on
// in their order whatever order they are finished in. Touches nothing else.

// Where each worker finds the pictures (mounted from the chosen files) and writes the book:
// folders of the module's working folder, named as an artist names them, so that the tool's lines
// about a page name it pages/p3.png as its own would in such a folder.
export const kBasesFolder = 'pages';
export const kLayersFolder = 'tones';
export const kOutFolder = 'book';
export const kPdfPath = 'book/book.pdf';
export const kSheetPath = 'book/sheet.png';
export const kTrims = ['B5', 'B4', 'A5', 'A4'];

// The bleed as the tool takes it: millimetres from 0 to 20; null for anything else.
export function parseBleed(text) {
  const t = String(text ?? '').trim();
  if (!/^\d+(\.\d+)?$/.test(t)) return t === '' ? 0 : null;
  const mm = Number(t);
  return mm >= 0 && mm <= 20 ? mm : null;
}

// dotw-preview's command line for the whole book (without the program's name): the pages
// blended onto white paper, the bases paired with the layers by stem, the PDF and the sheet.
// options: { bilevel, bleed (mm), trim ('' or one of kTrims) }.
export function bookArgv({ bilevel, bleed, trim }) {
  const argv = ['--mode', 'blend'];
  if (bilevel) argv.push('--bilevel');
  argv.push('--base-dir', kBasesFolder, '--pdf', kPdfPath, '--contact-sheet', kSheetPath);
  if (bleed > 0) argv.push('--bleed', String(bleed));
  if (trim) {
    if (!kTrims.includes(trim)) throw new Error(`no trim size ${trim}`);
    argv.push('--trim', trim);
  }
  argv.push(kLayersFolder);
  return argv;
}

// The name two chosen files share, or null: a folder holds one file of a name.
export function sharedName(files) {
  const seen = new Set();
  for (const f of files) {
    if (seen.has(f.name)) return f.name;
    seen.add(f.name);
  }
  return null;
}

// A page as the section names it: the tool's name for it (the picture's path in the worker's
// folders, with ' page N' for a page of a TIFF) without the folder and the extension, as the
// tool's findings name it: /layers/p10.png is p10.
export function pageName(name) {
  const file = String(name).slice(String(name).lastIndexOf('/') + 1);
  return file.replace(/\.[A-Za-z0-9]+$/, '');
}

// The plan's pages as the section lists them, in the plan's order (the tool's: natural order
// of the names, as dotw-preview makes the book): which have no tones, which have no line art.
export function planSummary(plan) {
  const pages = plan.pages.map((p, index) => ({ index, name: pageName(p.name), noTones: !p.layer, noBase: !p.base }));
  return {
    pages,
    noTones: pages.filter((p) => p.noTones).map((p) => p.name),
    noBase: pages.filter((p) => p.noBase).map((p) => p.name),
  };
}

// What the book's status line says, from the section's state alone.
// s: { bases (the count chosen), planning, plan ({ ok, pages } or null), error (the module or a
// worker failed, or the files cannot be taken), bleedOk, running
// ({ done, total, writing } or null), result ({ ok, pages, seconds } or null), failed }.
// Returns [key, values] of strings.js.
export function bookStep(s) {
  if (s.running) {
    if (s.running.writing) return ['bookWriting', {}];
    return s.running.done > 0 ? ['bookPage', { page: s.running.done, pages: s.running.total }]
      : ['bookStarting', { pages: s.running.total }];
  }
  if (!s.bases) return ['bookNextBases', {}];
  if (s.planning) return ['bookPlanning', {}];
  if (!s.plan && s.error) return ['bookNextAfterError', {}];
  if (!s.plan || !s.plan.ok) return ['bookNextAfterBadPlan', {}];
  if (s.result && s.result.ok) return ['bookDone', { pages: s.result.pages, seconds: s.result.seconds }];
  if (s.result || s.failed) return ['bookFailed', {}];
  if (!s.bleedOk) return ['bookNextBleed', {}];
  return ['bookNextMake', {}];
}

// Pages finished in any order, handed on in page order: put(index, item) keeps an item until
// every page before it has been handed on. deliver(index, item) is called once per page.
export function inPageOrder(deliver) {
  const waiting = new Map();
  let next = 0;
  return {
    put(index, item) {
      if (index < next || waiting.has(index)) throw new Error(`page ${index} handed in twice`);
      waiting.set(index, item);
      while (waiting.has(next)) {
        const ready = waiting.get(next);
        waiting.delete(next);
        deliver(next, ready);
        next++;
      }
    },
    get handed() { return next; },
    get waiting() { return waiting.size; },
  };
}
