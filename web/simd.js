// Whether this browser runs WebAssembly's SIMD128: asked with the smallest module that uses a
// SIMD128 instruction (v128.const, i8x16.popcnt). The page's modules and the book's each come
// in a plain build and a SIMD128 one; a browser that validates this runs the SIMD128 one.
const kSimdProbe = new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0, 1, 5, 1, 96, 0, 1, 123, 3, 2, 1, 0,
  10, 10, 1, 8, 0, 65, 0, 253, 15, 253, 98, 11]);

export function simdValidates() {
  return typeof WebAssembly === 'object' && WebAssembly.validate(kSimdProbe);
}

// The address may ask for the plain build (?module=plain), for trying and testing.
export function plainAsked(search) {
  return new URLSearchParams(search).get('module') === 'plain';
}
