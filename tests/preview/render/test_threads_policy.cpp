// Compositing threads that cannot all start, end to end: the page made with those that did.
// The tool is run as a child, with the Preview fixture of tests/support.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// After <cstddef> and <cstdio>: jpeglib.h wants size_t and FILE declared.
#include <jpeglib.h>

#include "support/jpeg_fixtures.hpp"
#include "support/png_fixtures.hpp"
#include "support/preview_fixture.hpp"
#include "support/preview_runner.hpp"
#include "support/rng.hpp"
#include "support/tiff_fixtures.hpp"

namespace {

using namespace testing_support;

}  // namespace

// A page whose system will start only some of its compositing threads is made with those, the
// same bytes, and -v says how many it had. The limit is on tasks, in a user namespace of the
// run's own where the tool is its user's only process (util-linux's unshare and prlimit, as
// Hostile.ThreadsThatCannotStartAreDoneWithout has it), so no other process counts. The layer
// comes through a FIFO the test holds open until the tool has as many tasks as it may, so no
// thread can end before the last one starts.
#if defined(__SANITIZE_THREAD__)
constexpr bool thread_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool thread_sanitizer = true;
#else
constexpr bool thread_sanitizer = false;
#endif
#else
constexpr bool thread_sanitizer = false;
#endif

TEST_F(Preview, APageWithFewerThreadsSaysHowManyItHad) {
    const std::string file = png("layer.png", varied_layer(200, 300, 12));
    ASSERT_EQ(run({"--threads", "8", file, path("ref.png")}).status, 0);
    const std::string bytes = slurp(file), layer = path("fifo");
    ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
    if (::geteuid() == 0) child_.uid = child_.gid = own_user_id();
    for (const int tasks : {4, 5, 7}) {
        const std::string out = "out-" + std::to_string(tasks) + ".png";
        ::unlink(layer.c_str());
        ASSERT_EQ(::mkfifo(layer.c_str(), 0666), 0);
        std::vector<std::string> argv = {"/usr/bin/unshare", "--map-root-user", "--",
                                         "/usr/bin/prlimit",
                                         "--nproc=" + std::to_string(tasks) + ":" +
                                             std::to_string(tasks),
                                         "--"};
        const std::vector<std::string> tool =
            tool_command(DOTW_PREVIEW_PATH, DOTW_PLUGIN_PATH, child_.uid, copy_);
        ASSERT_FALSE(tool.empty());
        argv.insert(argv.end(), tool.begin(), tool.end());
        argv.insert(argv.end(), {"-v", "--threads", "8", layer, path(out)});
        ChildSetup s;
        s.folder = dir_;
        s.stderr_file = path(".stderr");
        s.uid = child_.uid;
        s.gid = child_.gid;
        // unshare and prlimit each become the next program: the tool keeps this pid.
        const pid_t pid = start_program(argv, s);
        ASSERT_GT(pid, 0);
        // The FIFO's other end, once the tool opens it: never, when the namespace cannot be had.
        int fifo = -1;
        for (int i = 0; i < 1000 && fifo < 0; ++i) {
            fifo = ::open(layer.c_str(), O_WRONLY | O_NONBLOCK);
            siginfo_t ended{};
            if (fifo < 0 && ::waitid(P_PID, id_t(pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                ended.si_pid == pid)
                break;
            if (fifo < 0) ::usleep(10000);
        }
        if (fifo < 0) {
            const Outcome o = wait_program(pid);
            const std::string err = slurp(path(".stderr"));
            if (err.rfind("unshare: ", 0) == 0) GTEST_SKIP() << "no user namespace here: " << err;
            FAIL() << "the tool never read its layer: " << o.status << " " << err;
        }
        ASSERT_EQ(::fcntl(fifo, F_SETFL, 0), 0);
        // Before its first byte the tool has only the tasks it starts with: the main thread,
        // and a sanitizer's own where there is one.
        const std::string threads = "/proc/" + std::to_string(pid) + "/task";
        const std::size_t first_tasks = names_in(threads, {}).size();
        const std::size_t half = bytes.size() / 2;
        EXPECT_EQ(::write(fifo, bytes.data(), half), ssize_t(half));
        std::size_t running = 0;
        for (int i = 0; i < 1000 && running < std::size_t(tasks); ++i) {
            running = names_in(threads, {}).size();
            if (running < std::size_t(tasks)) ::usleep(10000);
        }
        EXPECT_EQ(running, std::size_t(tasks)) << "the tool at its limit of tasks";
        ::signal(SIGPIPE, SIG_IGN);
        EXPECT_EQ(::write(fifo, bytes.data() + half, bytes.size() - half),
                  ssize_t(bytes.size() - half));
        ::close(fifo);
        const Outcome o = wait_program(pid);
        const std::string err = slurp(path(".stderr"));
        if (err.rfind("unshare: ", 0) == 0) GTEST_SKIP() << "no user namespace here: " << err;
        ASSERT_EQ(o.status, 0) << err;
        // Those and the layer's reader come first (and ThreadSanitizer's own thread, which it
        // starts with the program's second, or on a busy machine later than the tool's threads,
        // when the limit has already been met: then it takes none of theirs); the rest
        // composite.
        const int late = thread_sanitizer && first_tasks == 1 ? 1 : 0;
        const auto says = [&](int own) {
            return "composited with " + std::to_string(tasks - int(first_tasks) - own - 1) +
                   " of 8 threads";
        };
        EXPECT_TRUE(err.find(says(late)) != std::string::npos ||
                    (late == 1 && err.find(says(0)) != std::string::npos))
            << says(late) << "\n" << err;
        EXPECT_EQ(testing_support::png_difference(path(out), path("ref.png")), "") << tasks;
    }
    child_ = {};
}
