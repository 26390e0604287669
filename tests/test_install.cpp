// The installed tree as a packager ships it: installed into a staging prefix, moved somewhere
// else as a package manager would unpack it, and the installed dotw-preview run from there.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/png_fixtures.hpp"
#include "support/preview_runner.hpp"
#include "support/reference_model.hpp"
#include "support/temp_folder.hpp"

namespace {

// Wraps text as one single-quoted shell word for the commands passed to std::system. A single
// quote cannot appear inside such a word, so each one closes the quotes, adds an escaped quote and
// opens them again: a'b becomes 'a'\''b'.
std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

struct CommandResult {
    int status = -1;
    std::string output;  // standard output and standard error together
};

// Captures the child's output through the fixed file .output in `folder`, which is read back and
// then removed. Two calls at once on the same folder would share that file, so they have to run
// one after the other.
CommandResult run_command(const std::vector<std::string>& command, const std::string& folder) {
    testing_support::ChildSetup s;
    s.stdout_file = folder + "/.output";
    const testing_support::Outcome o = testing_support::run_program(command, s);
    CommandResult result;
    result.status = o.status;
    result.output = testing_support::slurp(s.stdout_file);
    ::unlink(s.stdout_file.c_str());
    return result;
}

// A missing path or a directory gives false. stat follows symbolic links, so a link to a regular
// file counts as one.
bool is_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Reads the bytes unchanged. A file that cannot be opened gives empty text, not an error.
std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class Install : public testing::Test {
   protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.ok());
        ::unsetenv("DESTDIR");  // the install goes to the temporary prefix and nowhere else
    }
    testing_support::TempFolder folder_{"dotw-install-test"};
    std::string dir_ = folder_.path();
};

}  // namespace

TEST_F(Install, MovedTreeRunsThePreviewWithItsOwnPlugin) {
    const std::string staged = dir_ + "/staged";
    const CommandResult install =
        run_command({DOTW_CMAKE_COMMAND, "--install", DOTW_BUILD_DIR, "--prefix", staged}, dir_);
    ASSERT_EQ(install.status, 0) << install.output;
    // rename does not create parent folders, so the new parent has to exist first.
    ASSERT_EQ(std::system(("mkdir -p " + quote(dir_ + "/elsewhere")).c_str()), 0);
    const std::string tree = dir_ + "/elsewhere/tree";
    // Both paths lie under dir_, so this is a plain rename. From here on the staging path no
    // longer exists, and anything still referring to it would fail below.
    ASSERT_EQ(std::rename(staged.c_str(), tree.c_str()), 0);

    const std::string preview = tree + "/" DOTW_INSTALL_BINDIR "/dotw-preview";
    std::vector<std::string> expected = {
        preview,
        tree + "/" DOTW_INSTALL_LIBDIR "/dotw/" DOTW_PLUGIN_FILE_NAME,
        tree + "/" DOTW_INSTALL_LIBDIR "/dotw/" DOTW_PDF_MODULE_FILE_NAME,
        tree + "/" DOTW_INSTALL_INCLUDEDIR "/dotw_plugin.h",
        tree + "/" DOTW_INSTALL_DOCDIR "/README.md",
    };
    // The licence is expected only when the source tree has one.
    if (is_file(DOTW_SOURCE_DIR "/LICENSE"))
        expected.push_back(tree + "/" DOTW_INSTALL_DOCDIR "/LICENSE");
#ifdef DOTW_MAN_PAGE
    const std::string man = tree + "/" DOTW_INSTALL_MANDIR "/man1/dotw-preview.1";
    expected.push_back(man);
#endif
    // EXPECT lets the loop go on, so one run reports every missing file.
    for (const auto& file : expected) EXPECT_TRUE(is_file(file)) << file << " is not installed";
    EXPECT_FALSE(is_file(tree + "/" DOTW_INSTALL_LIBDIR "/" DOTW_PLUGIN_FILE_NAME))
        << "a plug-in, not a library for the system's library folder";
    // The installed header is the one a host compiles against, whether or not there is a man page.
    EXPECT_EQ(contents(tree + "/" DOTW_INSTALL_INCLUDEDIR "/dotw_plugin.h"),
              contents(DOTW_SOURCE_DIR "/include/dotw_plugin.h"));
#ifdef DOTW_MAN_PAGE
    const std::string page = contents(man);
    EXPECT_NE(page.find(".TH DOTW-PREVIEW"), std::string::npos) << page.substr(0, 300);
    EXPECT_NE(page.find("dotw-preview " DOTW_VERSION), std::string::npos) << page.substr(0, 300);
    EXPECT_NE(page.find("catalogue"), std::string::npos) << "the options, from --help";
#endif

    const CommandResult catalogue = run_command({preview, "--catalogue"}, dir_);
    EXPECT_EQ(catalogue.status, 0) << catalogue.output;
    EXPECT_NE(catalogue.output.find("key \"dotw\""), std::string::npos) << catalogue.output;

    // One tile of greys at full coverage, each pixel held to the reference model.
    testing_support::Picture layer{64, 64, std::vector<std::uint8_t>(64 * 64 * 4)};
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 64; ++x) {
            std::uint8_t* p = layer.at(x, y);
            // Each row steps by 4 through 64 levels and the next row shifts by 3, so four rows
            // together meet all 256 greys. At x = 63, y = 2 the sum 258 wraps to 2.
            p[0] = p[1] = p[2] = static_cast<std::uint8_t>((x * 4 + y * 3) % 256);
            p[3] = 255;
        }
    }
    const std::string layer_file = dir_ + "/layer.png", out_file = dir_ + "/out.png";
    testing_support::write_png(layer_file, layer);
    const CommandResult render = run_command({preview, layer_file, out_file}, dir_);
    ASSERT_EQ(render.status, 0) << render.output;
    const testing_support::PngFacts out = testing_support::read_png_file(out_file);
    ASSERT_TRUE(out.ok) << out.error;
    // The size is settled before the loop below reads pixels at 64 by 64 positions.
    ASSERT_EQ(out.picture.width, 64);
    ASSERT_EQ(out.picture.height, 64);
    int wrong = 0;
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 64; ++x) {
            // The threshold index runs row by row over the tile: x = 5, y = 2 gives 133. One
            // channel is enough because the layer's three are equal.
            const bool black = ref::black(ref::threshold(y * 64 + x), layer.at(x, y)[0], 255);
            const std::uint8_t* p = out.picture.at(x, y);
            const std::uint8_t ink = black ? 0 : 255;
            if (p[0] != ink || p[1] != ink || p[2] != ink || p[3] != 255) ++wrong;
        }
    }
    EXPECT_EQ(wrong, 0) << "pixels that differ from the reference model";

    // The PDF module is found beside the plug-in of the moved tree, not in the build folder.
    const std::string book = dir_ + "/book.pdf";
    const CommandResult pdf = run_command({preview, "--pdf", book, layer_file}, dir_);
    ASSERT_EQ(pdf.status, 0) << pdf.output;
    // compare clamps the length to the text, so an empty or short file fails the check without
    // throwing.
    EXPECT_EQ(contents(book).compare(0, 5, "%PDF-"), 0) << "not a PDF";
}
