#include "png_io.hpp"

#include <png.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace preview {

namespace {

constexpr png_uint_32 kPixelsPerMetreAt600Dpi = 23622;  // 600 / 0.0254, rounded

struct Failure {
    std::string message;
};

void on_png_error(png_structp png, png_const_charp message) {
    auto* failure = static_cast<Failure*>(png_get_error_ptr(png));
    failure->message = message;
    png_longjmp(png, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

// Every form of PNG as 8-bit RGBA: palettes and low bit depths expanded, 16 bits scaled to 8
// (the samples keep their encoding, as with 8-bit files), grey made RGB, opaque alpha added.
bool read_rows(std::FILE* file, int& width, int& height, std::vector<std::uint8_t>& rgba,
               Failure& failure) {
    png_structp png =
        png_create_read_struct(PNG_LIBPNG_VER_STRING, &failure, on_png_error, on_png_warning);
    if (!png) {
        failure.message = "out of memory";
        return false;
    }
    png_infop info = png_create_info_struct(png);
    std::vector<png_bytep> rows;
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_init_io(png, file);
    png_read_info(png, info);
    const png_uint_32 w = png_get_image_width(png, info);
    const png_uint_32 h = png_get_image_height(png, info);
    if (w > 65536 || h > 65536) png_error(png, "image too large");
    png_set_expand(png);
    png_set_scale_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    rgba.assign(std::size_t(w) * std::size_t(h) * 4u, 0);
    rows.resize(h);
    for (png_uint_32 y = 0; y < h; ++y) rows[y] = &rgba[std::size_t(y) * std::size_t(w) * 4u];
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    width = static_cast<int>(w);
    height = static_cast<int>(h);
    return true;
}

// Everything libpng needs in one function, so that its longjmp crosses no C++ object with a
// destructor.
bool write_rows(std::FILE* file, const Image& image, bool bilevel, std::vector<png_bytep>& rows,
                Failure& failure) {
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, &failure, on_png_error, on_png_warning);
    if (!png) {
        failure.message = "out of memory";
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, static_cast<png_uint_32>(image.width),
                 static_cast<png_uint_32>(image.height), bilevel ? 1 : 8,
                 bilevel ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_pHYs(png, info, kPixelsPerMetreAt600Dpi, kPixelsPerMetreAt600Dpi, PNG_RESOLUTION_METER);
    png_write_info(png, info);
    png_write_image(png, rows.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

Image make_image(int width, int height) {
    Image image;
    image.width = width;
    image.height = height;
    image.rgba.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4u, 0);
    return image;
}

bool read_png(const std::string& path, Image& image, std::string& error) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) {
        error = std::strerror(errno);
        return false;
    }
    unsigned char signature[8] = {};
    if (std::fread(signature, 1, sizeof signature, file) != sizeof signature ||
        png_sig_cmp(signature, 0, sizeof signature) != 0) {
        std::fclose(file);
        error = "not a PNG file";
        return false;
    }
    std::rewind(file);
    Failure failure;
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
    const bool ok = read_rows(file, width, height, rgba, failure);
    std::fclose(file);
    if (!ok) {
        error = "damaged or truncated PNG (" +
                (failure.message.empty() ? std::string("cannot read") : failure.message) + ")";
        return false;
    }
    image.width = width;
    image.height = height;
    image.rgba = std::move(rgba);
    return true;
}

bool is_bilevel(const Image& image) {
    for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
        const std::uint8_t* p = &image.rgba[i];
        if (p[3] != 255 || (p[0] != 0 && p[0] != 255) || p[1] != p[0] || p[2] != p[0]) return false;
    }
    return true;
}

bool write_png(const std::string& path, const Image& image, PngKind kind, std::string& error,
               bool* wrote_bilevel) {
    const bool bilevel = kind == PngKind::automatic && is_bilevel(image);
    if (wrote_bilevel) *wrote_bilevel = bilevel;

    std::vector<std::uint8_t> packed;
    std::vector<png_bytep> rows(static_cast<std::size_t>(image.height));
    const std::size_t bilevel_row = (static_cast<std::size_t>(image.width) + 7u) / 8u;
    if (bilevel) {
        packed.assign(bilevel_row * static_cast<std::size_t>(image.height), 0);
        for (int y = 0; y < image.height; ++y) {
            std::uint8_t* row = &packed[static_cast<std::size_t>(y) * bilevel_row];
            for (int x = 0; x < image.width; ++x) {
                if (image.pixel(x, y)[0] != 0)
                    row[x / 8] = std::uint8_t(row[x / 8] | (0x80u >> (x % 8)));
            }
            rows[static_cast<std::size_t>(y)] = row;
        }
    } else {
        for (int y = 0; y < image.height; ++y)
            rows[static_cast<std::size_t>(y)] = const_cast<png_bytep>(image.pixel(0, y));
    }

    // Write beside the target, then rename: a failed run leaves nothing at the output path.
    const std::string temporary = path + ".partial-" + std::to_string(::getpid());
    std::FILE* file = std::fopen(temporary.c_str(), "wb");
    if (!file) {
        error = std::strerror(errno);
        return false;
    }
    Failure failure;
    bool ok = write_rows(file, image, bilevel, rows, failure);
    if (std::fflush(file) != 0 && ok) {
        ok = false;
        failure.message = std::strerror(errno);
    }
    if (std::fclose(file) != 0 && ok) {
        ok = false;
        failure.message = std::strerror(errno);
    }
    if (ok && std::rename(temporary.c_str(), path.c_str()) != 0) {
        ok = false;
        failure.message = std::strerror(errno);
    }
    if (!ok) {
        std::remove(temporary.c_str());
        error = failure.message;
    }
    return ok;
}

}  // namespace preview
