/* The cases the page's libjpeg and zlib are held to against this machine's native ones, which
   dotw-preview links: the same pictures, compressed with the same settings and decoded as
   dotw-preview decodes (exact integer IDCT, to B, G, R, A), natively (native_fixtures.c, run at
   build time) and in WebAssembly; the same bytes deflated with the same settings. Plain C, so
   that both compile it. */
#ifndef DOTW_TESTS_WASM_NATIVE_CASES_H
#define DOTW_TESTS_WASM_NATIVE_CASES_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct dotw_jpeg_case {
    const char* name;
    int width, height;
    int components;              /* 1: grey, 3: RGB (stored as YCbCr) */
    int h_sampling, v_sampling;  /* the first component's, the others' are 1 */
    int quality;
    int progressive;
    int optimize;
};

extern const struct dotw_jpeg_case dotw_jpeg_cases[];
extern const size_t dotw_jpeg_case_count;

/* The picture of a case, row after row, `components` samples a pixel: smooth ramps with a
   pseudo-random grain, the same on every machine. */
unsigned char dotw_jpeg_sample(const struct dotw_jpeg_case* c, int x, int y, int component);

/* Compresses the case's picture; *out (malloc'd, the caller frees) and *size. 0 on failure. */
int dotw_jpeg_compress(const struct dotw_jpeg_case* c, unsigned char** out, unsigned long* size);

/* Decodes a JPEG to B, G, R, A rows as dotw-preview does; FNV-1a (64-bit) of the pixels, their
   width and height in *width, *height. 0 on failure. */
int dotw_jpeg_decode_hash(const unsigned char* data, unsigned long size,
                          unsigned long long* hash, int* width, int* height);

struct dotw_deflate_case {
    const char* name;
    int level, mem_level, strategy;
};

extern const struct dotw_deflate_case dotw_deflate_cases[];
extern const size_t dotw_deflate_case_count;

/* Deflates (zlib stream) a fixed mix of runs, ramps and noise with the case's settings: the
   FNV-1a of the compressed bytes in *hash, their count in *size. 0 on failure. */
int dotw_deflate_hash(const struct dotw_deflate_case* c, unsigned long long* hash,
                      unsigned long* size);

/* JPEG strips in a TIFF: written by libtiff (JPEG quality 90, RGB or grey, 16 rows a strip) into
   memory and read back by it, scanline by scanline. The FNV-1a of the file in *file_hash, of the
   samples read back in *pixel_hash. 0 on failure. */
struct dotw_tiff_jpeg_case {
    const char* name;
    int width, height, samples;
    int ycbcr;  /* 1: stored as YCbCr 4:2:0 (JPEGCOLORMODE_RGB), 0: as the samples are */
};

extern const struct dotw_tiff_jpeg_case dotw_tiff_jpeg_cases[];
extern const size_t dotw_tiff_jpeg_case_count;

int dotw_tiff_jpeg_hash(const struct dotw_tiff_jpeg_case* c, unsigned long long* file_hash,
                        unsigned long long* pixel_hash);

unsigned long long dotw_fnv1a(const unsigned char* data, size_t size, unsigned long long hash);
#define DOTW_FNV_START 0xcbf29ce484222325ull

#ifdef __cplusplus
}
#endif

#endif
