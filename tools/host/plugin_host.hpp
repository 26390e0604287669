// The plug-in as a host sees it: loaded through the operating system's loader and its five
// exports found by name. The preview tool and the behaviour tests reach the library only
// through this.
#pragma once

#include <string>

#include "dotw_plugin.h"

namespace dotw_host {

struct PluginApi {
    dotw_get_blend_func_count_fn get_blend_func_count = nullptr;
    dotw_get_blend_func_key_fn get_blend_func_key = nullptr;
    dotw_get_blend_func_name_fn get_blend_func_name = nullptr;
    dotw_blend_fn blend = nullptr;
    dotw_merge_fn merge = nullptr;
};

// Loads the library at `path` and looks up all five exports. On failure returns false and
// says why in `error` (and the library is closed again). Once loaded, it stays loaded for the
// rest of the process.
bool load_plugin(const std::string& path, PluginApi& api, std::string& error);

}  // namespace dotw_host
