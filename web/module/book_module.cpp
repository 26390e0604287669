// The book in the page (book_module.h): dotw-preview's batch, its book's assembly
// (run/book_assembly.hpp) and its pages rendered apart (run/page_blob.hpp), behind a C
// boundary. Built into the page's WebAssembly module, where the plug-in and the PDF writer are
// linked in, and natively for its tests, where the plug-in is loaded as the tool loads it.
//
// Set by the build: DOTW_BOOK_PLUGIN, the plug-in's default path ("linked": the exports linked
// in, with DOTW_BOOK_LINKED_PLUGIN defined).
#include "book_module.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "command_line/command_line.hpp"
#include "formats/pdf_document.hpp"
#include "plugin_host.hpp"
#include "render/threads_policy.hpp"
#include "run/book_assembly.hpp"
#include "run/catalogue.hpp"
#include "run/page_blob.hpp"
#include "run/page_job.hpp"
#include "json.hpp"
#if defined(DOTW_BOOK_LINKED_PLUGIN)
#include "linked_plugin.hpp"
#endif

// formats/pdf_document.cpp, linked in: the book's document written without a module to open.
extern "C" int dotw_pdf_write_book(const DotwPdfDocument* document, const DotwPdfPage* pages,
                                   std::size_t count, int scratch_fd, DotwPdfOutput output,
                                   void* context, char* error, std::size_t error_size);

namespace {

using preview::BookAssembly;
using preview::PagePlan;
using preview::Plan;

// A copy for the caller to free(); null when out of memory.
char* give(const std::string& text) { return web_json::copy(text); }

std::string json(const std::string& text) { return web_json::quoted(text); }

std::string failed_json(const std::string& lines) {
    return "{\"ok\":false,\"lines\":" + json(lines) + "}";
}

// The command line as the tool reads it, checked to be a book's. False with the lines.
bool book_plan(int argc, const char* const* argv, preview::CommandLine& command,
               std::string& lines) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    command = preview::parse_command_line(args, {DOTW_BOOK_PLUGIN, false, ""});
    if (command.status >= 0) {
        lines = command.err.empty() ? "dotw-preview: not a book's command line\n" : command.err;
        return false;
    }
    const Plan& plan = command.plan;
    if (!plan.batch || plan.action != preview::Action::render || plan.book.preflight_only ||
        (plan.book.pdf.empty() && plan.book.sheet.empty())) {
        lines = "dotw-preview: a book is pages with --pdf or --contact-sheet\n";
        return false;
    }
    // The document is written by the writer linked in, not a module.
    command.plan.book.pdf_writer = &dotw_pdf_write_book;
    return true;
}

// The plug-in as the tool loads it, and the tool's lines before the pages.
bool load(const Plan& plan, dotw_host::PluginApi& plugin, std::string& lines) {
    std::string error;
#if defined(DOTW_BOOK_LINKED_PLUGIN)
    if (plan.plugin_path == "linked") {
        plugin = dotw_host::linked_plugin();
    } else
#endif
        if (!dotw_host::load_plugin(plan.plugin_path, plugin, error)) {
        lines += "dotw-preview: " + plan.plugin_path + ": " + error + "\n";
        return false;
    }
    if (plan.catalogue || plan.verbose) lines += preview::catalogue_text(plan.plugin_path, plugin);
    if (plugin.get_blend_func_count() < 1 || plugin.get_blend_func_key(0) == nullptr) {
        lines += "dotw-preview: " + plan.plugin_path + ": offers no blend mode\n";
        return false;
    }
    if (plan.dpi > 0) {
        const std::string warning = preview::ruling_warning(preview::Resolution{plan.dpi, plan.dpi});
        if (!warning.empty())
            lines += "dotw-preview: --dpi " + preview::dpi_text(plan.dpi) + ": " + warning + "\n";
    }
    return true;
}

struct Book {
    preview::CommandLine command;
    dotw_host::PluginApi plugin;
    std::unique_ptr<BookAssembly> assembly;
};

// A page that failed before it could be rendered: its lines, for the book to say.
std::vector<std::uint8_t> failed_page(int index, std::size_t pages, const std::string& name,
                                      const std::string& lines) {
    preview::PageBlob blob;
    blob.pages = std::uint32_t(pages);
    blob.index = std::uint32_t(index);
    blob.name = name;
    blob.lines = lines;
    return preview::page_blob_bytes(blob);
}

// A page's worker renders page after page of one book: the pages' headers, which the book's
// preamble reads for the contact sheet's sizes (all of them, for any page), are read once for
// its command line and kept for its next page, so that a book of N pages costs N header reads
// a worker rather than N a page. Read again when the command line is another.
struct HeadersRead {
    std::vector<std::string> args;
    std::vector<preview::PageShape> shapes;
};
HeadersRead& headers_read() {
    static HeadersRead kept;
    return kept;
}

std::vector<std::uint8_t> page(int argc, const char* const* argv, int index) {
    preview::CommandLine command;
    std::string lines;
    if (!book_plan(argc, argv, command, lines)) return failed_page(index, std::size_t(index) + 1, "", lines);
    const Plan& plan = command.plan;
    const std::size_t count = plan.pages.size();
    if (index < 0 || std::size_t(index) >= count)
        return failed_page(index, std::size_t(index) + 1, "",
                           "dotw-preview: the book has no page " + std::to_string(index + 1) +
                               " (it has " + std::to_string(count) + ")\n");
    const std::string& name = plan.pages[std::size_t(index)].name;
    dotw_host::PluginApi plugin;
    if (!load(plan, plugin, lines)) return failed_page(index, count, name, lines);
    BookAssembly assembly(plan);
    lines.clear();
    HeadersRead& kept = headers_read();
    const std::vector<std::string> args(argv, argv + argc);
    const bool same = kept.args == args;
    if (!assembly.begin(lines, true, same ? &kept.shapes : nullptr))
        return failed_page(index, count, name, lines);
    if (!same) kept = {args, assembly.headers()};

    bool with_base = false;
    for (const PagePlan& p : assembly.pages()) with_base = with_base || !p.base.empty();
    const preview::BatchPlan shape =
        preview::plan_batch(plan.render.composite.operation, with_base, preview::available_cores(),
                            plan.render.threads, int(count));
    preview::PageWork work;
    work.threads = 1;
    work.band_budget = shape.band_budget;
    work.one_thread = true;
    const std::size_t i = std::size_t(index);
    try {
        assembly.run(i, plugin, work);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        assembly.failed(i, e.what());
    }
    preview::PageBlob blob;
    std::string error;
    if (!assembly.page_blob(i, blob, error)) {
        assembly.report(i).ok = assembly.report(i).failed(name, error);
        blob = preview::PageBlob();
        blob.pages = std::uint32_t(count);
        blob.index = std::uint32_t(i);
        blob.name = name;
        blob.lines = assembly.report(i).lines;
    }
    return preview::page_blob_bytes(blob);
}

}  // namespace

extern "C" {

char* dotw_book_plan(int argc, const char* const* argv) {
    try {
        preview::CommandLine command;
        std::string lines;
        if (!book_plan(argc, argv, command, lines)) return give(failed_json(lines));
        std::string out = "{\"ok\":true,\"pages\":[";
        bool first = true;
        for (const PagePlan& p : command.plan.pages) {
            out += std::string(first ? "" : ",") + "{\"name\":" + json(preview::page_stem(p.name)) +
                   ",\"layer\":" + json(p.no_layer ? std::string() : p.layer) +
                   ",\"base\":" + json(p.base) + "}";
            first = false;
        }
        return give(out + "]}");
    } catch (const std::bad_alloc&) {
        return nullptr;
    } catch (const std::exception& e) {
        return give(failed_json(std::string("dotw-preview: ") + e.what() + "\n"));
    }
}

unsigned char* dotw_book_page(int argc, const char* const* argv, int index, size_t* size) {
    try {
        std::vector<std::uint8_t> bytes;
        try {
            bytes = page(argc, argv, index);
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception& e) {
            bytes = failed_page(index, std::size_t(std::max(index, 0)) + 1, "",
                                std::string("dotw-preview: ") + e.what() + "\n");
        }
        auto* out = static_cast<unsigned char*>(std::malloc(bytes.size()));
        if (!out) return nullptr;
        std::memcpy(out, bytes.data(), bytes.size());
        if (size) *size = bytes.size();
        return out;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void* dotw_book_begin(int argc, const char* const* argv, char** lines_out) {
    std::string lines;
    Book* book = nullptr;
    try {
        auto made = std::make_unique<Book>();
        if (book_plan(argc, argv, made->command, lines) &&
            load(made->command.plan, made->plugin, lines)) {
            made->assembly = std::make_unique<BookAssembly>(made->command.plan);
            if (made->assembly->begin(lines)) book = made.release();
        }
    } catch (const std::bad_alloc&) {
        lines += "dotw-preview: out of memory\n";
    } catch (const std::exception& e) {
        lines += std::string("dotw-preview: ") + e.what() + "\n";
    }
    if (lines_out) *lines_out = give(lines);
    return book;
}

int dotw_book_add(void* book, int index, const unsigned char* blob, size_t size) {
    if (!book || index < 0) return 0;
    try {
        Book& b = *static_cast<Book*>(book);
        preview::PageBlob page;
        std::string error;
        if (!preview::read_page_blob(blob, size, page, error)) return 0;
        return b.assembly->adopt(std::size_t(index), std::move(page), error) ? 1 : 0;
    } catch (const std::exception&) {
        return 0;  // out of memory, or a page the book could not take: refused
    }
}

char* dotw_book_end(void* book) {
    std::unique_ptr<Book> b(static_cast<Book*>(book));
    if (!b) return give(failed_json("dotw-preview: no book\n"));
    try {
        BookAssembly& assembly = *b->assembly;
        assembly.fail_missing();
        std::string lines;
        std::vector<preview::Finding> findings;
        const bool book_ok = assembly.end(lines, &findings);
        const bool ok = book_ok && assembly.count().failed == 0;
        std::string out = std::string("{\"ok\":") + (ok ? "true" : "false") +
                          ",\"lines\":" + json(lines) + ",\"findings\":[";
        for (std::size_t f = 0; f < findings.size(); ++f) {
            out += std::string(f ? "," : "") + "{\"pages\":[";
            for (std::size_t k = 0; k < findings[f].pages.size(); ++k) {
                const std::size_t i = findings[f].pages[k];
                out += std::string(k ? "," : "") +
                       json(i < assembly.size() ? preview::page_stem(assembly.pages()[i].name) : "");
            }
            out += "],\"text\":" + json(findings[f].text) + "}";
        }
        out += "],\"pages\":[";
        for (std::size_t i = 0; i < assembly.size(); ++i)
            out += std::string(i ? "," : "") + "{\"name\":" + json(preview::page_stem(assembly.pages()[i].name)) +
                   ",\"ok\":" + (assembly.report(i).ok ? "true" : "false") +
                   ",\"lines\":" + json(assembly.report(i).lines) + "}";
        return give(out + "]}");
    } catch (const std::bad_alloc&) {
        return nullptr;
    } catch (const std::exception& e) {
        return give(failed_json(std::string("dotw-preview: ") + e.what() + "\n"));
    }
}

}  // extern "C"
