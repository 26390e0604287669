// The words of --help (and so of the man page made from it) and of --version.
#pragma once

namespace preview {

const char* help_text();
const char* version_text();  // the project's version, "1.2.0"

}  // namespace preview
