#include "formats/deflater.hpp"

#include <algorithm>
#include <new>
#include <stdexcept>

namespace preview {

Deflater::~Deflater() {
    if (ready_) deflateEnd(&z_);
}

void Deflater::begin(EncodedBand& out, Form form, int level, int strategy) {
    if (ready_ && (form != form_ || level != level_ || strategy != strategy_)) {
        deflateEnd(&z_);
        ready_ = false;
    }
    if (!ready_) {
        z_ = z_stream{};
        // memLevel 8 is zlib's default; the window is the full 32 KB, rows are long.
        if (deflateInit2(&z_, level, Z_DEFLATED, form == Form::piece ? -15 : 15, 8, strategy) !=
            Z_OK)
            throw std::bad_alloc();
        ready_ = true;
        form_ = form;
        level_ = level;
        strategy_ = strategy;
    } else {
        deflateReset(&z_);
    }
    out_ = &out;
    out.bytes.clear();
    out.adler = adler32(0, nullptr, 0);
    out.raw_size = 0;
}

void Deflater::run(int flush) {
    for (;;) {
        std::vector<std::uint8_t>& bytes = out_->bytes;
        const std::size_t used = bytes.size();
        const std::size_t room = std::max<std::size_t>(z_.avail_in / 2 + 4096, 65536);
        bytes.resize(used + room);
        z_.next_out = bytes.data() + used;
        z_.avail_out = static_cast<uInt>(room);
        const int r = deflate(&z_, flush);
        bytes.resize(used + room - z_.avail_out);
        if (r == Z_STREAM_ERROR) throw std::runtime_error("compressor failed");
        if (flush == Z_FINISH ? r == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) return;
    }
}

void Deflater::add(const std::uint8_t* data, std::size_t size) {
    out_->adler = adler32_z(out_->adler, data, size);
    out_->raw_size += size;
    z_.next_in = const_cast<Bytef*>(data);
    z_.avail_in = static_cast<uInt>(size);
    run(Z_NO_FLUSH);
}

void Deflater::end() {
    z_.next_in = nullptr;
    z_.avail_in = 0;
    run(form_ == Form::piece ? Z_SYNC_FLUSH : Z_FINISH);
}

bool inflate_band(const EncodedBand& band, Deflater::Form form, std::vector<std::uint8_t>& out) {
    z_stream z{};
    if (inflateInit2(&z, form == Deflater::Form::piece ? -15 : 15) != Z_OK) throw std::bad_alloc();
    out.resize(band.raw_size);
    z.next_in = const_cast<Bytef*>(band.bytes.data());
    z.avail_in = static_cast<uInt>(band.bytes.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int r = inflate(&z, Z_SYNC_FLUSH);
    const bool ok = (r == Z_OK || r == Z_STREAM_END || r == Z_BUF_ERROR) && z.avail_out == 0;
    inflateEnd(&z);
    return ok;
}

}  // namespace preview
