// What the tests that run dotw-preview (or any other program) as a child share: one way to
// start it with its streams, limits, signals and user set up, its end and peak memory read
// back with wait4; a copy of the tool that every user can reach; the names a run leaves in a
// folder, and the temporaries a running tool holds.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

// How the child is set up before it becomes the program.
struct ChildSetup {
    std::string folder;                    // its working folder ("": this process's)
    std::string stdin_file = "/dev/null";  // "|FILE": FILE's bytes through a pipe
    std::string stdout_file = "/dev/null";
    int stdout_flags = O_WRONLY | O_CREAT | O_TRUNC;
    int stdout_fd = -1;          // >= 0: this process's descriptor instead (a pipe's end)
    std::string stderr_file;     // "": where standard output goes (2>&1)
    std::vector<int> close_fds;  // descriptors closed before the program starts
    long address_space_kb = 0;   // RLIMIT_AS
    long file_size_bytes = 0;    // RLIMIT_FSIZE
    std::vector<int> ignored;    // signals the program inherits as ignored
    std::vector<int> defaulted;  // signals it gets at their default action, whatever the test does
    int umask = -1;              // >= 0: its umask
    std::string preload;         // a library preloaded into it
    std::vector<std::pair<std::string, std::string>> environment;  // set in its environment
    uid_t uid = 0;  // not 0: it runs as this user and group (the test runs as root)
    gid_t gid = 0;
    std::function<void()> in_child;  // last, just before exec
};

struct Outcome {
    int status = -1;  // exit status, -1 when ended by a signal
    int signal = 0;
    long peak_kb = 0;  // the child's peak resident memory
};

// Starts `argv` (argv[0] the program's path) as a child set up as `s`; -1 when it cannot.
// A child that cannot be set up ends with 125 (a stream, or the user), 126 (its folder), 127
// (no exec).
pid_t start_program(const std::vector<std::string>& argv, const ChildSetup& s);
Outcome wait_program(pid_t pid);
inline Outcome run_program(const std::vector<std::string>& argv, const ChildSetup& s) {
    return wait_program(start_program(argv, s));
}

// A shell command's exit status (-1 when it did not exit) and what it printed: both streams, or
// standard error alone.
struct ShellOutcome {
    int status = -1;
    std::string output;
};
ShellOutcome run_shell(const std::string& command, bool errors_only = false);

// A copy of a program and of the plug-in it loads, in a folder of their own that every user
// can reach, for a child that runs as another user: the build tree may be closed to others
// (mode 0700, as mktemp -d and new home folders are). Removed with this object.
class ReachableCopy {
   public:
    ReachableCopy(const std::string& program, const std::string& plugin);
    ~ReachableCopy();
    ReachableCopy(const ReachableCopy&) = delete;
    ReachableCopy& operator=(const ReachableCopy&) = delete;
    bool ok() const { return ok_; }
    const std::string& program() const { return program_; }
    const std::string& plugin() const { return plugin_; }

   private:
    std::string folder_, program_, plugin_;
    bool ok_ = false;
};

// The command that starts `tool`: itself, or for a child that runs as another user (`uid` not
// 0) a copy of it that the user can reach, told to load the copy of `plugin` (made into `copy`
// on first use). Empty when no copy can be made.
std::vector<std::string> tool_command(const std::string& tool, const std::string& plugin,
                                      uid_t uid, std::unique_ptr<ReachableCopy>& copy);

// A user id of this test's own, for a child that runs as another user under a limit counted per
// user (the number of its processes, RLIMIT_NPROC): no account has it, and another test running
// at the same time, of this run of the suite or another, has another (it follows the process id).
uid_t own_user_id();

// The names in `folder`, hidden ones included, sorted; `left_out` (the runner's own files) not.
std::vector<std::string> names_in(const std::string& folder,
                                  const std::vector<std::string>& left_out);

// How many unnamed files (O_TMPFILE) made in `folder` process `pid` holds open.
std::size_t unnamed_files_in(pid_t pid, const std::string& folder);
bool has_unnamed_file_in(pid_t pid, const std::string& folder);

// Waits, ten seconds at most, for the temporary of `output` to appear in `folder` while
// process `pid` writes it: named (a hidden name holding `output`), or unnamed and open in the
// tool, "#inode (deleted)" in the folder. False when none appeared.
bool temporary_appears(pid_t pid, const std::string& folder, const std::string& output);

}  // namespace testing_support
