// Where a writer's bytes go: the output file, or (in the web page's module) a buffer in memory.
#pragma once

#include <cstddef>
#include <string>

namespace preview {

class ByteSink {
   public:
    virtual ~ByteSink() = default;
    // Appends `size` bytes. Returns false with the reason in `error`.
    virtual bool write(const void* data, std::size_t size, std::string& error) = 0;
};

}  // namespace preview
