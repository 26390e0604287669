/*
 * dotw_plugin.h - the host-facing interface of the "dotw" halftone blend-mode plug-in.
 *
 * The plug-in offers one layer blend mode, key "dotw": wherever a layer covers the picture,
 * each pixel becomes pure black or pure white on a fixed 16 x 16 clustered-dot screen, and the
 * share of black follows the layer's darkness times its coverage.
 *
 * The boundary is five functions with C linkage, undecorated lower-case names and the C
 * calling convention (cdecl on 32-bit Windows): a host finds them by these exact names with
 * GetProcAddress or dlsym. The DLL exports nothing else. Every integer is a 32-bit signed
 * integer, every buffer a pointer to unsigned bytes owned by the caller.
 *
 * The library keeps no state, allocates nothing and never touches the calling thread's
 * floating-point settings: any export may be called from any thread, in any order. The
 * result of each call depends only on its arguments.
 *
 * Tiles. blend and merge each process one tile of 64 x 64 = 4096 pixels in row-major order.
 * Pixel n (0..4095) of a buffer starts at byte n * stride of that buffer. Colour pixels are
 * one grey byte (channels = 1) or blue, green, red at offsets 0, 1, 2 (channels = 3). Coverage
 * and alpha are separate planes of bytes, each with its own stride. With stride s >= 0 a colour
 * buffer must hold at least 4095 * s + channels bytes, a coverage or alpha plane at least
 * 4095 * s + 1 (with s < 0, as many bytes with -s for s, ending with pixel 0's bytes). No
 * byte outside these ranges is ever read or written.
 *
 * Writes. blend stores the colour bytes of the pixels it covers and no other byte: never a
 * byte of a pixel past its colour bytes, never a pixel it leaves uncovered. merge stores every
 * byte of its packed output. So while a call runs, other threads may write the bytes it leaves
 * alone (another tile in the same buffer, in the fourth bytes of the pixels or in the pixels
 * this layer does not cover) and no such write is lost.
 *
 * Reads. A fast path loads whole vectors, so a load may also take in bytes the result does not
 * depend on (bytes past a pixel's colour bytes), but only bytes inside the range the buffer
 * must hold, given above, where a load cannot fault. Those bytes may change while a call runs;
 * the result does not. This is the one place where the library is looser than reading only
 * the colour bytes.
 *
 * Failures are not reported: an unsupported channel count, a non-zero bypass flag or a null
 * buffer pointer makes a tile call do nothing at all.
 */
#ifndef DOTW_PLUGIN_H
#define DOTW_PLUGIN_H

#include <stdint.h>

#if defined(_WIN32)
#define DOTW_CALL __cdecl
#else
#define DOTW_CALL
#endif

#if defined(DOTW_BUILDING_PLUGIN) && !defined(_WIN32)
#define DOTW_EXPORT __attribute__((visibility("default")))
#else
/* On Windows the export table comes from the module-definition file, so nothing here. */
#define DOTW_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Number of blend modes the plug-in offers: always 1. */
DOTW_EXPORT int32_t DOTW_CALL get_blend_func_count(void);

/* Key of mode `index`: "dotw" (ASCII, NUL-terminated) for index 0, a null pointer for any
 * other index. The string is static: do not modify or free it; it lives as long as the
 * library stays loaded. */
DOTW_EXPORT const char *DOTW_CALL get_blend_func_key(int32_t index);

/* Display name of mode `index`: for index 0 the Shift_JIS (code page 932) bytes of
 * "600dpi 50-line black/white", NUL-terminated; for any other index an empty string, never a
 * null pointer. Static, like the key. */
DOTW_EXPORT const char *DOTW_CALL get_blend_func_name(int32_t index);

/* Draws one tile of a layer onto a destination colour tile, in place.
 *   dst          destination colour pixels, written
 *   src          the layer's colour pixels, read (may be the same buffer as dst)
 *   src_alpha    the layer's coverage plane, read
 *   pixel_stride bytes from one pixel to the next in dst and src
 *   alpha_stride bytes from one coverage value to the next
 *   channels     1 (grey) or 3 (blue, green, red); anything else: the call does nothing
 *   reserved     ignored
 *   bypass       non-zero: the call does nothing
 * Where coverage is 0 the destination pixel is left as it was; elsewhere its colour bytes
 * become all 0 (a black dot) or all 255 (white paper). Each pixel's coverage and colour are
 * read before its destination bytes are written, pixel after pixel. */
DOTW_EXPORT void DOTW_CALL blend(uint8_t *dst, const uint8_t *src, const uint8_t *src_alpha,
                                 int32_t pixel_stride, int32_t alpha_stride, int32_t channels,
                                 int32_t reserved, int32_t bypass);

/* Combines one tile of the halftone layer with the same tile of the layer beneath it.
 *   out               the merged tile, packed: grey, alpha (8192 bytes) for channels = 1;
 *                     blue, green, red, alpha (16384 bytes) for channels = 3
 *   src, src_alpha    the upper layer's colour pixels and coverage plane, read
 *   base, base_alpha  the lower layer's colour pixels and alpha plane, read
 *   pixel_stride      bytes from one pixel to the next in src and base
 *   src_alpha_stride  bytes from one value to the next in src_alpha
 *   base_alpha_stride bytes from one value to the next in base_alpha
 *   channels, reserved, bypass as for blend
 * A covered pixel (coverage 1..255) becomes opaque black (0.., 255) or opaque white
 * (255.., 255); an uncovered one is the lower layer's colour bytes followed by its alpha.
 * out may be the same buffer as base when pixel_stride equals the output pixel size. */
DOTW_EXPORT void DOTW_CALL merge(uint8_t *out, const uint8_t *src, const uint8_t *base,
                                 const uint8_t *src_alpha, const uint8_t *base_alpha,
                                 int32_t pixel_stride, int32_t src_alpha_stride,
                                 int32_t base_alpha_stride, int32_t channels, int32_t reserved,
                                 int32_t bypass);

/* Pointer types for hosts that look the exports up at run time. */
typedef int32_t(DOTW_CALL *dotw_get_blend_func_count_fn)(void);
typedef const char *(DOTW_CALL *dotw_get_blend_func_key_fn)(int32_t index);
typedef const char *(DOTW_CALL *dotw_get_blend_func_name_fn)(int32_t index);
typedef void(DOTW_CALL *dotw_blend_fn)(uint8_t *dst, const uint8_t *src,
                                       const uint8_t *src_alpha, int32_t pixel_stride,
                                       int32_t alpha_stride, int32_t channels, int32_t reserved,
                                       int32_t bypass);
typedef void(DOTW_CALL *dotw_merge_fn)(uint8_t *out, const uint8_t *src, const uint8_t *base,
                                       const uint8_t *src_alpha, const uint8_t *base_alpha,
                                       int32_t pixel_stride, int32_t src_alpha_stride,
                                       int32_t base_alpha_stride, int32_t channels,
                                       int32_t reserved, int32_t bypass);

#ifdef __cplusplus
}
#endif

#endif /* DOTW_PLUGIN_H */
