// The files room's I/O layer, in process: reading and writing whole through signals and short
// transfers, and the one maker of scratch files (its folders in order, its words, and a file
// system without unnamed files, through the tool).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "files/io.hpp"
#include "files/spool_file.hpp"
#include "support/png_fixtures.hpp"
#include "support/preview_runner.hpp"
#include "support/tiff_fixtures.hpp"
#include "support/temp_folder.hpp"

namespace {

using preview::make_scratch_file;
using preview::pread_all;
using preview::pwrite_all;
using preview::read_all;
using preview::write_all;

std::atomic<int> interruptions{0};
void count_interruption(int) { interruptions.fetch_add(1); }

// SIGUSR1 interrupts a blocked call (no SA_RESTART: the call returns EINTR, or a short count
// when it had moved some bytes) while this lives.
class InterruptingSignal {
   public:
    InterruptingSignal() {
        struct sigaction a {};
        a.sa_handler = count_interruption;
        sigemptyset(&a.sa_mask);
        a.sa_flags = 0;
        sigaction(SIGUSR1, &a, &previous_);
        interruptions = 0;
    }
    ~InterruptingSignal() { sigaction(SIGUSR1, &previous_, nullptr); }

   private:
    struct sigaction previous_ {};
};

// The system call thread `tid` of this process is blocked in, or -1 while it runs.
long blocked_in(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string first;
    in >> first;
    if (first.empty() || first == "running") return -1;
    return std::strtol(first.c_str(), nullptr, 10);
}

// A thread of the test, and whether it has come back from the call under test.
struct Party {
    std::atomic<pid_t> tid{0};
    std::atomic<bool> back{false};
};

// Waits until `p` is blocked in `call`: true, or false when it came back instead.
bool blocked(const Party& p, long call) {
    while (blocked_in(p.tid) != call)
        if (p.back) return false;
    return true;
}

// Interrupts `thread` once, and waits until it is blocked in `call` again: true when it took
// the interruption and carried on, false when the interruption ended the call.
bool interrupt(std::thread& thread, const Party& p, long call) {
    const int before = interruptions.load();
    pthread_kill(thread.native_handle(), SIGUSR1);
    while (interruptions.load() == before) std::this_thread::yield();
    return blocked(p, call);
}

std::vector<unsigned char> pattern(std::size_t n) {
    std::vector<unsigned char> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i * 7 + i / 251);
    return v;
}

// A pipe's read interrupted while it waits, before any byte and between two parts: every byte
// arrives, and the read stops only at the end of the data.
TEST(FilesIo, AReadInterruptedBySignalsGetsEveryByte) {
    InterruptingSignal signal;
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    const std::vector<unsigned char> sent = pattern(10000);
    std::vector<unsigned char> got(sent.size() + 100);
    Party party;
    ssize_t n = -2;
    int error = 0;
    std::thread reader([&] {
        party.tid = pid_t(::syscall(SYS_gettid));
        n = read_all(p[0], got.data(), got.size());
        error = errno;
        party.back = true;
    });
    while (party.tid == 0) std::this_thread::yield();
    bool carried_on = blocked(party, SYS_read) && interrupt(reader, party, SYS_read);
    EXPECT_TRUE(carried_on) << "an interruption before the first byte ended the read";
    if (carried_on) {
        EXPECT_EQ(::write(p[1], sent.data(), 3000), 3000);
        // The first part is in; the read waits for the rest, and is interrupted there too.
        carried_on = blocked(party, SYS_read) && interrupt(reader, party, SYS_read);
        EXPECT_TRUE(carried_on) << "an interruption after the first part ended the read";
    }
    if (carried_on) {
        EXPECT_EQ(::write(p[1], sent.data() + 3000, sent.size() - 3000),
                  ssize_t(sent.size() - 3000));
    }
    ::close(p[1]);
    reader.join();
    ::close(p[0]);
    ASSERT_EQ(n, ssize_t(sent.size())) << std::strerror(error);
    EXPECT_EQ(interruptions.load(), 2);
    got.resize(sent.size());
    EXPECT_EQ(got, sent);
}

// A write into a full pipe, interrupted after part of it went (a short write) and again with
// none of it gone (EINTR): everything arrives once, in order.
TEST(FilesIo, AWriteInterruptedBySignalsPutsEveryByteOnce) {
    InterruptingSignal signal;
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    const int capacity = ::fcntl(p[1], F_SETPIPE_SZ, 4096);
    ASSERT_GT(capacity, 0);
    const std::vector<unsigned char> sent = pattern(std::size_t(capacity) * 6 + 123);
    Party party;
    bool ok = false;
    int error = 0;
    std::thread writer([&] {
        party.tid = pid_t(::syscall(SYS_gettid));
        ok = write_all(p[1], sent.data(), sent.size());
        error = errno;
        party.back = true;
    });
    while (party.tid == 0) std::this_thread::yield();
    // Blocked with the pipe full and part of the data in it: the call returns short.
    bool carried_on = blocked(party, SYS_write) && interrupt(writer, party, SYS_write);
    EXPECT_TRUE(carried_on) << "a short write ended the writing";
    // Blocked again on the still full pipe with nothing of this call written: EINTR.
    if (carried_on) {
        carried_on = interrupt(writer, party, SYS_write);
        EXPECT_TRUE(carried_on) << "EINTR ended the writing";
    }
    std::vector<unsigned char> got(sent.size() + 1);
    // What is in the pipe, and (when the writing carried on) the rest as it comes.
    if (!carried_on) writer.join();
    const ssize_t n = read_all(p[0], got.data(), carried_on ? sent.size() : std::size_t(0));
    if (carried_on) writer.join();
    ::close(p[1]);
    ::close(p[0]);
    EXPECT_TRUE(ok) << std::strerror(error);
    EXPECT_EQ(interruptions.load(), 2);
    ASSERT_EQ(n, ssize_t(sent.size()));
    got.resize(sent.size());
    EXPECT_EQ(got, sent);
}

class Folder : public testing::Test {
   protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.ok());
        const char* was = std::getenv("TMPDIR");
        had_tmpdir_ = was != nullptr;
        if (was) tmpdir_ = was;
    }
    void TearDown() override {
        if (had_tmpdir_)
            ::setenv("TMPDIR", tmpdir_.c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
    std::string path(const std::string& name) const { return folder_.path(name); }
    testing_support::TempFolder folder_{"dotw-files-io"};
    std::string dir_ = folder_.path();
    bool had_tmpdir_ = false;
    std::string tmpdir_;
};

// Reading and writing at an offset: the descriptor's position stays, a read past the end gets
// what there is, and a failure says why in errno.
TEST_F(Folder, TransfersAtAnOffsetLeaveThePositionAndStopAtTheEnd) {
    const int fd = ::open(path("f").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::vector<unsigned char> data = pattern(5000);
    ASSERT_TRUE(write_all(fd, data.data(), 100));
    ASSERT_TRUE(pwrite_all(fd, data.data(), data.size(), 1000));
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 100);
    std::vector<unsigned char> back(8000);
    EXPECT_EQ(pread_all(fd, back.data(), back.size(), 1000), 5000);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
    EXPECT_EQ(pread_all(fd, back.data(), 10, 6000), 0);
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 100);
    ::close(fd);
    errno = 0;
    EXPECT_EQ(pread_all(fd, back.data(), 10, 0), -1);
    EXPECT_EQ(errno, EBADF);
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    errno = 0;
    EXPECT_FALSE(write_all(full, data.data(), data.size()));
    EXPECT_EQ(errno, ENOSPC);
    ::close(full);
}

// Where an open descriptor's file lies: "FOLDER/#inode (deleted)" for an unnamed one.
std::string where(int fd) {
    char target[4096] = {};
    const ssize_t n =
        ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, std::size_t(n)) : std::string();
}

// Beside the output first, then TMPDIR, /tmp when it is unset or empty; every folder tried is
// named with its reason when none will do.
TEST_F(Folder, AScratchFileIsMadeInTheFirstFolderThatTakesOne) {
    ASSERT_EQ(::mkdir(path("beside").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(path("tmp").c_str(), 0700), 0);
    struct Case {
        const char* beside;  // under dir_, "" for none
        const char* tmpdir;  // under dir_; nullptr: unset; "": empty
        std::string folder;  // where it is made, "" for nowhere
    };
    const Case cases[] = {
        {"beside", "tmp", path("beside")},
        {"", "tmp", path("tmp")},
        {"gone", "tmp", path("tmp")},
        {"", nullptr, "/tmp"},
        {"", "", "/tmp"},
        {"gone", "missing", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.beside) + " / " + (c.tmpdir ? c.tmpdir : "(unset)"));
        if (!c.tmpdir)
            ::unsetenv("TMPDIR");
        else
            ::setenv("TMPDIR", *c.tmpdir ? path(c.tmpdir).c_str() : "", 1);
        std::string error;
        const preview::ScratchFile s = make_scratch_file(*c.beside ? path(c.beside) : "", error);
        if (c.folder.empty()) {
            EXPECT_EQ(s.fd, -1);
            EXPECT_EQ(error, "cannot make a scratch file in " + path("gone") +
                                 ": No such file or directory; nor in " + path("missing") +
                                 ": No such file or directory");
            continue;
        }
        ASSERT_GE(s.fd, 0) << error;
        EXPECT_EQ(s.folder, c.folder);
        EXPECT_EQ(where(s.fd).rfind(c.folder + "/", 0), 0u) << where(s.fd);
        EXPECT_NE(where(s.fd).find(" (deleted)"), std::string::npos) << where(s.fd);
        // Open for reading and writing.
        const std::vector<unsigned char> data = pattern(300);
        EXPECT_TRUE(pwrite_all(s.fd, data.data(), data.size(), 0));
        std::vector<unsigned char> back(300);
        EXPECT_EQ(pread_all(s.fd, back.data(), back.size(), 0), 300);
        EXPECT_EQ(back, data);
        ::close(s.fd);
    }
    EXPECT_EQ(testing_support::names_in(path("beside"), {}), std::vector<std::string>{});
    EXPECT_EQ(testing_support::names_in(path("tmp"), {}), std::vector<std::string>{});
}

// On a file system without unnamed files, a TIFF from a pipe is still spooled (under a name
// removed at once): the picture is read, and TMPDIR is left as it was.
TEST_F(Folder, WithoutUnnamedFilesAScratchFileLeavesNoName) {
    const testing_support::Picture p = testing_support::noise(40, 30, 7);
    testing_support::write_tiff(path("in.tif"), p, testing_support::TiffForm::rgba_deflate);
    ASSERT_EQ(::mkdir(path("tmp").c_str(), 0700), 0);
    testing_support::ChildSetup s;
    s.folder = dir_;
    s.stdin_file = "|" + path("in.tif");
    s.stderr_file = path("err");
    s.preload = DOTW_NO_TMPFILE_PATH;
    s.environment = {{"TMPDIR", path("tmp")}};
    const testing_support::Outcome o =
        testing_support::run_program({DOTW_PREVIEW_PATH, "-", path("out.png")}, s);
    EXPECT_EQ(o.status, 0) << testing_support::slurp(path("err"));
    const testing_support::PngFacts out = testing_support::read_png_file(path("out.png"));
    ASSERT_TRUE(out.ok) << out.error;
    EXPECT_EQ(out.picture.width, 40);
    EXPECT_EQ(testing_support::names_in(path("tmp"), {}), std::vector<std::string>{});
}

}  // namespace
