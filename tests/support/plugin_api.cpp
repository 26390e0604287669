/*
 * Loads the plug-in through dotw_host::load_plugin on the first call and hands later callers the
 * same table.
 */
#include "plugin_api.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace testing_support {

const PluginApi& plugin() {
    static const PluginApi api = [] {
        const char* env = std::getenv("DOTW_PLUGIN");
        // A variable that is set but empty counts as unset.
        const std::string path = env && *env ? env : DOTW_PLUGIN_DEFAULT_PATH;
        PluginApi loaded;
        std::string error;
        if (!dotw_host::load_plugin(path, loaded, error)) {
            std::fprintf(stderr, "cannot load the plug-in: %s\n", error.c_str());
            std::abort();
        }
        return loaded;
    }();
    return api;
}

}  // namespace testing_support
