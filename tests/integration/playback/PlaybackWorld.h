#pragma once
// A unit on the in-process link and a system whose descriptions a test chooses (controller
// generation, firmware, capabilities), for the image-playback suites. Tests assert on the
// requests the unit logged and on the player's events.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/log/core.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/UnitOnLink.h"
#include "identification/IdentificationWorld.h"
#include "nyx/connection/FWVersion.h"
#include "nyx/connection/NyxController.h"
#include "nyx/connection/NyxSynthesiser.h"
#include "nyx/connection/NyxSystem.h"
#include "nyx/data/ImageTable.h"
#include "nyx/data/ImageTableEntry.h"
#include "nyx/device/FileSystemTable.h"
#include "nyx/transfers/ImagePlayer.h"
#include "transfers/EndBackstop.h"
#include "unitsim/ImageTable.h"
#include "unitsim/LinkFront.h"
#include "unitsim/Playback.h"
#include "unitsim/Unit.h"
#include "unitsim/link/LinkConnection.h"

namespace Nyx::Testing {

// The controller a test plays on.
struct ControllerModel {
    bool fastTransfer = false;
    int major = 1;
    int revision = 80;
    bool simultaneousPlayback = false;
    int maxImageSize = 4096;
};

inline FWVersion Firmware(int major, int revision) {
    return FWVersion({static_cast<uint16_t>(major << 8), static_cast<uint16_t>(revision),
                      static_cast<uint16_t>(1 | (1 << 5) | (24 << 9)), 0x0c00});
}

// A link connection that can return each request's id only once the unit's answer has been
// reported, so that replies reach the kit before the sending code knows their ids.
class PlaybackConnection : public Sim::LinkConnection {
  public:
    using LinkConnection::LinkConnection;

    int SendMsg(const HostReport& request) override {
        std::function<bool(const HostReport&)> refuse;
        {
            std::lock_guard<std::mutex> lk(sentM_);
            refuse = refuse_;
        }
        const int id = refuse && refuse(request) ? -1 : LinkConnection::SendMsg(request);
        {
            std::lock_guard<std::mutex> lk(sentM_);
            sent_.emplace_back(id, request.GetHeader());
        }
        EventRecorder* watcher = answerFirst_;
        if (id > 0 && watcher != nullptr) {
            watcher->WaitFor([id](const std::vector<RecordedEvent>& ev) {
                for (const auto& e : ev)
                    if (e.param == id && e.event >= 1 && e.event <= 7) return true;
                return false;
            });
        }
        return id;
    }
    // The watcher must be subscribed after the player's receiver: it then sees an outcome only
    // after the receiver has.
    void AnswerBeforeReturning(EventRecorder* watcher) { answerFirst_ = watcher; }
    // Requests the predicate picks are not queued (-1), as by a connection closing under them.
    void RefuseSends(std::function<bool(const HostReport&)> refuse) {
        std::lock_guard<std::mutex> lk(sentM_);
        refuse_ = std::move(refuse);
    }
    // The id of the latest queued request with that header's ID, HDR and ADDR; -1 for none.
    int LastIdOf(const HostReport& like) const {
        const ReportHeader want = like.GetHeader();
        std::lock_guard<std::mutex> lk(sentM_);
        for (auto it = sent_.rbegin(); it != sent_.rend(); ++it) {
            const ReportHeader& h = it->second;
            if (h.ID == want.ID && h.HDR == want.HDR && h.ADDR == want.ADDR) return it->first;
        }
        return -1;
    }

    // One memory download as the kit handed it to the connection.
    struct Download {
        uint32_t address;
        std::size_t bytes;
        boost::uuids::uuid id;
    };
    bool MemoryDownload(boost::container::deque<uint8_t>& data, uint32_t address, int index,
                        const boost::uuids::uuid& id) override {
        {
            std::lock_guard<std::mutex> lk(downloadsM_);
            downloads_.push_back({address, data.size(), id});
        }
        return LinkConnection::MemoryDownload(data, address, index, id);
    }
    std::vector<Download> Downloads() const {
        std::lock_guard<std::mutex> lk(downloadsM_);
        return downloads_;
    }

    // From now on every memory transfer hangs until it is given up, and its engine is then slow
    // to stop: it still works on the caller's buffer for a while before it returns.
    void StickTransfers() { stick_ = true; }
    // Whether the engine holds a caller's buffer now.
    bool EngineHolds() const { return holds_; }

  protected:
    bool MoveMemory(MemoryTransfer& t, int& moved) override {
        if (!stick_) return LinkConnection::MoveMemory(t, moved);
        holds_ = true;
        while (TransferGoesOn()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // The step that was under way ends: a download reads its block, an upload appends one.
        uint8_t sum = 0;
        if (t.download) {
            for (uint8_t b : *t.data) sum = static_cast<uint8_t>(sum + b);
        } else {
            t.data->push_back(sum);
        }
        moved = 0;
        holds_ = false;
        return false;
    }

  private:
    mutable std::mutex sentM_;
    std::function<bool(const HostReport&)> refuse_;
    std::vector<std::pair<int, ReportHeader>> sent_;
    std::atomic<bool> stick_{false};
    std::atomic<bool> holds_{false};
    mutable std::mutex downloadsM_;
    std::vector<Download> downloads_;
    std::atomic<EventRecorder*> answerFirst_{nullptr};
};

// Notes, when an operation raises its outcome, whether the connection's engine still held a
// buffer then.
class EngineWatch : public IEventHandler {
  public:
    explicit EngineWatch(PlaybackConnection& cm) : cm_(cm) {}
    using IEventHandler::EventAction;
    void EventAction(void*, const int, const int) override { held_ = cm_.EngineHolds() ? 1 : 0; }
    // -1 before the outcome, then 1 when the engine still held a buffer.
    int Held() const { return held_; }

  private:
    PlaybackConnection& cm_;
    std::atomic<int> held_{-1};
};

// One written request as the unit received it: function code, address, value (little-endian
// payload), payload length.
struct Written {
    int fc;
    uint16_t addr;
    uint32_t value;
    uint16_t len;
    bool operator==(const Written& o) const {
        return fc == o.fc && addr == o.addr && value == o.value && len == o.len;
    }
};

inline std::ostream& operator<<(std::ostream& os, const Written& w) {
    return os << "{fc " << w.fc << ", addr " << w.addr << ", 0x" << std::hex << w.value
              << std::dec << ", len " << w.len << "}";
}

// Controller register write, 16-bit unless said otherwise.
inline Written Reg(uint16_t addr, uint32_t value, uint16_t len = 2) {
    return {17, addr, value, len};
}
inline Written SynthReg72() {
    return {7, 72, 0x80000fffu, 4};
}

// Polls a condition with a generous bound (for state that has no event of its own).
template <class Pred>
bool WaitUntil(Pred done, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The interval of the status reads that back up the end interrupts, for one test. Restores
// the default when it goes.
class BackstopInterval {
  public:
    explicit BackstopInterval(std::chrono::milliseconds interval) { Set(interval); }
    ~BackstopInterval() { EndBackstop::SetInterval(std::chrono::milliseconds(0)); }
    BackstopInterval(const BackstopInterval&) = delete;
    BackstopInterval& operator=(const BackstopInterval&) = delete;
    void Set(std::chrono::milliseconds interval) { EndBackstop::SetInterval(interval); }
};

class PlaybackWorld : public ::testing::Test {
  protected:
    PlaybackWorld() { boost::log::core::get()->set_logging_enabled(false); }

    void SetUp() override {
        Connect();
        Describe({});
    }
    // Time-outs of seconds (LinkTimeouts).
    void Connect(LinkTimeouts t = {}) {
        cm.SetTimeouts(t.sendMs, t.receiveMs, t.freeMs, 0);
        cm.Connect("link");
        ASSERT_TRUE(cm.IsOpen());
    }
    // Short send and receive time-outs from now on, for replies that do not come.
    void UseShortTimeouts() { ShortenTimeouts(cm); }
    void TearDown() override {
        watcher.Detach();
        cm.Disconnect();
    }

    // Valid descriptions of both boards; image rates up to 1 MHz so that the clock divider is
    // not limited by them.
    void Describe(const ControllerModel& c) {
        NyxController::Capabilities caps;
        caps.FastTransfer = c.fastTransfer;
        caps.MaxImageSize = c.maxImageSize;
        caps.SimultaneousPlayback = c.simultaneousPlayback;
        caps.MaxImageRate = Frequency(1e6);
        sys.SetController(
            NyxController("NyxP", "Test controller", caps, Firmware(c.major, c.revision), {}));
        // The unit behaves as the catalogue model of that generation.
        unit.SetMagic(Sim::Board::Controller, c.fastTransfer ? Sim::Magic::NyxP : Sim::Magic::NyxC);
        fastTransfer_ = c.fastTransfer;
        NyxSynthesiser::Capabilities synth;
        synth.MaxImageRate = Frequency(1e6);
        sys.SetSynthesiser(
            NyxSynthesiser("Nyx4", "Test synthesiser", synth, Firmware(1, 80), {}, nullptr));
    }

    // An image of `points` points stored on the unit (in its table, or as the single image of
    // a controller without FastTransfer), as the kit's table entry.
    ImageTableEntry Stored(uint32_t points = 100, uint8_t seed = 3) {
        const Sim::Uuid uuid = UuidOf(seed);
        Store(uuid, points);
        std::array<uint8_t, 16> id{};
        std::copy(uuid.begin(), uuid.end(), id.begin());
        return ImageTableEntry(0, 0x1000, points, points * 20, 0x8667, id, "img");
    }
    void Store(const Sim::Uuid& uuid, uint32_t points) {
        if (fastTransfer_) {
            Sim::TableEntry e;
            e.uuid = uuid;
            e.points = points;
            e.byteLength = points * 20;
            e.formatCode = 0x8667;
            e.address = 0x1000;
            e.name = "img";
            Sim::SetImageTable(unit, {e});
        } else {
            Sim::SetSoloImage(unit, static_cast<uint16_t>(points - 1), uuid);
        }
        unit.Log().Clear();
    }
    template <class Id>
    void Store(const Id& id, uint32_t points) {
        Sim::Uuid uuid{};
        std::copy(id.begin(), id.end(), uuid.begin());
        Store(uuid, points);
    }

    // Every write that reached the unit, in order.
    std::vector<Written> Writes() const {
        std::vector<Written> out;
        for (const auto& r : unit.Log().Snapshot()) {
            if (r.read) continue;
            out.push_back({r.fc, r.addr, Sim::ReadLe(r.payload, 0, std::min<std::size_t>(
                                                                      r.payload.size(), 4)),
                           r.len});
        }
        return out;
    }
    // Sent requests reach the unit after Play has returned: waits until n writes have arrived
    // (or a generous bound has passed) and returns them all.
    std::vector<Written> AwaitWrites(std::size_t n) const {
        return AwaitWritesUntil([n](const std::vector<Written>& w) { return w.size() >= n; });
    }
    // Waits until a write of the register (function code and address) has arrived.
    std::vector<Written> AwaitWriteOf(int fc, uint16_t addr) const {
        return AwaitWritesUntil([&](const std::vector<Written>& w) {
            for (const auto& x : w)
                if (x.fc == fc && x.addr == addr) return true;
            return false;
        });
    }
    template <class Pred>
    std::vector<Written> AwaitWritesUntil(Pred done) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::vector<Written> w = Writes();
        while (!done(w) && std::chrono::steady_clock::now() < deadline) {
            unit.Log().WaitFor(unit.Log().Size() + 1, std::chrono::milliseconds(50));
            w = Writes();
        }
        return w;
    }
    // Waits until the unit has logged a request of that function code and address.
    bool AwaitRequest(int fc, uint16_t addr) const {
        return WaitUntil([&] { return !Sent(fc, addr).empty(); });
    }
    // Returns once every request sent before it has been handled and logged by the unit (it
    // answers in order, and logs each request before it handles the next).
    void Flush() { cm.SendMsgBlocking(HostReport(17, 0x80, 0)); }

    // Runs the unit's clock to the end of the playing image.
    void PlayToTheEnd() {
        const auto end = playback.EndsAt();
        ASSERT_TRUE(end) << "nothing playing to an end";
        unit.Advance(*end - unit.Now());
    }
    // The unit's clock moves on by that many points of an image clocked at 1 kHz.
    void AdvancePoints(long long points) { unit.Advance(std::chrono::milliseconds(points)); }

    std::vector<Sim::Request> Sent(int fc, std::optional<uint16_t> addr = std::nullopt) const {
        return unit.Log().Matching(fc, addr);
    }

    // Far beyond any test: the requests a test counts are its own, whatever the machine's
    // load. Tests of the backstop shorten it.
    BackstopInterval backstop{std::chrono::hours(1)};
    Sim::Unit unit;
    Sim::PlaybackModel playback{unit};
    bool fastTransfer_ = false;
    Sim::LinkFront front{unit};
    PlaybackConnection cm{front};
    NyxSystem sys{&cm, "link"};
    // Watches message outcomes (attached by tests that wait for replies to be handled).
    EventRecorder watcher;
};

// Records the player's events.
class PlayerEvents : public EventRecorder {
  public:
    void Attach(ImagePlayer& player, std::vector<int> events = {0, 1, 2}) {
        for (int e : events) player.Subscribe(e, this);
    }
    std::vector<int> Values(int event) const {
        std::vector<int> out;
        for (const auto& e : Of(event)) out.push_back(e.param);
        return out;
    }
};

// Holds every event until released, as a slow handler would.
class SlowHandler : public PlayerEvents {
  public:
    void Release() {
        {
            std::lock_guard<std::mutex> lk(m_);
            released_ = true;
        }
        cv_.notify_all();
    }

  protected:
    void OnEvent(const RecordedEvent&) override {
        std::unique_lock<std::mutex> lk(m_);
        cv_.wait_for(lk, std::chrono::seconds(10), [this] { return released_; });
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool released_ = false;
};

}  // namespace Nyx::Testing
