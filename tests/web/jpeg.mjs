// Small JPEG files for the tests: a header of any precision and colour components, with a scan
// that libjpeg decodes (every block flat mid-grey: one DC and one AC code, both of length 1), and
// an Exif block with an orientation to put into any JPEG.

const segment = (marker, data) => {
  const out = Buffer.alloc(4 + data.length);
  out[0] = 0xff;
  out[1] = marker;
  out.writeUInt16BE(data.length + 2, 2);
  Buffer.from(data).copy(out, 4);
  return out;
};

// An Exif APP1 segment whose first directory holds the orientation, in either byte order.
export function exifSegment(orientation, { bigEndian = false } = {}) {
  const tiff = Buffer.alloc(8 + 2 + 12 + 4);
  tiff.write(bigEndian ? 'MM' : 'II', 0, 'latin1');
  const u16 = (v, at) => (bigEndian ? tiff.writeUInt16BE(v, at) : tiff.writeUInt16LE(v, at));
  const u32 = (v, at) => (bigEndian ? tiff.writeUInt32BE(v, at) : tiff.writeUInt32LE(v, at));
  u16(42, 2);
  u32(8, 4);
  u16(1, 8);
  u16(0x0112, 10);
  u16(3, 12);
  u32(1, 14);
  u16(orientation, 18);
  u32(0, 22);
  return segment(0xe1, Buffer.concat([Buffer.from('Exif\0\0', 'latin1'), tiff]));
}

// `jpeg` with an Exif orientation segment right after its start marker.
export function withOrientation(jpeg, orientation, options) {
  return Buffer.concat([jpeg.subarray(0, 2), exifSegment(orientation, options), jpeg.subarray(2)]);
}

// A flat grey JPEG of `components` (1, 3 or 4) at `precision` bits, `width` x `height`.
export function flatJpeg({ width = 16, height = 16, components = 3, precision = 8, adobe = null } = {}) {
  const parts = [Buffer.from([0xff, 0xd8])];
  if (adobe !== null) {
    parts.push(segment(0xee, Buffer.concat([Buffer.from('Adobe', 'latin1'),
      Buffer.from([0, 100, 0, 0, 0, 0, adobe])])));
  }
  // One quantization table of ones: 8-bit entries, or 16-bit ones past 8 bits of precision.
  const quant = precision > 8 ? Buffer.alloc(128) : Buffer.alloc(64, 1);
  if (precision > 8) for (let k = 0; k < 64; k++) quant.writeUInt16BE(1, k * 2);
  parts.push(segment(0xdb, Buffer.concat([Buffer.from([precision > 8 ? 0x10 : 0]), quant])));
  const sof = [precision, height >> 8, height & 255, width >> 8, width & 255, components];
  for (let c = 0; c < components; c++) sof.push(c + 1, 0x11, 0);
  parts.push(segment(precision > 8 ? 0xc1 : 0xc0, sof));
  // One DC table and one AC table, each with a single code of length 1: DC category 0, AC EOB.
  const table = (cls, symbol) => [cls, 1, ...Array(15).fill(0), symbol];
  parts.push(segment(0xc4, [...table(0x00, 0), ...table(0x10, 0)]));
  const sos = [components];
  for (let c = 0; c < components; c++) sos.push(c + 1, 0x00);
  sos.push(0, 63, 0);
  parts.push(segment(0xda, sos));
  // Two bits a block ("0" for DC category 0, "0" for EOB), padded with ones.
  const blocks = Math.ceil(width / 8) * Math.ceil(height / 8) * components;
  const bits = blocks * 2;
  const scan = Buffer.alloc(Math.ceil(bits / 8), 0);
  if (bits % 8) scan[scan.length - 1] = (1 << (8 - (bits % 8))) - 1;
  parts.push(scan, Buffer.from([0xff, 0xd9]));
  return Buffer.concat(parts);
}
