#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <optional>

#include "SequenceWorld.h"
#include "nyx/transfers/SequenceDownload.h"
#include "nyx/transfers/SequenceManager.h"

namespace Nyx::Testing {
namespace {

using Bytes = Sim::Bytes;

class SequenceEvents : public EventRecorder {
  public:
    void Attach(SequenceManager& m, std::vector<int> events = {0, 1, 2, 3, 4}) {
        for (int e : events) m.Subscribe(e, this);
        manager_ = &m;
        events_ = events;
    }
    void Detach() {
        if (manager_ == nullptr) return;
        for (int e : events_) manager_->Unsubscribe(e, this);
        manager_ = nullptr;
    }

  private:
    SequenceManager* manager_ = nullptr;
    std::vector<int> events_;
};

class SequenceManagerTest : public SequenceWorld {
  protected:
    // Mask requests as (address, payload value).
    std::vector<std::pair<uint16_t, uint32_t>> Masks() const {
        std::vector<std::pair<uint16_t, uint32_t>> out;
        for (const auto& r : Sent(25)) out.push_back({r.addr, Sim::ReadLe(r.payload, 0, 4)});
        return out;
    }
    void Store(const ImageSequence& s) {
        SequenceDownload d(sys, s);
        ASSERT_TRUE(d.Download(false));
    }
    // StartQueue returns false, saying why in one line, and that line is `line`.
    static void ExpectStartFails(SequenceManager& manager, const char* line) {
        LogCapture log;
        EXPECT_FALSE(manager.StartQueue({}));
        const auto lines = log.Lines();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& l) {
                                    return l.rfind("error Sequence Playback failed: ", 0) == 0;
                                }),
                  1);
        EXPECT_TRUE(log.Has(line));
    }
};

TEST_F(SequenceManagerTest, StartQueueSendsThePlaySettings) {
    struct Case {
        const char* name;
        SequenceManager::PlayConfiguration config;
        int startMode;
        Bytes payload;
    };
    SequenceManager::PlayConfiguration all;
    all.ClockSource = 1;
    all.TriggerMode = 2;
    all.PolarityA = 1;
    all.PolarityB = 1;
    SequenceManager::PlayConfiguration odd;
    odd.TriggerMode = 7;
    const Case cases[] = {
        {"defaults", {}, 0, {0x03, 0x00, 0x01}},
        {"every option", all, 2, {0x06, 0x03, 0x04}},
        {"trigger mode out of range", odd, 1, {0x00, 0x00, 0x02}},
    };
    SequenceManager manager(sys);
    for (const auto& c : cases) {
        unit.Log().Clear();
        EXPECT_TRUE(manager.StartQueue(c.config, c.startMode)) << c.name;
        const auto w = Writes();
        ASSERT_EQ(w.size(), 2u) << c.name;
        EXPECT_EQ(w[0], SynthReg72()) << c.name;
        const auto start = Sent(24, 0);
        ASSERT_EQ(start.size(), 1u) << c.name;
        EXPECT_EQ(start[0].payload, c.payload) << c.name;
    }
}

TEST_F(SequenceManagerTest, StartQueueIsTrueOnlyWhenTheControllerAcceptsIt) {
    UseShortTimeouts();
    SequenceManager manager(sys);
    unit.Inject(Sim::Fault::Refused().On(24));
    EXPECT_FALSE(manager.StartQueue({}));
    unit.Inject(Sim::Fault::NoReply().On(24));
    EXPECT_FALSE(manager.StartQueue({}));
    EXPECT_TRUE(manager.StartQueue({}));
}

TEST_F(SequenceManagerTest, PlaybackNeedsAControllerThatPlaysSequences) {
    {
        Controller({true, 2, 46});
        SequenceManager manager(sys);
        unit.Log().Clear();
        EXPECT_FALSE(manager.StartQueue({}));
        Flush();
        EXPECT_EQ(unit.Log().Size(), 1u) << "only the flush reached the unit";
    }
    Controller({false, 2, 47});
    SequenceManager manager(sys);
    unit.Log().Clear();
    // Each false says why in one line.
    const auto oneLine = [](const std::function<bool()>& call, const char* line) {
        LogCapture log;
        EXPECT_FALSE(call());
        EXPECT_EQ(log.Lines(), std::vector<std::string>{line});
    };
    EXPECT_FALSE(manager.StartQueue({}));
    oneLine([&] { return manager.Stop(); },
            "error Sequence Stop not sent: the controller has no fast transfer");
    oneLine([&] { return manager.StopAtEnd(); },
            "error Sequence Stop at End not sent: the controller has no fast transfer");
    oneLine([&] { return manager.Pause(); },
            "error Sequence Pause not sent: the controller has no fast transfer");
    oneLine([&] { return manager.Resume(); },
            "error Sequence Resume not sent: the controller has no fast transfer");
    Flush();
    EXPECT_EQ(unit.Log().Size(), 1u) << "only the flush reached the unit";
    sys.SetController(NyxController());
    SequenceManager invalid(sys);
    EXPECT_EQ(invalid.GetQueueCount(), 0xFFFF);
    oneLine([&] { return invalid.ClearQueue(); },
            "error Sequence request not sent: no identified controller");
}

// A start that cannot be made says why, once: boards never identified, a connection closed.
TEST_F(SequenceManagerTest, StartQueueThatCannotStartSaysWhy) {
    {
        SequenceManager closed(sys);
        cm.Disconnect();
        LogCapture log;
        EXPECT_FALSE(closed.StartQueue({}));
        EXPECT_EQ(log.Lines(), std::vector<std::string>{
                                   "error Sequence Playback failed: the system is not connected"});
    }
    sys.SetController(NyxController());
    SequenceManager unidentified(sys);
    LogCapture log;
    EXPECT_FALSE(unidentified.StartQueue({}));
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"error Sequence Playback failed: no identified "
                                                    "controller and synthesiser"});
}

// Every other start that cannot be made says why in one line too.
TEST_F(SequenceManagerTest, RefusedStartsSayWhy) {
    UseShortTimeouts();
    struct Case {
        const char* what;
        ControllerModel controller;
        std::optional<Sim::Fault> reply;
        const char* line;
    } const cases[] = {
        {"revision 46", {true, 2, 46}, std::nullopt,
         "error Sequence Playback failed: Require Controller F/W revision > 46. Yours = 46"},
        {"no fast transfer", {false, 2, 47}, std::nullopt,
         "error Sequence Playback failed: the controller has no fast transfer"},
        {"start refused", {true, 2, 80}, Sim::Fault::Refused().On(24),
         "error Sequence Playback failed: the controller did not accept the start"},
        {"start flagged", {true, 2, 80}, Sim::Fault::ErrorFlag().On(24),
         "error Sequence Playback failed: the controller did not accept the start"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Controller(c.controller);
        SequenceManager manager(sys);
        if (c.reply) unit.Inject(*c.reply);
        ExpectStartFails(manager, c.line);
    }
}

// The unit refuses, flags or does not answer the synthesiser's playback set-up: StartQueue
// returns false with one log line and raises nothing, no start request follows the set-up, and
// the manager is idle for the next start.
TEST_F(SequenceManagerTest, SetUpNotTakenSendsNoStart) {
    UseShortTimeouts();
    struct Case {
        const char* what;
        Sim::Fault fault;
        const char* line;
    } const cases[] = {
        {"refused", Sim::Fault::Refused(),
         "error Sequence Playback failed: the unit refused the playback set-up"},
        {"flagged", Sim::Fault::ErrorFlag(),
         "error Sequence Playback failed: the unit refused the playback set-up"},
        {"unanswered", Sim::Fault::NoReply(),
         "error Sequence Playback failed: the playback set-up was not answered"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SequenceManager manager(sys);
        SequenceEvents events;
        events.Attach(manager);
        Flush();
        unit.Log().Clear();
        unit.Inject(Sim::Fault(c.fault).At(7, 72));
        ExpectStartFails(manager, c.line);
        Flush();
        ASSERT_EQ(Sent(7, 72).size(), 1u) << "the set-up never reached the unit";
        EXPECT_TRUE(Sent(24).empty()) << "a start followed the set-up the unit did not take";
        EXPECT_TRUE(events.Events().empty());

        unit.Log().Clear();
        EXPECT_TRUE(manager.StartQueue({})) << "busy after a failed start";
        EXPECT_EQ(Sent(24, 0).size(), 1u);
        // The unit's queue is empty: it answers that start with its error, which ends it here
        // rather than in the next case.
        EXPECT_TRUE(events.WaitForCount(SequenceEvent::SequenceError, 1));
        events.Detach();
    }
}

// The end report cannot come: the unit refuses, flags or does not answer its mask request (alone,
// or inside a run of mask requests, where the matcher takes the next one's answer for it), or
// the connection carries no reports at all. The manager does not wait for that report: its queue
// plays and its end comes by the status (or, flagged, by the report the unit sends all the
// same), once, and the manager is free for the next start at once.
TEST_F(SequenceManagerTest, EndMaskNotTakenLeavesTheManagerFree) {
    using namespace std::chrono_literals;
    UseShortTimeouts();
    struct Case {
        const char* what;
        std::optional<Sim::Fault> mask;
        std::vector<int> events;  // subscribed in this order, one mask request each
    };
    const std::vector<int> end = {SequenceEvent::SequenceFinished};
    const std::vector<int> run = {SequenceEvent::SequenceStart, SequenceEvent::SequenceFinished,
                                  SequenceEvent::SequenceError, SequenceEvent::ToneEntry};
    const Case cases[] = {
        {"mask refused", Sim::Fault::Refused(), end},
        {"mask flagged", Sim::Fault::ErrorFlag(), end},
        {"mask unanswered", Sim::Fault::NoReply(), end},
        {"mask unanswered in a run", Sim::Fault::NoReply(), run},
        {"connection without an interrupt path", std::nullopt, end},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        cm.SetInterruptPath(c.mask.has_value());
        SequenceManager manager(sys);
        SequenceEvents ev;
        Store(Sequence({1}));  // the download's own mask requests go before the fault
        if (c.mask) {
            // The end report's request: the first of the run, or the second.
            if (c.events.front() != SequenceEvent::SequenceFinished)
                unit.Inject(Sim::Fault().At(25, 1));
            unit.Inject(Sim::Fault(*c.mask).At(25, 1));
        }
        ev.Attach(manager, c.events);
        for (std::size_t round = 1; round <= 2; ++round) {
            SCOPED_TRACE(round);
            if (round > 1) Store(Sequence({2}));
            ASSERT_TRUE(manager.StartQueue({})) << "busy after a playback whose end it cannot hear";
            // A read the unit takes from now on comes after the start: it sees the queue play.
            const std::size_t reads = Sent(17, 54).size();
            ASSERT_TRUE(WaitUntil([&] { return Sent(17, 54).size() > reads; }))
                << "the status is read at the polled pace";
            unit.Advance(1ms);
            ASSERT_TRUE(ev.WaitForCount(SequenceEvent::SequenceFinished, round));
        }
        // And with its first playback still under way.
        Store(Sequence({3, 4}));
        ASSERT_TRUE(manager.StartQueue({}));
        EXPECT_TRUE(manager.StartQueue({}));
        EXPECT_EQ(unit.PendingFaults(), 0u);
        ev.Detach();
        ASSERT_TRUE(manager.Stop(1));
        ASSERT_TRUE(WaitUntil([&] { return !sequences.Playing(); }));
        ASSERT_TRUE(manager.ClearQueue());
    }
}

TEST_F(SequenceManagerTest, StopPauseAndResumeRequests) {
    struct Case {
        const char* name;
        std::function<bool(SequenceManager&)> op;
        uint16_t addr;
        Bytes payload;
    };
    const Case cases[] = {
        {"force stop", [](SequenceManager& m) { return m.Stop(1); }, 2, {0}},
        {"graceful stop", [](SequenceManager& m) { return m.Stop(0); }, 2, {1}},
        {"stop, mode 2", [](SequenceManager& m) { return m.Stop(2); }, 2, {1}},
        {"stop at end", [](SequenceManager& m) { return m.StopAtEnd(); }, 2, {2}},
        {"immediate pause", [](SequenceManager& m) { return m.Pause(1); }, 3, {0}},
        {"pause after entry", [](SequenceManager& m) { return m.Pause(0); }, 3, {1}},
        {"resume", [](SequenceManager& m) { return m.Resume(); }, 4, {}},
    };
    SequenceManager manager(sys);
    for (const auto& c : cases) {
        unit.Log().Clear();
        EXPECT_TRUE(c.op(manager)) << c.name;
        Flush();
        const auto seen = Sent(24);
        ASSERT_EQ(seen.size(), 1u) << c.name;
        EXPECT_EQ(seen[0].addr, c.addr) << c.name;
        EXPECT_EQ(seen[0].payload, c.payload) << c.name;
    }
}

TEST_F(SequenceManagerTest, SubscribingEnablesTheEventsInterrupt) {
    {
        SequenceManager manager(sys);
        SequenceEvents tone, record;
        manager.Subscribe(3, &tone);
        manager.Subscribe(4, &record);
        Flush();
        EXPECT_EQ(Masks(), (std::vector<std::pair<uint16_t, uint32_t>>{{1, 0x20}, {1, 0}}));
        manager.Unsubscribe(3, &tone);
        manager.Unsubscribe(4, &record);
        Flush();
    }
    Controller({true, 2, 37});
    unit.Log().Clear();
    SequenceManager old(sys);
    SequenceEvents tone;
    old.Subscribe(3, &tone);
    Flush();
    EXPECT_TRUE(Masks().empty()) << "revision 37 has no such bit";
    old.Unsubscribe(3, &tone);
}

TEST_F(SequenceManagerTest, BitIsClearedWhenItsLastListenerOnTheConnectionLeaves) {
    auto first = std::make_unique<SequenceManager>(sys);
    SequenceManager second(sys);
    SequenceEvents a, b, c;
    first->Subscribe(1, &a);
    first->Subscribe(1, &b);
    second.Subscribe(1, &c);
    Flush();
    unit.Log().Clear();
    first->Unsubscribe(1, &a);
    first.reset();  // b leaves with its manager
    Flush();
    EXPECT_TRUE(Masks().empty()) << "the other manager still listens";
    second.Unsubscribe(1, &c);
    Flush();
    EXPECT_EQ(Masks(), (std::vector<std::pair<uint16_t, uint32_t>>{{0, 0xFFFFFFFBu}}));
}

TEST_F(SequenceManagerTest, QueueReadsAndEdits) {
    SequenceManager manager(sys);
    ImageSequence a = Sequence({1, 2});
    ImageSequence b = Sequence({3});
    Store(a);
    Store(b);
    EXPECT_EQ(manager.GetQueueCount(), 2);
    std::array<uint8_t, 16> id{};
    ASSERT_TRUE(manager.GetQueueEntry(1, id));
    EXPECT_EQ(id, b.GetUUID());
    EXPECT_FALSE(manager.GetQueueEntry(2, id)) << "refused";

    ASSERT_TRUE(manager.UpdateTermination(a, 2, 5));
    ASSERT_TRUE(manager.UpdateTermination(b, 3, &a));
    EXPECT_FALSE(manager.UpdateTermination(a, 4, static_cast<const ImageSequence*>(nullptr)));
    EXPECT_EQ(a.GetTerminationAction(), 2) << "a null target changes nothing";
    EXPECT_EQ(a.GetTerminationValue(), 5);
    EXPECT_EQ(b.GetTerminationTarget(), &a);
    Flush();
    const auto sa = sequences.Stored(SimUuid(a.GetUUID()));
    const auto sb = sequences.Stored(SimUuid(b.GetUUID()));
    ASSERT_TRUE(sa && sb);
    EXPECT_EQ(sa->action, 2);
    EXPECT_EQ(sa->value, 5u);
    EXPECT_EQ(sb->target, SimUuid(a.GetUUID()));
    const auto edits = Sent(23);
    EXPECT_EQ(edits[edits.size() - 2].payload.size(), 21u);
    EXPECT_EQ(edits.back().payload.size(), 37u);

    ASSERT_TRUE(manager.ClearQueue());
    EXPECT_EQ(manager.GetQueueCount(), 0);
    ASSERT_TRUE(manager.SequenceRequest4(b));
    EXPECT_EQ(sequences.Queue(), std::vector<Sim::Uuid>{SimUuid(b.GetUUID())});
    EXPECT_FALSE(manager.SequenceRequest4(std::array<uint8_t, 16>{})) << "unknown to the unit";
    EXPECT_TRUE(manager.SequenceRequest9(a, b));
    EXPECT_TRUE(manager.SequenceRequest10(a));
    Flush();
    EXPECT_EQ(Sent(23).back().context, 10);
}

// The reads are taken by their leading bytes: a reply longer than asked is read, one shorter or
// flagged is not.
TEST_F(SequenceManagerTest, RepliesAreReadByTheirLeadingBytes) {
    SequenceManager manager(sys);
    ImageSequence stored = Sequence({1});
    Store(stored);
    SequenceEvents ev;
    manager.Subscribe(SequenceEvent::SequenceRecord, &ev);
    ASSERT_TRUE(manager.ReadSequenceRecord());
    const RecordedEvent record = ev.Of(SequenceEvent::SequenceRecord).at(0);
    ASSERT_EQ(record.bytes.size(), 16u);

    struct Read {
        const char* name;
        std::size_t length;  // asked
        std::function<bool(SequenceManager&)> good;
    };
    const Read reads[] = {
        {"queue count", 2, [](SequenceManager& m) { return m.GetQueueCount() == 1; }},
        {"queue entry", 16,
         [&](SequenceManager& m) {
             std::array<uint8_t, 16> id{};
             return m.GetQueueEntry(0, id) && id == stored.GetUUID();
         }},
        {"play record", 21,
         [&](SequenceManager& m) {
             ev.Clear();
             const bool ok = m.ReadSequenceRecord();
             const auto raised = ev.Of(SequenceEvent::SequenceRecord);
             // A refused read that raised a record anyway counts as read, so the case fails.
             if (!ok) return !raised.empty();
             return raised == std::vector<RecordedEvent>{record};
         }},
    };
    struct Reply {
        const char* name;
        std::function<std::optional<Sim::Fault>(std::size_t length)> fault;
        bool read;
    };
    const Reply replies[] = {
        {"as asked", [](std::size_t) { return std::nullopt; }, true},
        {"longer", [](std::size_t) { return Sim::Fault::Padded(5); }, true},
        {"a byte short", [](std::size_t n) { return Sim::Fault::Truncated(n - 1); }, false},
        {"error flag", [](std::size_t) { return Sim::Fault::ErrorFlag(); }, false},
    };
    for (const Read& r : reads) {
        for (const Reply& reply : replies) {
            SCOPED_TRACE(std::string(r.name) + ", " + reply.name);
            if (auto f = reply.fault(r.length)) unit.Inject(f->On(23));
            EXPECT_EQ(r.good(manager), reply.read);
            EXPECT_EQ(unit.PendingFaults(), 0u);
        }
    }
    manager.Unsubscribe(SequenceEvent::SequenceRecord, &ev);
}

TEST_F(SequenceManagerTest, PlaybackRaisesTheControllersEvents) {
    SequenceManager manager(sys);
    SequenceEvents ev;
    ev.Attach(manager);
    ImageSequence s = Sequence({1}, true);
    Store(s);
    ASSERT_TRUE(manager.StartQueue({}));
    ASSERT_TRUE(ev.WaitForCount(0, 1));
    unit.Advance(std::chrono::milliseconds(1));  // the tone entry starts
    ASSERT_TRUE(ev.WaitForCount(3, 1));
    unit.Advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(ev.WaitForCount(1, 1));
    ASSERT_TRUE(manager.StartQueue({}));  // nothing left queued
    ASSERT_TRUE(ev.WaitForCount(2, 1));

    const auto start = ev.Of(0).at(0);
    EXPECT_EQ(start.param, 0);
    ASSERT_EQ(start.bytes.size(), 21u);
    EXPECT_TRUE(std::equal(start.bytes.begin() + 5, start.bytes.end(), s.GetUUID().begin()));
    EXPECT_EQ(ev.Of(3).at(0).param, 7) << "the tone entry's index";
    EXPECT_EQ(ev.Of(1).at(0).param, 2) << "entries played";
    EXPECT_EQ(ev.Of(2).at(0).param, 1);

    ASSERT_TRUE(manager.ReadSequenceRecord());
    const auto record = ev.Of(4).at(0);
    EXPECT_EQ(record.param, 2);
    EXPECT_EQ(record.bytes.size(), 16u);
    ev.Detach();
}

TEST_F(SequenceManagerTest, StartReportsShorterThanFiveBytesAreIgnored) {
    SequenceManager manager(sys);
    SequenceEvents ev;
    ev.Attach(manager, {0, 1});
    Flush();
    unit.RaiseInterrupt(1, Bytes(3, 9));
    unit.RaiseInterrupt(1, Bytes(21, 4));
    unit.RaiseInterrupt(2, Sim::Le16(6));
    ASSERT_TRUE(ev.WaitForCount(1, 1));
    ASSERT_TRUE(ev.WaitForCount(0, 1));
    // In the unit's order, whatever the form each report is handed on in.
    EXPECT_EQ(ev.Events(),
              (std::vector<RecordedEvent>{{0, 0, 0, Bytes(21, 4), 3}, {1, 6, 0, {}, 1}}));
    ev.Detach();
}

// The end of sequence playback is backed up by the controller's status, as an image's is: an
// end whose interrupt never arrives (the unit's mask lost the bit, so it sent none) is reported
// once, with 0; one whose interrupt came is not reported again, whether more of the queue plays
// after it or not.
TEST_F(SequenceManagerTest, StatusBacksUpTheEndInterrupts) {
    using namespace std::chrono_literals;
    auto manager = std::make_unique<SequenceManager>(sys);
    SequenceEvents ev;
    ev.Attach(*manager, {SequenceEvent::SequenceFinished});
    const auto reads = [&] { return Sent(17, 54).size(); };
    const auto loseEndInterrupts = [&] {
        unit.WithState([](Sim::UnitState& s) { s.interruptMask &= ~0x4u; });
    };
    // Wide enough apart for an end interrupt to arrive between two reads on a loaded machine.
    backstop.Set(100ms);

    // Two sequences queued: the first one's end comes by interrupt, the second one's is lost.
    Store(Sequence({1}));
    Store(Sequence({2}));
    ASSERT_TRUE(manager->StartQueue({}));
    ASSERT_TRUE(WaitUntil([&] { return reads() >= 1; }));
    unit.Advance(1ms);  // the first sequence's one entry
    ASSERT_TRUE(ev.WaitForCount(SequenceEvent::SequenceFinished, 1));
    std::size_t after = reads();
    ASSERT_TRUE(WaitUntil([&] { return reads() >= after + 2; })) << "the second one plays on";
    loseEndInterrupts();
    unit.Advance(1ms);
    ASSERT_TRUE(ev.WaitForCount(SequenceEvent::SequenceFinished, 2));
    EXPECT_FALSE(sequences.Playing());

    // One sequence whose end interrupt comes: the status reads that follow the end, whether
    // they reach the unit before its interrupt reaches the kit or after, add no end of their own.
    unit.WithState([](Sim::UnitState& s) { s.interruptMask |= 0x4u; });
    Store(Sequence({3}));
    ASSERT_TRUE(manager->StartQueue({}));
    after = reads();
    unit.Advance(1ms);
    ASSERT_TRUE(ev.WaitForCount(SequenceEvent::SequenceFinished, 3));
    ASSERT_TRUE(WaitUntil([&] { return reads() >= after + 2; }));

    // A last one whose interrupt is lost: it alone adds an end, once a read has seen it play.
    loseEndInterrupts();
    Store(Sequence({4}));
    ASSERT_TRUE(manager->StartQueue({}));
    after = reads();
    ASSERT_TRUE(WaitUntil([&] { return reads() >= after + 1; }));
    unit.Advance(1ms);
    ASSERT_TRUE(ev.WaitForCount(SequenceEvent::SequenceFinished, 4));
    ev.Detach();
    manager.reset();  // nothing is raised after this
    const auto values = [&] {
        std::vector<int> out;
        for (const auto& e : ev.Of(SequenceEvent::SequenceFinished)) out.push_back(e.param);
        return out;
    };
    EXPECT_EQ(values(), (std::vector<int>{1, 0, 1, 0})) << "entries played, or 0 from the status";
}

// A pause is never taken for an end, and a connection lost during playback ends it once, with
// -1: the end was not seen.
TEST_F(SequenceManagerTest, PauseIsNoEndAndALostConnectionEndsUnseen) {
    using namespace std::chrono_literals;
    SequenceManager manager(sys);
    SequenceEvents ev;
    ev.Attach(manager, {SequenceEvent::SequenceFinished});
    backstop.Set(20ms);
    Store(Sequence({1, 2}));
    ASSERT_TRUE(manager.StartQueue({}));
    ASSERT_TRUE(manager.Pause(1));
    ASSERT_TRUE(WaitUntil([&] { return sequences.Paused(); }));
    ASSERT_TRUE(manager.Resume());
    ASSERT_TRUE(WaitUntil([&] { return !sequences.Paused(); }));
    const std::size_t reads = Sent(17, 54).size();
    ASSERT_TRUE(WaitUntil([&] { return Sent(17, 54).size() > reads; })) << "read again";
    EXPECT_TRUE(ev.Of(SequenceEvent::SequenceFinished).empty());

    cm.Disconnect();
    ASSERT_TRUE(ev.WaitForCount(SequenceEvent::SequenceFinished, 1));
    EXPECT_EQ(ev.Of(SequenceEvent::SequenceFinished).at(0).param, -1);
    ev.Detach();
}

// A connection closed and opened again at once, before the backstop looks, still ends the
// playback once, unseen; the end interrupt the unit sends over the new connection when that
// playback does end adds nothing, and the next playback's end is its own again.
TEST_F(SequenceManagerTest, ConnectionOpenedAgainEndsThePlaybackOnceUnseen) {
    using namespace std::chrono_literals;
    SequenceManager manager(sys);
    SequenceEvents ev;
    ev.Attach(manager, {SequenceEvent::SequenceFinished});
    // After the manager's receiver: it sees an interrupt once the manager has.
    watcher.Attach(cm, {MessageEvent::ControllerInterrupt});
    Store(Sequence({1}));
    ASSERT_TRUE(manager.StartQueue({}));
    cm.Disconnect();
    cm.Connect("link");
    ASSERT_TRUE(cm.IsOpen());
    ASSERT_TRUE(ev.WaitForCount(SequenceEvent::SequenceFinished, 1));
    EXPECT_EQ(ev.Of(SequenceEvent::SequenceFinished).at(0).param, -1);

    // Opening again set the end's mask bit the manager still listens for.
    ASSERT_TRUE(WaitUntil([&] { return unit.InterruptEnabled(Sim::Sequences::Interrupt::Finished); }));
    unit.Advance(1ms);  // the sequence the unit played on ends
    // Heard before the next start: a report that comes after it is that playback's.
    ASSERT_TRUE(watcher.WaitForCount(MessageEvent::ControllerInterrupt, 1));
    Store(Sequence({2, 3}));
    ASSERT_TRUE(manager.StartQueue({}));
    unit.Advance(1ms);
    unit.Advance(1ms);
    ASSERT_TRUE(ev.WaitForCount(SequenceEvent::SequenceFinished, 2));
    ev.Detach();
    const auto values = [&] {
        std::vector<int> out;
        for (const auto& e : ev.Of(SequenceEvent::SequenceFinished)) out.push_back(e.param);
        return out;
    };
    EXPECT_EQ(values(), (std::vector<int>{-1, 2})) << "entries played by the second playback";
}

// Records the manager's events; a handler of them may act on the manager.
using ActingHandler = ActingOn<SequenceEvents>;

// The obvious use of the end: queue and start the next sequence from its handler. Both calls
// wait for the unit's replies; they return, the next sequence plays, and the connection closes
// as usual afterwards.
TEST_F(SequenceManagerTest, StartQueueFromAFinishedHandlerStartsTheNextQueue) {
    using namespace std::chrono_literals;
    ActingHandler h;
    SequenceManager manager(sys);
    ImageSequence a = Sequence({1});
    ImageSequence b = Sequence({2});
    Store(a);
    Store(b);
    ASSERT_TRUE(manager.ClearQueue());
    ASSERT_TRUE(manager.SequenceRequest4(a));
    std::atomic<bool> queued{false}, started{false};
    h.On(SequenceEvent::SequenceFinished, [&] {
        queued = manager.SequenceRequest4(b);
        started = manager.StartQueue({});
    });
    h.Attach(manager, {SequenceEvent::SequenceFinished});
    ASSERT_TRUE(manager.StartQueue({}));
    unit.Advance(1ms);  // a's one entry
    ASSERT_TRUE(h.WaitActed()) << "the handler's calls do not return";
    EXPECT_TRUE(queued);
    EXPECT_TRUE(started);
    ASSERT_TRUE(WaitUntil([&] { return sequences.PlayingSequence() == SimUuid(b.GetUUID()); }));
    unit.Advance(1ms);
    ASSERT_TRUE(h.WaitForCount(SequenceEvent::SequenceFinished, 2));
    h.Detach();
    cm.Disconnect();
    EXPECT_FALSE(cm.IsOpen());
}

// A controller need not set the playing bit while a sequence plays: the status then never
// shows an end, however many reads see it idle; the end comes by interrupt, once.
TEST_F(SequenceManagerTest, NoEndFromTheStatusOfAControllerThatNeverShowsPlaying) {
    using namespace std::chrono_literals;
    sequences.ShowPlayingBit(false);
    SequenceManager manager(sys);
    SequenceEvents ev;
    ev.Attach(manager, {SequenceEvent::SequenceFinished, SequenceEvent::ToneEntry});
    const auto reads = [&] { return Sent(17, 54).size(); };
    backstop.Set(20ms);
    Store(Sequence({1}));
    ASSERT_TRUE(manager.StartQueue({}));
    const std::size_t before = reads();
    ASSERT_TRUE(WaitUntil([&] { return reads() >= before + 4; })) << "read while it plays";
    // Whatever those reads made the manager raise is raised before the tone entry.
    unit.RaiseInterrupt(Sim::Sequences::Interrupt::Tone, Sim::Le16(9));
    ASSERT_TRUE(ev.WaitForCount(SequenceEvent::ToneEntry, 1));
    EXPECT_TRUE(ev.Of(SequenceEvent::SequenceFinished).empty());
    EXPECT_TRUE(sequences.Playing());

    unit.Advance(1ms);
    ASSERT_TRUE(ev.WaitForCount(SequenceEvent::SequenceFinished, 1));
    EXPECT_EQ(ev.Of(SequenceEvent::SequenceFinished).at(0).param, 1) << "entries played";
    ev.Detach();
}

// The status tells an end whose interrupt is late (it comes long after the first idle read):
// the interrupt, when it comes, is not reported as a second end.
TEST_F(SequenceManagerTest, LateEndInterruptIsNotASecondEnd) {
    using namespace std::chrono_literals;
    SequenceManager manager(sys);
    SequenceEvents ev, starts;
    ev.Attach(manager, {SequenceEvent::SequenceFinished, SequenceEvent::ToneEntry});
    // The unit reports its starts: the next playback's tone entries come after its start.
    starts.Attach(manager, {SequenceEvent::SequenceStart});
    // After the manager's receiver: it sees an interrupt once the manager has.
    watcher.Attach(cm, {MessageEvent::ControllerInterrupt});
    const auto reads = [&] { return Sent(17, 54).size(); };
    backstop.Set(50ms);
    unit.DelayInterrupts(Sim::Sequences::Interrupt::Finished);
    Store(Sequence({1}));
    ASSERT_TRUE(manager.StartQueue({}));
    const std::size_t before = reads();
    ASSERT_TRUE(WaitUntil([&] { return reads() >= before + 1; })) << "a read sees it play";
    unit.Advance(1ms);
    ASSERT_TRUE(ev.WaitForCount(SequenceEvent::SequenceFinished, 1, 10s));
    EXPECT_EQ(ev.Of(SequenceEvent::SequenceFinished).at(0).param, 0) << "told by the status";

    // A tone report behind it belongs to no playback either.
    ASSERT_EQ(unit.DeliverDelayedInterrupts(), 1u);
    unit.RaiseInterrupt(Sim::Sequences::Interrupt::Tone, Sim::Le16(9));
    ASSERT_TRUE(watcher.WaitForCount(MessageEvent::ControllerInterrupt, 2));

    // The next playback's end interrupt is its own again; what the late reports would have
    // raised would have come before it.
    unit.DelayInterrupts(Sim::Sequences::Interrupt::Finished, false);
    Store(Sequence({2}));
    ASSERT_TRUE(manager.StartQueue({}));
    unit.Advance(1ms);
    ASSERT_TRUE(ev.WaitForCount(SequenceEvent::SequenceFinished, 2));
    EXPECT_EQ(ev.Of(SequenceEvent::SequenceFinished).at(1).param, 1);
    EXPECT_TRUE(ev.Of(SequenceEvent::ToneEntry).empty());
    ev.Detach();
    starts.Detach();
}

// A handler of the end that the status told (on the manager's thread, not the watch's) destroys
// the manager: it returns, nothing more is raised, and the connection carries on.
TEST_F(SequenceManagerTest, DestroyedFromABackstopRaisedHandler) {
    using namespace std::chrono_literals;
    ActingHandler h;
    auto manager = std::make_unique<SequenceManager>(sys);
    h.On(SequenceEvent::SequenceFinished, [&] { manager.reset(); });
    manager->Subscribe(SequenceEvent::SequenceFinished, &h);
    Flush();
    unit.WithState([](Sim::UnitState& s) { s.interruptMask &= ~0x4u; });  // its end is lost
    const auto reads = [&] { return Sent(17, 54).size(); };
    backstop.Set(20ms);
    Store(Sequence({1}));
    ASSERT_TRUE(manager->StartQueue({}));
    const std::size_t before = reads();
    ASSERT_TRUE(WaitUntil([&] { return reads() >= before + 1; }));
    unit.Advance(1ms);
    ASSERT_TRUE(h.WaitActed());
    EXPECT_EQ(manager, nullptr);
    EXPECT_EQ(h.Of(SequenceEvent::SequenceFinished), (std::vector<RecordedEvent>{{1, 0, 0, {}, 1}}));
    EXPECT_TRUE(IsGoodReply(cm.SendMsgBlocking(HostReport(17, 0x80, 0))));
}

// A handler on the connection's parser thread destroys a manager whose status read is waiting
// for its reply, which that very thread would read: the destruction waits for the read, which
// gives up once the parser is plainly held up, so the handler returns.
TEST_F(SequenceManagerTest, DestroyedFromAParserThreadHandlerWhileItsStatusReadWaits) {
    using namespace std::chrono_literals;
    struct Destroying : IEventHandler {
        std::unique_ptr<SequenceManager>* owner = nullptr;
        std::promise<void> done;
        std::atomic<bool> called{false};
        using IEventHandler::EventAction;
        void EventAction(void*, const int, const int) override {
            if (called.exchange(true)) return;
            owner->reset();
            done.set_value();
        }
    } h;
    auto manager = std::make_unique<SequenceManager>(sys);
    h.owner = &manager;
    backstop.Set(20ms);
    Store(Sequence({1}));
    ASSERT_TRUE(manager->StartQueue({}));
    unit.Inject(Sim::Fault::Late(1s).At(17, 54));
    ASSERT_TRUE(WaitUntil([&] { return unit.PendingFaults() == 0; })) << "the read waits";
    cm.MessageEventSubscribe(MessageEvent::ControllerInterrupt, &h);
    ASSERT_TRUE(front.SendInterrupt(9, {}));
    ASSERT_EQ(h.done.get_future().wait_for(10s), std::future_status::ready);
    cm.MessageEventUnsubscribe(MessageEvent::ControllerInterrupt, &h);
    EXPECT_EQ(manager, nullptr);
    EXPECT_TRUE(IsGoodReply(cm.SendMsgBlocking(HostReport(17, 0x80, 0))));
}

}  // namespace
}  // namespace Nyx::Testing
