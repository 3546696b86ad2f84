// The reply table, run on each transport's world (tests/integration/contract on those that need
// no root, tests/e2e/ethernet in network namespaces): a stream of reads of one counting
// register (the n-th read the unit takes carries n), with one reply lost, late (past the free
// time-out too), sent twice late or corrupted, a unit slower than the receive time-out or silent
// for a while, two faults at once, a marker's reply sent twice, a unit that answers register
// 5 whole, and an older marker answered while the newest is on its way. Every request reported answered carries its own value; a fault costs the requests in
// flight until it shows, and those sent while it lasts.

#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <thread>

#include "common/UnitOnLink.h"
#include "common/WaitUntil.h"
#include "connection/Outcomes.h"
#include "connection/ParserHold.h"
#include "connection/exchange/Request.h"
#include "nyx/connection/IConnectionManager.h"
#include "nyx/messages/DeviceReport.h"
#include "unitsim/Unit.h"

namespace Nyx::Testing::Replies {

using namespace std::chrono_literals;
using Sim::Fault;

// Short time-outs for a fast table, long enough for a loaded sanitizer run; writes may take as
// long as they need on a busy machine: no row is about them.
constexpr int kReceiveMs = 400;
constexpr int kFreeMs = 2000;
constexpr int kLongMs = 10000;

struct AnyWorld {
    virtual ~AnyWorld() = default;
    virtual bool Open() = 0;
    virtual IConnectionManager& Cm() = 0;
    virtual Sim::Unit& Unit() = 0;
    // False where the link cannot be made to take no byte.
    virtual bool StallWrites(bool stall) = 0;
};
template <class W>
struct WorldOf : AnyWorld {
    W w;
    bool Open() override { return w.Open(); }
    IConnectionManager& Cm() override { return w.Cm(); }
    Sim::Unit& Unit() override { return w.Unit(); }
    bool StallWrites(bool stall) override {
        w.StallWrites(stall);
        return W::kStallsWrites;
    }
};

// A transport's world, by name.
struct Transport {
    const char* name;
    std::unique_ptr<AnyWorld> (*make)();
};
template <class W>
Transport TransportOf(const char* name) {
    return {name, [] { return std::unique_ptr<AnyWorld>(std::make_unique<WorldOf<W>>()); }};
}
// Names in test listings, not raw bytes (which differ from build to build).
inline void PrintTo(const Transport& t, std::ostream* os) { *os << t.name; }

constexpr uint16_t kCounter = 0x36;
constexpr std::chrono::milliseconds kT{kReceiveMs};
constexpr std::chrono::milliseconds kFaster = kT / 4;
constexpr std::chrono::milliseconds kSlower = kT + 100ms;
constexpr int kFaultAt = 2;
// A poll's tag; 0 and 1 are left to the kit's own requests.
inline uint8_t Tag(int i) {
    return static_cast<uint8_t>(2 + i % 250);
}

// Threads: six threads poll at once, blocking, while late replies come at random. Closing:
// sixteen threads poll, blocking, while the connection is open, and it is disconnected.
enum class Mode { Blocking, Faster, Slower, Threads, Closing };
// Dead: no reply comes any more. Healthy: every reply comes at once.
// SlowMarker: a synthesiser read is lost; the first marker is answered just after its time-out,
// when the second (of the form register 5 on that board) is on its way, and a function-23
// request at ADDR 5, whose reply echoes the same, waits behind them: a read in Blocking mode, a
// write the unit refuses in Slower mode.
// Deadline: one read's reply is lost at a receive time-out of `by`.
// Unwritable: the link takes no byte any more, every write waits out the send time-out.
enum class Kind {
    Lost, Late, LateTwice, Corrupted, AlwaysLate, Silent, Dead, Healthy, SlowMarker, Deadline,
    Unwritable
};
// A second fault, or a unit of another kind.
enum class Also {
    Nothing,
    MarkerLost,    // the first marker's reply (controller register 0) is lost too
    MarkerCopied,  // the first marker's reply is sent twice
    WholeWord5,    // register 5 is answered with its eight bytes whatever LEN asks
};

struct Case {
    const char* name;
    Kind kind;
    Mode mode;
    std::chrono::milliseconds by{0};  // how much later than the time-out a late reply comes
    Also also = Also::Nothing;
    // A read of register 0 (a marker's form) on the board of this function code (0: none) is
    // queued just before each poll, so that both often leave in one write; with `faultOnMagic`
    // the fault meets that read as well as the poll.
    uint8_t magicFc = 0;
    bool faultOnMagic = false;
    // The parser's time-out pass is held back this long whenever a request is due, as on a
    // busy machine: the check before each write must see the time-out alone.
    std::chrono::milliseconds heldPass{0};
    int silentPolls = 0;  // Kind::Silent: the polls sent while the unit is silent
    std::chrono::milliseconds receive{kReceiveMs};  // the receive time-out of Mode::Closing
    std::chrono::milliseconds send{kLongMs};        // the send time-out of Mode::Closing
};
inline void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

inline std::chrono::milliseconds PeriodOf(Mode m) {
    return m == Mode::Faster ? kFaster : m == Mode::Slower ? kSlower : kT;
}

// The requests in flight until the fault shows, and those sent while later replies still wait
// behind a late one.
inline int FailuresAtMost(const Case& c) {
    // A lost marker reply costs the requests sent during one more receive time-out.
    const int marker = c.also == Also::MarkerLost ? static_cast<int>(kT / PeriodOf(c.mode)) + 1 : 0;
    if (c.kind == Kind::Silent) return c.silentPolls + 2;
    // A pipelined request may go out while the lost one's time-out is not yet seen.
    if (c.kind == Kind::Lost || c.kind == Kind::Corrupted)
        return 1 + (c.mode != Mode::Blocking) + marker;
    return static_cast<int>((kT + c.by) / PeriodOf(c.mode)) + 2 + marker;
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
    std::optional<uint8_t> ContextOf(int id) const {
        std::lock_guard<std::mutex> lk(m_);
        const auto f = contexts_.find(id);
        if (f == contexts_.end()) return std::nullopt;
        return f->second;
    }
    std::optional<std::vector<uint8_t>> PayloadOf(int id) const {
        std::lock_guard<std::mutex> lk(m_);
        const auto f = payloads_.find(id);
        if (f == payloads_.end()) return std::nullopt;
        return f->second;
    }

  protected:
    void OnEvent(const RecordedEvent& e) override {
        if (e.event != MessageEvent::ResponseOk) return;
        const DeviceReport r = cm_.GetResponse(e.param);
        std::lock_guard<std::mutex> lk(m_);
        values_[e.param] = r.GetPayload<unsigned short>();
        contexts_[e.param] = r.HeaderRef().CONTEXT;
        payloads_[e.param] = r.GetPayload<std::vector<uint8_t>>();
    }

  private:
    IConnectionManager& cm_;
    mutable std::mutex m_;
    std::map<int, uint16_t> values_;
    std::map<int, uint8_t> contexts_;
    std::map<int, std::vector<uint8_t>> payloads_;
};

class InStep : public ::testing::TestWithParam<std::tuple<Transport, Case>> {
  protected:
    void SetUp() override {
        world = std::get<0>(GetParam()).make();
        ASSERT_TRUE(world->Open());
        // A write that takes long on a busy machine is no reply fault: only the receive
        // time-out is the table's.
        world->Cm().SetTimeouts(kLongMs, kReceiveMs, kFreeMs, 0);
        world->Unit().SetCountingRegister(17, kCounter);
        // The first exchanges after opening wake threads and fill caches, which on a loaded
        // machine may take longer than the receive time-out: no row is about that.
        bool warm = false;
        for (int tries = 0; tries < 20 && !warm; ++tries)
            warm = IsGoodReply(world->Cm().SendMsgBlocking(ReadRequest(17, kCounter, 2)));
        ASSERT_TRUE(warm);
        world->Unit().Log().Clear();
        values = std::make_unique<Values>(world->Cm());
        values->Attach(world->Cm(), {MessageEvent::ResponseOk, MessageEvent::ResponseTimeout,
                                     MessageEvent::ResponseError, MessageEvent::ResponseInvalid,
                                     MessageEvent::SendTimeout, MessageEvent::SendError});
    }
    void TearDown() override {
        TestHooks::parserTimeoutHold = 0ms;
        if (!values) return;  // the world did not open
        world->StallWrites(false);
        world->Unit().SetReplyLatency(0ms);
        world->Unit().EndStall();
        values->Detach();
    }

    // Polls the counting register `n` times, the i-th poll tagged `Tag(first + i)` in its
    // CONTEXT, which the unit echoes and the matcher never looks at; the tag each poll's reply
    // carried, none for a poll that failed. `before(i)` runs before the i-th poll is sent.
    std::vector<std::optional<uint16_t>> Poll(Mode mode, int n,
                                              const std::function<void(int)>& before,
                                              uint8_t magicFc = 0, int first = 0) {
        IConnectionManager& cm = world->Cm();
        std::vector<std::optional<uint16_t>> out(static_cast<std::size_t>(n));
        std::vector<int> ids;
        for (int i = 0; i < n; ++i) {
            before(i);
            if (magicFc != 0) magicIds.push_back(cm.SendMsg(ReadRequest(magicFc, 0, 2)));
            HostReport poll = ReadRequest(17, kCounter, 2);
            poll.HeaderRef().CONTEXT = Tag(first + i);
            if (mode == Mode::Blocking) {
                const DeviceReport r = cm.SendMsgBlocking(poll);
                if (IsGoodReply(r)) out[static_cast<std::size_t>(i)] = r.HeaderRef().CONTEXT;
                continue;
            }
            ids.push_back(cm.SendMsg(poll));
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
            out[i] = values->ContextOf(id);
        }
        return out;
    }
    // Six threads poll at once, `n` blocking polls each (poll i of thread t tagged
    // Tag(t * n + i)), while the unit sends a reply late (by a few milliseconds either side of
    // the time-out, or by far more) at a random one of every few polls it takes. Each thread's
    // polls, as Poll returns them. No reply is lost: six threads reading one register are a run
    // of requests written faster than the time-out, where a lost reply gives the next request
    // of the run the one after (the connection's header states that limit).
    std::vector<std::vector<std::optional<uint16_t>>> PollFromThreads(int n, uint32_t seed) {
        constexpr int kThreads = 6;
        std::vector<std::vector<std::optional<uint16_t>>> out(
            kThreads, std::vector<std::optional<uint16_t>>(static_cast<std::size_t>(n)));
        std::atomic<int> running{kThreads};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < n; ++i) {
                    HostReport poll = ReadRequest(17, kCounter, 2);
                    poll.HeaderRef().CONTEXT = Tag(t * n + i);
                    const DeviceReport r = world->Cm().SendMsgBlocking(poll);
                    if (IsGoodReply(r))
                        out[static_cast<std::size_t>(t)][static_cast<std::size_t>(i)] =
                            r.HeaderRef().CONTEXT;
                }
                --running;
            });
        }
        std::mt19937 rng(seed);
        const std::chrono::milliseconds lateBy[] = {-5ms, 5ms, 100ms, 700ms};
        for (int faults = 0; faults < 8 && running > 0; ++faults) {
            const std::size_t at = Taken() + 1 + rng() % 8;
            if (!WaitUntil([&] { return Taken() >= at || running == 0; }) || running == 0) break;
            world->Unit().Inject(Fault::Late(kT + lateBy[rng() % 4]).At(17, kCounter));
        }
        for (auto& t : threads) t.join();
        // A fault injected as the last polls left would meet the polls that look for the
        // return to step.
        world->Unit().ClearFaults();
        return out;
    }
    // Kind::SlowMarker. Every request reported answered reached the unit and carries the unit's
    // answer to it; the refused write is never reported answered.
    void SlowMarkers(bool write) {
        IConnectionManager& cm = world->Cm();
        Sim::Unit& unit = world->Unit();
        // Long enough for the margins below on a loaded machine.
        constexpr auto kRowT = 1000ms;
        cm.SetTimeouts(kLongMs, static_cast<int>(kRowT.count()), kFreeMs, 0);
        const std::vector<uint8_t> answer = {0x23, 0x05, 1, 2, 3, 4, 5, 6};
        unit.SetHandler(23, [answer](Sim::UnitState&, const Sim::Request& r) {
            if (r.addr != 5) return Sim::Answer::Refuse();
            return r.read ? Sim::Answer::Ack(answer) : Sim::Answer::Refuse();
        });
        constexpr uint16_t kLostReg = 3;
        // The first marker (synthesiser register 0) is answered at 1.65 T, after the request
        // that had the second one (register 5, at T) written has timed out unwritten at 1.5 T;
        // the second one's reply follows at 1.75 T, while the function-23 request, queued at
        // 1.2 T, is the only one waiting.
        unit.Inject(Fault::NoReply().At(7, kLostReg));
        unit.Inject(Fault::Late(kRowT * 3 / 2 + 150ms).At(7, 0));
        unit.Inject(Fault::Late(100ms).At(7, 5));
        const std::size_t firstBefore = unit.Log().Matching(7, 0).size();
        const std::size_t secondBefore = unit.Log().Matching(7, 5).size();
        EXPECT_FALSE(IsGoodReply(cm.SendMsgBlocking(ReadRequest(7, kLostReg, 2))));
        // Out of step: a request on the synthesiser board has the first marker written...
        const int early = cm.SendMsg(ReadRequest(7, 0, 2));
        ASSERT_TRUE(WaitUntil([&] { return unit.Log().Matching(7, 0).size() > firstBefore; }));
        // ... and one waits when its time-out passes, so that the second one is written.
        std::this_thread::sleep_for(kRowT / 2);
        const int magic = cm.SendMsg(ReadRequest(7, 0, 2));
        ASSERT_TRUE(WaitUntil([&] { return unit.Log().Matching(7, 5).size() > secondBefore; }));
        std::this_thread::sleep_for(kRowT / 5);
        const int id = write ? cm.SendMsg(WriteRequest(23, 5, {0x34, 0x12}))
                             : cm.SendMsg(ReadRequest(23, 5, 8));
        for (const int each : {early, magic, id}) ASSERT_TRUE(WaitOutcome(*values, each));
        for (const int each : {early, magic}) {
            if (const auto v = values->Of(each)) {
                EXPECT_EQ(*v, Sim::Magic::Nyx4);
            }
        }
        const auto p = values->PayloadOf(id);
        if (write) {
            EXPECT_FALSE(p) << "a refused write reported answered";
        } else if (p) {
            EXPECT_EQ(*p, answer);
            // A front may log the request just after its reply left.
            EXPECT_TRUE(WaitUntil([&] {
                for (const auto& r : unit.Log().Matching(23, 5))
                    if (r.read) return true;
                return false;
            })) << "answered, never written";
        }
        cm.SetTimeouts(kLongMs, kReceiveMs, kFreeMs, 0);
        ExpectBackInStep(0);
    }
    // Kind::Deadline. The parser plans its time-out pass for the lost reply's deadline, not
    // for a later turn; how soon after it the read fails on a loaded machine is no test's (the
    // connection benchmark measures it).
    void Deadline(std::chrono::milliseconds t) {
        IConnectionManager& cm = world->Cm();
        Sim::Unit& unit = world->Unit();
        cm.SetTimeouts(kLongMs, static_cast<int>(t.count()), kFreeMs, 0);
        unit.Inject(Fault::NoReply().At(17, kCounter));
        TestHooks::parserPassPlannedAt = 0;
        const auto before = std::chrono::steady_clock::now();
        const int id = cm.SendMsg(ReadRequest(17, kCounter, 2));
        ASSERT_TRUE(WaitOutcome(*values, id));
        const auto ended = std::chrono::steady_clock::now();
        EXPECT_EQ(EventsOf(*values, id), std::vector<int>{MessageEvent::ResponseTimeout});
        const std::chrono::steady_clock::time_point planned{
            std::chrono::nanoseconds(TestHooks::parserPassPlannedAt.load())};
        // On a loaded machine the unit may take the read after its time-out.
        ASSERT_TRUE(WaitUntil([&] { return !unit.Log().Matching(17, kCounter).empty(); }));
        const auto reached = unit.Log().Matching(17, kCounter).back().time;
        // Sent before the unit took it, past its time-out a millisecond after `t` (counted in
        // whole milliseconds): planned no later than that. (A parser held up while it plans may
        // plan early, and looks again then.) A parser the machine held up past the deadline had
        // no time to plan for it (it found the time-out on its first look): then only the
        // outcome counts.
        if (planned.time_since_epoch().count() != 0 && ended < reached + t + 50ms) {
            EXPECT_GT(planned, before - t);
            EXPECT_LE(planned, reached + t + 2ms);
        }
        cm.SetTimeouts(kLongMs, kReceiveMs, kFreeMs, 0);
        ExpectBackInStep(0);
    }
    // Once the unit is fast and faultless, a poll is answered within a few tries, and every
    // poll after it with its own value. `sent` counts the polls so far, for their tags.
    void ExpectBackInStep(int sent) {
        std::optional<uint16_t> v;
        for (int tries = 0; tries < 20 && !v; ++tries, ++sent) {
            v = Poll(Mode::Blocking, 1, [](int) {}, 0, sent)[0];
        }
        ASSERT_TRUE(v);
        EXPECT_EQ(*v, Tag(sent - 1));
        for (int i = 0; i < 2; ++i) {
            v = Poll(Mode::Blocking, 1, [](int) {}, 0, sent)[0];
            ASSERT_TRUE(v);
            EXPECT_EQ(*v, Tag(sent));
            ++sent;
        }
    }
    // Every read of register 0 answered carries the magic number.
    void ExpectMagicReadsRight(uint8_t fc) {
        const uint16_t magic = fc == 17 ? Sim::Magic::NyxP : Sim::Magic::Nyx4;
        for (const int id : magicIds) {
            EXPECT_TRUE(values->WaitFor([&](const std::vector<RecordedEvent>& ev) {
                for (const auto& e : ev)
                    if (e.param == id) return true;
                return false;
            })) << "read of register 0 has no outcome";
            const auto v = values->Of(id);
            if (v) {
                EXPECT_EQ(*v, magic);
            }
        }
    }
    // The markers the unit took: reads of register 0 or 5 that no poll of the test made.
    std::size_t Markers(uint8_t magicFc) {
        return world->Unit().Log().Matching(17, 0).size() +
               world->Unit().Log().Matching(17, 5).size() - (magicFc == 17 ? magicIds.size() : 0);
    }
    // The polls taken so far by the unit.
    std::size_t Taken() { return world->Unit().Log().Matching(17, kCounter).size(); }

    // Sixteen threads poll while the connection is open, the unit dead, stalled (Kind::Silent),
    // unwritable or healthy; once it is out of step (or has answered plenty), Disconnect. It
    // returns within two of the longer of the send and receive time-outs and a second, every
    // poller back with it, and no poll got another thread's reply. The bounds here are a
    // watchdog twice as wide: a loaded machine must not fail the row, while a closing that
    // waits on the pollers runs for many time-outs.
    void ExpectClosingBounded(const Case& c) {
        constexpr int kThreads = 16;
        IConnectionManager& cm = world->Cm();
        cm.SetTimeouts(static_cast<int>(c.send.count()), static_cast<int>(c.receive.count()),
                       kFreeMs, 0);
        if (c.kind == Kind::Unwritable && !world->StallWrites(false))
            GTEST_SKIP() << "this link cannot be stalled";
        std::atomic<int> running{kThreads};
        std::atomic<int> foreign{0};
        std::atomic<int> answered{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                HostReport poll = ReadRequest(17, kCounter, 2);
                poll.HeaderRef().CONTEXT = Tag(t);
                while (cm.IsOpen()) {
                    const DeviceReport r = cm.SendMsgBlocking(poll);
                    if (!IsGoodReply(r)) continue;
                    ++answered;
                    if (r.HeaderRef().CONTEXT != Tag(t)) ++foreign;
                }
                --running;
            });
        }
        Sim::Unit& unit = world->Unit();
        ASSERT_TRUE(WaitUntil([&] { return Taken() >= kThreads; }));
        if (c.kind == Kind::Dead) unit.Inject(Fault::NoReply().Always());
        if (c.kind == Kind::Silent) unit.Inject(Fault::Stall().At(17, kCounter));
        if (c.kind == Kind::Unwritable) world->StallWrites(true);
        // Out of step, with requests held unwritten behind a marker: the closing's worst case.
        if (c.kind == Kind::Healthy) {
            ASSERT_TRUE(WaitUntil([&] { return Taken() >= 4 * kThreads; }));
        } else if (c.kind == Kind::Unwritable) {
            // A write has waited out its time-out, and the next (a marker's) is under way.
            ASSERT_TRUE(values->WaitForCount(MessageEvent::SendTimeout, 1));
        } else {
            ASSERT_TRUE(WaitUntil([&] { return Markers(0) >= 1; }, 20s));
        }

        const auto watchdog = 2 * (2 * std::max(c.receive, c.kind == Kind::Unwritable ? c.send : 0ms) + 1s);
        const auto start = std::chrono::steady_clock::now();
        cm.Disconnect();
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        EXPECT_LT(took, watchdog) << "Disconnect took " << took.count() << " ms";
        EXPECT_FALSE(cm.IsOpen());
        // Back with it: a poller needs only to see the connection closed.
        EXPECT_TRUE(WaitUntil([&] { return running == 0; }, watchdog));
        const auto back = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        // For the record (the XML report): how long the closing and the last poller took.
        RecordProperty("disconnect_ms", static_cast<int>(took.count()));
        RecordProperty("pollers_back_ms", static_cast<int>(back.count()));
        for (auto& t : threads) t.join();
        EXPECT_EQ(foreign, 0);
        if (c.kind == Kind::Healthy) {
            EXPECT_GT(answered, 0);
        }
    }

    std::unique_ptr<AnyWorld> world;
    std::unique_ptr<Values> values;
    std::vector<int> magicIds;
};

// Answers register 5 with its eight bytes whatever LEN asks, register 0 with the magic number.
inline Sim::Answer WholeWord(Sim::UnitState&, const Sim::Request& r) {
    Sim::Answer a;
    if (r.addr == 5) {
        a.payload = {1, 2, 3, 4, 5, 6, 7, 8};
        a.fitToLen = false;
    } else if (r.addr == 0) {
        a.payload = Sim::Le16(Sim::Magic::NyxP);
    }
    return a;
}

TEST_P(InStep, EveryAnswerIsTheRequestsOwn) {
    const Case& c = std::get<1>(GetParam());
    Sim::Unit& unit = world->Unit();
    if (c.mode == Mode::Closing) {
        ExpectClosingBounded(c);
        return;
    }
    if (c.mode == Mode::Threads) {
        constexpr int kEach = 8;
        const auto polls = PollFromThreads(kEach, 55);
        int answered = 0;
        for (std::size_t t = 0; t < polls.size(); ++t) {
            for (std::size_t i = 0; i < polls[t].size(); ++i) {
                if (!polls[t][i]) continue;
                ++answered;
                EXPECT_EQ(*polls[t][i], Tag(static_cast<int>(t * kEach + i)))
                    << "thread " << t << ", poll " << i;
            }
        }
        EXPECT_GT(answered, 0);
        ExpectBackInStep(static_cast<int>(polls.size()) * kEach);
        return;
    }
    if (c.kind == Kind::SlowMarker) {
        SlowMarkers(c.mode != Mode::Blocking);
        return;
    }
    if (c.kind == Kind::Deadline) {
        Deadline(c.by);
        return;
    }
    const int bound = FailuresAtMost(c);
    const int n = c.kind == Kind::AlwaysLate ? 4 : kFaultAt + bound + 3;
    if (c.kind == Kind::AlwaysLate) unit.SetReplyLatency(kT + c.by);
    if (c.also == Also::WholeWord5) unit.SetHandler(17, WholeWord);
    TestHooks::parserTimeoutHold = c.heldPass;
    const int back = kFaultAt + c.silentPolls;

    const auto polls = Poll(
        c.mode, n,
        [&](int i) {
            if (c.kind == Kind::Silent && i == back) {
                unit.EndStall();
                return;
            }
            if (c.kind == Kind::AlwaysLate || i != kFaultAt) return;
            // The fault meets this poll: the unit has taken every one before it.
            ASSERT_TRUE(
                WaitUntil([&] { return Taken() >= static_cast<std::size_t>(kFaultAt); }));
            Fault f = Fault::NoReply();
            if (c.kind == Kind::Late || c.kind == Kind::LateTwice) f = Fault::Late(kT + c.by);
            if (c.kind == Kind::Corrupted) f = Fault::BadCrc();
            if (c.kind == Kind::Silent) f = Fault::Stall();
            f.duplicate = c.kind == Kind::LateTwice;
            if (c.faultOnMagic) {
                Fault g = f;
                unit.Inject(g.At(c.magicFc, 0));
            }
            unit.Inject(f.At(17, kCounter));
            // The marker is the next read of register 0 the unit takes after the fault's.
            if (c.also == Also::MarkerLost) unit.Inject(Fault::NoReply().At(17, 0));
            if (c.also == Also::MarkerCopied) unit.Inject(Fault::Duplicate().At(17, 0));
        },
        c.magicFc);
    ExpectMagicReadsRight(c.magicFc);

    int failed = 0;
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE("poll " + std::to_string(i));
        const auto& v = polls[static_cast<std::size_t>(i)];
        if (c.kind == Kind::AlwaysLate) {
            // Just past the time-out, the reply may still find its request waiting: the parser
            // looks for time-outs in turns. It is then that request's own.
            if (v) {
                EXPECT_EQ(*v, Tag(i));
            }
            if (c.by >= 200ms) {
                EXPECT_FALSE(v) << "answered with " << *v;
            }
            continue;
        }
        if (v) {
            EXPECT_EQ(*v, Tag(i));
            continue;
        }
        ++failed;
        // Only the faulty poll and those in flight behind it fail.
        EXPECT_GE(i, kFaultAt);
        EXPECT_LT(i, kFaultAt + bound);
        // Back after silence, the unit is in step one round trip after it answers.
        if (c.kind == Kind::Silent) {
            EXPECT_LE(i, back);
        }
    }
    EXPECT_LE(failed, bound);
    // At most one marker per receive time-out while the unit is silent.
    if (c.kind == Kind::Silent) {
        EXPECT_LE(Markers(c.magicFc), static_cast<std::size_t>(c.silentPolls) + 2);
    }
    if (c.kind != Kind::AlwaysLate) return;

    // The unit is fast again: once a poll is answered, the polls after it are answered too,
    // each with its own value.
    unit.SetReplyLatency(0ms);
    ExpectBackInStep(n);
}

inline const Case kCases[] = {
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
    // The parser's pass late: only the check before each write sees the time-out.
    {"LostBlockingLatePass", Kind::Lost, Mode::Blocking, 0ms, Also::Nothing, false, false, 200ms},
    {"LostSlowerLatePass", Kind::Lost, Mode::Slower, 0ms, Also::Nothing, false, false, 200ms},
    // Just after the time-out, a read of a marker's form and a poll leave in one write.
    {"LostSlowerJoinedLatePass", Kind::Lost, Mode::Slower, 0ms, Also::Nothing, 17, false,
     200ms},
    // Later than the free time-out.
    {"VeryLateBlocking", Kind::Late, Mode::Blocking, std::chrono::milliseconds(kFreeMs) + 500ms},
    {"VeryLateFaster", Kind::Late, Mode::Faster, std::chrono::milliseconds(kFreeMs) + 500ms},
    {"SilentThenBackBlocking", Kind::Silent, Mode::Blocking, 0ms, Also::Nothing, false, false,
     0ms, 7},
    {"SilentThenBackFaster", Kind::Silent, Mode::Faster, 0ms, Also::Nothing, false, false, 0ms,
     26},
    // A late reply comes after the marker went out, and the marker's reply is lost.
    {"TwoFaultsBlocking", Kind::Late, Mode::Blocking, 100ms, Also::MarkerLost, 7},
    {"TwoFaultsFaster", Kind::Late, Mode::Faster, 100ms, Also::MarkerLost, 7},
    {"MarkerCopiedBlocking", Kind::Lost, Mode::Blocking, 0ms, Also::MarkerCopied, 7},
    {"MarkerCopiedSlower", Kind::Lost, Mode::Slower, 0ms, Also::MarkerCopied, 7},
    // Replies a few milliseconds either side of the time-out, alone and with a lost marker.
    {"LateJustBeforeBlocking", Kind::Late, Mode::Blocking, -5ms},
    {"LateJustAfterBlocking", Kind::Late, Mode::Blocking, 5ms},
    {"LateJustAfterFaster", Kind::Late, Mode::Faster, 5ms},
    {"TwoFaultsJustAfterFaster", Kind::Late, Mode::Faster, 5ms, Also::MarkerLost, 7},
    // A lost read of register 0 leaves register 5 for the marker.
    {"WholeWord5Blocking", Kind::Lost, Mode::Blocking, 0ms, Also::WholeWord5, 17, true},
    {"WholeWord5Slower", Kind::Lost, Mode::Slower, 0ms, Also::WholeWord5, 17, true},
    // The first marker answered just after its time-out, with the second on its way.
    {"SlowMarkerRead", Kind::SlowMarker, Mode::Blocking},
    {"SlowMarkerRefusedWrite", Kind::SlowMarker, Mode::Slower},
    // A lost reply is timed out at its deadline, whatever the receive time-out.
    {"Deadline5ms", Kind::Deadline, Mode::Blocking, 5ms},
    {"Deadline20ms", Kind::Deadline, Mode::Blocking, 20ms},
    {"Deadline50ms", Kind::Deadline, Mode::Blocking, 50ms},
    {"Deadline300ms", Kind::Deadline, Mode::Blocking, 300ms},
    // Six threads at once, late replies at random among their polls.
    {"SixThreadsRandomFaults", Kind::Late, Mode::Threads},
    // Disconnect while sixteen threads poll: a dead unit, a stalled link, a healthy unit.
    {"ClosingDead300ms", Kind::Dead, Mode::Closing, 0ms, Also::Nothing, 0, false, 0ms, 0, 300ms},
    {"ClosingDead2s", Kind::Dead, Mode::Closing, 0ms, Also::Nothing, 0, false, 0ms, 0, 2000ms},
    {"ClosingStalled300ms", Kind::Silent, Mode::Closing, 0ms, Also::Nothing, 0, false, 0ms, 0,
     300ms},
    {"ClosingStalled2s", Kind::Silent, Mode::Closing, 0ms, Also::Nothing, 0, false, 0ms, 0,
     2000ms},
    {"ClosingHealthy", Kind::Healthy, Mode::Closing},
    // Disconnect while sixteen threads poll a link that takes no byte: every write waits out
    // the send time-out.
    {"ClosingUnwritable200ms", Kind::Unwritable, Mode::Closing, 0ms, Also::Nothing, 0, false, 0ms,
     0, 300ms, 200ms},
    {"ClosingUnwritable500ms", Kind::Unwritable, Mode::Closing, 0ms, Also::Nothing, 0, false, 0ms,
     0, 300ms, 500ms},
    {"ClosingUnwritable1s", Kind::Unwritable, Mode::Closing, 0ms, Also::Nothing, 0, false, 0ms, 0,
     300ms, 1000ms},
    {"ClosingUnwritable3s", Kind::Unwritable, Mode::Closing, 0ms, Also::Nothing, 0, false, 0ms, 0,
     300ms, 3000ms},
};


inline std::string RowName(const ::testing::TestParamInfo<std::tuple<Transport, Case>>& info) {
    return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

}  // namespace Nyx::Testing::Replies
