#include <gtest/gtest.h>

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
    EXPECT_FALSE(manager.StartQueue({}));
    EXPECT_FALSE(manager.Stop());
    EXPECT_FALSE(manager.Pause());
    EXPECT_FALSE(manager.Resume());
    Flush();
    EXPECT_EQ(unit.Log().Size(), 1u) << "only the flush reached the unit";
    sys.SetController(NyxController());
    SequenceManager invalid(sys);
    EXPECT_EQ(invalid.GetQueueCount(), 0xFFFF);
    EXPECT_FALSE(invalid.ClearQueue());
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

TEST_F(SequenceManagerTest, RepliesOfTheWrongLengthAreNotRead) {
    SequenceManager manager(sys);
    Store(Sequence({1}));
    unit.Inject(Sim::Fault::Truncated(1).On(23));
    EXPECT_EQ(manager.GetQueueCount(), 0);
    unit.Inject(Sim::Fault::ErrorFlag().On(23));
    EXPECT_EQ(manager.GetQueueCount(), 0);
    EXPECT_EQ(manager.GetQueueCount(), 1);
    std::array<uint8_t, 16> id{};
    unit.Inject(Sim::Fault::Truncated(15).On(23));
    EXPECT_FALSE(manager.GetQueueEntry(0, id));
    SequenceEvents ev;
    manager.Subscribe(4, &ev);
    unit.Inject(Sim::Fault::Truncated(20).On(23));
    EXPECT_FALSE(manager.ReadSequenceRecord());
    EXPECT_TRUE(ev.Events().empty());
    manager.Unsubscribe(4, &ev);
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
    // The two forms of report may be handed on in either order.
    ASSERT_TRUE(ev.WaitForCount(1, 1));
    ASSERT_TRUE(ev.WaitForCount(0, 1));
    EXPECT_EQ(ev.Of(0), (std::vector<RecordedEvent>{{0, 0, 0, Bytes(21, 4), 3}}));
    EXPECT_EQ(ev.Of(1), (std::vector<RecordedEvent>{{1, 6, 0, {}, 1}}));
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

    // A last one whose interrupt is lost: it alone adds an end.
    loseEndInterrupts();
    Store(Sequence({4}));
    ASSERT_TRUE(manager->StartQueue({}));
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

}  // namespace
}  // namespace Nyx::Testing
