// A batch's test in a folder of its own: the tool run there end to end on the files the test
// writes, its status and what it said on standard error, and shell commands that read what it
// wrote (qpdf, pdfimages). DOTW_PREVIEW_PATH is the tool's path.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/png_fixtures.hpp"
#include "support/preview_runner.hpp"
#include "support/temp_folder.hpp"

namespace testing_support {

struct Ran {
    int status = -1;
    std::string err;  // standard error, or for `shell` everything printed
};

class RunFolder : public testing::Test {
   protected:
    explicit RunFolder(const std::string& stem) : temp_(stem), dir_(temp_.path()) {}
    void SetUp() override { ASSERT_TRUE(temp_.ok()); }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    void folder(const std::string& name) const { ASSERT_EQ(::mkdir(path(name).c_str(), 0755), 0); }

    // `program` (the tool by default) with `args`, in the folder.
    Ran run(const std::vector<std::string>& args,
            const std::string& program = DOTW_PREVIEW_PATH) const {
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        ChildSetup s;
        s.folder = dir_;
        s.stderr_file = path(".stderr");
        Ran r;
        r.status = run_program(argv, s).status;
        r.err = slurp(path(".stderr"));
        ::unlink(path(".stderr").c_str());
        return r;
    }
    // A command's status and everything it printed.
    static Ran shell(const std::string& command) {
        const ShellOutcome o = run_shell(command);
        return {o.status, o.output};
    }

    TempFolder temp_;
    std::string dir_;
};

}  // namespace testing_support
