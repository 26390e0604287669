// The book's pages as they come in, in one scratch file; the document itself is written by the
// PDF module (formats/pdf_document.cpp), opened here only when the book is complete.
#include "formats/pdf_writer.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "files/io.hpp"
#include "files/output_file.hpp"
#include "files/spool_file.hpp"
#include "module_loader.hpp"

namespace preview {

namespace {

// The document's bytes, into the output file; its reason kept when they cannot be written.
struct Output {
    OutputFile* out;
    std::string error;
};

int to_output_file(void* context, const void* data, std::size_t size) {
    auto* o = static_cast<Output*>(context);
    return o->out->write(data, size, o->error) ? 0 : 1;
}

}  // namespace

PdfBook::PdfBook(std::size_t pages, std::string module)
    : pages_(pages), module_(std::move(module)) {}

PdfBook::~PdfBook() {
    if (fd_ >= 0) ::close(fd_);
}

bool PdfBook::start(const std::string& folder, std::string& error) {
    fd_ = make_scratch_file(folder, error).fd;
    return fd_ >= 0;
}

bool PdfBook::append(PdfImage& image, const void* data, std::size_t size, std::string& error) {
    if (size == 0) return true;
    off_t at;
    {
        // Each piece has its place reserved at once; the bytes go in outside the lock.
        std::lock_guard<std::mutex> lock(m_);
        at = end_;
        end_ += off_t(size);
    }
    if (!pwrite_all(fd_, data, size, at)) {
        error = "cannot write a scratch file: " + write_error_text(errno);
        return false;
    }
    if (!image.pieces.empty() &&
        image.pieces.back().first + off_t(image.pieces.back().second) == at)
        image.pieces.back().second += size;
    else
        image.pieces.emplace_back(at, size);
    return true;
}

void PdfBook::set_page(std::size_t index, PdfImage image) {
    std::lock_guard<std::mutex> lock(m_);
    pages_.at(index).image = std::move(image);
    pages_.at(index).done = true;
}

void PdfBook::set_failed(std::size_t index) {
    std::lock_guard<std::mutex> lock(m_);
    pages_.at(index).done = false;
}

std::size_t PdfBook::missing() const {
    std::lock_guard<std::mutex> lock(m_);
    std::size_t n = 0;
    for (const Entry& e : pages_) n += e.done ? 0 : 1;
    return n;
}

bool check_pdf_module(const std::string& path, std::string& error) {
    dotw_host::Module module;
    if (!module.open(path, error)) {
        error = "cannot load the PDF writer " + path + ": " + error;
        return false;
    }
    if (!module.symbol(DOTW_PDF_WRITE_DOCUMENT)) {
        error = path + ": not dotw-preview's PDF writer (no " DOTW_PDF_WRITE_DOCUMENT ")";
        return false;
    }
    return true;
}

bool PdfBook::write(OutputFile& out, std::string& error) {
    if (const std::size_t n = missing(); n > 0) {
        error = "not written: " + std::to_string(n) + " of its " + std::to_string(pages_.size()) +
                " page" + (pages_.size() == 1 ? "" : "s") + " failed";
        return false;
    }
    dotw_host::Module module;  // closed again once the document is written
    if (!module.open(module_, error)) {
        error = "cannot load the PDF writer " + module_ + ": " + error;
        return false;
    }
    const auto write_document =
        reinterpret_cast<DotwPdfWriteDocument>(module.symbol(DOTW_PDF_WRITE_DOCUMENT));
    if (!write_document) {
        error = module_ + ": not dotw-preview's PDF writer (no " DOTW_PDF_WRITE_DOCUMENT ")";
        return false;
    }
    // The pages as the module takes them: flat arrays of their pieces.
    std::vector<DotwPdfPage> pages(pages_.size());
    std::vector<std::vector<long long>> offsets(pages_.size());
    std::vector<std::vector<std::size_t>> sizes(pages_.size());
    for (std::size_t i = 0; i < pages_.size(); ++i) {
        const PdfImage& im = pages_[i].image;
        for (const auto& [offset, size] : im.pieces) {
            offsets[i].push_back(static_cast<long long>(offset));
            sizes[i].push_back(size);
        }
        pages[i] = {im.width,          im.height,         im.resolution.x_dpi,
                    im.resolution.y_dpi, im.ccitt ? 1 : 0, im.colours,
                    offsets[i].data(),  sizes[i].data(),   im.pieces.size()};
    }
    Output output{&out, std::string()};
    char why[512] = {};
    const bool written = write_document(pages.data(), pages.size(), fd_, to_output_file, &output,
                                        why, sizeof why) == 1;
    if (!written) {
        error = output.error.empty() ? std::string(why) : "cannot write: " + output.error;
        return false;
    }
    return true;
}

}  // namespace preview
