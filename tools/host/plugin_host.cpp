/*
 * Opens the plug-in library and fills a PluginApi with the addresses of its five exports. Three
 * platform branches each supply a Handle, open_library and find_symbol of the same shape, so that
 * bind and load_plugin are written once for Windows, WebAssembly and systems with dlopen. A null
 * handle means failure in each branch, and open_library then leaves the reason in the caller's
 * string.
 */
#include "plugin_host.hpp"

#include <string>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#elif defined(__EMSCRIPTEN__)
#include <cstring>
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
#elif defined(__EMSCRIPTEN__)
// A WebAssembly program has no loader of other modules here: the plug-in's source is linked into
// the program, as into the page's module, and its exports are found by name among the program's.
using Handle = const char*;
Handle open_library(const std::string& path, std::string& error) {
    // The handle is a mere token here: find_symbol ignores it, and load_plugin needs it only to be
    // non-null.
    static const char kLinked[] = "linked";
    if (path != kLinked) error = "cannot load: only the linked plug-in (\"linked\") is available";
    return path == kLinked ? kLinked : nullptr;
}
void* find_symbol(Handle, const char* name) {
    struct Export {
        const char* name;
        void* address;
    };
    const Export exports[] = {
        {"get_blend_func_count", reinterpret_cast<void*>(&get_blend_func_count)},
        {"get_blend_func_key", reinterpret_cast<void*>(&get_blend_func_key)},
        {"get_blend_func_name", reinterpret_cast<void*>(&get_blend_func_name)},
        {"blend", reinterpret_cast<void*>(&blend)},
        {"merge", reinterpret_cast<void*>(&merge)},
    };
    for (const Export& e : exports)
        if (std::strcmp(e.name, name) == 0) return e.address;
    return nullptr;
}
#else
using Handle = void*;
Handle open_library(const std::string& path, std::string& error) {
    // RTLD_NOW resolves symbols at once, so an unresolved function fails the load and not a later
    // call; RTLD_LOCAL keeps the library's symbols from being used to resolve libraries loaded
    // later.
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

// Fn is deduced from the PluginApi field passed in. Nothing compares it with the export's real
// signature, so name and field must be paired by hand. fn is written only on success.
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
    // The chain stops at the first missing export, which `error` then names; fields bound before
    // it stay set although the result is false.
    return bind(h, "get_blend_func_count", api.get_blend_func_count, error) &&
           bind(h, "get_blend_func_key", api.get_blend_func_key, error) &&
           bind(h, "get_blend_func_name", api.get_blend_func_name, error) &&
           bind(h, "blend", api.blend, error) && bind(h, "merge", api.merge, error);
}

}  // namespace dotw_host
