#include "native_cases.h"

#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <jpeglib.h>
#include <zlib.h>

const struct dotw_jpeg_case dotw_jpeg_cases[] = {
    /* name               w    h  comp  h  v  q  prog opt */
    {"grey q90",          123, 77, 1, 1, 1, 90, 0, 0},
    {"RGB 4:4:4 q95",     123, 77, 3, 1, 1, 95, 0, 0},
    {"RGB 4:2:0 q75",     123, 77, 3, 2, 2, 75, 0, 0},
    {"RGB 4:2:2 q85 opt", 64, 40, 3, 2, 1, 85, 0, 1},
    {"RGB 4:2:0 progressive", 97, 53, 3, 2, 2, 80, 1, 0},
};
const size_t dotw_jpeg_case_count = sizeof dotw_jpeg_cases / sizeof dotw_jpeg_cases[0];

unsigned char dotw_jpeg_sample(const struct dotw_jpeg_case* c, int x, int y, int component) {
    unsigned int n = (unsigned int)(y * c->width + x) * 3u + (unsigned int)component;
    n ^= n >> 7;
    n *= 2654435761u;
    n ^= n >> 15;
    int ramp = component == 0 ? x * 255 / c->width
             : component == 1 ? y * 255 / c->height
                              : (x + y) * 255 / (c->width + c->height);
    int value = ramp + (int)(n % 41u) - 20;
    return (unsigned char)(value < 0 ? 0 : value > 255 ? 255 : value);
}

struct failure {
    struct jpeg_error_mgr manager;
    jmp_buf jump;
};

static void fail(j_common_ptr cinfo) {
    longjmp(((struct failure*)cinfo->err)->jump, 1);
}

static void quiet(j_common_ptr cinfo, int level) {
    (void)cinfo;
    (void)level;
}

int dotw_jpeg_compress(const struct dotw_jpeg_case* c, unsigned char** out, unsigned long* size) {
    struct jpeg_compress_struct cinfo;
    struct failure err;
    unsigned char* row = (unsigned char*)malloc((size_t)(c->width * c->components));
    *out = NULL;
    *size = 0;
    cinfo.err = jpeg_std_error(&err.manager);
    err.manager.error_exit = fail;
    err.manager.emit_message = quiet;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        free(row);
        free(*out);
        *out = NULL;
        return 0;
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, out, size);
    cinfo.image_width = (JDIMENSION)c->width;
    cinfo.image_height = (JDIMENSION)c->height;
    cinfo.input_components = c->components;
    cinfo.in_color_space = c->components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, c->quality, TRUE);
    cinfo.dct_method = JDCT_ISLOW;
    cinfo.optimize_coding = c->optimize ? TRUE : FALSE;
    cinfo.comp_info[0].h_samp_factor = c->h_sampling;
    cinfo.comp_info[0].v_samp_factor = c->v_sampling;
    if (c->progressive) jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        int y = (int)cinfo.next_scanline;
        for (int x = 0; x < c->width; ++x)
            for (int k = 0; k < c->components; ++k)
                row[x * c->components + k] = dotw_jpeg_sample(c, x, y, k);
        JSAMPROW rows[1] = {row};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    free(row);
    return 1;
}

int dotw_jpeg_decode_hash(const unsigned char* data, unsigned long size,
                          unsigned long long* hash, int* width, int* height) {
    struct jpeg_decompress_struct cinfo;
    struct failure err;
    unsigned char* volatile row = NULL;
    cinfo.err = jpeg_std_error(&err.manager);
    err.manager.error_exit = fail;
    err.manager.emit_message = quiet;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        free(row);
        return 0;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, data, size);
    jpeg_read_header(&cinfo, TRUE);
    cinfo.dct_method = JDCT_ISLOW;
    cinfo.out_color_space = JCS_EXT_BGRA;
    jpeg_start_decompress(&cinfo);
    row = (unsigned char*)malloc((size_t)cinfo.output_width * 4u);
    *hash = DOTW_FNV_START;
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW rows[1] = {row};
        jpeg_read_scanlines(&cinfo, rows, 1);
        *hash = dotw_fnv1a(row, (size_t)cinfo.output_width * 4u, *hash);
    }
    *width = (int)cinfo.output_width;
    *height = (int)cinfo.output_height;
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    free(row);
    return 1;
}

/* dotw-preview's default effort (level 5, memLevel 6), zlib's default, its extremes, and the
   filtered and run-length strategies PNG writers use. */
const struct dotw_deflate_case dotw_deflate_cases[] = {
    {"level 5 memLevel 6", 5, 6, Z_DEFAULT_STRATEGY},
    {"level 6", 6, 8, Z_DEFAULT_STRATEGY},
    {"level 1", 1, 8, Z_DEFAULT_STRATEGY},
    {"level 9", 9, 9, Z_DEFAULT_STRATEGY},
    {"level 6 filtered", 6, 8, Z_FILTERED},
    {"level 6 RLE", 6, 8, Z_RLE},
};
const size_t dotw_deflate_case_count = sizeof dotw_deflate_cases / sizeof dotw_deflate_cases[0];

int dotw_deflate_hash(const struct dotw_deflate_case* c, unsigned long long* hash,
                      unsigned long* size) {
    enum { length = 200000 };
    unsigned char* input = (unsigned char*)malloc(length);
    unsigned char* output = NULL;
    unsigned int state = 12345u;
    z_stream stream;
    int status;
    if (!input) return 0;
    for (int i = 0; i < length; ++i) {
        state = state * 1664525u + 1013904223u;
        int part = (i / 4096) % 3;
        input[i] = (unsigned char)(part == 0 ? (i / 97) & 0xFF      /* runs */
                                 : part == 1 ? (i * 7) & 0xFF      /* ramps */
                                             : (state >> 27) * 9u); /* coarse noise */
    }
    memset(&stream, 0, sizeof stream);
    status = deflateInit2(&stream, c->level, Z_DEFLATED, 15, c->mem_level, c->strategy);
    if (status == Z_OK) {
        uLong bound = deflateBound(&stream, length);
        output = (unsigned char*)malloc(bound);
        stream.next_in = input;
        stream.avail_in = length;
        stream.next_out = output;
        stream.avail_out = output ? (uInt)bound : 0;
        status = deflate(&stream, Z_FINISH);
        *size = stream.total_out;
        deflateEnd(&stream);
    }
    if (status == Z_STREAM_END) *hash = dotw_fnv1a(output, *size, DOTW_FNV_START);
    free(input);
    free(output);
    return status == Z_STREAM_END;
}

unsigned long long dotw_fnv1a(const unsigned char* data, size_t size, unsigned long long hash) {
    for (size_t i = 0; i < size; ++i) {
        hash ^= data[i];
        hash *= 0x100000001b3ull;
    }
    return hash;
}
