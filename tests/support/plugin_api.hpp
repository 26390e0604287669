// The plug-in under test, loaded as a host loads it.
#pragma once

#include "plugin_host.hpp"

namespace testing_support {

using dotw_host::PluginApi;

// The library at the path in DOTW_PLUGIN, or the build's own. Loaded once; a failure to load
// ends the test program with a message.
const PluginApi& plugin();

}  // namespace testing_support
