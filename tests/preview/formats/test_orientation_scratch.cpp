// The orientation pass's scratch file against the room its folder has, through the tool: a
// picture whose turned copy cannot fit is refused from its header, before any row is decoded
// or any scratch byte written, in words that say what to do.
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/jpeg_fixtures.hpp"
#include "support/png_fixtures.hpp"
#include "support/preview_runner.hpp"
#include "support/temp_folder.hpp"

namespace {

// A `side` x `side` grey JPEG, coded a row at a time (the picture is never held whole).
std::string grey_jpeg(int side) {
    jpeg_compress_struct c{};
    jpeg_error_mgr e{};
    c.err = jpeg_std_error(&e);
    jpeg_create_compress(&c);
    unsigned char* memory = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &memory, &size);
    c.image_width = JDIMENSION(side);
    c.image_height = JDIMENSION(side);
    c.input_components = 1;
    c.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 50, TRUE);
    jpeg_start_compress(&c, TRUE);
    std::vector<JSAMPLE> row(static_cast<std::size_t>(side));
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) row[std::size_t(x)] = JSAMPLE((x / 64 + y / 64) * 16);
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&c, rows, 1);
    }
    jpeg_finish_compress(&c);
    std::string bytes(reinterpret_cast<char*>(memory), size);
    jpeg_destroy_compress(&c);
    std::free(memory);
    return bytes;
}

class ScratchRoom : public testing::Test {
   protected:
    void SetUp() override { ASSERT_TRUE(folder_.ok()); }
    void TearDown() override {
        if (mounted_) {
            EXPECT_EQ(::umount2(small_.c_str(), MNT_DETACH), 0);
        }
    }
    // A tmpfs of `size` bytes, which only root (or a user namespace's root) may mount.
    bool mount_small(const std::string& size) {
        small_ = dir_ + "/small";
        if (::mkdir(small_.c_str(), 0700) != 0) return false;
        mounted_ = ::mount("tmpfs", small_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
        return mounted_;
    }
    testing_support::TempFolder folder_{"dotw-scratch-room"};
    std::string dir_ = folder_.path();
    std::string small_;
    bool mounted_ = false;
};

// A 16384-pixel square JPEG stored on its side needs 1 GiB of scratch space to stand upright;
// with TMPDIR on a 64 MiB tmpfs it is refused from its header: nothing is written, there or
// as output.
TEST_F(ScratchRoom, APictureWhoseTurnedCopyCannotFitIsRefusedBeforeItIsDecoded) {
    if (!mount_small("64m"))
        GTEST_SKIP() << "mounting a tmpfs needs root or a user namespace: " << std::strerror(errno);
    using namespace testing_support;
    const std::string picture = dir_ + "/wide.jpg";
    spill(picture, with_segment(grey_jpeg(16384), app1(exif_payload(6))));
    struct statvfs before {};
    ASSERT_EQ(::statvfs(small_.c_str(), &before), 0);
    ChildSetup s;
    s.folder = dir_;
    s.stderr_file = dir_ + "/err";
    s.environment = {{"TMPDIR", small_}};
    const Outcome o = run_program({DOTW_PREVIEW_PATH, picture, dir_ + "/out.png"}, s);
    const std::string err = slurp(dir_ + "/err");
    EXPECT_EQ(o.status, 1) << err;
    EXPECT_NE(err.find("wide.jpg: is stored on its side (orientation 6)"), std::string::npos)
        << err;
    EXPECT_NE(
        err.find("needs 1.0 GiB of scratch space in " + small_ + "; 64 MiB are free; set TMPDIR"),
        std::string::npos)
        << err;
    EXPECT_EQ(::access((dir_ + "/out.png").c_str(), F_OK), -1);
    EXPECT_EQ(names_in(small_, {}), std::vector<std::string>{});
    struct statvfs after {};
    ASSERT_EQ(::statvfs(small_.c_str(), &after), 0);
    EXPECT_EQ(after.f_bfree, before.f_bfree);
}

}  // namespace
