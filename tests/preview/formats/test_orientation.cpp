// Pictures stored turned or mirrored, and damaged JPEGs, read in process through open_picture:
// every EXIF and TIFF orientation against the plain words of its definition, the EXIF block
// read robustly, the turning pass within its memory budget, and JPEG damage failing the read.
// End to end (the Preview fixture of tests/support): turned pictures upright as layer and as
// base, the turning pass within --max-memory, stray bytes in a JPEG header as one warning.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// After <cstddef> and <cstdio>: jpeglib.h wants size_t and FILE declared.
#include <jpeglib.h>

#include "formats/picture.hpp"
#include "support/jpeg_fixtures.hpp"
#include "support/png_fixtures.hpp"
#include "support/preview_fixture.hpp"
#include "support/preview_runner.hpp"
#include "support/rng.hpp"
#include "support/temp_folder.hpp"
#include "support/tiff_fixtures.hpp"

// What this test program holds from operator new, and the most it held since `peak` was last
// set back: the tool's readers allocate their buffers that way (libjpeg and libtiff use malloc,
// held to the budget by their own limits).
namespace heap {
std::atomic<std::size_t> live{0}, peak{0};
constexpr std::size_t kHeader = alignof(std::max_align_t);
}  // namespace heap

void* operator new(std::size_t bytes) {
    void* block = std::malloc(bytes + heap::kHeader);
    if (!block) throw std::bad_alloc();
    std::memcpy(block, &bytes, sizeof bytes);
    const std::size_t now = heap::live += bytes;
    std::size_t seen = heap::peak.load();
    while (now > seen && !heap::peak.compare_exchange_weak(seen, now)) {
    }
    return static_cast<char*>(block) + heap::kHeader;
}
void operator delete(void* p) noexcept {
    if (!p) return;
    char* block = static_cast<char*>(p) - heap::kHeader;
    std::size_t bytes;
    std::memcpy(&bytes, block, sizeof bytes);
    heap::live -= bytes;
    std::free(block);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using namespace testing_support;

// Where the stored picture's first row and first column stand once upright, in the words of
// the orientation's definition (EXIF's and TIFF's alike), 1 to 8.
struct Stance {
    const char* row;
    const char* column;
};
const Stance kStances[9] = {{"", ""},          {"top", "left"},    {"top", "right"},
                            {"bottom", "right"}, {"bottom", "left"}, {"left", "top"},
                            {"right", "top"},  {"right", "bottom"}, {"left", "bottom"}};

// The stored picture as it stands upright.
Picture stood_up(const Picture& stored, int orientation) {
    const Stance s = kStances[orientation];
    const std::string row = s.row, column = s.column;
    const bool on_its_side = row == "left" || row == "right";
    const int w = stored.width, h = stored.height;
    Picture up = uniform(on_its_side ? h : w, on_its_side ? w : h, {0, 0, 0, 0});
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int ux, uy;
            if (!on_its_side) {
                ux = column == "left" ? x : w - 1 - x;
                uy = row == "top" ? y : h - 1 - y;
            } else {
                // A stored row is an upright column; a stored column an upright row.
                ux = row == "left" ? y : h - 1 - y;
                uy = column == "top" ? x : w - 1 - x;
            }
            std::memcpy(up.at(ux, uy), stored.at(x, y), 4);
        }
    return up;
}

class PreviewReading : public testing::Test {
   protected:
    void SetUp() override { ASSERT_TRUE(folder_.ok()); }
    std::string file(const std::string& name, const std::string& bytes) const {
        spill(dir_ + "/" + name, bytes);
        return dir_ + "/" + name;
    }
    testing_support::TempFolder folder_{"dotw-orientation-test"};
    std::string dir_ = folder_.path();
};

struct Read {
    bool opened = false, ok = false;
    std::string error, warning, opening_warning;
    Picture picture;
};

// Opens and reads the whole picture, `band` rows a call, as R, G, B, A.
Read read_all(const std::string& path, std::size_t budget = preview::kDefaultMemoryBudget,
              int band = 7) {
    Read r;
    auto reader = preview::open_picture(path, r.error, {0, budget});
    if (!reader) return r;
    r.opened = true;
    r.opening_warning = reader->warning();
    EXPECT_EQ(reader->orientation(), 1) << "open_picture hands out upright pictures only";
    const int w = reader->width(), h = reader->height();
    r.picture = uniform(w, h, {0, 0, 0, 0});
    const std::size_t line = std::size_t(w) * 4;
    std::vector<std::uint8_t> rows(line * std::size_t(band));
    for (int y = 0; y < h; y += band) {
        const int n = std::min(band, h - y);
        if (!reader->read_rows(rows.data(), n, line, r.error)) return r;
        for (int i = 0; i < n; ++i)
            for (int x = 0; x < w; ++x) {
                const std::uint8_t* p = &rows[std::size_t(i) * line + std::size_t(x) * 4];
                std::uint8_t* q = r.picture.at(x, y + i);
                q[0] = p[2], q[1] = p[1], q[2] = p[0], q[3] = p[3];
            }
    }
    r.ok = reader->finish(r.error, r.warning);
    return r;
}

// The first pixel where two pictures differ, or "" when they are the same.
std::string difference(const Picture& got, const Picture& want) {
    if (got.width != want.width || got.height != want.height)
        return std::to_string(got.width) + "x" + std::to_string(got.height) + " for " +
               std::to_string(want.width) + "x" + std::to_string(want.height);
    for (int y = 0; y < got.height; ++y)
        for (int x = 0; x < got.width; ++x)
            if (std::memcmp(got.at(x, y), want.at(x, y), 4) != 0) {
                auto text = [](const std::uint8_t* p) {
                    return std::to_string(p[0]) + " " + std::to_string(p[1]) + " " +
                           std::to_string(p[2]) + " " + std::to_string(p[3]);
                };
                return "at " + std::to_string(x) + "," + std::to_string(y) + ": " +
                       text(got.at(x, y)) + " for " + text(want.at(x, y));
            }
    return "";
}

// Every orientation, in both byte orders, at sizes that give the turning pass whole and partial
// tiles, read in bands that do not line up with its own; and under a budget that makes its
// tiles small and many.
TEST_F(PreviewReading, EveryExifOrientationStandsUprightAsItsDefinitionSays) {
    struct Size {
        int w, h;
        std::size_t budget;
    };
    const std::vector<Size> sizes = {{37, 23, preview::kDefaultMemoryBudget},
                                     {300, 170, preview::kDefaultMemoryBudget},
                                     {300, 170, 64 * 1024}};
    for (const Size& size : sizes) {
        const std::string plain = jpeg_bytes(noise(size.w, size.h, 7), JpegForm::baseline);
        const Picture stored = decode_jpeg(plain);
        for (const char* order : {"II", "MM"})
            for (int o = 1; o <= 8; ++o) {
                const std::string name = std::to_string(size.w) + "x" + std::to_string(size.h) +
                                         " " + order + " orientation " + std::to_string(o) +
                                         " budget " + std::to_string(size.budget);
                const std::string path =
                    file("o.jpg", with_segment(plain, app1(exif_payload(o, order))));
                const Read r = read_all(path, size.budget);
                ASSERT_TRUE(r.ok) << name << ": " << r.error;
                EXPECT_EQ(r.warning, "") << name;
                EXPECT_EQ(difference(r.picture, stood_up(stored, o)), "") << name;
            }
    }
}

// TIFF turns 2 to 4 itself while reading; 5 to 8 go through the same pass, from its scanline
// reader and from libtiff's RGBA reader (tiles), alpha kept. (The RGBA reader premultiplies:
// its pixels are opaque here, so that they come back exactly.)
TEST_F(PreviewReading, TiffOrientationsOnTheirSideStandUpright) {
    const Picture translucent = noise(150, 90, 11);
    Picture opaque = translucent;
    for (std::size_t i = 3; i < opaque.rgba.size(); i += 4) opaque.rgba[i] = 255;
    for (TiffForm form : {TiffForm::rgba_deflate, TiffForm::tiled_rgba, TiffForm::rgba16})
        for (std::uint16_t o = 5; o <= 8; ++o) {
            const Picture& stored = form == TiffForm::tiled_rgba ? opaque : translucent;
            const std::string name = "form " + std::to_string(int(form)) + " orientation " +
                                     std::to_string(o);
            TiffPage page;
            page.orientation = o;
            write_tiff(dir_ + "/o.tif", stored, form, page);
            const Read r = read_all(dir_ + "/o.tif", 96 * 1024, 5);
            ASSERT_TRUE(r.ok) << name << ": " << r.error;
            EXPECT_EQ(difference(r.picture, stood_up(stored, o)), "") << name;
        }
}

// The resolution turns with the picture: a JPEG of 300 dpi across and 150 down, on its side,
// is 150 across and 300 down upright; a TIFF's size turns likewise.
TEST_F(PreviewReading, ATurnedPicturesResolutionTurnsWithIt) {
    std::string jpeg = jpeg_bytes(noise(20, 10, 1), JpegForm::baseline, 300, 1);
    // The JFIF segment directly after SOI: its densities across and down, 16 bits each.
    ASSERT_EQ(jpeg.compare(6, 5, std::string("JFIF\0", 5)), 0);
    jpeg[16] = 0, jpeg[17] = char(150);
    for (int o : {3, 6}) {
        std::string error;
        auto reader = preview::open_picture(
            file("r.jpg", with_segment(jpeg, app1(exif_payload(o)))), error);
        ASSERT_TRUE(reader) << error;
        EXPECT_EQ(reader->width(), o == 6 ? 10 : 20) << o;
        EXPECT_EQ(reader->resolution().x_dpi, o == 6 ? 150 : 300) << o;
        EXPECT_EQ(reader->resolution().y_dpi, o == 6 ? 300 : 150) << o;
    }
    TiffPage page;
    page.orientation = 8;
    page.resolution = 300;
    write_tiff(dir_ + "/r.tif", noise(20, 10, 1), TiffForm::rgb_lzw, page);
    std::string error;
    auto reader = preview::open_picture(dir_ + "/r.tif", error);
    ASSERT_TRUE(reader) << error;
    EXPECT_EQ(reader->width(), 10);
    EXPECT_EQ(reader->height(), 20);
    EXPECT_EQ(reader->resolution().x_dpi, 300);
}

// What a camera, an editor or a hostile file may put in the EXIF block: the orientation is
// taken where it is sound, and anything else leaves the picture as stored.
TEST_F(PreviewReading, TheExifBlockIsReadRobustly) {
    auto le16 = [](unsigned v) { return std::string{char(v & 0xFF), char(v >> 8)}; };
    auto le32 = [&](std::uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); };
    auto entry = [&](unsigned tag, unsigned type, std::uint32_t count, std::uint32_t value) {
        return le16(tag) + le16(type) + le32(count) + le32(value);
    };
    const std::string exif = std::string("Exif\0\0", 6);
    const std::string head = exif + "II*" + std::string(1, '\0');
    auto directory = [&](const std::vector<std::string>& entries) {
        std::string d = le16(unsigned(entries.size()));
        for (const auto& e : entries) d += e;
        return d + le32(0);
    };
    struct Case {
        const char* name;
        std::vector<std::string> segments;  // in the order they come after SOI
        int orientation;                     // the one that applies
    };
    const std::string six = app1(exif_payload(6, "MM"));
    const std::vector<Case> cases = {
        {"none", {}, 1},
        {"big-endian 6", {six}, 6},
        {"little-endian 8", {app1(exif_payload(8, "II"))}, 8},
        {"a LONG", {app1(head + le32(8) + directory({entry(0x0112, 4, 1, 5)}))}, 5},
        // Big-endian, the LONG's value is in its last two bytes.
        {"a LONG, big-endian",
         {app1(exif + std::string("MM\0*\0\0\0\x08\0\x01\x01\x12\0\x04\0\0\0\x01\0\0\0\x07", 22))},
         7},
        {"0, no orientation", {app1(exif_payload(0))}, 1},
        {"9, no orientation", {app1(exif_payload(9))}, 1},
        {"65535", {app1(exif_payload(65535))}, 1},
        {"a RATIONAL", {app1(head + le32(8) + directory({entry(0x0112, 5, 1, 6)}))}, 1},
        {"no count", {app1(head + le32(8) + directory({entry(0x0112, 3, 0, 6)}))}, 1},
        {"the directory past the end", {app1(head + le32(0xFFFFFFF0u) + directory({}))}, 1},
        {"the directory one byte short",
         {app1(head + le32(8) + directory({entry(0x0112, 3, 1, 6)}).substr(0, 2 + 11))},
         1},
        {"65535 entries claimed, one there",
         {app1(head + le32(8) + le16(65535) + entry(0x0112, 3, 1, 3))},
         3},
        {"65535 entries claimed, none of them the orientation",
         {app1(head + le32(8) + le16(65535) + entry(0x0100, 3, 1, 3))},
         1},
        {"no TIFF header", {app1(exif + "XX*" + std::string(1, '\0') + le32(8))}, 1},
        {"only the prefix", {app1(exif)}, 1},
        {"an empty APP1", {app1("")}, 1},
        {"XMP first, then EXIF", {app1("http://ns.adobe.com/xap/1.0/\0<x/>"), six}, 6},
        {"two EXIF blocks: the first counts", {six, app1(exif_payload(3, "II"))}, 6},
        {"after the JFIF segment", {std::string("\xFF\xE0\0\x10JFIF\0\1\1\0\0\1\0\1\0\0", 18), six},
         6},
    };
    const std::string plain = jpeg_bytes(noise(30, 20, 5), JpegForm::baseline);
    const Picture stored = decode_jpeg(plain);
    for (const Case& c : cases) {
        std::string bytes = plain;
        for (auto s = c.segments.rbegin(); s != c.segments.rend(); ++s)
            bytes = with_segment(bytes, *s);
        const Read r = read_all(file("e.jpg", bytes));
        ASSERT_TRUE(r.ok) << c.name << ": " << r.error;
        EXPECT_EQ(difference(r.picture, stood_up(stored, c.orientation)), "") << c.name;
    }
}

// A picture on its side goes through the scratch file a few bands at a time: it reads under a
// budget far below the whole picture (here a sixth of it), holding no more than that, and is
// refused, saying so, under one that not even the smallest tiles fit.
TEST_F(PreviewReading, TheTurningPassHoldsToTheMemoryBudget) {
    const std::string plain = jpeg_bytes(noise(600, 400, 3), JpegForm::baseline);
    const Picture stored = decode_jpeg(plain);
    const std::string path = file("b.jpg", with_segment(plain, app1(exif_payload(6))));
    const std::size_t whole = 600u * 400u * 4u;
    // What reading holds at most, beyond what it held before.
    auto held_reading = [](const std::string& file, std::size_t budget, Read& r) {
        const std::size_t before = heap::live;
        heap::peak = before;
        r = read_all(file, budget, 64);
        return heap::peak - before;
    };
    // The same picture stored upright, read the same way: the decoder's and the test's own.
    Read plain_read;
    const std::size_t plain_held = held_reading(file("u.jpg", plain), whole / 6, plain_read);
    ASSERT_TRUE(plain_read.ok) << plain_read.error;
    Read r;
    const std::size_t held = held_reading(path, whole / 6, r);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(difference(r.picture, stood_up(stored, 6)), "");
    // The turned picture is 400 wide, the plain one 600: the test's band is smaller there.
    EXPECT_LE(held, plain_held + whole / 6)
        << "the pass held " << held - plain_held << " bytes for a budget of " << whole / 6;
    // Bands of 8 rows: (600 + 400) x 8 x 4 bytes and a tile.
    const Read refused = read_all(path, 30 * 1024);
    EXPECT_FALSE(refused.opened);
    EXPECT_NE(refused.error.find("orientation 6"), std::string::npos) << refused.error;
    EXPECT_NE(refused.error.find("the memory budget is 30 KiB"), std::string::npos)
        << refused.error;
}

// The scratch file is made in TMPDIR: where none can be made, or its file system has not the
// room for it, the picture fails with the reason.
TEST_F(PreviewReading, AScratchFileThatCannotBeWrittenFailsThePicture) {
    const std::string bytes = with_segment(jpeg_bytes(noise(300, 200, 4), JpegForm::baseline),
                                           app1(exif_payload(5)));
    const std::string path = file("t.jpg", bytes);
    const char* was = std::getenv("TMPDIR");
    const std::string saved = was ? was : "";
    auto restore = [&] {
        if (was)
            ::setenv("TMPDIR", saved.c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    };
    ::setenv("TMPDIR", (dir_ + "/nowhere").c_str(), 1);
    const Read missing = read_all(path);
    restore();
    EXPECT_FALSE(missing.opened);
    EXPECT_EQ(missing.error.find("cannot make a scratch file in " + dir_ + "/nowhere: "), 0u)
        << missing.error;
    // 64 KiB of room for a picture of 234 KiB (as root, who may mount a small tmpfs).
    const std::string full = dir_ + "/full";
    ASSERT_EQ(::mkdir(full.c_str(), 0700), 0);
    if (::mount("tmpfs", full.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here";
    ::setenv("TMPDIR", full.c_str(), 1);
    const Read r = read_all(path);
    restore();
    ::umount2(full.c_str(), MNT_DETACH);
    EXPECT_FALSE(r.opened);
    EXPECT_NE(r.error.find("needs 384 KiB of scratch space in " + full + "; 64 KiB are free"),
              std::string::npos)
        << r.error;
}

// A sound JPEG of another sample precision, or of a coding process libjpeg does not read, is
// refused for that, not as damage.
TEST_F(PreviewReading, ATwelveBitJpegIsRefusedAsTwelveBit) {
    const std::string plain = jpeg_bytes(noise(16, 16, 1), JpegForm::baseline);
    for (int bits : {12, 16}) {
        const Read r = read_all(file("p.jpg", with_precision(plain, bits)));
        EXPECT_FALSE(r.opened);
        EXPECT_EQ(r.error, "is a " + std::to_string(bits) +
                               "-bit JPEG; this tool reads 8-bit JPEGs: convert it to 8 bits first");
    }
    // Lossless coding (SOF3), which libjpeg does not read, likewise.
    std::string lossless = plain;
    lossless[frame_header(lossless) + 1] = '\xC3';
    const Read r = read_all(file("l.jpg", lossless));
    EXPECT_FALSE(r.opened);
    EXPECT_EQ(r.error, "is a lossless or hierarchical JPEG (Unsupported JPEG process: SOF type "
                       "0xc3); this tool reads baseline and progressive JPEGs");
}

// Damage inside a scan fails the read, however the decoder comes upon it; stray bytes before a
// restart marker fail whether the decoder had read ahead to the marker (a few bytes) or not.
TEST_F(PreviewReading, DamageInsideAScanFailsTheRead) {
    const Picture p = noise(96, 128, 9);  // eight rows of units, seven restart markers
    const std::string baseline = jpeg_bytes(p, JpegForm::baseline);
    const std::string restarts = jpeg_bytes(p, JpegForm::restarts);
    const std::string grey = jpeg_bytes(p, JpegForm::grey);
    const std::string progressive = jpeg_bytes(p, JpegForm::progressive);
    ASSERT_TRUE(read_all(file("r.jpg", restarts)).ok);
    struct Case {
        std::string name, bytes, says;
    };
    // Each case differs from its sound file (the damage was done).
    std::vector<Case> cases = {
        {"bad Huffman code, baseline", with_bad_huffman_code(baseline), "bad Huffman code"},
        {"bad Huffman code, grey", with_bad_huffman_code(grey), "bad Huffman code"},
        {"bad Huffman code, restarts", with_bad_huffman_code(restarts), "bad Huffman code"},
        {"bad Huffman code, progressive", with_bad_huffman_code(progressive), "damaged JPEG"},
        // Enough of them that the decoder comes upon them after its last unit, not while
        // reading ahead to the end marker.
        {"stray bytes at the end of the scan",
         baseline.substr(0, baseline.size() - 2) + std::string(12, '\x12') + "\xFF\xD9",
         "extraneous bytes before marker 0xd9"},
        {"the data ends at an EOI in its middle",
         baseline.substr(0, scan_data(baseline) + 200) + "\xFF\xD9", "the picture data ends"},
    };
    for (int count = 1; count <= 9; ++count)
        for (int index : {0, 2, 5})
            cases.push_back({std::to_string(count) + " stray bytes before restart " +
                                 std::to_string(index),
                             with_stray_bytes_before_restart(restarts, index, count),
                             std::to_string(count) + " extraneous bytes before marker 0xd" +
                                 std::to_string(index % 8)});
    for (const Case& c : cases) {
        for (const std::string* sound : {&baseline, &restarts, &grey, &progressive})
            ASSERT_NE(c.bytes, *sound) << c.name << ": the damage was not done";
        const Read r = read_all(file("d.jpg", c.bytes));
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_NE(r.error.find(c.says), std::string::npos) << c.name << ": " << r.error;
    }
}

// Stray bytes between the segments before the scan are skipped as djpeg skips them: the picture
// is the whole clean picture, with one word however many places they are in.
TEST_F(PreviewReading, StrayBytesBetweenHeaderSegmentsAreSkippedWithOneWord) {
    const std::string plain = jpeg_bytes(noise(40, 30, 2), JpegForm::baseline);
    const Picture clean = decode_jpeg(plain);
    struct Case {
        const char* name;
        std::string bytes;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"one byte before the quantization table", with_stray_bytes_before(plain, 0xDB, 1),
         "has 1 stray byte between its header segments; skipped, as other decoders skip them"},
        {"five before the Huffman table", with_stray_bytes_before(plain, 0xC4, 5),
         "has 5 stray bytes between its header segments; skipped, as other decoders skip them"},
        {"in three places",
         with_stray_bytes_before(
             with_stray_bytes_before(with_stray_bytes_before(plain, 0xDB, 2), 0xC0, 3), 0xDA, 4),
         "has 9 stray bytes between its header segments (in 3 places); skipped"},
    };
    for (const Case& c : cases) {
        const Read r = read_all(file("s.jpg", c.bytes));
        ASSERT_TRUE(r.ok) << c.name << ": " << r.error;
        EXPECT_EQ(r.opening_warning.find(c.says), 0u) << c.name << ": " << r.opening_warning;
        EXPECT_EQ(r.warning, "") << c.name;
        EXPECT_EQ(difference(r.picture, clean), "") << c.name;
    }
}

}  // namespace

// ---- the tool run end to end, with the Preview fixture ------------------------------------

// The upright picture of a stored one: stood_up, as the end-to-end tests call it.
Picture upright_picture(const Picture& stored, int orientation) { return stood_up(stored, orientation); }

// As the layer, a turned JPEG or TIFF renders as the upright picture in a PNG renders; as the
// base, it comes out upright, pixel for pixel.
TEST_F(Preview, TurnedPicturesAreUprightAsLayerAndAsBase) {
    const std::string plain = jpeg_bytes(noise(90, 52, 21), JpegForm::baseline);
    const Picture jpeg_pixels = decode_jpeg(plain);
    Picture tiff_pixels = noise(90, 52, 22);
    struct Case {
        std::string name;
        std::string file;
        Picture upright;
    };
    std::vector<Case> cases;
    for (int o = 1; o <= 8; ++o) {
        const std::string name = "o" + std::to_string(o) + ".jpg";
        spill(path(name), with_segment(plain, app1(exif_payload(o, o % 2 ? "MM" : "II"))));
        cases.push_back({name, path(name), upright_picture(jpeg_pixels, o)});
    }
    for (std::uint16_t o = 5; o <= 8; ++o) {
        const std::string name = "o" + std::to_string(o) + ".tif";
        TiffPage page;
        page.orientation = o;
        write_tiff(path(name), tiff_pixels, TiffForm::rgba_deflate, page);
        cases.push_back({name, path(name), upright_picture(tiff_pixels, o)});
    }
    for (const Case& c : cases) {
        ASSERT_EQ(run({png("ref.png", c.upright), path("ref-out.png")}).status, 0) << c.name;
        const ToolRun r = run({c.file, path("out.png")});
        ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
        EXPECT_EQ(r.err, "") << c.name;
        EXPECT_EQ(read_png_file(path("out.png")).picture.rgba,
                  read_png_file(path("ref-out.png")).picture.rgba)
            << c.name;
        const std::string clear = png("clear.png", uniform(c.upright.width, c.upright.height, {}));
        const ToolRun b = run({"--base", c.file, clear, path("base-out.png")});
        ASSERT_EQ(b.status, 0) << c.name << ": " << b.err;
        const Picture got = read_png_file(path("base-out.png")).picture;
        EXPECT_EQ(got.width, c.upright.width) << c.name;
        EXPECT_EQ(got.rgba, c.upright.rgba) << c.name;
    }
}

// --max-memory holds for the turning pass too: a picture on its side whose whole would not fit
// is read a few bands at a time; one whose bands cannot fit is refused, saying why.
TEST_F(Preview, APictureOnItsSideIsTurnedWithinMaxMemory) {
    // 1000 x 700: 2.7 MiB whole; bands of 32 rows: 0.2 MiB.
    const std::string plain = jpeg_bytes(noise(1000, 700, 5), JpegForm::baseline);
    spill(path("side.jpg"), with_segment(plain, app1(exif_payload(8, "MM"))));
    const Picture up = upright_picture(decode_jpeg(plain), 8);
    const std::string clear = png("clear.png", uniform(700, 1000, {}));
    const ToolRun r = run({"--max-memory", "1M", "--base", path("side.jpg"), clear, path("out.png")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_png_file(path("out.png")).picture.rgba, up.rgba);
    // 40000 x 16: even bands of 8 rows need 1.2 MiB.
    spill(path("long.jpg"), with_segment(jpeg_bytes(uniform(40000, 16, {9, 9, 9, 255}),
                                                     JpegForm::grey),
                                          app1(exif_payload(6))));
    const ToolRun l = run({"--max-memory", "1M", path("long.jpg"), path("long.png")});
    EXPECT_EQ(l.status, 1);
    EXPECT_NE(l.err.find("long.jpg: is stored on its side (orientation 6)"), std::string::npos)
        << l.err;
    EXPECT_NE(l.err.find("the memory budget is 1.0 MiB (--max-memory)"), std::string::npos)
        << l.err;
    EXPECT_FALSE(exists(path("long.png")));
}

// Stray bytes between the header's segments: read, with one line that says so.
TEST_F(Preview, StrayBytesInAJpegHeaderAreOneWarning) {
    const Picture p = noise(40, 30, 8);
    const std::string plain = jpeg_bytes(p, JpegForm::baseline);
    spill(path("s.jpg"), with_stray_bytes_before(with_stray_bytes_before(plain, 0xDB, 3), 0xC4, 2));
    spill(path("c.jpg"), plain);
    const ToolRun r = run({path("s.jpg"), path("s.png")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "dotw-preview: " + path("s.jpg") +
                         ": warning: has 5 stray bytes between its header segments (in 2 places); "
                         "skipped, as other decoders skip them\n");
    ASSERT_EQ(run({path("c.jpg"), path("c.png")}).status, 0);
    EXPECT_EQ(testing_support::png_difference(path("s.png"), path("c.png")), "");
    // With --page, both words, on one line.
    const ToolRun p2 = run({"--page", "2", path("s.jpg"), path("s2.png")});
    ASSERT_EQ(p2.status, 0) << p2.err;
    EXPECT_EQ(p2.err, "dotw-preview: " + path("s.jpg") +
                          ": warning: has 5 stray bytes between its header segments (in 2 places); "
                          "skipped, as other decoders skip them; has one page; --page 2 does not "
                          "apply, that page is used\n");
}
