#pragma once
// A unit that keeps and plays sequences, on the in-process link, and the kit's system for it:
// the image-playback world with the unit's sequence model installed.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <vector>

#include "nyx/data/ImageSequence.h"
#include "nyx/data/ImageSequenceEntry.h"
#include "nyx/data/ImageTableEntry.h"
#include "nyx/data/ToneBuffer.h"
#include "nyx/data/ToneSequenceEntry.h"
#include "playback/PlaybackWorld.h"
#include "unitsim/Memory.h"
#include "unitsim/Sequences.h"

namespace Nyx::Testing {

// Records its events as `Recorder` does; a handler of them may act on their source. The act
// runs once, on the first event of its number, on the thread that raises it.
template <class Recorder>
class ActingOn : public Recorder {
  public:
    void On(int event, std::function<void()> act) {
        event_ = event;
        act_ = std::move(act);
    }
    bool WaitActed(std::chrono::milliseconds bound = std::chrono::seconds(20)) {
        return acted_.wait_for(bound) == std::future_status::ready;
    }

  protected:
    void OnEvent(const RecordedEvent& e) override {
        if (e.event != event_ || done_.exchange(true)) return;
        act_();
        actedP_.set_value();
    }

  private:
    int event_ = -1;
    std::function<void()> act_;
    std::atomic<bool> done_{false};
    std::promise<void> actedP_;
    std::shared_future<void> acted_ = actedP_.get_future().share();
};

class SequenceWorld : public PlaybackWorld {
  protected:
    void SetUp() override {
        PlaybackWorld::SetUp();
        Controller({true, 2, 80});
    }

    // The kit's description and the unit's firmware agree on the controller.
    void Controller(const ControllerModel& c) {
        Describe(c);
        Sim::Firmware fw;
        fw.major = static_cast<uint8_t>(c.major);
        fw.revision = static_cast<uint16_t>(c.revision);
        unit.SetFirmware(Sim::Board::Controller, fw);
    }

    // Image entries of the given seeds (as image UUID byte 0), then one tone entry when asked.
    static ImageSequence Sequence(std::initializer_list<uint8_t> seeds, bool tone = false) {
        ImageSequence s;
        for (uint8_t seed : seeds) {
            std::array<uint8_t, 16> id{};
            id[0] = seed;
            auto e = std::make_shared<ImageSequenceEntry>(
                ImageTableEntry(0, 0, 10, 200, 0x8667, id, "img"), Frequency(1000.0), 0, seed);
            s.push_back(e);
        }
        if (tone) s.push_back(std::make_shared<ToneSequenceEntry>(ToneBuffer("t"), 1, 7));
        return s;
    }

    static Sim::Uuid SimUuid(const std::array<uint8_t, 16>& id) {
        Sim::Uuid u{};
        std::copy(id.begin(), id.end(), u.begin());
        return u;
    }

    // Function code 23 and 24 requests as (CONTEXT, ADDR, payload) in arrival order.
    struct Seen {
        uint8_t context;
        uint16_t addr;
        Sim::Bytes payload;
        bool read;
        bool operator==(const Seen& o) const {
            return context == o.context && addr == o.addr && payload == o.payload &&
                   read == o.read;
        }
    };
    std::vector<Seen> SeenOf(int fc) const {
        std::vector<Seen> out;
        for (const auto& r : Sent(fc)) out.push_back({r.context, r.addr, r.payload, r.read});
        return out;
    }

    Sim::SequenceModel sequences{unit};
};


}  // namespace Nyx::Testing
