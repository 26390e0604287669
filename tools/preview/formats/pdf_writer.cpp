// The book's pages as they come in, in one scratch file; the document itself is written by the
// PDF module (formats/pdf_document.cpp), opened here only when the book is complete.
#include "formats/pdf_writer.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>


#include "files/io.hpp"
#include "files/output_file.hpp"
#include "files/spool_file.hpp"
#include "module_loader.hpp"

namespace preview {

namespace {

// The document's bytes, into the output file; its reason kept when they cannot be written.
struct Output {
    // Borrowed: it must outlive the call to the module.
    OutputFile* out;
    std::string error;
};

// The C boundary carries back just a number, so the reason is left in the context for
// PdfBook::write to find.
int to_output_file(void* context, const void* data, std::size_t size) {
    auto* o = static_cast<Output*>(context);
    return o->out->write(data, size, o->error) ? 0 : 1;
}

constexpr double kPointsPerMm = 72.0 / 25.4;

// "p3", "p3 and p7", "p3, p7 and p20".
std::string listed(const std::vector<std::string>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i)
        text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    return text;
}

std::string millimetres(double points) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", points / kPointsPerMm);
    return text;
}

}  // namespace

std::string pdf_date(long long seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[32];
    std::strftime(text, sizeof text, "D:%Y%m%d%H%M%SZ", &utc);
    return text;
}

bool book_date(std::string& date, std::string& error) {
    const char* epoch = std::getenv("SOURCE_DATE_EPOCH");
    if (!epoch || !*epoch) {
        date = pdf_date(static_cast<long long>(std::time(nullptr)));
        return true;
    }
    char* end = nullptr;
    errno = 0;
    const long long seconds = std::strtoll(epoch, &end, 10);
    // Up to the year 9999, which PDF's dates end at.
    if (*end != '\0' || errno != 0 || seconds < 0 || seconds > 253402300799LL ||
        !(*epoch >= '0' && *epoch <= '9')) {
        error = std::string("SOURCE_DATE_EPOCH is a number of seconds since 1970, not '") + epoch +
                "'";
        return false;
    }
    date = pdf_date(seconds);
    return true;
}

std::string output_condition_text(const std::string& name) {
    static const struct {
        const char* name;
        const char* text;
    } known[] = {
        {"JC200103", "Japan Color 2001 Coated"},
        {"JC200104", "Japan Color 2001 Uncoated"},
        {"JCN2002", "Japan Color 2002 Newspaper"},
        {"FOGRA39", "Coated FOGRA39 (ISO 12647-2:2004)"},
    };
    for (const auto& k : known)
        if (name == k.name) return k.text;
    return name;
}

PdfBook::PdfBook(std::size_t pages, std::string module, PdfDocumentSettings document,
                 DotwPdfWriteDocument linked)
    : pages_(pages), module_(std::move(module)), linked_(linked), document_(std::move(document)) {}

// The scratch file has no name, so closing it is also what removes it.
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

// An index past the last page throws std::out_of_range.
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

bool PdfBook::page_bytes(std::size_t index, PdfImage& image, std::string& bytes,
                        std::string& error) const {
    {
        std::lock_guard<std::mutex> lock(m_);
        if (!pages_.at(index).done) return false;
        image = pages_[index].image;
    }
    std::size_t size = 0;
    for (const auto& piece : image.pieces) size += piece.second;
    bytes.assign(size, '\0');
    std::size_t at = 0;
    for (const auto& [offset, length] : image.pieces) {
        if (pread_all(fd_, &bytes[at], length, offset) != ssize_t(length)) {
            error = "cannot read a scratch file back: " + std::string(std::strerror(errno));
            return false;
        }
        at += length;
    }
    image.pieces.clear();
    return true;
}

bool PdfBook::adopt_page(std::size_t index, PdfImage image, const std::string& bytes,
                         std::string& error) {
    image.pieces.clear();
    if (!append(image, bytes.data(), bytes.size(), error)) return false;
    set_page(index, std::move(image));
    return true;
}

std::string PdfBook::refusal() const {
    std::lock_guard<std::mutex> lock(m_);
    const double bleed = document_.bleed_mm * kPointsPerMm;
    std::vector<std::string> no_trim, colour;
    for (std::size_t i = 0; i < pages_.size(); ++i) {
        const PdfImage& im = pages_[i].image;
        const std::string name = i < document_.page_names.size() && !document_.page_names[i].empty()
                                     ? document_.page_names[i]
                                     : "page " + std::to_string(i + 1);
        const double w = page_points(im.width, im.resolution.x_dpi);
        const double h = page_points(im.height, im.resolution.y_dpi);
        if (bleed > 0 && (2 * bleed >= w - 0.01 || 2 * bleed >= h - 0.01))
            no_trim.push_back(name + " (" + millimetres(w) + " x " + millimetres(h) + " mm)");
        if (document_.pdf_x && im.colours != 1)
            colour.push_back(name + (im.flattened ? " (transparency, flattened over white as RGB)"
                                                  : " (RGB)"));
    }
    if (!no_trim.empty())
        return "a bleed of " + millimetres(bleed) + " mm on every side leaves no trim on " +
               listed(no_trim);
    if (!colour.empty())
        return "PDF/X-1a (--pdf-x) takes 1-bit and grey pages, and " + listed(colour) +
               (colour.size() == 1 ? " is" : " are") + " in colour (--bilevel makes every page 1-bit)";
    return std::string();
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
    if (std::string why = refusal(); !why.empty()) {
        error = "not written: " + why;
        return false;
    }
    dotw_host::Module module;  // closed again once the document is written
    if (!linked_ && !module.open(module_, error)) {
        error = "cannot load the PDF writer " + module_ + ": " + error;
        return false;
    }
    const auto write_document =
        linked_ ? linked_
                : reinterpret_cast<DotwPdfWriteDocument>(module.symbol(DOTW_PDF_WRITE_DOCUMENT));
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
    const std::string condition_text = output_condition_text(document_.output_condition);
    const DotwPdfDocument document{document_.title.c_str(),
                                   document_.producer.c_str(),
                                   document_.date.c_str(),
                                   document_.bleed_mm * kPointsPerMm,
                                   document_.pdf_x ? 1 : 0,
                                   document_.output_condition.c_str(),
                                   condition_text.c_str()};
    Output output{&out, std::string()};
    char why[512] = {};
    const bool written = write_document(&document, pages.data(), pages.size(), fd_,
                                        to_output_file, &output, why, sizeof why) == 1;
    if (!written) {
        error = output.error.empty() ? std::string(why) : "cannot write: " + output.error;
        return false;
    }
    return true;
}

}  // namespace preview
