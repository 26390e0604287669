// The plug-in's catalogue as --catalogue and -v print it: its blend modes' keys and display
// names, the names turned from the host's Shift_JIS into the terminal's UTF-8.
#pragma once

#include <cstdio>
#include <string>

#include "plugin_host.hpp"

namespace preview {

std::string shift_jis_to_utf8(const char* text);
// The catalogue's lines, each "dotw-preview: ...".
std::string catalogue_text(const std::string& path, const dotw_host::PluginApi& plugin);
void print_catalogue(std::FILE* to, const std::string& path, const dotw_host::PluginApi& plugin);

}  // namespace preview
