// PNG for the browser tests: fixtures written through libpng, and a reader for what
// dotw-preview and the page write (8-bit grey, grey + alpha, RGB or RGBA, and 1-bit grey; not
// interlaced), to compare pixels and views.
import { execFileSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { inflateSync } from 'node:zlib';

const kChannels = { 0: 1, 2: 3, 4: 2, 6: 4 };
const kSignature = Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]);

// Fixtures are written by libpng (netpbm's pamtopng) from a PAM file: the tests hold no PNG
// writer of their own. pixels: width * height * channels bytes; colourType 0 grey, 2 RGB,
// 4 grey + alpha, 6 RGBA.
export function writePngFixture(path, width, height, colourType, pixels) {
  const channels = kChannels[colourType];
  const tupleType = { 0: 'GRAYSCALE', 2: 'RGB', 4: 'GRAYSCALE_ALPHA', 6: 'RGB_ALPHA' }[colourType];
  const header = `P7\nWIDTH ${width}\nHEIGHT ${height}\nDEPTH ${channels}\nMAXVAL 255\nTUPLTYPE ${tupleType}\nENDHDR\n`;
  const pam = Buffer.concat([Buffer.from(header, 'latin1'), Buffer.from(pixels.buffer, pixels.byteOffset, width * height * channels)]);
  writeFileSync(path, execFileSync('pamtopng', [], { input: pam, maxBuffer: 1 << 30 }));
  return path;
}

function paeth(a, b, c) {
  const p = a + b - c;
  const pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// Returns { width, height, rgba } with every pixel as 8-bit RGBA.
export function decodePng(file) {
  if (!file.subarray(0, 8).equals(kSignature)) throw new Error('not a PNG file');
  let pos = 8, width = 0, height = 0, depth = 0, colourType = 0, phys = null;
  const idat = [];
  while (pos < file.length) {
    const length = file.readUInt32BE(pos);
    const type = file.toString('latin1', pos + 4, pos + 8);
    const data = file.subarray(pos + 8, pos + 8 + length);
    if (type === 'IHDR') {
      width = data.readUInt32BE(0);
      height = data.readUInt32BE(4);
      depth = data[8];
      colourType = data[9];
      if (data[12] !== 0) throw new Error('interlaced PNG');
    } else if (type === 'pHYs') {
      phys = { x: data.readUInt32BE(0), y: data.readUInt32BE(4), unit: data[8] };
    } else if (type === 'IDAT') {
      idat.push(data);
    }
    pos += 12 + length;
  }
  const channels = kChannels[colourType];
  if (!channels || !(depth === 8 || (depth === 1 && colourType === 0)))
    throw new Error(`PNG form not handled: depth ${depth}, colour type ${colourType}`);
  const raw = inflateSync(Buffer.concat(idat));
  const row = Math.ceil((width * channels * depth) / 8);
  const bpp = Math.max(1, (channels * depth) / 8);
  const lines = Buffer.alloc(row * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (row + 1)];
    const src = raw.subarray(y * (row + 1) + 1, (y + 1) * (row + 1));
    const cur = lines.subarray(y * row, (y + 1) * row);
    const prev = y > 0 ? lines.subarray((y - 1) * row, y * row) : Buffer.alloc(row);
    for (let i = 0; i < row; i++) {
      const a = i >= bpp ? cur[i - bpp] : 0, b = prev[i], c = i >= bpp ? prev[i - bpp] : 0;
      const f = [0, a, b, (a + b) >> 1, paeth(a, b, c)][filter];
      if (f === undefined) throw new Error(`bad filter ${filter}`);
      cur[i] = (src[i] + f) & 0xff;
    }
  }
  const rgba = Buffer.alloc(width * height * 4);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const o = (y * width + x) * 4;
      const line = lines.subarray(y * row);
      let r, g, b, a = 255;
      if (depth === 1) {
        r = g = b = (line[x >> 3] >> (7 - (x & 7))) & 1 ? 255 : 0;
      } else {
        const p = line.subarray(x * channels);
        if (channels <= 2) { r = g = b = p[0]; if (channels === 2) a = p[1]; }
        else { r = p[0]; g = p[1]; b = p[2]; if (channels === 4) a = p[3]; }
      }
      rgba[o] = r; rgba[o + 1] = g; rgba[o + 2] = b; rgba[o + 3] = a;
    }
  }
  return { width, height, rgba, phys, colourType, depth };
}
