#include "run/page_blob.hpp"

#include <cstring>

namespace preview {

namespace {

constexpr char kMagic[] = "dotw page 1\n";
constexpr std::size_t kMagicSize = sizeof kMagic - 1;

class Writer {
   public:
    void u8(unsigned v) { out.push_back(std::uint8_t(v)); }
    void u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
    }
    void u64(std::uint64_t v) {
        for (int i = 0; i < 8; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
    }
    void i32(int v) { u32(std::uint32_t(v)); }
    void f64(double v) {
        std::uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        u64(bits);
    }
    void bytes(const void* data, std::size_t size) {
        u64(size);
        const auto* p = static_cast<const std::uint8_t*>(data);
        out.insert(out.end(), p, p + size);
    }
    void str(const std::string& s) { bytes(s.data(), s.size()); }
    std::vector<std::uint8_t> out;
};

class Reader {
   public:
    Reader(const std::uint8_t* data, std::size_t size) : p_(data), left_(size) {}
    bool ok() const { return ok_; }
    bool at_end() const { return ok_ && left_ == 0; }
    std::uint64_t uint(int bytes) {
        if (!take(std::size_t(bytes))) return 0;
        std::uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v |= std::uint64_t(p_[i - bytes]) << (8 * i);
        return v;
    }
    std::uint32_t u32() { return std::uint32_t(uint(4)); }
    std::uint64_t u64() { return uint(8); }
    int i32() { return int(std::int32_t(u32())); }
    unsigned u8(unsigned most) {
        const unsigned v = unsigned(uint(1));
        if (v > most) ok_ = false;
        return v;
    }
    bool flag() { return u8(1) == 1; }
    double f64() {
        const std::uint64_t bits = u64();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }
    std::string str() {
        const std::uint64_t size = u64();
        if (!ok_ || size > left_) return ok_ = false, std::string();
        std::string s(reinterpret_cast<const char*>(p_), std::size_t(size));
        take(std::size_t(size));
        return s;
    }
    // Checks what was read; a false check spoils the whole read.
    void check(bool good) { ok_ = ok_ && good; }

   private:
    bool take(std::size_t n) {
        if (!ok_ || n > left_) return ok_ = false;
        p_ += n;
        left_ -= n;
        return true;
    }
    const std::uint8_t* p_;
    std::size_t left_;
    bool ok_ = true;
};

constexpr unsigned kLastForm = unsigned(PixelForm::rgba);

void write_resolution(Writer& w, const Resolution& r) {
    w.f64(r.x_dpi);
    w.f64(r.y_dpi);
}

Resolution read_resolution(Reader& r) {
    Resolution res;
    res.x_dpi = r.f64();
    res.y_dpi = r.f64();
    // 0 for none, else a resolution (no NaN, nothing below 0 or beyond reason).
    r.check(res.x_dpi >= 0 && res.x_dpi < 1e7 && res.y_dpi >= 0 && res.y_dpi < 1e7);
    return res;
}

}  // namespace

std::vector<std::uint8_t> page_blob_bytes(const PageBlob& b) {
    Writer w;
    w.out.assign(kMagic, kMagic + kMagicSize);
    w.u32(b.pages);
    w.u32(b.index);
    w.str(b.name);
    w.str(b.lines);
    w.u8(b.ok);
    w.u8(unsigned(b.form));
    w.u8(b.colour);
    w.str(b.shape.name);
    w.u8(b.shape.known);
    w.i32(b.shape.width);
    w.i32(b.shape.height);
    write_resolution(w, b.shape.resolution);
    w.u8(b.shape.colour);
    const BookRun::Share& s = b.share;
    w.u8(s.has_pdf);
    w.u8(s.pdf_done);
    if (s.pdf_done) {
        w.i32(s.image.width);
        w.i32(s.image.height);
        write_resolution(w, s.image.resolution);
        w.u8(s.image.ccitt);
        w.u8(unsigned(s.image.colours));
        w.u8(s.image.flattened);
        w.str(s.bytes);
    }
    w.u8(s.has_sheet);
    w.i32(s.thumbnail.width);
    w.u8(s.thumbnail.done);
    w.bytes(s.thumbnail.pixels.data(), s.thumbnail.pixels.size());
    return std::move(w.out);
}

bool read_page_blob(const std::uint8_t* data, std::size_t size, PageBlob& b, std::string& error) {
    b = PageBlob();
    if (!data || size < kMagicSize || std::memcmp(data, kMagic, kMagicSize) != 0) {
        error = "not a page of a book";
        return false;
    }
    Reader r(data + kMagicSize, size - kMagicSize);
    b.pages = r.u32();
    b.index = r.u32();
    r.check(b.index < b.pages);
    b.name = r.str();
    b.lines = r.str();
    b.ok = r.flag();
    b.form = PixelForm(r.u8(kLastForm));
    b.colour = r.flag();
    b.shape.name = r.str();
    b.shape.known = r.flag();
    b.shape.width = r.i32();
    b.shape.height = r.i32();
    r.check(b.shape.width >= 0 && b.shape.height >= 0);
    b.shape.resolution = read_resolution(r);
    b.shape.colour = r.flag();
    BookRun::Share& s = b.share;
    s.has_pdf = r.flag();
    s.pdf_done = r.flag();
    r.check(s.has_pdf || !s.pdf_done);
    if (s.pdf_done) {
        s.image.width = r.i32();
        s.image.height = r.i32();
        s.image.resolution = read_resolution(r);
        s.image.ccitt = r.flag();
        s.image.colours = int(r.u8(3));
        s.image.flattened = r.flag();
        s.bytes = r.str();
        r.check(s.image.width > 0 && s.image.height > 0 && s.image.resolution.known() &&
                (s.image.colours == 1 || s.image.colours == 3) &&
                (!s.image.ccitt || s.image.colours == 1) && !s.bytes.empty());
    }
    s.has_sheet = r.flag();
    s.thumbnail.width = r.i32();
    s.thumbnail.done = r.flag();
    const std::string pixels = r.str();
    s.thumbnail.pixels.assign(pixels.begin(), pixels.end());
    r.check(s.thumbnail.width >= 0 && (s.has_sheet || (s.thumbnail.width == 0 && !s.thumbnail.done)));
    if (!r.at_end()) {
        b = PageBlob();
        error = "a damaged page of a book";
        return false;
    }
    return true;
}

}  // namespace preview
