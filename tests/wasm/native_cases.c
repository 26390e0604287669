#include "native_cases.h"

#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <jpeglib.h>
#include <tiffio.h>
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

const struct dotw_tiff_jpeg_case dotw_tiff_jpeg_cases[] = {
    {"RGB", 75, 50, 3, 0},
    {"RGB as YCbCr 4:2:0", 75, 50, 3, 1},
    {"grey", 75, 50, 1, 0},
};
const size_t dotw_tiff_jpeg_case_count =
    sizeof dotw_tiff_jpeg_cases / sizeof dotw_tiff_jpeg_cases[0];

struct memory_file {
    unsigned char* data;
    size_t size, capacity, at;
};

static tmsize_t memory_read(thandle_t h, void* buffer, tmsize_t size) {
    struct memory_file* m = (struct memory_file*)h;
    size_t n = (size_t)size;
    if (m->at >= m->size) return 0;
    if (n > m->size - m->at) n = m->size - m->at;
    memcpy(buffer, m->data + m->at, n);
    m->at += n;
    return (tmsize_t)n;
}

static tmsize_t memory_write(thandle_t h, void* buffer, tmsize_t size) {
    struct memory_file* m = (struct memory_file*)h;
    size_t n = (size_t)size;
    if (m->at + n > m->capacity) {
        size_t capacity = (m->at + n) * 2;
        unsigned char* grown = (unsigned char*)realloc(m->data, capacity);
        if (!grown) return -1;
        memset(grown + m->capacity, 0, capacity - m->capacity);
        m->data = grown;
        m->capacity = capacity;
    }
    memcpy(m->data + m->at, buffer, n);
    m->at += n;
    if (m->at > m->size) m->size = m->at;
    return size;
}

static toff_t memory_seek(thandle_t h, toff_t offset, int whence) {
    struct memory_file* m = (struct memory_file*)h;
    m->at = (size_t)((whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->at : m->size) + offset);
    return m->at;
}

static int memory_close(thandle_t h) { (void)h; return 0; }
static toff_t memory_size(thandle_t h) { return ((struct memory_file*)h)->size; }
static int memory_map(thandle_t h, void** base, toff_t* size) {
    (void)h; (void)base; (void)size;
    return 0;
}
static void memory_unmap(thandle_t h, void* base, toff_t size) { (void)h; (void)base; (void)size; }

static TIFF* memory_open(struct memory_file* m, const char* mode) {
    m->at = 0;
    return TIFFClientOpen("memory", mode, m, memory_read, memory_write, memory_seek, memory_close,
                          memory_size, memory_map, memory_unmap);
}

int dotw_tiff_jpeg_hash(const struct dotw_tiff_jpeg_case* c, unsigned long long* file_hash,
                        unsigned long long* pixel_hash) {
    struct memory_file m = {NULL, 0, 0, 0};
    size_t row_bytes = (size_t)(c->width * c->samples);
    unsigned char* row = (unsigned char*)malloc(row_bytes);
    int ok = row != NULL;
    TIFF* t;
    struct dotw_jpeg_case picture = {c->name, c->width, c->height, 3, 1, 1, 90, 0, 0};
    TIFFSetErrorHandler(NULL);
    TIFFSetWarningHandler(NULL);
    t = ok ? memory_open(&m, "w") : NULL;
    ok = t != NULL;
    if (ok) {
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, (uint32_t)c->width);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, (uint32_t)c->height);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, c->samples);
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, c->samples == 1 ? PHOTOMETRIC_MINISBLACK
                                             : c->ycbcr ? PHOTOMETRIC_YCBCR : PHOTOMETRIC_RGB);
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, (uint32_t)16);
        TIFFSetField(t, TIFFTAG_JPEGQUALITY, 90);
        if (c->ycbcr) TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        for (int y = 0; ok && y < c->height; ++y) {
            for (int x = 0; x < c->width; ++x)
                for (int k = 0; k < c->samples; ++k)
                    row[x * c->samples + k] = dotw_jpeg_sample(&picture, x, y, k);
            ok = TIFFWriteScanline(t, row, (uint32_t)y, 0) == 1;
        }
        TIFFClose(t);
    }
    if (ok) {
        *file_hash = dotw_fnv1a(m.data, m.size, DOTW_FNV_START);
        t = memory_open(&m, "r");
        ok = t != NULL;
    }
    if (ok) {
        if (c->ycbcr) TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        *pixel_hash = DOTW_FNV_START;
        for (int y = 0; ok && y < c->height; ++y) {
            ok = TIFFReadScanline(t, row, (uint32_t)y, 0) == 1;
            *pixel_hash = dotw_fnv1a(row, row_bytes, *pixel_hash);
        }
        TIFFClose(t);
    }
    free(m.data);
    free(row);
    return ok;
}

unsigned long long dotw_fnv1a(const unsigned char* data, size_t size, unsigned long long hash) {
    for (size_t i = 0; i < size; ++i) {
        hash ^= data[i];
        hash *= 0x100000001b3ull;
    }
    return hash;
}
