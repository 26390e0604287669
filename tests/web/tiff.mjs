// Just enough TIFF for the browser tests' fixtures: 8-bit grey, grey + alpha, RGB or RGBA (alpha
// unassociated or associated) in strips, uncompressed or Deflate with or without the horizontal
// predictor, little- or big-endian; and 16-bit grey, which the page refuses. Both the page and
// dotw-preview (libtiff) read the files this writes.
import { deflateSync } from 'node:zlib';

// pixels: width * height * samples bytes (16-bit: two bytes a sample, in the file's order).
export function encodeTiff(width, height, { samples, photometric, bits = 8, extra = null,
  compression = 'none', predictor = false, rowsPerStrip = 16, bigEndian = false, orientation = 1 }, pixels) {
  const bytesPerSample = bits / 8;
  const row = width * samples * bytesPerSample;
  const strips = [];
  for (let y = 0; y < height; y += rowsPerStrip) {
    const rows = Math.min(rowsPerStrip, height - y);
    const raw = Buffer.from(pixels.subarray(y * row, (y + rows) * row));
    if (predictor) {
      for (let r = 0; r < rows; r++)
        for (let i = row - 1; i >= samples; i--) raw[r * row + i] = (raw[r * row + i] - raw[r * row + i - samples]) & 255;
    }
    strips.push(compression === 'deflate' ? deflateSync(raw) : raw);
  }
  const entries = [
    [256, 4, [width]], [257, 4, [height]], [258, 3, Array(samples).fill(bits)],
    [259, 3, [compression === 'deflate' ? 8 : 1]], [262, 3, [photometric]],
    [273, 4, strips.map(() => 0)], [277, 3, [samples]], [278, 4, [rowsPerStrip]],
    [279, 4, strips.map((s) => s.length)], [284, 3, [1]],
  ];
  if (predictor) entries.push([317, 3, [2]]);
  if (orientation !== 1) entries.push([274, 3, [orientation]]);
  if (extra !== null) entries.push([338, 3, [extra]]);
  entries.sort((a, b) => a[0] - b[0]);

  const u16 = (b, v, at) => (bigEndian ? b.writeUInt16BE(v, at) : b.writeUInt16LE(v, at));
  const u32 = (b, v, at) => (bigEndian ? b.writeUInt32BE(v, at) : b.writeUInt32LE(v, at));
  const ifdSize = 2 + entries.length * 12 + 4;
  // Header, the directory, the values too long for an entry, then the strips.
  let outside = 8 + ifdSize;
  const placed = entries.map(([tag, type, values]) => {
    const size = values.length * (type === 3 ? 2 : 4);
    const at = size > 4 ? outside : -1;
    if (size > 4) outside += size;
    return { tag, type, values, at };
  });
  let data = outside;
  const stripAt = strips.map((s) => { const at = data; data += s.length; return at; });
  placed.find((e) => e.tag === 273).values = stripAt;
  const file = Buffer.alloc(data);
  file.write(bigEndian ? 'MM' : 'II', 0, 'latin1');
  u16(file, 42, 2);
  u32(file, 8, 4);
  u16(file, entries.length, 8);
  placed.forEach(({ tag, type, values, at }, i) => {
    const e = 10 + i * 12;
    u16(file, tag, e);
    u16(file, type, e + 2);
    u32(file, values.length, e + 4);
    const put = (v, p) => (type === 3 ? u16(file, v, p) : u32(file, v, p));
    if (at < 0) values.forEach((v, k) => put(v, e + 8 + k * (type === 3 ? 2 : 4)));
    else {
      u32(file, at, e + 8);
      values.forEach((v, k) => put(v, at + k * (type === 3 ? 2 : 4)));
    }
  });
  u32(file, 0, 10 + entries.length * 12);
  strips.forEach((s, i) => s.copy(file, stripAt[i]));
  return file;
}
