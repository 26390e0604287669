// The end-to-end suites' fixture: dotw-preview run as a user runs it, as a child of the shared
// runner, in a folder of the test's own; how its next runs start; and the small helpers these
// suites share. A program that includes it defines DOTW_PREVIEW_PATH and DOTW_PLUGIN_PATH.
#pragma once

#include <gtest/gtest.h>
#include <png.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/png_fixtures.hpp"
#include "support/preview_runner.hpp"
#include "support/sanitized.hpp"
#include "support/temp_folder.hpp"

namespace testing_support {

// ---- running the tool -----------------------------------------------------------------------

struct ToolRun {
    int status = -1;  // exit status, or -1 when killed
    int signal = 0;
    std::string out;  // standard output
    std::string err;  // standard error
};

class Preview : public testing::Test {
   protected:
    void SetUp() override { ASSERT_TRUE(folder_.ok()); }
    // The mounts go before the folder does.
    void TearDown() override {
        for (const auto& m : mounts_) ::umount2(m.c_str(), MNT_DETACH);
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    std::string png(const std::string& name, const Picture& p, PngForm form = PngForm::rgba8,
                    png_uint_32 ppm = 0) {
        write_png(path(name), p, form, ppm);
        return path(name);
    }

    // Runs the tool; `stdin_file` (when given) becomes its standard input ("|FILE": FILE's
    // bytes through a pipe). `limit_kb` caps its address space.
    ToolRun run(const std::vector<std::string>& args, const std::string& stdin_file = "",
                long limit_kb = 0, const char* record_file = nullptr) {
        const std::string out_file = path(".stdout"), err_file = path(".stderr");
        const Outcome o =
            wait_program(start(args, stdin_file, out_file, err_file, limit_kb, record_file));
        ToolRun r;
        r.status = o.status;
        r.signal = o.signal;
        r.out = slurp(out_file);
        r.err = slurp(err_file);
        ::unlink(out_file.c_str());
        ::unlink(err_file.c_str());
        return r;
    }

    pid_t start(const std::vector<std::string>& args, const std::string& stdin_file,
                const std::string& out_file, const std::string& err_file, long limit_kb = 0,
                const char* record_file = nullptr) {
        // Another user may not reach the build tree: then a copy of the tool and plug-in.
        std::vector<std::string> argv =
            tool_command(DOTW_PREVIEW_PATH, DOTW_PLUGIN_PATH, child_.uid, copy_);
        argv.insert(argv.end(), args.begin(), args.end());
        ChildSetup s;
        s.folder = dir_;
        s.stdin_file = stdin_file.empty() ? "/dev/null" : stdin_file;
        s.stdout_file = out_file;
        s.stderr_file = err_file;
        s.address_space_kb = limit_kb;
        if (record_file) s.environment.emplace_back("DOTW_RECORD_FILE", record_file);
        s.umask = child_.umask;
        if (child_.ignore_hangup) s.ignored.push_back(SIGHUP);
        s.preload = child_.preload;
        s.uid = child_.uid;
        s.gid = child_.gid;
        return start_program(argv, s);
    }

    // Names in the folder other than the test's own, hidden ones included.
    std::vector<std::string> listing(const std::string& folder = "") {
        return names_in(folder.empty() ? dir_ : folder, {".stdout", ".stderr"});
    }

    // Mounts a small tmpfs (as root); returns "" where that is not allowed.
    std::string mount_tmpfs(const std::string& name, const char* options) {
        const std::string at = path(name);
        ::mkdir(at.c_str(), 0755);
        if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options) != 0) return "";
        mounts_.push_back(at);
        return at;
    }

    // How the next runs start, for the tests that need it.
    struct Child {
        uid_t uid = 0;  // not 0: the tool runs as this user (the test runs as root)
        gid_t gid = 0;
        int umask = -1;               // >= 0: the tool's umask
        bool ignore_hangup = false;   // SIGHUP ignored, as nohup leaves it
        std::string preload;          // a library preloaded into the tool
    };
    Child child_;
    std::unique_ptr<ReachableCopy> copy_;  // made for the first run as another user

    // Where every user can reach it: some runs are as another user.
    TempFolder folder_{"dotw-preview-test", "/tmp"};
    std::string dir_ = folder_.path();
    std::vector<std::string> mounts_;
};

inline bool exists(const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

inline int black_in_block(const Picture& image, int bx, int by) {
    int count = 0;
    for (int y = by * 16; y < by * 16 + 16; ++y)
        for (int x = bx * 16; x < bx * 16 + 16; ++x) count += image.at(x, y)[0] == 0;
    return count;
}

// A picture with a bit of everything: noise colour, coverage mostly full, some 0, some partial.
inline Picture varied_layer(int w, int h, std::uint64_t seed) {
    Picture p = noise(w, h, seed);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t& a = p.at(x, y)[3];
            a = (x + y) % 5 == 0 ? 0 : (x * 7 + y) % 3 == 0 ? a : 255;
        }
    return p;
}

}  // namespace testing_support
