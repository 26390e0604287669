// The plug-in's whole boundary: the catalogue, the two tile operations and the module entry.
#define DOTW_BUILDING_PLUGIN 1
#include "dotw_plugin.h"
#include "tile_ops/tile_ops.hpp"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

namespace {

// The catalogue holds exactly one mode. The strings are static and never change, so a host
// may keep the pointers for as long as the library is loaded.
constexpr char kKey[] = "dotw";
// "600dpi 50-line black/white" in Shift_JIS (code page 932), as the host displays it.
constexpr char kDisplayName[] = "600dpi 50\x90\xFC \x8D\x95\x94\x92";
constexpr char kEmpty[] = "";

static_assert(sizeof(kKey) == 5, "four ASCII characters and the NUL");
static_assert(sizeof(kDisplayName) == 17, "sixteen Shift_JIS bytes and the NUL");

}  // namespace

extern "C" {

DOTW_EXPORT int32_t DOTW_CALL get_blend_func_count(void) { return 1; }

DOTW_EXPORT const char* DOTW_CALL get_blend_func_key(int32_t index) {
    return index == 0 ? kKey : nullptr;
}

DOTW_EXPORT const char* DOTW_CALL get_blend_func_name(int32_t index) {
    return index == 0 ? kDisplayName : kEmpty;
}

DOTW_EXPORT void DOTW_CALL blend(uint8_t* dst, const uint8_t* src, const uint8_t* src_alpha,
                                 int32_t pixel_stride, int32_t alpha_stride, int32_t channels,
                                 int32_t /*reserved*/, int32_t bypass) {
    dotw::blend_tile(dst, src, src_alpha, pixel_stride, alpha_stride, channels, bypass);
}

DOTW_EXPORT void DOTW_CALL merge(uint8_t* out, const uint8_t* src, const uint8_t* base,
                                 const uint8_t* src_alpha, const uint8_t* base_alpha,
                                 int32_t pixel_stride, int32_t src_alpha_stride,
                                 int32_t base_alpha_stride, int32_t channels, int32_t /*reserved*/,
                                 int32_t bypass) {
    dotw::merge_tile(out, src, base, src_alpha, base_alpha, pixel_stride, src_alpha_stride,
                     base_alpha_stride, channels, bypass);
}

}  // extern "C"

#if defined(_WIN32)
// The loader's notifications need no work: the library has nothing to set up or tear down,
// and loading must never fail on its account.
extern "C" BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD /*reason*/, LPVOID /*reserved*/) {
    return TRUE;
}
#endif
