// The plug-in's five exports linked into the program itself, as a PluginApi: for a program
// built with the plug-in's code inside it (src/plugin_exports/plugin_exports.cpp and its core
// library), as the page's WebAssembly module is, where there is no loader to open it with.
// Only such a program includes this header; others load the plug-in (plugin_host.hpp).
#pragma once

#include "plugin_host.hpp"

namespace dotw_host {

inline PluginApi linked_plugin() {
    PluginApi api;
    api.get_blend_func_count = &get_blend_func_count;
    api.get_blend_func_key = &get_blend_func_key;
    api.get_blend_func_name = &get_blend_func_name;
    api.blend = &blend;
    api.merge = &merge;
    return api;
}

}  // namespace dotw_host
