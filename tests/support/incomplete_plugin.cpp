// A library that looks like the plug-in but lacks `merge`: the preview tool must refuse it.
#include <cstdint>

extern "C" {
__attribute__((visibility("default"))) std::int32_t get_blend_func_count() { return 1; }
__attribute__((visibility("default"))) const char* get_blend_func_key(std::int32_t) {
    return "dotw";
}
__attribute__((visibility("default"))) const char* get_blend_func_name(std::int32_t) { return ""; }
__attribute__((visibility("default"))) void blend(std::uint8_t*, const std::uint8_t*,
                                                  const std::uint8_t*, std::int32_t, std::int32_t,
                                                  std::int32_t, std::int32_t, std::int32_t) {}
}
