// The one limit on what a file's claims may make the tool allocate while reading (--max-memory).
// Each reader is handed it when it opens a file, checks every claim-driven allocation against it
// before making it, and refuses a picture that cannot fit with its size and the budget in the
// message.
#pragma once

#include <cstddef>
#include <string>

namespace preview {

// 1 GiB: an A3 page at 600 dpi read in its largest form (16-bit RGBA, interlaced) fits, and a
// false claim stops far below what a desktop has.
constexpr std::size_t kDefaultMemoryBudget = std::size_t(1) << 30;

// "1.5 GiB", "300 MiB", "512 KiB" or bytes: sizes in messages. A refusal over the budget is
// worded by its reader, with this size and the budget's, from formats/reasons.hpp.
std::string size_text(unsigned long long bytes);

// Parses "512M", "2G", "1048576", "300MiB", "1.5g" (powers of 1024). False when not a size.
bool parse_size(const std::string& text, std::size_t& bytes);

}  // namespace preview
