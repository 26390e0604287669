#include "support/preview_runner.hpp"

#include <grp.h>
#include <malloc.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "support/png_fixtures.hpp"

namespace testing_support {

pid_t start_program(const std::vector<std::string>& argv, const ChildSetup& s) {
    if (argv.empty()) return -1;
    std::vector<std::string> store = argv;
    std::vector<char*> args;
    for (auto& a : store) args.push_back(a.data());
    args.push_back(nullptr);
    int pipe_fds[2] = {-1, -1};
    const bool piped = s.stdin_file.rfind('|', 0) == 0;
    // Close-on-exec keeps the write end out of the program; if it held one, it would never see the
    // end of its input.
    if (piped && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
    // The child's peak counts what it shares with this process before exec: give back the
    // memory that the fixtures took first.
    ::malloc_trim(0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Entering the folder first makes relative stdin, stdout and stderr paths resolve inside
        // it; a piped file is read by the parent, relative to its own directory.
        if (!s.folder.empty() && ::chdir(s.folder.c_str()) != 0) ::_exit(126);
        const int in = piped ? pipe_fds[0] : ::open(s.stdin_file.c_str(), O_RDONLY);
        const int out = s.stdout_fd >= 0 ? s.stdout_fd
                                         : ::open(s.stdout_file.c_str(), s.stdout_flags, 0644);
        const int err = s.stderr_file.empty()
                            ? out
                            : ::open(s.stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0) ::_exit(125);
        ::dup2(in, 0), ::dup2(out, 1), ::dup2(err, 2);
        for (int fd : {in, out, err})
            if (fd > 2) ::close(fd);
        // After the dup2 calls, so that 0, 1 and 2 can be closed too.
        for (int fd : s.close_fds) ::close(fd);
        if (s.address_space_kb > 0) {
            const rlimit rl{rlim_t(s.address_space_kb) * 1024, rlim_t(s.address_space_kb) * 1024};
            ::setrlimit(RLIMIT_AS, &rl);
        }
        if (s.file_size_bytes > 0) {
            const rlimit rl{rlim_t(s.file_size_bytes), rlim_t(s.file_size_bytes)};
            ::setrlimit(RLIMIT_FSIZE, &rl);
        }
        for (int sig : s.ignored) ::signal(sig, SIG_IGN);
        for (int sig : s.defaulted) ::signal(sig, SIG_DFL);
        if (s.umask >= 0) ::umask(mode_t(s.umask));
        for (const auto& [name, value] : s.environment) ::setenv(name.c_str(), value.c_str(), 1);
        if (!s.preload.empty()) {
            ::setenv("LD_PRELOAD", s.preload.c_str(), 1);
            // A sanitized build wants its runtime first; a preloaded shim only replaces a call.
            const char* asan = std::getenv("ASAN_OPTIONS");
            // Options from the environment are kept and extended: detect_leaks=0 becomes
            // detect_leaks=0:verify_asan_link_order=0.
            const std::string options = std::string(asan ? asan : "") +
                                        (asan && *asan ? ":" : "") + "verify_asan_link_order=0";
            ::setenv("ASAN_OPTIONS", options.c_str(), 1);
        }
        // Groups and gid go before uid, since the right to change them is lost with root. The
        // output files were already opened with the parent's rights.
        if (s.uid != 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(s.gid) != 0 || ::setuid(s.uid) != 0))
            ::_exit(125);
        if (s.in_child) s.in_child();
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    if (piped) {
        ::close(pipe_fds[0]);
        if (pid < 0) {
            ::close(pipe_fds[1]);
            return pid;
        }
        // The program may stop reading early: the writer sees EPIPE, not this process's end.
        ::signal(SIGPIPE, SIG_IGN);
        // A pipe holds a limited amount, so writing here could block before the caller gets to
        // wait. The detached thread owns its descriptor and its copy of the bytes, and closing the
        // pipe gives the program its end of input.
        std::thread([fd = pipe_fds[1], bytes = slurp(s.stdin_file.substr(1))] {
            std::size_t at = 0;
            while (at < bytes.size()) {
                const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
                if (n <= 0) break;
                at += std::size_t(n);
            }
            ::close(fd);
        }).detach();
    }
    return pid;
}

Outcome wait_program(pid_t pid) {
    Outcome r;
    if (pid < 0) return r;
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid) return r;
    if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    r.peak_kb = usage.ru_maxrss;
    return r;
}

ShellOutcome run_shell(const std::string& command, bool errors_only) {
    ShellOutcome r;
    const std::string full = command + (errors_only ? " 2>&1 >/dev/null" : " 2>&1");
    std::FILE* p = ::popen(full.c_str(), "r");
    if (!p) return r;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) r.output.append(buffer, n);
    const int status = ::pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

ReachableCopy::ReachableCopy(const std::string& program, const std::string& plugin) {
    namespace fs = std::filesystem;
    char pattern[] = "/tmp/dotw-tool-copy-XXXXXX";
    if (!::mkdtemp(pattern)) return;
    folder_ = pattern;
    program_ = folder_ + "/" + fs::path(program).filename().string();
    plugin_ = folder_ + "/" + fs::path(plugin).filename().string();
    std::error_code e;
    // mkdtemp makes the folder for its owner alone, so another uid could not enter it until these
    // permissions are set.
    const auto everyone = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec;
    ok_ = fs::copy_file(program, program_, e) && fs::copy_file(plugin, plugin_, e);
    for (const std::string& p : {folder_, program_, plugin_})
        if (ok_) fs::permissions(p, everyone, e), ok_ = !e;
}

ReachableCopy::~ReachableCopy() {
    std::error_code e;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, e);
}

std::vector<std::string> tool_command(const std::string& tool, const std::string& plugin,
                                      uid_t uid, std::unique_ptr<ReachableCopy>& copy) {
    // A uid of 0 means no change of user, as in start_program, so the tool is used where it stands
    // and without a plug-in argument.
    if (uid == 0) return {tool};
    // Made once and kept by the caller, so later commands reuse it.
    if (!copy) copy = std::make_unique<ReachableCopy>(tool, plugin);
    if (!copy->ok()) return {};
    return {copy->program(), "--plugin", copy->plugin()};
}

std::vector<std::string> names_in(const std::string& folder,
                                  const std::vector<std::string>& left_out) {
    std::vector<std::string> names;
    // The -A option lists names that begin with a dot but leaves out . and .., so dot-named
    // temporaries show up.
    FILE* ls = popen(("ls -A '" + folder + "'").c_str(), "r");
    std::array<char, 512> line{};
    while (ls && fgets(line.data(), int(line.size()), ls)) {
        std::string n = line.data();
        n.erase(n.find_last_not_of('\n') + 1);
        if (std::find(left_out.begin(), left_out.end(), n) == left_out.end()) names.push_back(n);
    }
    if (ls) pclose(ls);
    std::sort(names.begin(), names.end());
    return names;
}

std::size_t unnamed_files_in(pid_t pid, const std::string& folder) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd/";
    std::size_t count = 0;
    for (int fd = 3; fd < 256; ++fd) {
        char target[4096];
        const ssize_t n = ::readlink((fds + std::to_string(fd)).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        const std::string t(target, std::size_t(n));
        // Linux shows an open O_TMPFILE file as folder/#number (deleted), so folder must be the
        // absolute path the kernel reports.
        if (t.rfind(folder + "/#", 0) == 0 && t.find(" (deleted)") != std::string::npos) ++count;
    }
    return count;
}

bool has_unnamed_file_in(pid_t pid, const std::string& folder) {
    return unnamed_files_in(pid, folder) > 0;
}

bool temporary_appears(pid_t pid, const std::string& folder, const std::string& output) {
    bool seen = false;
    // At most 1000 rounds with a pause of 10 ms each, about 10 seconds plus the time for listing;
    // a hit ends the wait at once.
    for (int i = 0; i < 1000 && !seen; ++i) {
        for (const auto& n : names_in(folder, {}))
            seen = seen || (n[0] == '.' && n.find(output) != std::string::npos);
        seen = seen || has_unnamed_file_in(pid, folder);
        if (!seen) ::usleep(10000);
    }
    return seen;
}

uid_t own_user_id() {
    // Above the ids that accounts and subordinate ranges usually take; unique to this process.
    uid_t id = uid_t(3000000u + unsigned(::getpid()));
    while (::getpwuid(id) != nullptr) ++id;
    return id;
}

}  // namespace testing_support
