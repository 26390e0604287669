// The views of the original and the result. The upper pair shows the whole picture fitted into
// its box, or 1:1; the lower pair shows it enlarged with square pixels. A click in the upper
// pair, or the arrow keys in the whole view (Enter zooms there too), bring that point to the
// middle of both zoomed views; a frame in the whole view marks what the zoomed views show.
//
// A picture on screen is its rows as ImageData in bands ({ width, height, bands: [{ firstRow,
// rows, image }] }). A scrolled view holds a sizer as large as the picture at its scale and a
// canvas as large as the view, kept in view and painted with the part of the picture the view
// shows whenever it scrolls: an A4 page appears at once, without page-sized canvases.

import { moveFocus, thumbSpan } from './pixels.js';

const wholeOptions = (width, height) => ({ resizeWidth: width, resizeHeight: height,
  resizeQuality: 'high', premultiplyAlpha: 'premultiply', colorSpaceConversion: 'none' });

export function createViews(document) {
  const $ = (id) => document.getElementById(id);
  const sources = { original: null, result: null };
  const viewCanvases = {
    original: { actual: $('original'), zoomed: $('original-zoom'), whole: $('original-whole') },
    result: { actual: $('result'), zoomed: $('result-zoom'), whole: $('result-whole') },
  };
  const wholeTokens = { original: 0, result: 0 };
  const scrolled = [...document.querySelectorAll('[data-view="actual"], [data-view="zoomed"]')];
  const zoomed = [...document.querySelectorAll('[data-view="zoomed"]')];
  const wholes = [...document.querySelectorAll('[data-view="whole"]')];
  const zoomSelect = $('zoom');
  const scratch = document.createElement('canvas');
  let focus = { x: 0.5, y: 0.5 };
  const placed = new Map();

  function clearCanvas(c) {
    c.width = 0;
    c.height = 0;
  }

  function show(name, source, thumbs = null, whole = null) {
    sources[name] = source;
    applyZoom();
    for (const view of scrolled) paintVisible(view);
    drawWhole(name, thumbs, whole);
  }

  function sourceOf(view) {
    const c = view.querySelector('canvas');
    for (const name of ['original', 'result'])
      if (Object.values(viewCanvases[name]).includes(c)) return sources[name];
    return null;
  }
  const scaleOf = (view) => (view.dataset.view === 'zoomed' ? Number(zoomSelect.value) : 1);

  // The part of the picture that a scrolled view shows, square pixels at its scale.
  function paintVisible(view) {
    const c = view.querySelector('canvas');
    const source = sourceOf(view);
    const z = scaleOf(view);
    const sizer = view.querySelector('.sizer');
    sizer.style.width = `${source ? source.width * z : 0}px`;
    sizer.style.height = `${source ? source.height * z : 0}px`;
    if (!source || view.parentElement.hidden || !view.clientWidth) {
      clearCanvas(c);
      return;
    }
    const cssWidth = Math.min(view.clientWidth, source.width * z);
    const cssHeight = Math.min(view.clientHeight, source.height * z);
    const dpr = window.devicePixelRatio || 1;
    if (c.width !== Math.round(cssWidth * dpr) || c.height !== Math.round(cssHeight * dpr)) {
      c.width = Math.round(cssWidth * dpr);
      c.height = Math.round(cssHeight * dpr);
    }
    c.style.width = `${cssWidth}px`;
    c.style.height = `${cssHeight}px`;
    c.style.left = `${view.scrollLeft}px`;
    c.style.top = `${view.scrollTop}px`;
    const x0 = Math.max(0, Math.floor(view.scrollLeft / z));
    const y0 = Math.max(0, Math.floor(view.scrollTop / z));
    const x1 = Math.min(source.width, Math.ceil((view.scrollLeft + cssWidth) / z));
    const y1 = Math.min(source.height, Math.ceil((view.scrollTop + cssHeight) / z));
    const g = c.getContext('2d');
    g.clearRect(0, 0, c.width, c.height);
    if (x1 <= x0 || y1 <= y0) return;
    scratch.width = x1 - x0;
    scratch.height = y1 - y0;
    const s = scratch.getContext('2d');
    for (const band of source.bands) {
      const top = Math.max(y0, band.firstRow);
      const bottom = Math.min(y1, band.firstRow + band.rows);
      if (bottom > top)
        s.putImageData(band.image, -x0, band.firstRow - y0, x0, top - band.firstRow, x1 - x0, bottom - top);
    }
    g.imageSmoothingEnabled = false;
    g.drawImage(scratch, (x0 * z - view.scrollLeft) * dpr, (y0 * z - view.scrollTop) * dpr,
      (x1 - x0) * z * dpr, (y1 - y0) * z * dpr);
  }

  function applyZoom() {
    const z = Number(zoomSelect.value);
    for (const view of zoomed) {
      const source = sourceOf(view);
      const sizer = view.querySelector('.sizer');
      sizer.style.width = `${source ? source.width * z : 0}px`;
      sizer.style.height = `${source ? source.height * z : 0}px`;
      if (source) {
        view.scrollLeft = focus.x * source.width * z - view.clientWidth / 2;
        view.scrollTop = focus.y * source.height * z - view.clientHeight / 2;
      }
      // Where it was put, as the browser clamps it: its scroll event is not the user's.
      placed.set(view, [view.scrollLeft, view.scrollTop]);
      paintVisible(view);
    }
    markFocus();
  }
  zoomSelect.addEventListener('change', applyZoom);

  // The frame in each whole view around what the zoomed views show.
  function markFocus() {
    const view = zoomed[0];
    for (const box of wholes) {
      const mark = box.querySelector('.focus');
      const c = box.querySelector('canvas');
      const source = sourceOf(box);
      if (!mark) continue;
      if (!source || !c.width || !view.clientWidth) {
        mark.hidden = true;
        continue;
      }
      const z = Number(zoomSelect.value);
      const scale = c.clientWidth / source.width;
      const left = c.offsetLeft + (view.scrollLeft / z) * scale;
      const top = c.offsetTop + (view.scrollTop / z) * scale;
      mark.hidden = false;
      mark.style.left = `${left}px`;
      mark.style.top = `${top}px`;
      mark.style.width = `${Math.min(c.clientWidth, (view.clientWidth / z) * scale)}px`;
      mark.style.height = `${Math.min(c.clientHeight, (view.clientHeight / z) * scale)}px`;
    }
  }

  // The size of the whole-picture view of a picture in `canvas`'s box: never enlarged.
  function wholeSize(picture, canvas = viewCanvases.result.whole) {
    const box = canvas.parentElement;
    if (!picture || box.parentElement.hidden || !box.clientWidth) return { width: 0, height: 0 };
    const scale = Math.min(1, box.clientWidth / picture.width, box.clientHeight / picture.height);
    return { width: Math.max(1, Math.floor(picture.width * scale)),
      height: Math.max(1, Math.floor(picture.height * scale)) };
  }

  // The whole picture into its box, from bitmaps the workers made for this size or made here.
  async function drawWhole(name, thumbs = null, whole = null) {
    const to = viewCanvases[name].whole;
    const source = sources[name];
    const token = ++wholeTokens[name];
    const size = wholeSize(source, to);
    const fits = thumbs && whole && whole.width === size.width && whole.height === size.height;
    if (thumbs && !fits) for (const t of thumbs) t.close();
    if (!source || !size.width) {
      if (!source) clearCanvas(to);
      markFocus();
      return;
    }
    const spans = source.bands.map((b) => thumbSpan(b.firstRow, b.rows, source.height, size.height));
    const bitmaps = fits ? thumbs : await Promise.all(source.bands.map((b, i) =>
      spans[i].rows > 0 ? createImageBitmap(b.image, wholeOptions(size.width, spans[i].rows)) : null));
    if (token === wholeTokens[name]) {
      to.width = size.width;
      to.height = size.height;
      const g = to.getContext('2d');
      bitmaps.forEach((b, i) => b && g.drawImage(b, 0, spans[i].top));
    }
    for (const b of bitmaps) if (b) b.close();
    markFocus();
  }

  function showUpperView() {
    const whole = $('controls-view').querySelector('input[name=view]:checked').value === 'whole';
    for (const v of wholes) v.parentElement.hidden = !whole;
    for (const v of document.querySelectorAll('[data-view="actual"]')) v.parentElement.hidden = whole;
    if (whole) {
      drawWhole('original');
      drawWhole('result');
    } else {
      for (const view of scrolled) paintVisible(view);
    }
  }
  $('controls-view').addEventListener('change', showUpperView);
  let lastBox = '';
  new ResizeObserver(() => {
    const box = $('result-whole').parentElement;
    const now = `${box.clientWidth}x${box.clientHeight}`;
    if (now === lastBox) return;
    lastBox = now;
    drawWhole('original');
    drawWhole('result');
  }).observe($('result-whole').parentElement);
  window.addEventListener('resize', () => {
    for (const view of scrolled) paintVisible(view);
    markFocus();
  });

  for (const view of document.querySelectorAll('[data-view="actual"], [data-view="whole"]')) {
    const c = view.querySelector('canvas');
    const whole = view.dataset.view === 'whole';
    c.addEventListener('click', (e) => {
      const r = c.getBoundingClientRect();
      const source = sourceOf(view);
      if (!source || !r.width || !r.height) return;
      // The whole view's canvas is the whole picture; the 1:1 canvas shows the part scrolled to.
      focus = whole ? { x: (e.clientX - r.left) / r.width, y: (e.clientY - r.top) / r.height } : {
        x: (e.clientX - r.left + view.scrollLeft) / source.width,
        y: (e.clientY - r.top + view.scrollTop) / source.height,
      };
      applyZoom();
    });
    view.addEventListener('keydown', (e) => {
      const source = sourceOf(view);
      if (!source) return;
      if (whole) {
        // The arrow keys move the zoom over the whole picture; Enter zooms where it is.
        const moved = moveFocus(focus, e.key, e.shiftKey);
        if (!moved && e.key !== 'Enter') return;
        e.preventDefault();
        if (moved) focus = moved;
        applyZoom();
        return;
      }
      if (e.key !== 'Enter') return;
      // The middle of what the 1:1 view shows now.
      focus = {
        x: (view.scrollLeft + view.clientWidth / 2) / source.width,
        y: (view.scrollTop + view.clientHeight / 2) / source.height,
      };
      applyZoom();
    });
  }
  for (const view of scrolled) {
    view.addEventListener('scroll', () => {
      // Scrolling one zoomed view scrolls the other with it; a scroll the page made does not.
      const put = placed.get(view);
      const byPage = put && put[0] === view.scrollLeft && put[1] === view.scrollTop;
      if (view.dataset.view === 'zoomed' && !byPage) {
        for (const other of zoomed) {
          if (other === view) continue;
          if (other.scrollLeft !== view.scrollLeft) other.scrollLeft = view.scrollLeft;
          if (other.scrollTop !== view.scrollTop) other.scrollTop = view.scrollTop;
        }
        markFocus();
      }
      paintVisible(view);
    });
  }

  showUpperView();
  return {
    show,
    wholeSize,
    // Where the zoomed views look, in fractions of the picture.
    setFocus(at) {
      focus = { ...at };
      applyZoom();
    },
    get focus() { return { ...focus }; },
  };
}
