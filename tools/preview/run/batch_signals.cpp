#include "run/batch_signals.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace preview {

BatchSignals::BatchSignals() {
    sigset_t before, after;
    pthread_sigmask(SIG_BLOCK, nullptr, &before);
    blocked_.emplace();
    pthread_sigmask(SIG_BLOCK, nullptr, &after);
    sigemptyset(&signals_);
    for (int s = 1; s < NSIG; ++s)
        if (sigismember(&after, s) == 1 && sigismember(&before, s) != 1) sigaddset(&signals_, s);
    poke_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    signal_fd_ = ::signalfd(-1, &signals_, SFD_CLOEXEC | SFD_NONBLOCK);
}

BatchSignals::~BatchSignals() {
    if (poke_ >= 0) ::close(poke_);
    if (signal_fd_ >= 0) ::close(signal_fd_);
}

void BatchSignals::poke() {
    const std::uint64_t one = 1;
    if (poke_ >= 0) (void)!::write(poke_, &one, sizeof one);
}

int BatchSignals::wait(int timeout_ms) {
    if (poke_ < 0 || signal_fd_ < 0) {
        // Without the descriptors: look again now and then.
        ::usleep(20000);
        return 0;
    }
    pollfd fds[2] = {{poke_, POLLIN, 0}, {signal_fd_, POLLIN, 0}};
    if (::poll(fds, 2, timeout_ms) <= 0) return 0;
    std::uint64_t count;
    if (fds[0].revents & POLLIN) (void)!::read(poke_, &count, sizeof count);
    signalfd_siginfo info;
    if ((fds[1].revents & POLLIN) && ::read(signal_fd_, &info, sizeof info) == ssize_t(sizeof info))
        return int(info.ssi_signo);
    return 0;
}

void BatchSignals::unblock() { blocked_.reset(); }

void BatchSignals::end_by(int signal) {
    blocked_.reset();
    ::raise(signal);
    // A signal whose handler returned: end as that signal would.
    ::signal(signal, SIG_DFL);
    ::raise(signal);
    std::_Exit(128 + signal);
}

}  // namespace preview
