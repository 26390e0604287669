// The few pieces of Google Benchmark's interface that the tile benchmark uses, for targets
// where the library is not available (the 32-bit Windows build run under Wine). Iterations
// grow tenfold until one run lasts long enough, as Google Benchmark does.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace benchmark {

using IterationCount = std::int64_t;

class State {
   public:
    explicit State(IterationCount n) : max_(n) {}
    // Counts down to 0. The comparison ignores its argument and tests only left, so State(10)
    // gives 10 passes.
    struct Iterator {
        IterationCount left;
        bool operator!=(const Iterator&) const { return left != 0; }
        void operator++() { --left; }
        int operator*() const { return 0; }
    };
    Iterator begin() { return {max_}; }
    Iterator end() { return {0}; }
    // The planned count, which equals the passes made only once the loop has run to its end.
    IterationCount iterations() const { return max_; }
    void SetLabel(const std::string&) {}

   private:
    IterationCount max_;
};

template <typename T>
inline void DoNotOptimize(T& value) {
    // Tells the compiler that value is read and changed in memory, so it must really be computed
    // and stored.
    asm volatile("" : "+m"(value) : : "memory");
}
inline void ClobberMemory() { asm volatile("" : : : "memory"); }

class Benchmark {
   public:
    Benchmark(std::string name, std::function<void(State&)> fn)
        : name_(std::move(name)), fn_(std::move(fn)) {}
    Benchmark* UseRealTime() { return this; }
    Benchmark* MinTime(double seconds) {
        min_time_ = seconds;
        return this;
    }
    void run() const {
        using clock = std::chrono::steady_clock;
        // The clock covers the whole function, set-up included. At 3 us a pass and a minimum of
        // 0.05 s, 10,000 passes take 0.03 s, too short, so n = 100,000 is the run reported. The
        // cap on n ends the loop for a body too quick to measure.
        for (IterationCount n = 1;; n *= 10) {
            State state(n);
            const auto t0 = clock::now();
            fn_(state);
            const double s = std::chrono::duration<double>(clock::now() - t0).count();
            if (s >= min_time_ || n >= (IterationCount{1} << 40)) {
                std::printf("%-48s %12.0f ns %10lld\n", name_.c_str(), s * 1e9 / double(n),
                            static_cast<long long>(n));
                return;
            }
        }
    }

   private:
    std::string name_;
    std::function<void(State&)> fn_;
    // Copied at construction, so a later change of the default does not reach this benchmark.
    double min_time_ = default_min_time();

   public:
    static double& default_min_time() {
        static double seconds = 0.2;
        return seconds;
    }
};

inline std::vector<Benchmark>& registry() {
    static std::vector<Benchmark> all;
    return all;
}

template <typename Fn>
Benchmark* RegisterBenchmark(const char* name, Fn fn) {
    registry().emplace_back(name, std::function<void(State&)>(fn));
    // Points into the vector, so it stays valid only until the vector reallocates; Initialize
    // reserves room for 256 entries.
    return &registry().back();
}

inline int& repetitions() {
    static int n = 1;
    return n;
}

inline void Initialize(int* argc, char** argv) {
    registry().reserve(256);
    // The value starts right after the equals sign. atoi turns text that is not a number into 0,
    // and with 0 repetitions nothing runs.
    for (int i = 1; i < *argc; ++i)
        if (std::strncmp(argv[i], "--benchmark_repetitions=", 24) == 0)
            repetitions() = std::atoi(argv[i] + 24);
        else if (std::strncmp(argv[i], "--benchmark_min_time=", 21) == 0)
            Benchmark::default_min_time() = std::atof(argv[i] + 21);
}
inline bool ReportUnrecognizedArguments(int, char**) { return false; }
inline std::size_t RunSpecifiedBenchmarks() {
    for (const auto& b : registry())
        for (int r = 0; r < repetitions(); ++r) b.run();
    return registry().size();
}
inline void Shutdown() {}

}  // namespace benchmark
