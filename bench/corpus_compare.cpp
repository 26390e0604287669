// Compares what dotw-preview read (a PNG it wrote: a file as the base under a transparent
// layer gives the base's pixels) with what tiff2rgba read (its RGBA TIFF), pixel by pixel.
// tiff2rgba's pixels are premultiplied by their alpha; the PNG's are not, so they are
// premultiplied here as libtiff does it before comparing.
//   corpus_compare REFERENCE.tif READ.png
// Prints "same", "near N D" (N pixels off by at most D <= 2), "differ N D" or
// "size WxH vs WxH"; exit status 0 for "same" and "near".
#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

static bool read_png(const char* file, std::uint32_t& w, std::uint32_t& h,
                     std::vector<unsigned char>& rgba) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, file)) return false;
    image.format = PNG_FORMAT_RGBA;
    w = image.width, h = image.height;
    rgba.resize(std::size_t(w) * h * 4);
    // Linear alpha would premultiply; the tool writes sRGB-coded bytes unpremultiplied.
    if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) return false;
    return true;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: corpus_compare REFERENCE.tif READ.png\n");
        return 2;
    }
    TIFFSetWarningHandler(nullptr);
    TIFF* t = TIFFOpen(argv[1], "r");
    if (!t) return 2;
    std::uint32_t rw = 0, rh = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &rw);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &rh);
    std::vector<std::uint32_t> ref(std::size_t(rw) * rh);
    if (!TIFFReadRGBAImageOriented(t, rw, rh, ref.data(), ORIENTATION_TOPLEFT, 0)) return 2;
    TIFFClose(t);
    std::uint32_t w = 0, h = 0;
    std::vector<unsigned char> got;
    if (!read_png(argv[2], w, h, got)) return 2;
    if (w != rw || h != rh) {
        std::printf("size %ux%u vs %ux%u\n", w, h, rw, rh);
        return 1;
    }
    unsigned long long off = 0;
    int worst = 0;
    for (std::size_t i = 0; i < ref.size(); ++i) {
        const unsigned char* g = &got[i * 4];
        const unsigned a = g[3];
        const unsigned mine[4] = {(g[0] * a + 127) / 255, (g[1] * a + 127) / 255,
                                  (g[2] * a + 127) / 255, a};
        const unsigned theirs[4] = {TIFFGetR(ref[i]), TIFFGetG(ref[i]), TIFFGetB(ref[i]),
                                    TIFFGetA(ref[i])};
        int d = 0;
        for (int c = 0; c < 4; ++c) d = std::max(d, std::abs(int(mine[c]) - int(theirs[c])));
        if (d) ++off;
        worst = std::max(worst, d);
    }
    if (off == 0) {
        std::printf("same\n");
        return 0;
    }
    std::printf("%s %llu %d\n", worst <= 2 ? "near" : "differ", off, worst);
    return worst <= 2 ? 0 : 1;
}
