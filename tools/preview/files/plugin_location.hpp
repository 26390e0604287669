// Where dotw-preview finds the plug-in when no --plugin is given.
#pragma once

#include <string>

namespace preview {

// The plug-in at its place relative to this program, so that an installed tree works wherever it
// is moved: lib/dotw/ beside bin/ once installed, or the plug-in of the same build when the
// program runs from its build folder. When neither is there, the installed place, so that the
// error names where the plug-in belongs.
std::string default_plugin_path();

// The PDF module (dotw-preview-pdf.so), found the same way, beside the plug-in.
std::string default_pdf_module_path();

}  // namespace preview
