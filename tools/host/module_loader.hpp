// A shared library opened through the operating system's loader (dlopen, LoadLibrary), and its
// exports found by name: the plug-in, and any module of a host's own. A WebAssembly program has
// no such loader; there, opening always fails and says so.
#pragma once

#include <string>

namespace dotw_host {

class Module {
   public:
    Module() = default;
    ~Module();  // closes the library unless kept
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // Opens the library at `path`. False with the loader's reason in `error`, the path left
    // out (the caller names the file in its own words).
    bool open(const std::string& path, std::string& error);
    bool is_open() const { return handle_ != nullptr; }

    // The export `name`, or null.
    void* symbol(const char* name) const;
    // The library stays loaded for the rest of the process, whatever becomes of this object.
    void keep() { handle_ = nullptr; }

   private:
    void* handle_ = nullptr;
};

}  // namespace dotw_host
