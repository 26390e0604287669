// The book section: the pages and their tones chosen, the plan the book's module makes of them
// shown (how many pages, in which order, which have no tones), the options, the book made in
// workers (book_engine.js) with its progress, and what it made: the preflight's findings, the
// pages that failed, dotw-preview's own lines, and the PDF and the contact sheet to download.
// Every word comes from strings.js, in the language the page shows.

import { BookCancelled, BookWorkerError, createBookEngine } from './book_engine.js';
import { bookArgv, bookStep, pageName, parseBleed, planSummary, sharedName } from './book_plan.js';
import { takeDrops } from './drop.js';
import { plainAsked, simdValidates } from './simd.js';
import { format } from './strings.js';

const $ = (id) => document.getElementById(id);
const section = $('book');
const inputs = { bases: $('book-bases'), layers: $('book-layers') };

// The module and the date: as the browser offers and the address asks (?module=plain; and for
// the tests, ?source-date-epoch=N pins the PDF's dates as SOURCE_DATE_EPOCH does the tool's,
// ?book-workers=N the number of page workers).
function engineOptions() {
  const query = new URLSearchParams(location.search);
  const simd = !plainAsked(location.search) && simdValidates();
  const epochText = query.get('source-date-epoch');
  const epoch = epochText !== null && /^\d+$/.test(epochText) ? epochText : null;
  const workers = Number.parseInt(query.get('book-workers') || '', 10);
  return {
    script: new URL(simd ? './dotw-book-simd.js' : './dotw-book.js', import.meta.url).href,
    epoch,
    workers: workers >= 1 ? Math.min(workers, 16) : 0,
  };
}
const engine = createBookEngine(engineOptions());

const state = {
  files: null, // { bases: [File], layers: [File] }, as chosen
  planning: false,
  plan: null, // the module's plan: { ok, pages } or { ok: false, lines }
  running: null, // { done, total, writing, started }
  result: null, // { ok, pages, seconds, report, pdf (url), sheet (url), pdfSize, sheetSize }
  failed: false,
  message: null, // [key, values]
  lines: '', // dotw-preview's lines: the plan's refusal, or the book's end
};

const lang = () => (document.documentElement.lang === 'ja' ? 'ja' : 'en');
const t = (key, values) => format(lang(), key, values);

function options() {
  return {
    bilevel: $('book-bilevel').checked,
    bleed: parseBleed($('book-bleed').value),
    trim: $('book-trim').value,
  };
}
const argvNow = () => {
  const o = options();
  return bookArgv({ ...o, bleed: o.bleed ?? 0 });
};

function element(tag, text, props = {}) {
  const e = document.createElement(tag);
  if (text !== undefined && text !== null) e.textContent = text;
  Object.assign(e, props);
  return e;
}
const kilobytes = (bytes) => t('bookFileSize', { kb: Math.max(1, Math.round(bytes / 1024)) });

// Everything shown follows from `state` (and the language): called after every change.
function show() {
  const chosen = (files) => (files.length === 1 ? t('bookChosenOne') : files.length ? t('bookChosen', { count: files.length }) : '');
  $('book-bases-info').textContent = state.files ? chosen(state.files.bases) : '';
  $('book-layers-info').textContent = state.files ? chosen(state.files.layers) : '';

  const plan = state.plan && state.plan.ok ? planSummary(state.plan) : null;
  $('book-plan').hidden = !plan;
  if (plan) {
    const names = (list) => list.join(t('bookListSeparator'));
    $('book-plan-summary').textContent = t('bookPlanPages', { pages: plan.pages.length }) +
      (plan.noTones.length ? t('bookPlanNoTones', { names: names(plan.noTones) }) : '') +
      (plan.noBase.length ? t('bookPlanNoBase', { names: names(plan.noBase) }) : '');
    $('book-pages').replaceChildren(...plan.pages.map((p) => {
      const li = element('li', p.name);
      li.dataset.name = p.name;
      if (p.noTones || p.noBase) {
        li.dataset.missing = p.noTones ? 'tones' : 'base';
        li.append(' ', element('span', t(p.noTones ? 'bookPageNoTones' : 'bookPageNoBase'), { className: 'note' }));
      }
      return li;
    }));
  } else {
    $('book-pages').replaceChildren();
  }

  const bleed = parseBleed($('book-bleed').value);
  const bleedError = $('book-bleed-error');
  bleedError.hidden = bleed !== null;
  bleedError.textContent = bleed === null ? t('bookErrBleed') : '';
  $('book-bleed').setAttribute('aria-invalid', String(bleed === null));

  const [key, values] = bookStep({
    bases: state.files ? state.files.bases.length : 0,
    planning: state.planning,
    plan: state.plan,
    error: !!state.message,
    bleedOk: bleed !== null,
    running: state.running,
    result: state.result,
    failed: state.failed,
  });
  $('book-status').textContent = t(key, values);
  section.dataset.status = key;

  const bar = $('book-progress');
  if (state.running) {
    bar.max = Math.max(1, state.running.total);
    bar.value = state.running.done;
  } else if (state.result) {
    bar.max = Math.max(1, state.result.pages);
    bar.value = state.result.ok ? bar.max : bar.value;
  } else {
    bar.max = 1;
    bar.value = 0;
  }

  const m = $('book-message');
  m.hidden = !state.message;
  m.textContent = state.message ? t(...state.message) : '';

  const report = state.result ? state.result.report : null;
  const findings = report && Array.isArray(report.findings) ? report.findings : [];
  $('book-findings-box').hidden = !findings.length;
  $('book-findings').replaceChildren(...findings.map((f) => {
    // The tool names the page first where the finding is one page's ("p5: 2000x2800 at 600 dpi; ...").
    const names = (f.pages || []).map(pageName);
    const text = String(f.text);
    const named = !names.length || names.some((name) => text.startsWith(`${name}:`));
    const li = element('li', named ? text : t('bookFinding', { pages: names.join(t('bookListSeparator')), text }));
    li.dataset.pages = names.join(' ');
    li.dataset.text = text;
    return li;
  }));
  const failures = report && Array.isArray(report.pages) ? report.pages.filter((p) => !p.ok) : [];
  $('book-failures-box').hidden = !failures.length;
  $('book-failures').replaceChildren(...failures.map((p) => {
    const li = element('li');
    li.dataset.name = pageName(p.name);
    li.append(element('strong', pageName(p.name)), ' ', element('span', String(p.lines || '').trim(), { lang: 'en' }));
    return li;
  }));
  $('book-lines-box').hidden = !state.lines;
  $('book-lines').textContent = state.lines;

  const result = state.result;
  $('book-results').hidden = !result || (!result.pdf && !result.sheet);
  for (const [id, url, size] of [['book-pdf', result && result.pdf, result && result.pdfSize],
    ['book-sheet', result && result.sheet, result && result.sheetSize]]) {
    const a = $(id);
    a.parentElement.hidden = !url;
    if (url) a.href = url;
    else a.removeAttribute('href');
    $(`${id}-size`).textContent = url ? kilobytes(size) : '';
  }

  $('book-make').disabled = !state.plan || !state.plan.ok || state.planning || !!state.running || bleed === null;
  section.dataset.state = state.running ? 'running' : state.planning ? 'planning'
    : result ? (result.ok ? 'done' : 'failed') : state.failed ? 'failed'
      : !state.files || !state.files.bases.length ? 'empty'
        : state.plan && state.plan.ok ? 'ready' : 'refused';
}

// The book made last is dropped, with its downloads: nothing offered that does not come from
// the files and options now chosen.
function dropResult() {
  if (state.result) {
    for (const url of [state.result.pdf, state.result.sheet]) if (url) URL.revokeObjectURL(url);
  }
  state.result = null;
  state.failed = false;
  state.lines = state.plan && !state.plan.ok ? String(state.plan.lines || '') : '';
}

function failure(error) {
  if (error instanceof BookCancelled) return null;
  if (error instanceof BookWorkerError && error.stage === 'init') return ['bookErrModule', { why: error.message }];
  return ['bookErrStopped', { why: String((error && error.message) || error) }];
}

// Other files: any book on the way is stopped, and the module is asked for the new plan.
async function choose() {
  engine.cancel();
  state.running = null;
  state.plan = null;
  state.message = null;
  dropResult();
  const files = { bases: [...inputs.bases.files], layers: [...inputs.layers.files] };
  state.files = files;
  state.planning = false;
  const twice = sharedName(files.bases) || sharedName(files.layers);
  if (twice) state.message = ['bookErrDuplicate', { name: twice }];
  // Tones are not needed: pages without them go into the book as they are.
  if (!files.bases.length || twice) {
    show();
    return;
  }
  state.planning = true;
  show();
  try {
    const plan = await engine.plan(files, argvNow());
    if (state.files !== files) return;
    state.plan = plan;
    state.lines = plan.ok ? '' : String(plan.lines || '');
  } catch (error) {
    if (state.files !== files) return;
    state.message = failure(error);
  }
  state.planning = false;
  show();
}

async function make() {
  if (!state.plan || !state.plan.ok || state.running || parseBleed($('book-bleed').value) === null) return;
  const files = state.files;
  const total = state.plan.pages.length;
  state.message = null;
  dropResult();
  const running = { done: 0, total, writing: false, started: performance.now() };
  state.running = running;
  show();
  try {
    const { report, pdf, sheet } = await engine.make(files, argvNow(), total, (p) => {
      if (state.running !== running) return;
      Object.assign(running, p);
      show();
    });
    if (state.running !== running) return;
    state.running = null;
    const seconds = ((performance.now() - running.started) / 1000).toFixed(1);
    state.result = {
      ok: !!report.ok && !!pdf, pages: total, seconds, report,
      pdf: pdf ? URL.createObjectURL(new Blob([pdf], { type: 'application/pdf' })) : null,
      sheet: sheet ? URL.createObjectURL(new Blob([sheet], { type: 'image/png' })) : null,
      pdfSize: pdf ? pdf.byteLength : 0, sheetSize: sheet ? sheet.byteLength : 0,
    };
    state.lines = String(report.lines || '');
    show();
    if (state.result.pdf) $('book-pdf').focus();
  } catch (error) {
    if (state.running !== running) return;
    state.running = null;
    state.failed = true;
    state.message = failure(error);
    show();
  }
}

// A change of an option drops the book made with the old ones, and stops one on the way.
function optionChanged() {
  if (state.running) {
    engine.cancel();
    state.running = null;
  }
  dropResult();
  show();
}

for (const input of Object.values(inputs)) {
  input.addEventListener('change', choose);
  // The files dropped onto a box are chosen there.
  takeDrops(input.closest('.drop'), (files) => {
    if (!files.length) return;
    input.files = files;
    choose();
  });
}
for (const id of ['book-bilevel', 'book-trim']) $(id).addEventListener('change', optionChanged);
$('book-bleed').addEventListener('input', optionChanged);
$('book-form').addEventListener('submit', (e) => {
  e.preventDefault();
  make();
});
// The language is the page's (controls.js sets it on the root): the words follow it.
let shownLang = lang();
new MutationObserver(() => {
  if (lang() === shownLang) return;
  shownLang = lang();
  show();
}).observe(document.documentElement, { attributes: true, attributeFilter: ['lang'] });

show();
