// Just enough TIFF for the browser tests' fixtures: 8- and 16-bit grey, grey + alpha, RGB or RGBA
// (alpha unassociated or associated) in strips, uncompressed or Deflate with or without the
// horizontal predictor, little- or big-endian, in any orientation, with a resolution, one page or
// several; and headers of the kinds refused (other depths, signed or floating-point samples).
import { deflateSync } from 'node:zlib';

// One page: its tags and its strips. pixels: width * height * samples bytes (16-bit: two bytes
// a sample, in the file's order).
function pageOf(width, height, { samples, photometric, bits = 8, extra = null, compression = 'none',
  predictor = false, rowsPerStrip = 16, orientation = 1, sampleFormat = 1, dpi = 0, tile = 0,
  colormap = null }, pixels) {
  const bytesPerSample = bits / 8;
  const row = width * samples * bytesPerSample;
  const strips = [];
  // Tiles of `tile` x `tile` pixels, 8-bit samples, the ones at the edges padded with zeros.
  for (let ty = 0; tile && ty < height; ty += tile) {
    for (let tx = 0; tx < width; tx += tile) {
      const raw = Buffer.alloc(tile * tile * samples);
      for (let y = 0; y < tile && ty + y < height; y++) {
        const from = ((ty + y) * width + tx) * samples;
        pixels.copy(raw, y * tile * samples, from, from + Math.min(tile, width - tx) * samples);
      }
      strips.push(compression === 'deflate' ? deflateSync(raw) : raw);
    }
  }
  for (let y = 0; !tile && y < height; y += rowsPerStrip) {
    const rows = Math.min(rowsPerStrip, height - y);
    const raw = Buffer.from(pixels.subarray(Math.floor(y * row), Math.floor((y + rows) * row)));
    if (predictor) {
      for (let r = 0; r < rows; r++)
        for (let i = row - 1; i >= samples; i--) raw[r * row + i] = (raw[r * row + i] - raw[r * row + i - samples]) & 255;
    }
    strips.push(compression === 'deflate' ? deflateSync(raw) : raw);
  }
  const entries = [
    [256, 4, [width]], [257, 4, [height]], [258, 3, Array(samples).fill(bits)],
    [259, 3, [compression === 'deflate' ? 8 : 1]], [262, 3, [photometric]], [277, 3, [samples]], [284, 3, [1]],
    ...(tile ? [[322, 4, [tile]], [323, 4, [tile]], [324, 4, strips.map(() => 0)], [325, 4, strips.map((s) => s.length)]]
      : [[273, 4, strips.map(() => 0)], [278, 4, [rowsPerStrip]], [279, 4, strips.map((s) => s.length)]]),
  ];
  if (colormap) entries.push([320, 3, colormap]);
  if (predictor) entries.push([317, 3, [2]]);
  if (orientation !== 1) entries.push([274, 3, [orientation]]);
  if (extra !== null) entries.push([338, 3, [extra]]);
  if (sampleFormat !== 1) entries.push([339, 3, Array(samples).fill(sampleFormat)]);
  if (dpi) entries.push([282, 5, [dpi]], [283, 5, [dpi]], [296, 3, [2]]);
  entries.sort((a, b) => a[0] - b[0]);
  return { entries, strips };
}

// A file of several pages: [{ width, height, options, pixels }], options as for encodeTiff.
export function encodeTiffPages(list, { bigEndian = false } = {}) {
  const pages = list.map((p) => pageOf(p.width, p.height, p.options, p.pixels));
  const u16 = (b, v, at) => (bigEndian ? b.writeUInt16BE(v, at) : b.writeUInt16LE(v, at));
  const u32 = (b, v, at) => (bigEndian ? b.writeUInt32BE(v, at) : b.writeUInt32LE(v, at));
  const sizeOf = (type) => (type === 3 ? 2 : type === 5 ? 8 : 4);
  // Per page: the directory, the values too long for an entry, then the strips.
  let at = 8;
  const laid = pages.map(({ entries, strips }) => {
    const ifd = at;
    let outside = ifd + 2 + entries.length * 12 + 4;
    const placed = entries.map(([tag, type, values]) => {
      const size = values.length * sizeOf(type);
      const where = size > 4 ? outside : -1;
      if (size > 4) outside += size;
      return { tag, type, values, at: where };
    });
    let data = outside;
    const stripAt = strips.map((s) => { const here = data; data += s.length; return here; });
    placed.find((e) => e.tag === 273 || e.tag === 324).values = stripAt;
    at = data + (data & 1);
    return { ifd, placed, strips, stripAt };
  });
  const file = Buffer.alloc(at);
  file.write(bigEndian ? 'MM' : 'II', 0, 'latin1');
  u16(file, 42, 2);
  u32(file, 8, 4);
  laid.forEach(({ ifd, placed, strips, stripAt }, k) => {
    u16(file, placed.length, ifd);
    placed.forEach(({ tag, type, values, at: where }, i) => {
      const e = ifd + 2 + i * 12;
      u16(file, tag, e);
      u16(file, type, e + 2);
      u32(file, values.length, e + 4);
      const put = (v, p) => {
        if (type === 3) u16(file, v, p);
        else if (type === 5) { u32(file, Math.round(v * 1000), p); u32(file, 1000, p + 4); }
        else u32(file, v, p);
      };
      if (where < 0) values.forEach((v, j) => put(v, e + 8 + j * sizeOf(type)));
      else {
        u32(file, where, e + 8);
        values.forEach((v, j) => put(v, where + j * sizeOf(type)));
      }
    });
    u32(file, k + 1 < laid.length ? laid[k + 1].ifd : 0, ifd + 2 + placed.length * 12);
    strips.forEach((s, i) => s.copy(file, stripAt[i]));
  });
  return file;
}

export function encodeTiff(width, height, options, pixels) {
  return encodeTiffPages([{ width, height, options, pixels }], { bigEndian: !!options.bigEndian });
}
