// Jobs run side by side, their results handed on in the jobs' order: job i's result is handed
// on as soon as it and every job before it are done, whichever finished first. The jobs know
// nothing of the pool; the pool knows nothing of what they do.
//
// The thread that starts the pool sleeps on a `Wakeup` until the workers are done: the workers
// poke it after each job, and it wakes now and then for a progress line, or for a signal. A
// signal that does not end the program stops the pool: no job starts any more, those running
// finish and are handed on as usual.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "files/threads.hpp"

namespace preview {

// What the waiting thread sleeps on.
class Wakeup {
   public:
    virtual ~Wakeup() = default;
    // From a worker: the waiting thread should look again.
    virtual void poke() = 0;
    // Sleeps until poked, `timeout_ms` at most (-1: no limit). Returns the signal that came
    // instead, or 0.
    virtual int wait(int timeout_ms) = 0;
};

struct PoolJobs {
    std::size_t count = 0;
    // On a worker, outside the pool's lock. What it throws is given to `failed`, on the same
    // worker, and the job counts as done: one job's failure stops no other.
    std::function<void(std::size_t)> run;
    std::function<void(std::size_t, const std::string& what)> failed;
    // With the pool's lock held, once job i is done: first the jobs now handed on, in the
    // jobs' order (none, or i and those after it that were waiting for it)...
    std::function<void(std::size_t)> in_order;
    // ...then job i itself, in the order the jobs finish.
    std::function<void(std::size_t)> done;
};

class OrderedPool {
   public:
    OrderedPool(PoolJobs jobs, Wakeup& wakeup);
    // Joins the workers.
    ~OrderedPool();
    OrderedPool(const OrderedPool&) = delete;
    OrderedPool& operator=(const OrderedPool&) = delete;

    // Starts up to `workers` workers through `start` (none given: std::thread), fewer where
    // the system will start no more (none in a build without threads), `error` saying why.
    // Returns how many started.
    int start(int workers, const ThreadStarter& start, std::string& error);

    // With no worker started: every job, one after another, on this thread.
    void run_here();

    // On the thread that started the workers, until they have returned. The thread wakes
    // when poked and every `tick_ms` (-1: only when poked); at each wake-up with a worker
    // still running, `tick` runs with the pool's lock held (never, with `tick_ms` -1). A
    // signal calls `on_signal` with the lock held; when it returns, the pool is stopped.
    // Returns the first signal, or 0.
    int wait(int tick_ms, const std::function<void()>& tick,
             const std::function<void(int signal)>& on_signal);

    // Waits for the workers to return (the destructor does too).
    void join();

    std::size_t done() const;  // jobs done so far

   private:
    void work();
    void one(std::size_t i);

    PoolJobs jobs_;
    Wakeup& wakeup_;
    mutable std::mutex m_;
    std::size_t next_ = 0, done_ = 0, handed_ = 0;
    std::vector<bool> finished_;
    int running_ = 0;  // workers that have not returned
    bool stopped_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace preview
