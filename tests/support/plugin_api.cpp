#include "plugin_api.hpp"

#include <cstdio>
#include <cstdlib>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace testing_support {

namespace {

#if defined(_WIN32)
using Handle = HMODULE;
Handle open_library(const std::string& path, std::string& error) {
    Handle h = LoadLibraryA(path.c_str());
    if (!h) error = "LoadLibrary failed for " + path + " (error " + std::to_string(GetLastError()) + ")";
    return h;
}
void* find_symbol(Handle h, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(h, name));
}
#else
using Handle = void*;
Handle open_library(const std::string& path, std::string& error) {
    Handle h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) error = dlerror();
    return h;
}
void* find_symbol(Handle h, const char* name) { return dlsym(h, name); }
#endif

template <typename Fn>
bool bind(Handle h, const char* name, Fn& fn, std::string& error) {
    void* sym = find_symbol(h, name);
    if (!sym) {
        error = std::string("export not found: ") + name;
        return false;
    }
    fn = reinterpret_cast<Fn>(sym);
    return true;
}

}  // namespace

bool load_plugin(const std::string& path, PluginApi& api, std::string& error) {
    Handle h = open_library(path, error);
    if (!h) return false;
    return bind(h, "get_blend_func_count", api.get_blend_func_count, error) &&
           bind(h, "get_blend_func_key", api.get_blend_func_key, error) &&
           bind(h, "get_blend_func_name", api.get_blend_func_name, error) &&
           bind(h, "blend", api.blend, error) && bind(h, "merge", api.merge, error);
}

const PluginApi& plugin() {
    static const PluginApi api = [] {
        const char* env = std::getenv("DOTW_PLUGIN");
        const std::string path = env && *env ? env : DOTW_PLUGIN_DEFAULT_PATH;
        PluginApi loaded;
        std::string error;
        if (!load_plugin(path, loaded, error)) {
            std::fprintf(stderr, "cannot load the plug-in: %s\n", error.c_str());
            std::abort();
        }
        return loaded;
    }();
    return api;
}

}  // namespace testing_support
