// The batch's ordered pool, in process: jobs finishing in any order are handed on in theirs,
// as soon as they can be; a job that throws fails alone; a signal that does not end the
// program stops the pool, and the jobs that have not started never do.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "run/ordered_pool.hpp"

namespace {

using preview::OrderedPool;
using preview::PoolJobs;

// A wake-up the test drives: poked by the workers, and giving `signal` on its first wait.
class TestWakeup final : public preview::Wakeup {
   public:
    explicit TestWakeup(int signal = 0) : signal_(signal) {}
    void poke() override {
        std::lock_guard<std::mutex> lock(m_);
        poked_ = true;
        cv_.notify_all();
    }
    int wait(int timeout_ms) override {
        std::unique_lock<std::mutex> lock(m_);
        if (signal_ != 0) return std::exchange(signal_, 0);
        if (timeout_ms < 0)
            cv_.wait(lock, [&] { return poked_; });
        else
            cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return poked_; });
        poked_ = false;
        return 0;
    }

   private:
    std::mutex m_;
    std::condition_variable cv_;
    bool poked_ = false;
    int signal_;
};

// Every job runs at once on a worker of its own and finishes in the order `finish` gives: each
// job waits for its turn, and the next turn comes once the pool has taken the last job in.
// The log says what the pool did, in order: "in 2" (handed on), "done 2".
TEST(OrderedPool, HandsResultsOnInTheJobsOrderAsSoonAsTheyCanBe) {
    const struct {
        std::vector<std::size_t> finish;
        std::vector<std::string> log;
    } cases[] = {
        {{3, 1, 5, 0, 4, 2},
         {"done 3", "done 1", "done 5", "in 0", "in 1", "done 0", "done 4", "in 2", "in 3", "in 4",
          "in 5", "done 2"}},
        {{0, 1, 2}, {"in 0", "done 0", "in 1", "done 1", "in 2", "done 2"}},
        {{2, 1, 0}, {"done 2", "done 1", "in 0", "in 1", "in 2", "done 0"}},
    };
    for (const auto& c : cases) {
        std::mutex m;
        std::condition_variable cv;
        std::size_t turn = 0;
        std::vector<std::string> log;
        std::vector<bool> ran(c.finish.size());
        PoolJobs jobs;
        jobs.count = c.finish.size();
        jobs.run = [&](std::size_t i) {
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return turn < c.finish.size() && c.finish[turn] == i; });
            ran[i] = true;
        };
        jobs.failed = [&](std::size_t i, const std::string& what) {
            ADD_FAILURE() << "job " << i << " failed: " << what;
        };
        jobs.in_order = [&](std::size_t i) {
            std::lock_guard<std::mutex> lock(m);
            EXPECT_TRUE(ran[i]) << "job " << i << " handed on before it ran";
            log.push_back("in " + std::to_string(i));
        };
        jobs.done = [&](std::size_t i) {
            std::lock_guard<std::mutex> lock(m);
            log.push_back("done " + std::to_string(i));
            ++turn;
            cv.notify_all();
        };
        TestWakeup wakeup;
        OrderedPool pool(jobs, wakeup);
        std::string error;
        ASSERT_EQ(pool.start(int(c.finish.size()), {}, error), int(c.finish.size())) << error;
        EXPECT_EQ(pool.wait(-1, [] {}, [](int) { ADD_FAILURE() << "no signal was sent"; }), 0);
        pool.join();
        EXPECT_EQ(pool.done(), c.finish.size());
        EXPECT_EQ(log, c.log);
    }
}

// Jobs that throw fail alone, whether the pool has one worker, several, or none (the jobs then
// run on the calling thread): every other job runs and everything is handed on in order.
TEST(OrderedPool, AJobThatThrowsFailsAloneAndTheOthersGoOn) {
    const int kJobs = 8;
    for (int workers : {1, 3, 0}) {
        std::mutex m;
        std::vector<int> runs(kJobs, 0);
        std::vector<std::string> failures(kJobs);
        std::vector<std::size_t> handed;
        std::size_t done = 0;
        PoolJobs jobs;
        jobs.count = kJobs;
        jobs.run = [&](std::size_t i) {
            {
                std::lock_guard<std::mutex> lock(m);
                ++runs[i];
            }
            if (i == 0 || i == 4 || i == 5) throw std::runtime_error("page " + std::to_string(i));
        };
        jobs.failed = [&](std::size_t i, const std::string& what) {
            std::lock_guard<std::mutex> lock(m);
            failures[i] = what;
        };
        jobs.in_order = [&](std::size_t i) { handed.push_back(i); };
        jobs.done = [&](std::size_t) { ++done; };
        TestWakeup wakeup;
        OrderedPool pool(jobs, wakeup);
        // No worker: a starter the system refuses, as it refuses a thread.
        const preview::ThreadStarter refused = [](std::function<void()>) -> std::thread {
            throw std::system_error(EAGAIN, std::generic_category(), "no threads here");
        };
        std::string error;
        const int started = pool.start(workers > 0 ? workers : 2, workers > 0 ? preview::ThreadStarter{} : refused, error);
        if (workers > 0) {
            ASSERT_EQ(started, workers) << error;
            EXPECT_EQ(pool.wait(-1, [] {}, [](int) {}), 0);
        } else {
            ASSERT_EQ(started, 0);
            EXPECT_NE(error.find("no threads here"), std::string::npos) << error;
            pool.run_here();
        }
        pool.join();
        EXPECT_EQ(pool.done(), std::size_t(kJobs)) << workers << " workers";
        EXPECT_EQ(done, std::size_t(kJobs)) << workers << " workers";
        EXPECT_EQ(runs, std::vector<int>(kJobs, 1)) << workers << " workers";
        EXPECT_EQ(handed, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7})) << workers << " workers";
        for (int i = 0; i < kJobs; ++i)
            EXPECT_EQ(failures[std::size_t(i)], i == 0 || i == 4 || i == 5 ? "page " + std::to_string(i) : "")
                << workers << " workers, job " << i;
    }
}

// A signal while two jobs run: `on_signal` hears it; when it returns, the two finish and are
// handed on, no other job starts, and the wait ends with the signal.
TEST(OrderedPool, ASignalStopsThePoolAndNoJobStartsAfterIt) {
    const int kJobs = 6, kWorkers = 2;
    std::mutex m;
    std::condition_variable cv;
    int running = 0;
    bool released = false;
    std::vector<int> runs(kJobs, 0);
    std::vector<std::size_t> handed;
    std::vector<int> heard;
    PoolJobs jobs;
    jobs.count = kJobs;
    jobs.run = [&](std::size_t i) {
        std::unique_lock<std::mutex> lock(m);
        ++runs[i];
        ++running;
        cv.notify_all();
        cv.wait(lock, [&] { return released; });
    };
    jobs.failed = [](std::size_t, const std::string& what) { ADD_FAILURE() << what; };
    jobs.in_order = [&](std::size_t i) { handed.push_back(i); };
    jobs.done = [](std::size_t) {};
    // The signal comes once both workers hold a job.
    class Signalling final : public preview::Wakeup {
       public:
        Signalling(std::mutex& m, std::condition_variable& cv, int& running)
            : m_(m), cv_(cv), running_(running) {}
        void poke() override { inner_.poke(); }
        int wait(int timeout_ms) override {
            if (!sent_) {
                std::unique_lock<std::mutex> lock(m_);
                cv_.wait(lock, [&] { return running_ == kWorkers; });
                sent_ = true;
                return SIGTERM;
            }
            return inner_.wait(timeout_ms);
        }

       private:
        std::mutex& m_;
        std::condition_variable& cv_;
        int& running_;
        bool sent_ = false;
        TestWakeup inner_;
    } wakeup(m, cv, running);
    OrderedPool pool(jobs, wakeup);
    std::string error;
    ASSERT_EQ(pool.start(kWorkers, {}, error), kWorkers) << error;
    const int signal = pool.wait(-1, [] {}, [&](int s) {
        heard.push_back(s);
        std::lock_guard<std::mutex> lock(m);
        released = true;
        cv.notify_all();
    });
    pool.join();
    EXPECT_EQ(signal, SIGTERM);
    EXPECT_EQ(heard, std::vector<int>{SIGTERM});
    EXPECT_EQ(pool.done(), std::size_t(kWorkers));
    EXPECT_EQ(runs, (std::vector<int>{1, 1, 0, 0, 0, 0}));
    EXPECT_EQ(handed, (std::vector<std::size_t>{0, 1}));
}

}  // namespace
