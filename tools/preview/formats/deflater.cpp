#include "formats/deflater.hpp"

#ifdef DOTW_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif
#include <zlib.h>

#include <algorithm>
#include <new>
#include <stdexcept>

#include "formats/checksum.hpp"

namespace preview {

namespace {

// Room for the next call's output: about half the input (halftones deflate well), at least
// 64 KB; the loops below grow it again if that is not enough.
std::size_t room_for(std::size_t input) { return std::max<std::size_t>(input / 2 + 4096, 65536); }

// zlib's levels: the thorough one for PNG pieces and for TIFF strips, --effort small's two, and
// the quick one (builds without ISA-L, whose quick level is ISA-L's). A TIFF strip's rows are
// not filtered, so its matches are further apart and it keeps level 6 (level 5 would make a
// smooth page's strips a third larger); PNG's Paeth-filtered rows lose a few per cent at 5.
constexpr int kZlibThorough = 5, kZlibThoroughStrip = 6, kZlibSmallOther = 6, kZlibSmallest = 9;

// zlib's memLevel for a level: 6 (a hash of 16K heads instead of 32K, which stays in the
// caches) at PNG's thorough level, where it costs under one per cent of the bytes and saves
// about a tenth of the time; zlib's default, 8, at the others.
int mem_level_of(int level) { return level == kZlibThorough ? 6 : 8; }
#ifndef DOTW_HAVE_ISAL
constexpr int kZlibQuick = 1;
#endif

}  // namespace

bool worth_thorough_level(const std::uint8_t* bytes, std::size_t size) {
    if (size == 0) return false;
    std::uint64_t counts[4][256] = {};
    // Four tallies, so that runs of one value do not wait on one counter.
    std::size_t i = 0;
    for (; i + 4 <= size; i += 4) {
        ++counts[0][bytes[i]];
        ++counts[1][bytes[i + 1]];
        ++counts[2][bytes[i + 2]];
        ++counts[3][bytes[i + 3]];
    }
    for (; i < size; ++i) ++counts[0][bytes[i]];
    std::uint64_t squares = 0;
    for (int v = 0; v < 256; ++v) {
        const std::uint64_t c = counts[0][v] + counts[1][v] + counts[2][v] + counts[3][v];
        squares += c * c;
    }
    // A band is at most 64 rows of 65536 pixels of 4 bytes: 2^24 bytes, 2^48 squared.
    const std::uint64_t n = size;
    return squares * 2u >= n * n;
}

// zlib's compressors, one for each level and form asked for, kept for the next band.
struct Deflater::Zlib {
    struct Stream {
        z_stream z{};
        int level = 0;
        Form form = Form::piece;
    };
    std::vector<std::unique_ptr<Stream>> streams;
    z_stream* current = nullptr;  // the one `ready` gave last
    ~Zlib() {
        for (auto& s : streams) deflateEnd(&s->z);
    }

    z_stream& ready(int level, Form form) {
        for (auto& s : streams)
            if (s->level == level && s->form == form) {
                deflateReset(&s->z);
                return *(current = &s->z);
            }
        auto s = std::make_unique<Stream>();
        s->level = level;
        s->form = form;
        // The window is the full 32 KB, rows are long.
        if (deflateInit2(&s->z, level, Z_DEFLATED, form == Form::piece ? -15 : 15, mem_level_of(level),
                         Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::bad_alloc();
        streams.push_back(std::move(s));
        return *(current = &streams.back()->z);
    }

    static void run(z_stream& z, std::vector<std::uint8_t>& bytes, int flush) {
        for (;;) {
            const std::size_t used = bytes.size();
            const std::size_t room = room_for(z.avail_in);
            bytes.resize(used + room);
            z.next_out = bytes.data() + used;
            z.avail_out = static_cast<uInt>(room);
            const int r = deflate(&z, flush);
            bytes.resize(used + room - z.avail_out);
            if (r == Z_STREAM_ERROR) throw std::runtime_error("compressor failed");
            if (flush == Z_FINISH ? r == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0))
                return;
        }
    }
};

#ifdef DOTW_HAVE_ISAL

struct Deflater::Isal {
    isal_zstream z{};
    std::vector<std::uint8_t> level_buffer = std::vector<std::uint8_t>(ISAL_DEF_LVL1_MIN);
    Form form = Form::piece;
    bool started = false;

    // Calls isal_deflate until `done` says the call's work is complete.
    template <typename Done>
    void run(std::vector<std::uint8_t>& bytes, Done done) {
        for (;;) {
            const std::size_t used = bytes.size();
            const std::size_t room = room_for(z.avail_in);
            bytes.resize(used + room);
            // Set anew on every pass, since the resize may have moved the bytes.
            z.next_out = bytes.data() + used;
            z.avail_out = static_cast<std::uint32_t>(room);
            const int r = isal_deflate(&z);
            // Cuts the unused room off again: with 100 bytes used, 65536 added and 65000 left
            // over, 636 remain.
            bytes.resize(used + room - z.avail_out);
            if (r != COMP_OK) throw std::runtime_error("compressor failed");
            if (done()) return;
        }
    }

    void begin(Form f) {
        if (started)
            isal_deflate_reset(&z);
        else
            isal_deflate_init(&z);
        started = true;
        form = f;
        z.level = 1;
        z.level_buf = level_buffer.data();
        z.level_buf_size = static_cast<std::uint32_t>(level_buffer.size());
        z.gzip_flag = f == Form::piece ? IGZIP_DEFLATE : IGZIP_ZLIB;
        z.flush = NO_FLUSH;
        z.end_of_stream = 0;
    }

    void add(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& bytes) {
        z.next_in = const_cast<std::uint8_t*>(data);
        z.avail_in = static_cast<std::uint32_t>(size);
        z.flush = NO_FLUSH;
        run(bytes, [&] { return z.avail_in == 0 && z.avail_out != 0; });
    }

    void end(std::vector<std::uint8_t>& bytes) {
        z.next_in = nullptr;
        z.avail_in = 0;
        if (form == Form::piece) {
            // Everything buffered, then an empty stored block: the piece ends on a byte
            // boundary and the next one can follow it.
            z.flush = SYNC_FLUSH;
            run(bytes, [&] { return z.internal_state.state == ZSTATE_NEW_HDR; });
        } else {
            z.end_of_stream = 1;
            run(bytes, [&] { return z.internal_state.state == ZSTATE_END; });
        }
    }
};

#else

struct Deflater::Isal {};

#endif

Deflater::Deflater(Effort effort) : effort_(effort), zlib_(std::make_unique<Zlib>()) {
#ifdef DOTW_HAVE_ISAL
    isal_ = std::make_unique<Isal>();
#endif
}
Deflater::~Deflater() = default;

void Deflater::begin(EncodedBand& out, Form form) {
    form_ = form;
    out_ = &out;
    out.bytes.clear();
    out.adler = kAdler32Start;
    out.raw_size = 0;
    band_.clear();
    // At --effort fast the rows are deflated as they come; otherwise the band is held until its
    // level can be chosen from all of it.
    if (effort_ != Effort::fast) return;
#ifdef DOTW_HAVE_ISAL
    isal_->begin(form);
#else
    zlib_->ready(kZlibQuick, form);
#endif
}

void Deflater::add(const std::uint8_t* data, std::size_t size) {
    out_->adler = adler32_of(out_->adler, data, size);
    out_->raw_size += size;
    if (effort_ == Effort::fast)
        quick(data, size, false);
    else
        band_.insert(band_.end(), data, data + size);
}

void Deflater::end() {
    if (effort_ == Effort::fast) {
        quick(nullptr, 0, true);
        return;
    }
    const bool thorough = worth_thorough_level(band_.data(), band_.size());
    if (effort_ == Effort::small) {
        zlib(thorough ? kZlibSmallest : kZlibSmallOther, band_.data(), band_.size());
    } else if (thorough) {
        zlib(form_ == Form::piece ? kZlibThorough : kZlibThoroughStrip, band_.data(), band_.size());
    } else {
#ifdef DOTW_HAVE_ISAL
        isal_->begin(form_);
#else
        zlib_->ready(kZlibQuick, form_);
#endif
        quick(band_.data(), band_.size(), true);
    }
}

// The quick level, on the compressor begun for it.
void Deflater::quick(const std::uint8_t* data, std::size_t size, bool last) {
#ifdef DOTW_HAVE_ISAL
    if (size) isal_->add(data, size, out_->bytes);
    if (last) isal_->end(out_->bytes);
#else
    z_stream& z = *zlib_->current;
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(size);
    Zlib::run(z, out_->bytes, !last ? Z_NO_FLUSH : form_ == Form::piece ? Z_SYNC_FLUSH : Z_FINISH);
#endif
}

void Deflater::zlib(int level, const std::uint8_t* data, std::size_t size) {
    z_stream& z = zlib_->ready(level, form_);
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = static_cast<uInt>(size);
    Zlib::run(z, out_->bytes, form_ == Form::piece ? Z_SYNC_FLUSH : Z_FINISH);
}

bool inflate_band(const EncodedBand& band, Deflater::Form form, std::vector<std::uint8_t>& out) {
    z_stream z{};
    if (inflateInit2(&z, form == Deflater::Form::piece ? -15 : 15) != Z_OK) throw std::bad_alloc();
    // Sized before inflating, so zlib cannot write more than `raw_size` bytes.
    out.resize(band.raw_size);
    z.next_in = const_cast<Bytef*>(band.bytes.data());
    z.avail_in = static_cast<uInt>(band.bytes.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int r = inflate(&z, Z_SYNC_FLUSH);
    // A piece has no final block, so Z_STREAM_END cannot be required. Filling the output exactly
    // is what shows that enough data came out.
    const bool ok = (r == Z_OK || r == Z_STREAM_END || r == Z_BUF_ERROR) && z.avail_out == 0;
    inflateEnd(&z);
    return ok;
}

}  // namespace preview
