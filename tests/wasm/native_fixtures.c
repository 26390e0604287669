/* Run at build time on this machine, with the native libraries dotw-preview links: compresses
   each JPEG case of native_cases.c with libjpeg-turbo and decodes it again, writes and reads each
   JPEG TIFF case with libtiff, and deflates each deflate case with zlib; writes a C header with
   the JPEG files, the hashes of their decoded pixels, of the TIFF files and their samples and of
   the deflated bytes, for the WebAssembly test to do the same. */
#include <stdio.h>
#include <stdlib.h>

#include <jpeglib.h>
#include <zlib.h>

#include "native_cases.h"

int main(void) {
    printf("/* Written by native_fixtures (native libjpeg-turbo, libtiff and zlib) at build time. */\n");
    printf("#define DOTW_NATIVE_JPEG_LIB_VERSION %d\n", JPEG_LIB_VERSION);
    printf("#define DOTW_NATIVE_ZLIB_VERSION \"%s\"\n", zlibVersion());
    for (size_t i = 0; i < dotw_jpeg_case_count; ++i) {
        unsigned char* data;
        unsigned long size;
        unsigned long long hash;
        int width, height;
        if (!dotw_jpeg_compress(&dotw_jpeg_cases[i], &data, &size) ||
            !dotw_jpeg_decode_hash(data, size, &hash, &width, &height)) {
            fprintf(stderr, "native_fixtures: case %s failed\n", dotw_jpeg_cases[i].name);
            return 1;
        }
        printf("static const unsigned char dotw_native_jpeg_%zu[] = {", i);
        for (unsigned long k = 0; k < size; ++k)
            printf("%s%u,", k % 24 ? "" : "\n ", data[k]);
        printf("\n};\nstatic const unsigned long long dotw_native_decoded_%zu = 0x%016llxull;\n",
               i, hash);
        free(data);
    }
    printf("struct dotw_native_jpeg { const unsigned char* data; unsigned long size;"
           " unsigned long long decoded; };\n");
    printf("static const struct dotw_native_jpeg dotw_native_jpegs[] = {\n");
    for (size_t i = 0; i < dotw_jpeg_case_count; ++i)
        printf("  {dotw_native_jpeg_%zu, sizeof dotw_native_jpeg_%zu, dotw_native_decoded_%zu},\n",
               i, i, i);
    printf("};\n");
    printf("struct dotw_native_deflate { unsigned long size; unsigned long long hash; };\n");
    printf("static const struct dotw_native_deflate dotw_native_deflates[] = {\n");
    for (size_t i = 0; i < dotw_deflate_case_count; ++i) {
        unsigned long long hash;
        unsigned long size;
        if (!dotw_deflate_hash(&dotw_deflate_cases[i], &hash, &size)) {
            fprintf(stderr, "native_fixtures: case %s failed\n", dotw_deflate_cases[i].name);
            return 1;
        }
        printf("  {%lu, 0x%016llxull},\n", size, hash);
    }
    printf("};\n");
    printf("struct dotw_native_tiff_jpeg { unsigned long long file, pixels; };\n");
    printf("static const struct dotw_native_tiff_jpeg dotw_native_tiff_jpegs[] = {\n");
    for (size_t i = 0; i < dotw_tiff_jpeg_case_count; ++i) {
        unsigned long long file, pixels;
        if (!dotw_tiff_jpeg_hash(&dotw_tiff_jpeg_cases[i], &file, &pixels)) {
            fprintf(stderr, "native_fixtures: TIFF case %s failed\n", dotw_tiff_jpeg_cases[i].name);
            return 1;
        }
        printf("  {0x%016llxull, 0x%016llxull},\n", file, pixels);
    }
    printf("};\n");
    return 0;
}
