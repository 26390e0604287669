#include "plugin_host.hpp"

#include <string>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace dotw_host {

namespace {

#if defined(_WIN32)
using Handle = HMODULE;
Handle open_library(const std::string& path, std::string& error) {
    Handle h = LoadLibraryA(path.c_str());
    if (!h)
        error =
            "LoadLibrary failed for " + path + " (error " + std::to_string(GetLastError()) + ")";
    return h;
}
void* find_symbol(Handle h, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(h, name));
}
#else
using Handle = void*;
Handle open_library(const std::string& path, std::string& error) {
    Handle h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        // dlerror() names the file first; the caller names it already.
        error = dlerror();
        if (error.compare(0, path.size() + 2, path + ": ") == 0) error.erase(0, path.size() + 2);
        error = "cannot load: " + error;
    }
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

}  // namespace dotw_host
