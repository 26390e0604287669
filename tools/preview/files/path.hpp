// A path's parts, as the tool names files in its messages and places files beside others.
#pragma once

#include <string>

namespace preview {

// What follows the last '/': "b.png" of "a/b.png", the path itself when it has none.
std::string name_of(const std::string& path);
// What precedes the last '/': "a" of "a/b.png", "/" of "/b.png", "." of "b.png".
std::string directory_of(const std::string& path);

}  // namespace preview
