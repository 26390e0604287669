#include "formats/jpeg_reader.hpp"

#include <climits>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "files/memory_budget.hpp"

// jpeglib.h wants size_t and FILE declared first; jerror.h its configuration.
#include <jpeglib.h>
#include <jerror.h>
// The marker reader's state: how many bytes it skipped before the marker it stands at. Debian
// installs the header that declares it; libjpeg-turbo's own install does not, and the layout
// has been the same since libjpeg 6b (it is part of the library's ABI).
#if __has_include(<jpegint.h>)
#include <jpegint.h>
#else
struct jpeg_marker_reader {
    void (*reset_marker_reader)(j_decompress_ptr cinfo);
    int (*read_markers)(j_decompress_ptr cinfo);
    jpeg_marker_parser_method read_restart_marker;
    boolean saw_SOI;
    boolean saw_SOF;
    int next_restart_num;
    unsigned int discarded_bytes;
};
#endif

namespace preview {

namespace {

// What libjpeg's callbacks report back; plain data, as it lives across longjmp.
struct Decoder {
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr err;
    jpeg_source_mgr src;
    std::jmp_buf jump;
    Source* source = nullptr;
    unsigned long long bytes = 0;  // handed to the decoder so far
    bool ended = false;            // the file ran out
    bool out_of_memory = false;
    bool data_ended = false;  // the picture data stopped at the end marker, short of its rows
    bool too_big = false;     // libjpeg's own limit on a side
    bool not_8_bit = false;   // samples of another precision (12 bits, 16 for lossless)
    bool other_process = false;  // lossless or hierarchical coding, which libjpeg does not read
    bool in_header = false;   // reading the segments before the first scan
    unsigned long stray_bytes = 0;  // between those segments, skipped as other decoders skip them
    int stray_places = 0;
    int code = 0;  // the message code of the failure
    boolean (*read_restart_marker)(j_decompress_ptr) = nullptr;  // the library's own
    char message[JMSG_LENGTH_MAX] = {};
    // The source's last window, and how much of it is handed out.
    const JOCTET* window = nullptr;
    std::size_t filled = 0, served = 0;
};

// The decoder is handed the file in slices smaller than libjpeg-turbo's fast Huffman path asks
// for (512 bytes for each block of a unit): the fast path takes a code that does not exist as a
// zero without a word, the careful one says so, and damage must end the page.
constexpr std::size_t kSlice = 256;

Decoder& decoder_of(j_common_ptr cinfo) { return *static_cast<Decoder*>(cinfo->client_data); }

void on_error(j_common_ptr cinfo) {
    Decoder& d = decoder_of(cinfo);
    if (d.message[0] == '\0') {
        cinfo->err->format_message(cinfo, d.message);
        d.code = cinfo->err->msg_code;
    }
    if (cinfo->err->msg_code == JERR_BAD_PRECISION) d.not_8_bit = true;
    if (cinfo->err->msg_code == JERR_SOF_UNSUPPORTED) d.other_process = true;
    if (cinfo->err->msg_code == JERR_OUT_OF_MEMORY) d.out_of_memory = true;
    if (cinfo->err->msg_code == JERR_IMAGE_TOO_BIG) d.too_big = true;
    std::longjmp(d.jump, 1);
}

// Warnings about the entropy-coded data mean pixels made up from damage: those end the run.
// Stray bytes between the segments before the first scan are skipped, as djpeg, Pillow and
// ImageMagick skip them, and told once. The others (an unknown JFIF revision) are harmless.
void on_message(j_common_ptr cinfo, int level) {
    if (level >= 0) return;
    Decoder& d = decoder_of(cinfo);
    switch (cinfo->err->msg_code) {
        case JWRN_EXTRANEOUS_DATA:
            if (!d.in_header) {
                on_error(cinfo);
                break;
            }
            d.stray_bytes += static_cast<unsigned long>(cinfo->err->msg_parm.i[0]);
            ++d.stray_places;
            break;
        case JWRN_HIT_MARKER:
            if (reinterpret_cast<j_decompress_ptr>(cinfo)->unread_marker == JPEG_EOI)
                decoder_of(cinfo).data_ended = true;
            on_error(cinfo);
            break;
        case JWRN_HUFF_BAD_CODE:
#if JPEG_LIB_VERSION >= 70 || defined(D_ARITH_CODING_SUPPORTED)
        case JWRN_ARITH_BAD_CODE:
#endif
        case JWRN_MUST_RESYNC:
        case JWRN_NOT_SEQUENTIAL:
        case JWRN_BOGUS_PROGRESSION:
        case JWRN_JPEG_EOF:
            on_error(cinfo);
            break;
        default:
            break;
    }
}

// Stray bytes before a restart marker are damage. The library says so only when it had not
// already come upon the marker while reading ahead; then it drops them without a word. So the
// count is looked at here, whichever way the marker was found.
boolean read_restart_marker(j_decompress_ptr cinfo) {
    Decoder& d = decoder_of(reinterpret_cast<j_common_ptr>(cinfo));
    if (cinfo->unread_marker != 0 && cinfo->marker->discarded_bytes != 0) {
        std::snprintf(d.message, sizeof d.message,
                      "Corrupt JPEG data: %u extraneous bytes before marker 0x%02x",
                      cinfo->marker->discarded_bytes, unsigned(cinfo->unread_marker));
        d.code = JWRN_EXTRANEOUS_DATA;
        std::longjmp(d.jump, 1);
    }
    return d.read_restart_marker(cinfo);
}

void init_source(j_decompress_ptr) {}

boolean fill_input_buffer(j_decompress_ptr cinfo) {
    Decoder& d = decoder_of(reinterpret_cast<j_common_ptr>(cinfo));
    if (d.served < d.filled) {
        const std::size_t n = std::min(kSlice, d.filled - d.served);
        cinfo->src->next_input_byte = d.window + d.served;
        cinfo->src->bytes_in_buffer = n;
        d.served += n;
        return TRUE;
    }
    std::size_t got = 0;
    const JOCTET* window = d.source->next(got);
    if (got == 0 && d.source->failure()) {
        std::snprintf(d.message, sizeof d.message, "%s", std::strerror(d.source->failure()));
        std::longjmp(d.jump, 1);
    }
    if (got == 0) {
        d.ended = true;
        std::snprintf(d.message, sizeof d.message, "the file ends here");
        std::longjmp(d.jump, 1);
    }
    d.bytes += got;
    d.window = window;
    d.filled = got;
    d.served = 0;
    return fill_input_buffer(cinfo);
}

void skip_input_data(j_decompress_ptr cinfo, long count) {
    jpeg_source_mgr* src = cinfo->src;
    while (count > 0) {
        if (src->bytes_in_buffer == 0) fill_input_buffer(cinfo);
        const std::size_t n = std::min(std::size_t(count), src->bytes_in_buffer);
        src->next_input_byte += n;
        src->bytes_in_buffer -= n;
        count -= long(n);
    }
}

void term_source(j_decompress_ptr) {}

// Each libjpeg step in its own function with only plain locals, so that its longjmp crosses
// no object with a destructor.
bool read_header(Decoder& d) {
    d.in_header = true;
    if (setjmp(d.jump)) return false;
    jpeg_save_markers(&d.cinfo, JPEG_APP0 + 1, 0xFFFF);
    jpeg_read_header(&d.cinfo, TRUE);
    d.in_header = false;
    return true;
}

// The Orientation (tag 274) of the first directory of an EXIF block ("Exif\0\0", then a TIFF
// header in either byte order): 1 to 8, or 0 when there is none or it makes no sense. The data
// is the file's: every offset and count is checked against what is there.
int exif_orientation(const unsigned char* data, std::size_t size) {
    if (size < 6 + 8 || std::memcmp(data, "Exif\0\0", 6) != 0) return 0;
    const unsigned char* tiff = data + 6;
    const std::size_t n = size - 6;
    bool big = false;
    if (std::memcmp(tiff, "MM\0*", 4) == 0)
        big = true;
    else if (std::memcmp(tiff, "II*\0", 4) != 0)
        return 0;
    auto u16 = [&](std::size_t at) {
        return big ? unsigned(tiff[at]) << 8 | tiff[at + 1] : unsigned(tiff[at + 1]) << 8 | tiff[at];
    };
    auto u32 = [&](std::size_t at) {
        return big ? std::uint32_t(u16(at)) << 16 | u16(at + 2)
                   : std::uint32_t(u16(at + 2)) << 16 | u16(at);
    };
    const std::uint64_t directory = u32(4);
    if (directory + 2 > n) return 0;
    const unsigned entries = u16(std::size_t(directory));
    for (unsigned i = 0; i < entries; ++i) {
        const std::uint64_t entry = directory + 2 + std::uint64_t(i) * 12;
        if (entry + 12 > n) return 0;
        const std::size_t e = std::size_t(entry);
        if (u16(e) != 274) continue;
        const unsigned type = u16(e + 2);
        const std::uint32_t count = u32(e + 4);
        // A SHORT as it should be; a LONG as some writers make it.
        const std::uint32_t value = type == 3 ? u16(e + 8) : type == 4 ? u32(e + 8) : 0;
        return count >= 1 && value >= 1 && value <= 8 ? int(value) : 0;
    }
    return 0;
}

int orientation_of(const jpeg_decompress_struct& cinfo) {
    for (jpeg_saved_marker_ptr m = cinfo.marker_list; m; m = m->next)
        if (m->marker == JPEG_APP0 + 1 && m->data_length >= 6 &&
            std::memcmp(m->data, "Exif\0\0", 6) == 0) {
            // The first EXIF block is the picture's, as other readers take it.
            const int orientation = exif_orientation(m->data, m->data_length);
            return orientation ? orientation : 1;
        }
    return 1;
}

bool start(Decoder& d) {
    if (setjmp(d.jump)) return false;
    jpeg_start_decompress(&d.cinfo);
    return true;
}

bool read_some_rows(Decoder& d, std::uint8_t* first, int rows, std::size_t row_bytes) {
    if (setjmp(d.jump)) return false;
    for (int y = 0; y < rows; ++y) {
        JSAMPROW row = first + std::size_t(y) * row_bytes;
        if (jpeg_read_scanlines(&d.cinfo, &row, 1) != 1) {
            std::snprintf(d.message, sizeof d.message, "no more rows");
            return false;
        }
    }
    return true;
}

bool read_to_end(Decoder& d) {
    if (setjmp(d.jump)) return false;
    jpeg_finish_decompress(&d.cinfo);
    return true;
}

class JpegReader final : public PictureReader {
   public:
    JpegReader() : d_(std::make_unique<Decoder>()) {}
    ~JpegReader() override {
        if (created_) jpeg_destroy_decompress(&d_->cinfo);
    }

    bool open(std::unique_ptr<Source> source, std::size_t memory_budget, std::string& error) {
        Decoder& d = *d_;
        source_ = std::move(source);
        d.source = source_.get();
        d.cinfo.err = jpeg_std_error(&d.err);
        d.err.error_exit = on_error;
        d.err.emit_message = on_message;
        d.cinfo.client_data = &d;
        if (setjmp(d.jump)) {
            error = reason_text(Reason::outOfMemory);
            return false;
        }
        jpeg_create_decompress(&d.cinfo);
        created_ = true;
        d.read_restart_marker = d.cinfo.marker->read_restart_marker;
        d.cinfo.marker->read_restart_marker = read_restart_marker;
        d.src.init_source = init_source;
        d.src.fill_input_buffer = fill_input_buffer;
        d.src.skip_input_data = skip_input_data;
        d.src.resync_to_restart = jpeg_resync_to_restart;
        d.src.term_source = term_source;
        d.src.next_input_byte = nullptr;
        d.src.bytes_in_buffer = 0;
        d.cinfo.src = &d.src;
        if (!read_header(d)) {
            error = describe_failure(0);
            return false;
        }
        const JDIMENSION w = d.cinfo.image_width, h = d.cinfo.image_height;
        if (w == 0 || h == 0 || w > kMaxSide || h > kMaxSide) {
            error = side_refusal(w, h);
            return false;
        }
        width_ = int(w);
        height_ = int(h);
        stored_as_ = orientation_of(d.cinfo);
        if (d.stray_places > 0)
            warning_ = reason_text(d.stray_places > 1   ? Reason::jpegStrayBytesPlaces
                                   : d.stray_bytes == 1 ? Reason::jpegStrayByte
                                                        : Reason::jpegStrayBytes,
                                   {{"bytes", d.stray_bytes}, {"places", d.stray_places}});
        switch (d.cinfo.jpeg_color_space) {
            case JCS_GRAYSCALE:
            case JCS_YCbCr:
            case JCS_RGB:
                break;
            case JCS_CMYK:
            case JCS_YCCK:
                error = reason_text(Reason::jpegCmyk);
                return false;
            default:
                error =
                    reason_text(Reason::jpegColourSpace, {{"space", int(d.cinfo.jpeg_color_space)},
                                                          {"components", d.cinfo.num_components}});
                return false;
        }
        if (d.cinfo.saw_JFIF_marker && d.cinfo.X_density > 0 && d.cinfo.Y_density > 0 &&
            (d.cinfo.density_unit == 1 || d.cinfo.density_unit == 2)) {
            const double scale = d.cinfo.density_unit == 2 ? 2.54 : 1.0;
            resolution_.x_dpi = d.cinfo.X_density * scale;
            resolution_.y_dpi = d.cinfo.Y_density * scale;
        }
        // A progressive file is decoded whole first; what that takes is known from the header
        // and refused before anything is allocated for it.
        multiple_scans_ = jpeg_has_multiple_scans(&d.cinfo);
        if (multiple_scans_) {
            std::size_t need = 0;
            for (int c = 0; c < d.cinfo.num_components; ++c) {
                const jpeg_component_info& comp = d.cinfo.comp_info[c];
                const std::size_t across = (std::size_t(comp.width_in_blocks) +
                                            std::size_t(comp.h_samp_factor) - 1u) /
                                           std::size_t(comp.h_samp_factor) *
                                           std::size_t(comp.h_samp_factor);
                const std::size_t down = (std::size_t(comp.height_in_blocks) +
                                          std::size_t(comp.v_samp_factor) - 1u) /
                                         std::size_t(comp.v_samp_factor) *
                                         std::size_t(comp.v_samp_factor);
                need += across * down * sizeof(JBLOCK);
            }
            if (need > memory_budget) {
                error = reason_text(Reason::jpegProgressiveOverBudget,
                                    {{"width", w},
                                     {"height", h},
                                     {"need", size_text(need)},
                                     {"budget", size_text(memory_budget)}});
                return false;
            }
        }
        // libjpeg's own allocations (its buffers, a progressive file's coefficients) count
        // against the same budget.
        d.cinfo.mem->max_memory_to_use = long(std::min<std::size_t>(memory_budget, LONG_MAX));
        // Exact integer decoding, the same on every machine; colour in the tool's B, G, R, A.
        d.cinfo.dct_method = JDCT_ISLOW;
        d.cinfo.out_color_space = JCS_EXT_BGRA;
        return true;
    }

    bool read_rows(std::uint8_t* bgra, int rows, std::size_t row_bytes,
                   std::string& error) override {
        Decoder& d = *d_;
        if (!started_) {
            if (!start(d)) {
                error = describe_failure(multiple_scans_ ? -1 : 0);
                return false;
            }
            started_ = true;
            if (d.cinfo.output_width != JDIMENSION(width_) ||
                d.cinfo.output_height != JDIMENSION(height_) || d.cinfo.output_components != 4) {
                error = reason_text(Reason::pixelLayout);
                return false;
            }
        }
        if (!read_some_rows(d, bgra, rows, row_bytes)) {
            error = describe_failure(int(d.cinfo.output_scanline));
            return false;
        }
        return true;
    }

    bool finish(std::string& error, std::string& warning) override {
        // The picture data is complete; what follows it cannot change a pixel. But bytes left
        // over at the end of the scan mean its data did not decode as it was written.
        if (!read_to_end(*d_)) {
            if (!d_->ended && d_->code == JWRN_EXTRANEOUS_DATA) {
                error = describe_failure(height_);
                return false;
            }
            warning = d_->ended ? reason_text(Reason::jpegNoEnd)
                                : reason_text(Reason::afterPictureData, {{"detail", d_->message}});
        }
        return true;
    }

   private:
    std::string describe_failure(int rows_read) const {
        const Decoder& d = *d_;
        if (d.out_of_memory) return reason_text(Reason::outOfMemoryDecoding);
        if (d.not_8_bit) return reason_text(Reason::jpegBits, {{"bits", d.cinfo.data_precision}});
        if (d.other_process) return reason_text(Reason::jpegLossless, {{"detail", d.message}});
        if (d.too_big)
            return reason_text(Reason::jpegTooLarge, {{"width", d.cinfo.image_width},
                                                      {"height", d.cinfo.image_height},
                                                      {"most", JPEG_MAX_DIMENSION}});
        if (d.ended)
            return truncated_text(rows_read, width_, height_, d.bytes, Reason::truncatedLastScan);
        if (d.data_ended && rows_read >= 0)
            return reason_text(Reason::holdsLess,
                               {{"rows", rows_read}, {"height", height_}, {"width", width_}});
        if (!d.message[0]) return reason_text(Reason::jpegUnread);
        return reason_text(Reason::jpegDamaged, {{"detail", d.message}});
    }

    std::unique_ptr<Source> source_;
    std::unique_ptr<Decoder> d_;
    bool created_ = false;
    bool started_ = false;
    bool multiple_scans_ = false;
};

}  // namespace

bool is_jpeg(const unsigned char* head, std::size_t size) {
    return size >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF;
}

std::unique_ptr<PictureReader> open_jpeg(std::unique_ptr<Source> source, const ReadOptions& options,
                                         std::string& error) {
    auto reader = std::make_unique<JpegReader>();
    if (!reader->open(std::move(source), options.memory_budget, error)) return nullptr;
    return reader;
}

}  // namespace preview
