// Replies in step on every transport that needs no root: a stream of reads of one counting
// register (the n-th read the unit takes carries n), with one reply lost, late, sent twice late
// or corrupted, or with a unit slower than the receive time-out. Every request reported answered
// carries its own value; a fault costs the requests in flight until it shows, and no more.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <ostream>

#include "Worlds.h"
#include "common/UnitOnLink.h"
#include "connection/exchange/Request.h"
#include "nyx/messages/DeviceReport.h"

namespace Nyx::Testing {
namespace {

using namespace TransportWorlds;

struct AnyWorld {
    virtual ~AnyWorld() = default;
    virtual bool Open() = 0;
    virtual IConnectionManager& Cm() = 0;
    virtual Sim::Unit& Unit() = 0;
};
template <class W>
struct WorldOf : AnyWorld {
    W w;
    bool Open() override { return w.Open(); }
    IConnectionManager& Cm() override { return w.Cm(); }
    Sim::Unit& Unit() override { return w.Unit(); }
};

enum class Transport { Link, Ftdi, Cypress, Serial };
std::unique_ptr<AnyWorld> MakeWorld(Transport t) {
    switch (t) {
        case Transport::Link:
            return std::make_unique<WorldOf<LinkWorld>>();
        case Transport::Ftdi:
            return std::make_unique<WorldOf<FtdiWorld>>();
        case Transport::Cypress:
            return std::make_unique<WorldOf<CypressWorld>>();
        case Transport::Serial:
            break;
    }
    return std::make_unique<WorldOf<SerialWorld>>();
}
const char* NameOf(Transport t) {
    switch (t) {
        case Transport::Link:
            return "Link";
        case Transport::Ftdi:
            return "Ftdi";
        case Transport::Cypress:
            return "Cypress";
        case Transport::Serial:
            break;
    }
    return "Serial";
}
// Names in test listings, not raw bytes (which differ from build to build).
void PrintTo(Transport t, std::ostream* os) { *os << NameOf(t); }

constexpr uint16_t kCounter = 0x36;
constexpr std::chrono::milliseconds kT{kReceiveMs};
constexpr std::chrono::milliseconds kFaster = kT / 4;
constexpr std::chrono::milliseconds kSlower = kT + 100ms;
constexpr int kFaultAt = 2;

enum class Mode { Blocking, Faster, Slower };
enum class Kind { Lost, Late, LateTwice, Corrupted, AlwaysLate };

struct Case {
    const char* name;
    Kind kind;
    Mode mode;
    std::chrono::milliseconds by{0};  // how much later than the time-out a late reply comes
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::chrono::milliseconds PeriodOf(Mode m) {
    return m == Mode::Faster ? kFaster : m == Mode::Slower ? kSlower : kT;
}

// The requests in flight until the fault shows, and those sent while later replies still wait
// behind a late one.
int FailuresAtMost(const Case& c) {
    // A pipelined request may go out while the lost one's time-out is not yet seen.
    if (c.kind == Kind::Lost || c.kind == Kind::Corrupted) return 1 + (c.mode != Mode::Blocking);
    return static_cast<int>((kT + c.by) / PeriodOf(c.mode)) + 2;
}

// Records the value of every read the connection reports answered, as it is reported.
class Values : public EventRecorder {
  public:
    explicit Values(IConnectionManager& cm) : cm_(cm) {}
    std::optional<uint16_t> Of(int id) const {
        std::lock_guard<std::mutex> lk(m_);
        const auto f = values_.find(id);
        if (f == values_.end()) return std::nullopt;
        return f->second;
    }

  protected:
    void OnEvent(const RecordedEvent& e) override {
        if (e.event != MessageEvent::ResponseOk) return;
        const DeviceReport r = cm_.GetResponse(e.param);
        std::lock_guard<std::mutex> lk(m_);
        values_[e.param] = r.GetPayload<unsigned short>();
    }

  private:
    IConnectionManager& cm_;
    mutable std::mutex m_;
    std::map<int, uint16_t> values_;
};

class InStep : public ::testing::TestWithParam<std::tuple<Transport, Case>> {
  protected:
    void SetUp() override {
        world = MakeWorld(std::get<0>(GetParam()));
        ASSERT_TRUE(world->Open());
        world->Unit().SetCountingRegister(17, kCounter);
        values = std::make_unique<Values>(world->Cm());
        values->Attach(world->Cm(), {MessageEvent::ResponseOk, MessageEvent::ResponseTimeout,
                                     MessageEvent::ResponseError, MessageEvent::ResponseInvalid});
    }
    void TearDown() override {
        if (!values) return;  // the world did not open
        world->Unit().SetReplyLatency(0ms);
        world->Unit().EndStall();
        values->Detach();
    }

    // Polls the counting register `n` times; the value each poll was answered with, none for a
    // poll that failed. `before(i)` runs before the i-th poll is sent.
    std::vector<std::optional<uint16_t>> Poll(Mode mode, int n,
                                              const std::function<void(int)>& before) {
        IConnectionManager& cm = world->Cm();
        std::vector<std::optional<uint16_t>> out(static_cast<std::size_t>(n));
        std::vector<int> ids;
        for (int i = 0; i < n; ++i) {
            before(i);
            if (mode == Mode::Blocking) {
                const DeviceReport r = cm.SendMsgBlocking(ReadRequest(17, kCounter, 2));
                if (IsGoodReply(r))
                    out[static_cast<std::size_t>(i)] = r.GetPayload<unsigned short>();
                continue;
            }
            ids.push_back(cm.SendMsg(ReadRequest(17, kCounter, 2)));
            std::this_thread::sleep_for(PeriodOf(mode));
        }
        for (std::size_t i = 0; i < ids.size(); ++i) {
            const int id = ids[i];
            EXPECT_TRUE(values->WaitFor([&](const std::vector<RecordedEvent>& ev) {
                for (const auto& e : ev)
                    if (e.param == id) return true;
                return false;
            })) << "poll "
                << i << " has no outcome";
            out[i] = values->Of(id);
        }
        return out;
    }
    // The polls taken so far by the unit.
    std::size_t Taken() { return world->Unit().Log().Matching(17, kCounter).size(); }

    std::unique_ptr<AnyWorld> world;
    std::unique_ptr<Values> values;
};

TEST_P(InStep, EveryAnswerIsTheRequestsOwn) {
    const Case& c = std::get<1>(GetParam());
    Sim::Unit& unit = world->Unit();
    const int bound = FailuresAtMost(c);
    const int n = c.kind == Kind::AlwaysLate ? 4 : kFaultAt + bound + 3;
    if (c.kind == Kind::AlwaysLate) unit.SetReplyLatency(kT + c.by);

    const auto polls = Poll(c.mode, n, [&](int i) {
        if (c.kind == Kind::AlwaysLate || i != kFaultAt) return;
        // The fault meets this poll: the unit has taken every one before it.
        ASSERT_TRUE(WaitUntil([&] { return Taken() >= static_cast<std::size_t>(kFaultAt); }));
        Fault f = Fault::NoReply();
        if (c.kind == Kind::Late || c.kind == Kind::LateTwice) f = Fault::Late(kT + c.by);
        if (c.kind == Kind::Corrupted) f = Fault::BadCrc();
        f.duplicate = c.kind == Kind::LateTwice;
        unit.Inject(f.At(17, kCounter));
    });

    int failed = 0;
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE("poll " + std::to_string(i));
        const auto& v = polls[static_cast<std::size_t>(i)];
        if (c.kind == Kind::AlwaysLate) {
            // Just past the time-out, the reply may still find its request waiting: the parser
            // looks for time-outs in turns. It is then that request's own.
            if (v) {
                EXPECT_EQ(*v, i + 1);
            }
            if (c.by >= 200ms) {
                EXPECT_FALSE(v) << "answered with " << *v;
            }
            continue;
        }
        if (v) {
            EXPECT_EQ(*v, i + 1);
            continue;
        }
        ++failed;
        // Only the faulty poll and those in flight behind it fail.
        EXPECT_GE(i, kFaultAt);
        EXPECT_LT(i, kFaultAt + bound);
    }
    EXPECT_LE(failed, bound);
    if (c.kind != Kind::AlwaysLate) return;

    // The unit is fast again: once a poll is answered, the polls after it are answered too,
    // each with its own value.
    unit.SetReplyLatency(0ms);
    int sent = n;
    std::optional<uint16_t> v;
    for (int tries = 0; tries < 20 && !v; ++tries, ++sent) {
        v = Poll(Mode::Blocking, 1, [](int) {})[0];
    }
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, sent);
    for (int i = 0; i < 2; ++i) {
        v = Poll(Mode::Blocking, 1, [](int) {})[0];
        ++sent;
        ASSERT_TRUE(v);
        EXPECT_EQ(*v, sent);
    }
}

const Case kCases[] = {
    // A lost reply among pipelined reads faster than the time-out is not in the table: nothing
    // on the wire tells it from a slow one before the time-out, by which time the reply after
    // it was taken in step.
    {"LostBlocking", Kind::Lost, Mode::Blocking},
    {"LostSlower", Kind::Lost, Mode::Slower},
    {"Late10msBlocking", Kind::Late, Mode::Blocking, 10ms},
    {"LateBlocking", Kind::Late, Mode::Blocking, 200ms},
    {"LateFaster", Kind::Late, Mode::Faster, 200ms},
    {"LateSlower", Kind::Late, Mode::Slower, 200ms},
    {"Late2sBlocking", Kind::Late, Mode::Blocking, 2000ms - kT},
    {"Late2sFaster", Kind::Late, Mode::Faster, 2000ms - kT},
    {"LateTwiceBlocking", Kind::LateTwice, Mode::Blocking, 200ms},
    {"LateTwiceFaster", Kind::LateTwice, Mode::Faster, 200ms},
    {"CorruptedBlocking", Kind::Corrupted, Mode::Blocking},
    {"CorruptedFaster", Kind::Corrupted, Mode::Faster},
    {"CorruptedSlower", Kind::Corrupted, Mode::Slower},
    {"AlwaysLate10msBlocking", Kind::AlwaysLate, Mode::Blocking, 10ms},
    {"AlwaysLate10msFaster", Kind::AlwaysLate, Mode::Faster, 10ms},
    {"AlwaysLate10msSlower", Kind::AlwaysLate, Mode::Slower, 10ms},
    {"AlwaysLate500msBlocking", Kind::AlwaysLate, Mode::Blocking, 500ms},
    {"AlwaysLate500msFaster", Kind::AlwaysLate, Mode::Faster, 500ms},
    {"AlwaysLate2sBlocking", Kind::AlwaysLate, Mode::Blocking, 2000ms - kT},
};

INSTANTIATE_TEST_SUITE_P(Faults, InStep,
                         ::testing::Combine(::testing::Values(Transport::Link, Transport::Ftdi,
                                                              Transport::Cypress,
                                                              Transport::Serial),
                                            ::testing::ValuesIn(kCases)),
                         [](const auto& info) {
                             return std::string(NameOf(std::get<0>(info.param))) + "_" +
                                    std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace Nyx::Testing
