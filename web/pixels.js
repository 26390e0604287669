// Pure helpers over R, G, B, A pixels and the picture's rows, shared by the page and its
// workers and tested in node: orientations, the original as drawn, the coverage ramp, the
// workers' bands, the whole-picture view's stripes, where the zoom opens and how keys move it.

export const kTile = 64;

// Full coverage on the top row, none on the bottom row, falling evenly in between (the module
// applies the same ramp).
export function rampCoverage(y, height) {
  return height <= 1 ? 255 : 255 - Math.floor((255 * y) / (height - 1));
}

// The layer's coverage as it is composited: its own alpha, or for an opaque picture the ramp or
// full coverage. Returns the pixels to show (a copy when they change).
export function withCoverage(rgba, width, height, coverage) {
  if (coverage === 'own') return rgba;
  const out = new Uint8ClampedArray(rgba);
  const row = width * 4;
  for (let y = 0; y < height; y++) {
    const a = coverage === 'ramp' ? rampCoverage(y, height) : 255;
    for (let p = y * row + 3, end = p + row; p < end; p += 4) out[p] = a;
  }
  return out;
}

// The layer over its base, plain alpha compositing ("over"), each channel rounded: the page as
// it is drawn. Without a base, the layer as it is.
export function compositeOver(layer, base) {
  if (!base) return layer;
  const out = new Uint8ClampedArray(layer.length);
  for (let p = 0; p < layer.length; p += 4) {
    const la = layer[p + 3], ba = base[p + 3];
    // Alpha times 255: the layer's, and the base's part the layer lets through.
    const lw = la * 255, bw = ba * (255 - la);
    const a = lw + bw;
    if (a === 0) continue;
    for (let c = 0; c < 3; c++) out[p + c] = Math.floor((layer[p + c] * lw + base[p + c] * bw + (a >> 1)) / a);
    out[p + 3] = Math.floor((a + 127) / 255);
  }
  return out;
}

// Whole tile rows for each of `count` workers, as even as they come: [{ firstRow, rows }].
export function bandsFor(height, count) {
  const tileRows = Math.ceil(height / kTile);
  const bands = [];
  for (let k = 0; k < count; k++) {
    const t0 = Math.floor((k * tileRows) / count);
    const t1 = Math.floor(((k + 1) * tileRows) / count);
    const firstRow = t0 * kTile;
    bands.push({ firstRow, rows: Math.max(0, Math.min(height, t1 * kTile) - firstRow) });
  }
  return bands;
}

// Where rows [firstRow, firstRow + rows) of a picture `height` rows tall fall in its
// whole-picture view `wholeHeight` rows tall: bands cut anywhere meet without a gap.
export function thumbSpan(firstRow, rows, height, wholeHeight) {
  const top = Math.round((firstRow * wholeHeight) / height);
  return { top, rows: Math.round(((firstRow + rows) * wholeHeight) / height) - top };
}

// The first tile (in reading order of tile rows) where the coverage is not zero, as the
// middle of that tile in fractions of the picture; the middle of the picture when nothing is
// covered. `coverage` is as for withCoverage.
export function firstCoveredTile(rgba, width, height, coverage = 'own') {
  const middleOf = (tx, ty) => ({
    x: Math.min(width, tx * kTile + Math.min(kTile, width - tx * kTile) / 2) / width,
    y: Math.min(height, ty * kTile + Math.min(kTile, height - ty * kTile) / 2) / height,
  });
  // The ramp and full coverage cover the top rows everywhere.
  if (coverage !== 'own') return middleOf(0, 0);
  for (let ty = 0; ty * kTile < height; ty++) {
    let first = width;
    for (let y = ty * kTile; y < Math.min(height, (ty + 1) * kTile); y++) {
      for (let x = 0; x < first; x++) {
        if (rgba[(y * width + x) * 4 + 3] !== 0) {
          first = x;
          break;
        }
      }
    }
    if (first < width) return middleOf(Math.floor(first / kTile), ty);
  }
  return { x: 0.5, y: 0.5 };
}

// Where an arrow key moves the zoom's focus (fractions of the picture) in the whole view: a
// twentieth of the picture, a fifth with Shift; kept inside the picture. null: not an arrow.
export function moveFocus(focus, key, shift = false) {
  const step = shift ? 0.2 : 0.05;
  const d = { ArrowLeft: [-step, 0], ArrowRight: [step, 0], ArrowUp: [0, -step], ArrowDown: [0, step] }[key];
  if (!d) return null;
  const clamp = (v) => Math.min(1, Math.max(0, v));
  return { x: clamp(focus.x + d[0]), y: clamp(focus.y + d[1]) };
}
