// A batch's signals: while its pages run side by side, the cleanup signals (files/output_file.hpp)
// are blocked and taken as data on the main thread, so that a signal can first say how far the
// batch came and then end it through its handler, which removes every temporary. The same
// object wakes the main thread when a page worker pokes it.
#pragma once

#include <signal.h>

#include <optional>

#include "files/output_file.hpp"
#include "run/ordered_pool.hpp"

namespace preview {

class BatchSignals final : public Wakeup {
   public:
    // Blocks the cleanup signals on this thread; the threads started meanwhile inherit the block.
    BatchSignals();
    ~BatchSignals() override;
    BatchSignals(const BatchSignals&) = delete;
    BatchSignals& operator=(const BatchSignals&) = delete;

    void poke() override;
    int wait(int timeout_ms) override;

    // Lets the cleanup signals through to their handler on this thread again.
    void unblock();
    // Ends the program by `signal` through its handler.
    [[noreturn]] void end_by(int signal);

   private:
    std::optional<CleanupSignalsBlocked> blocked_;
    sigset_t signals_;
    int poke_ = -1, signal_fd_ = -1;
};

}  // namespace preview
