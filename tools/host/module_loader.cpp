#include "module_loader.hpp"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#elif !defined(__EMSCRIPTEN__)
#include <dlfcn.h>
#endif

namespace dotw_host {

#if defined(_WIN32)
bool Module::open(const std::string& path, std::string& error) {
    handle_ = reinterpret_cast<void*>(LoadLibraryA(path.c_str()));
    if (!handle_) error = "LoadLibrary failed (error " + std::to_string(GetLastError()) + ")";
    return handle_ != nullptr;
}
void* Module::symbol(const char* name) const {
    return handle_ ? reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name))
                   : nullptr;
}
Module::~Module() {
    if (handle_) FreeLibrary(static_cast<HMODULE>(handle_));
}
#elif defined(__EMSCRIPTEN__)
bool Module::open(const std::string&, std::string& error) {
    error = "this program cannot load modules";
    return false;
}
void* Module::symbol(const char*) const { return nullptr; }
Module::~Module() = default;
#else
bool Module::open(const std::string& path, std::string& error) {
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        // dlerror() names the file first, as the caller does already.
        const char* why = ::dlerror();
        error = why ? why : "the loader gives no reason";
        if (error.compare(0, path.size() + 2, path + ": ") == 0) error.erase(0, path.size() + 2);
    }
    return handle_ != nullptr;
}
void* Module::symbol(const char* name) const { return handle_ ? ::dlsym(handle_, name) : nullptr; }
Module::~Module() {
    if (handle_) ::dlclose(handle_);
}
#endif

}  // namespace dotw_host
