// The band scheduler: the layer and the base are read a band of 64 rows at a time on threads
// of their own, a pool of workers takes each band through the chain of sinks (compositing,
// encoding, ...), and the writing thread hands the bands to the chain again, in order. A sink
// is always given the bands in order from the first, each once, with no gaps, whatever the
// workers' timing. The bands in flight are bounded: a band's slot is used again only once the
// band has been taken.
//
// Without threads (a build that has none, a system that starts none, or asked to) every band
// is read, worked and taken in turn on the calling thread, as worker 0: the same calls in the
// same order a sink may see from the threads, so the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "files/threads.hpp"
#include "formats/picture.hpp"

namespace preview {

struct Input {
    PictureReader* reader = nullptr;
    std::string name;  // for messages
};

// One band as the chain sees it.
struct BandView {
    int index = 0;      // from 0, top down
    int first_row = 0;  // index * 64
    int rows = 0;       // 64, or fewer for the last band
    int slot = 0;       // a sink keeps what it has of the band at this index until it is taken
    std::uint8_t* pixels = nullptr;      // B, G, R, A rows, width * 4 bytes each: the layer's
                                         // as read, the result's once compositing is done
    const std::uint8_t* base = nullptr;  // the base's rows, or null
};

// One link of the chain. A sink reports a failure by throwing (std::runtime_error with the
// words for the user, or std::bad_alloc); the run then stops.
class BandSink {
   public:
    virtual ~BandSink() = default;
    // Before any band: how many slots and workers there are (per-slot and per-worker state).
    virtual void start(int /*slots*/, int /*workers*/) {}
    // On a reading thread: the layer's rows of `band` are in.
    virtual void read(int /*band*/, int /*rows*/) {}
    // On worker `worker`: bands in any order, several at once, each once. The sinks of the
    // chain see a band one after another, in the chain's order.
    virtual void work(int /*worker*/, const BandView& /*band*/) {}
    // On the writing thread: band after band from the first, each once, none left out.
    virtual void take(const BandView& /*band*/) {}
    // On the writing thread, once the last band has been taken.
    virtual void finish() {}
    // Last, whether the run succeeded or not.
    virtual void end(bool /*ok*/) {}
};

struct Schedule {
    int width = 0;
    int height = 0;
    Input layer;
    Input base;  // reader null: none
    int threads = 1;
    std::size_t band_budget = std::size_t(32) << 20;  // the slots in flight, together
    std::string out_name;  // whom the chain's failures concern
    // Every band on the calling thread, no thread started (always so in a build without
    // threads; where a thread the run needs will not start, it falls back to this).
    bool one_thread = false;
    // Starts the run's threads (none given: std::thread); for tests of a system that starts none.
    ThreadStarter start;
};

struct ScheduleOutcome {
    std::string failed_name;
    std::string error;
    std::string warnings;  // the readers', one line each, "name: text"
    std::string notes;     // threads the run had to do without, a line each
};

// For tests of the order: called on a worker with each band it takes, before the chain's
// work on it (`done` false) and after (true), before the band is handed on to be taken. A test
// holds bands back here to have later ones done first, as many workers may.
using BandHook = std::function<void(int band, bool done)>;

// Runs the page's bands through `chain`. False with the failure in `outcome`.
bool schedule_bands(const Schedule& schedule, const std::vector<BandSink*>& chain,
                    ScheduleOutcome& outcome, const BandHook& hook = BandHook());

}  // namespace preview
