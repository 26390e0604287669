/*
 * Compresses one band at a time into an EncodedBand: begin sets the target and the wrapping, add
 * may follow several times, and end completes the band, after which the same object can begin
 * another. State exists in two builds, ISA-L's and zlib's, each with a loop that grows the output
 * as needed. Checksum and raw size are taken from the uncompressed input. inflate_band uses zlib
 * in both builds and relies on the recorded raw size.
 */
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

}  // namespace

#ifdef DOTW_HAVE_ISAL

struct Deflater::State {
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
};

Deflater::Deflater() : state_(std::make_unique<State>()) {}
// Defined here, where State is complete, as unique_ptr needs that to delete it.
Deflater::~Deflater() = default;

void Deflater::begin(EncodedBand& out, Form form) {
    State& s = *state_;
    if (s.started)
        isal_deflate_reset(&s.z);
    else
        isal_deflate_init(&s.z);
    s.started = true;
    s.form = form;
    // These settings come after the init call, which puts its own defaults in the stream.
    s.z.level = 1;
    s.z.level_buf = s.level_buffer.data();
    s.z.level_buf_size = static_cast<std::uint32_t>(s.level_buffer.size());
    s.z.gzip_flag = form == Form::piece ? IGZIP_DEFLATE : IGZIP_ZLIB;
    s.z.flush = NO_FLUSH;
    s.z.end_of_stream = 0;
    // Only the address is kept, so `out` must stay in place until end() returns.
    out_ = &out;
    out.bytes.clear();
    out.adler = kAdler32Start;
    out.raw_size = 0;
}

void Deflater::add(const std::uint8_t* data, std::size_t size) {
    State& s = *state_;
    out_->adler = adler32_of(out_->adler, data, size);
    out_->raw_size += size;
    s.z.next_in = const_cast<std::uint8_t*>(data);
    s.z.avail_in = static_cast<std::uint32_t>(size);
    s.z.flush = NO_FLUSH;
    // Used-up input is not enough: a completely full output buffer may mean more is waiting, so
    // the loop goes on until some room is left.
    s.run(out_->bytes, [&] { return s.z.avail_in == 0 && s.z.avail_out != 0; });
}

void Deflater::end() {
    State& s = *state_;
    s.z.next_in = nullptr;
    s.z.avail_in = 0;
    if (s.form == Form::piece) {
        // Everything buffered, then an empty stored block: the piece ends on a byte boundary
        // and the next one can follow it.
        s.z.flush = SYNC_FLUSH;
        // The flush is complete once the coder is back at the point of writing a new block header;
        // until then it needs more room.
        s.run(out_->bytes, [&] { return s.z.internal_state.state == ZSTATE_NEW_HDR; });
    } else {
        s.z.end_of_stream = 1;
        // This state is reached after the final block and the zlib trailer are written.
        s.run(out_->bytes, [&] { return s.z.internal_state.state == ZSTATE_END; });
    }
}

#else  // zlib

struct Deflater::State {
    z_stream z{};
    bool ready = false;
    Form form = Form::piece;
    ~State() {
        if (ready) deflateEnd(&z);
    }

    void run(std::vector<std::uint8_t>& bytes, int flush) {
        for (;;) {
            const std::size_t used = bytes.size();
            const std::size_t room = room_for(z.avail_in);
            bytes.resize(used + room);
            z.next_out = bytes.data() + used;
            z.avail_out = static_cast<uInt>(room);
            const int r = deflate(&z, flush);
            bytes.resize(used + room - z.avail_out);
            // Z_BUF_ERROR is let through: it only means that a call could make no progress, as can
            // happen after output that exactly filled the buffer.
            if (r == Z_STREAM_ERROR) throw std::runtime_error("compressor failed");
            // Finishing is complete only at Z_STREAM_END. Otherwise the input must be gone and
            // room left over, or pending output would be missing from the band.
            if (flush == Z_FINISH ? r == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0))
                return;
        }
    }
};

Deflater::Deflater() : state_(std::make_unique<State>()) {}
Deflater::~Deflater() = default;

void Deflater::begin(EncodedBand& out, Form form) {
    State& s = *state_;
    // The wrapping is fixed by deflateInit2 and survives deflateReset, so a change of form needs a
    // new stream. Bands of the same form reuse the allocated one.
    if (s.ready && form != s.form) {
        deflateEnd(&s.z);
        s.ready = false;
    }
    if (!s.ready) {
        s.z = z_stream{};
        // memLevel 8 is zlib's default; the window is the full 32 KB, rows are long.
        if (deflateInit2(&s.z, 1, Z_DEFLATED, form == Form::piece ? -15 : 15, 8,
                         Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::bad_alloc();
        // Set only after success, so that the destructor never ends a stream that was not
        // initialised.
        s.ready = true;
        s.form = form;
    } else {
        deflateReset(&s.z);
    }
    out_ = &out;
    out.bytes.clear();
    out.adler = kAdler32Start;
    out.raw_size = 0;
}

void Deflater::add(const std::uint8_t* data, std::size_t size) {
    State& s = *state_;
    out_->adler = adler32_of(out_->adler, data, size);
    out_->raw_size += size;
    s.z.next_in = const_cast<Bytef*>(data);
    s.z.avail_in = static_cast<uInt>(size);
    s.run(out_->bytes, Z_NO_FLUSH);
}

void Deflater::end() {
    State& s = *state_;
    s.z.next_in = nullptr;
    s.z.avail_in = 0;
    // A sync flush leaves the piece open for a successor; Z_FINISH writes the last block and the
    // Adler-32 trailer.
    s.run(out_->bytes, s.form == Form::piece ? Z_SYNC_FLUSH : Z_FINISH);
}

#endif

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
