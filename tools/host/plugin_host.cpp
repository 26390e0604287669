#include "plugin_host.hpp"

#include <string>

#if defined(__EMSCRIPTEN__)
#include <cstring>
#else
#include "module_loader.hpp"
#endif

namespace dotw_host {

namespace {

#if defined(__EMSCRIPTEN__)
// A WebAssembly program has no loader of other modules here: the plug-in's source is linked into
// the program, as into the page's module, and its exports are found by name among the program's.
class Exports {
   public:
    bool open(const std::string& path, std::string& error) {
        if (path == "linked") return true;
        error = "cannot load: only the linked plug-in (\"linked\") is available";
        return false;
    }
    void* symbol(const char* name) const {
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
    void keep() {}
};
#else
// The operating system's loader.
class Exports {
   public:
    bool open(const std::string& path, std::string& error) {
        if (module_.open(path, error)) return true;
        error = "cannot load: " + error;
        return false;
    }
    void* symbol(const char* name) const { return module_.symbol(name); }
    void keep() { module_.keep(); }

   private:
    Module module_;
};
#endif

template <typename Fn>
bool bind_export(const Exports& exports, const char* name, Fn& fn, std::string& error) {
    void* sym = exports.symbol(name);
    if (!sym) {
        error = std::string("export not found: ") + name;
        return false;
    }
    fn = reinterpret_cast<Fn>(sym);
    return true;
}

}  // namespace

bool load_plugin(const std::string& path, PluginApi& api, std::string& error) {
    Exports e;
    if (!e.open(path, error)) return false;
    if (!(bind_export(e, "get_blend_func_count", api.get_blend_func_count, error) &&
          bind_export(e, "get_blend_func_key", api.get_blend_func_key, error) &&
          bind_export(e, "get_blend_func_name", api.get_blend_func_name, error) &&
          bind_export(e, "blend", api.blend, error) && bind_export(e, "merge", api.merge, error)))
        return false;  // closed again: `api` is not to be used
    e.keep();
    return true;
}

}  // namespace dotw_host
