/* The host-facing header compiles as C, and a C program links the plug-in normally. */
#include "dotw_plugin.h"

#include <stdio.h>
#include <string.h>

static const dotw_blend_fn blend_type_check = blend;
static const dotw_merge_fn merge_type_check = merge;

int main(void) {
    uint8_t dst[4096], src[4096], alpha[4096];
    const char *key = get_blend_func_key(0);
    memset(src, 0, sizeof src);
    memset(alpha, 255, sizeof alpha);
    memset(dst, 128, sizeof dst);
    blend_type_check(dst, src, alpha, 1, 1, 1, 0, 0);
    (void)merge_type_check;
    if (get_blend_func_count() != 1 || key == NULL || strcmp(key, "dotw") != 0 || dst[0] != 0) {
        fprintf(stderr, "header check failed\n");
        return 1;
    }
    puts("1 passed, 0 failed");
    return 0;
}
