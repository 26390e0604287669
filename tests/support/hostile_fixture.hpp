// The hostile suites' fixture: dotw-preview run as a child of the shared runner, in a folder of
// the test's own, its standard output (unless the test names a file) and error read back, its
// peak memory with wait4, and the programs, if any, that it is started through. A program that
// includes it defines DOTW_PREVIEW_PATH and DOTW_PLUGIN_PATH.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "support/png_fixtures.hpp"
#include "support/preview_runner.hpp"
#include "support/temp_folder.hpp"

namespace testing_support::hostile {

struct Outcome : testing_support::Outcome {
    std::string out, err;
};

// How the child is set up before it becomes the tool: the shared runner's, but standard
// output "" is a file of the test's, read back into `out`; and the programs, if any, that the
// tool is started through (each runs the next).
struct ChildSetup : testing_support::ChildSetup {
    ChildSetup() { stdout_file.clear(); }
    std::vector<std::string> through;
};

class Hostile : public testing::Test {
   protected:
    void SetUp() override { ASSERT_TRUE(folder_.ok()); }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    pid_t start(const std::vector<std::string>& args, const ChildSetup& s) {
        // Another user may not reach the build tree: then a copy of the tool and plug-in.
        std::vector<std::string> argv = s.through;
        const std::vector<std::string> tool =
            testing_support::tool_command(DOTW_PREVIEW_PATH, DOTW_PLUGIN_PATH, s.uid, copy_);
        if (tool.empty()) return -1;
        argv.insert(argv.end(), tool.begin(), tool.end());
        argv.insert(argv.end(), args.begin(), args.end());
        testing_support::ChildSetup child = s;
        child.folder = dir_;
        if (child.stdout_file.empty()) child.stdout_file = path(".out");
        child.stderr_file = path(".err");
        return testing_support::start_program(argv, child);
    }

    Outcome wait_for(pid_t pid, const ChildSetup& s) {
        Outcome r;
        static_cast<testing_support::Outcome&>(r) = testing_support::wait_program(pid);
        if (s.stdout_file.empty()) r.out = slurp(path(".out"));
        r.err = slurp(path(".err"));
        ::unlink(path(".out").c_str());
        ::unlink(path(".err").c_str());
        return r;
    }

    Outcome run(const std::vector<std::string>& args, const ChildSetup& s = {}) {
        return wait_for(start(args, s), s);
    }

    // Names in the test folder, hidden ones included, but not the runner's own.
    std::vector<std::string> listing(const std::string& folder = "") {
        return testing_support::names_in(folder.empty() ? dir_ : folder, {".out", ".err"});
    }

    // Where every user can reach it: some runs are as another user.
    testing_support::TempFolder folder_{"dotw-hostile-test", "/tmp"};
    std::string dir_ = folder_.path();
    std::unique_ptr<testing_support::ReachableCopy> copy_;  // for the runs as another user
};

}  // namespace testing_support::hostile
