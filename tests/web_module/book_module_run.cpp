// The book module's C boundary driven as the page drives it, on this machine: the plan, every
// page rendered apart one after another (each into its blob), the book begun, the blobs added,
// the book ended; the lines printed as the tool prints them. For measuring the boundary's cost
// against dotw-preview on the same command line:
//   dotw-book-module-run --mode blend --bilevel --base-dir pages --pdf book.pdf tones/
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "book_module.h"

int main(int argc, char** argv) {
    const int n = argc - 1;
    const char* const* args = argv + 1;
    char* plan = dotw_book_plan(n, args);
    if (!plan) return 1;
    const std::string json(plan);
    std::free(plan);
    if (json.rfind("{\"ok\":true", 0) != 0) {
        std::fputs(json.c_str(), stderr);
        return 1;
    }
    std::size_t pages = 0;
    for (auto at = json.find("\"name\":"); at != std::string::npos; at = json.find("\"name\":", at + 1))
        ++pages;
    std::vector<std::vector<unsigned char>> blobs;
    for (std::size_t i = 0; i < pages; ++i) {
        std::size_t size = 0;
        unsigned char* blob = dotw_book_page(n, args, int(i), &size);
        if (!blob) return 1;
        blobs.emplace_back(blob, blob + size);
        std::free(blob);
    }
    char* lines = nullptr;
    void* book = dotw_book_begin(n, args, &lines);
    if (lines) std::fputs(lines, stderr), std::free(lines);
    if (!book) return 1;
    for (std::size_t i = 0; i < pages; ++i)
        if (!dotw_book_add(book, int(i), blobs[i].data(), blobs[i].size())) return 1;
    char* end = dotw_book_end(book);
    if (!end) return 1;
    std::fputs(end, stderr);
    std::fputc('\n', stderr);
    const bool ok = std::string(end).rfind("{\"ok\":true", 0) == 0;
    std::free(end);
    return ok ? 0 : 1;
}
