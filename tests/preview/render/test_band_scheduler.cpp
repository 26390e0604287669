// The band scheduler in process, with a sink that records what it is given: every band goes
// to the chain's writing side once, in order, with no gaps and with its own pixels, however
// the workers finish them (the order forced through the scheduler's hook, not left to timing),
// however many slots and workers there are; a failing sink stops the run.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "formats/picture.hpp"
#include "render/band_scheduler.hpp"
#include "render/compositor.hpp"
#include "support/forced_order.hpp"
#include "support/rng.hpp"

namespace {

constexpr int kWidth = 9;

// The layer's pixel at row y, column x: row and column in its bytes, so that a band's pixels
// say which band they are.
std::vector<std::uint8_t> numbered_rows(int height) {
    std::vector<std::uint8_t> rgba(std::size_t(kWidth) * std::size_t(height) * 4u);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < kWidth; ++x) {
            std::uint8_t* p = &rgba[(std::size_t(y) * kWidth + std::size_t(x)) * 4u];
            p[0] = std::uint8_t(y), p[1] = std::uint8_t(y >> 8), p[2] = std::uint8_t(x), p[3] = 255;
        }
    return rgba;
}

bool holds_band(const preview::BandView& v) {
    for (int r = 0; r < v.rows; ++r) {
        const int y = v.first_row + r;
        const std::uint8_t* p = v.pixels + std::size_t(r) * kWidth * 4u;
        // B, G, R, A: the reader turns R, G, B, A around.
        if (p[2] != std::uint8_t(y) || p[1] != std::uint8_t(y >> 8)) return false;
    }
    return true;
}

// What the chain's writing side saw, in order, and what went wrong on the way.
class RecordingSink final : public preview::BandSink {
   public:
    explicit RecordingSink(int throw_at = -1) : throw_at_(throw_at) {}
    void start(int slots, int workers) override {
        slots_ = slots;
        workers_ = workers;
    }
    void work(int worker, const preview::BandView& band) override {
        std::lock_guard<std::mutex> lock(m_);
        if (worker < 0 || worker >= workers_) faults.push_back("worker " + std::to_string(worker));
        if (!holds_band(band)) faults.push_back("band " + std::to_string(band.index) + " worked on other rows");
        if (!worked_.insert(band.index).second) faults.push_back("band " + std::to_string(band.index) + " worked twice");
    }
    void take(const preview::BandView& band) override {
        if (band.index == throw_at_) throw std::runtime_error("cannot write: the disk is full");
        std::lock_guard<std::mutex> lock(m_);
        taken.push_back(band.index);
        if (!holds_band(band)) faults.push_back("band " + std::to_string(band.index) + " taken with other rows");
        if (!worked_.count(band.index)) faults.push_back("band " + std::to_string(band.index) + " taken before its work");
        if (band.slot < 0 || band.slot >= slots_) faults.push_back("slot " + std::to_string(band.slot));
    }
    void finish() override { ++finished; }
    void end(bool ok) override { ended.push_back(ok); }

    std::vector<int> taken;
    std::vector<std::string> faults;
    int finished = 0;
    std::vector<bool> ended;

   private:
    int throw_at_;
    int slots_ = 0, workers_ = 0;
    std::mutex m_;
    std::set<int> worked_;
};


TEST(BandScheduler, EverySinkTakesEachBandOnceInOrderWhateverOrderTheWorkersFinishIn) {
    const int bands = 8, height = (bands - 1) * preview::kTile + 5;  // a short last band
    testing_support::Rng rng(28);
    std::vector<int> shuffled(bands);
    for (int i = 0; i < bands; ++i) shuffled[std::size_t(i)] = i;
    for (int i = bands - 1; i > 0; --i) std::swap(shuffled[std::size_t(i)], shuffled[rng.below(std::uint32_t(i + 1))]);
    struct Case {
        const char* what;
        int threads;
        bool two_slots;  // a band budget that leaves the least: two slots
        std::function<int(int)> after;
        std::vector<int> finished;  // the order that must come of it; empty: any
    };
    auto position = [&](int b) {
        for (int i = 0; i < bands; ++i)
            if (shuffled[std::size_t(i)] == b) return i;
        return -1;
    };
    const std::vector<Case> cases = {
        {"one worker", 1, false, [](int) { return -1; }, {0, 1, 2, 3, 4, 5, 6, 7}},
        {"in order", 8, false, [](int b) { return b - 1; }, {0, 1, 2, 3, 4, 5, 6, 7}},
        {"last first", 8, false, [](int b) { return b + 1 < bands ? b + 1 : -1; }, {7, 6, 5, 4, 3, 2, 1, 0}},
        {"shuffled", 8, false,
         [&](int b) { const int i = position(b); return i > 0 ? shuffled[std::size_t(i - 1)] : -1; },
         shuffled},
        {"pairs swapped in two slots", 3, true, [](int b) { return b % 2 == 0 ? b + 1 : -1; },
         {1, 0, 3, 2, 5, 4, 7, 6}},
        {"free, in two slots", 8, true, [](int) { return -1; }, {}},
    };
    for (const Case& c : cases) {
        auto layer = preview::picture_from_rgba(kWidth, height, numbered_rows(height));
        preview::Schedule s;
        s.width = kWidth;
        s.height = height;
        s.layer = {layer.get(), "layer"};
        s.threads = c.threads;
        s.band_budget = c.two_slots ? 1 : std::size_t(64) << 20;
        s.out_name = "out";
        RecordingSink first, second;
        testing_support::ForcedOrder order(bands, c.after);
        preview::ScheduleOutcome outcome;
        const bool ok = preview::schedule_bands(s, {&first, &second}, outcome,
                                                [&order](int b, bool done) { order(b, done); });
        EXPECT_TRUE(ok) << c.what << ": " << outcome.error;
        EXPECT_TRUE(order.kept()) << c.what;
        if (!c.finished.empty()) {
            EXPECT_EQ(order.finished(), c.finished) << c.what;
        }
        for (RecordingSink* sink : {&first, &second}) {
            EXPECT_EQ(sink->taken, std::vector<int>({0, 1, 2, 3, 4, 5, 6, 7})) << c.what;
            EXPECT_EQ(sink->faults, std::vector<std::string>()) << c.what;
            EXPECT_EQ(sink->finished, 1) << c.what;
            EXPECT_EQ(sink->ended, std::vector<bool>({true})) << c.what;
        }
    }
}

// A sink that cannot write stops the run in its words, for the output's name: nothing after
// the band it failed on is taken, nothing is finished, and every sink hears the run ended.
TEST(BandScheduler, ASinkThatFailsStopsTheRun) {
    const int height = 5 * preview::kTile;
    auto layer = preview::picture_from_rgba(kWidth, height, numbered_rows(height));
    preview::Schedule s;
    s.width = kWidth;
    s.height = height;
    s.layer = {layer.get(), "layer"};
    s.threads = 4;
    s.out_name = "out.png";
    RecordingSink failing(2), after;
    preview::ScheduleOutcome outcome;
    EXPECT_FALSE(preview::schedule_bands(s, {&failing, &after}, outcome));
    EXPECT_EQ(outcome.failed_name, "out.png");
    EXPECT_EQ(outcome.error, "cannot write: the disk is full");
    EXPECT_EQ(failing.taken, std::vector<int>({0, 1}));
    EXPECT_EQ(after.taken, std::vector<int>({0, 1}));
    for (RecordingSink* sink : {&failing, &after}) {
        EXPECT_EQ(sink->finished, 0);
        EXPECT_EQ(sink->ended, std::vector<bool>({false}));
    }
}

}  // namespace
