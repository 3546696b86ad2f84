/*
 * Drives SequenceDownload along the entry road, where the sequence goes to the unit as separate
 * function code 23 requests, and checks what arrived, what the unit stored and which events came.
 * The order on the wire is a status read, the create, the entries and the commit, and the tests
 * count on it when they index the log. Success shows only in the return value and the stored
 * sequence, while a refused request also raises one event. One test asks for the buffer road where
 * it cannot be used, to see the entries sent singly instead.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "SequenceWorld.h"
#include "common/RestartOnEnd.h"
#include "nyx/transfers/SequenceDownload.h"
#include "transfers/SequenceBufferFormat.h"

namespace Nyx::Testing {
namespace {

using Bytes = Sim::Bytes;

class DownloadEvents : public EventRecorder {
  public:
    // Keeps the pointer so that the destructor can undo the subscriptions. Only the last download
    // attached is remembered, so a recorder serves one download.
    void Attach(SequenceDownload& d) {
        for (int e = 0; e < 7; ++e) d.Subscribe(e, this);
        download_ = &d;
    }
    // Needs the download still alive, so tests declare the recorder after it: locals are destroyed
    // in reverse order. A recorder that was never attached has nothing to undo.
    ~DownloadEvents() override {
        if (download_ != nullptr)
            for (int e = 0; e < 7; ++e) download_->Unsubscribe(e, this);
    }

  private:
    SequenceDownload* download_ = nullptr;
};

class SequenceDownloadTest : public SequenceWorld {
  protected:
    // The entries as the kit formats them for this system.
    std::vector<Sim::SequenceRecord> Formatted(const ImageSequence& s) const {
        // The expected bytes come from the library's own formatter, so comparing with them proves
        // that entries arrive unchanged and in order, not that their layout is right. The result
        // depends on the controller described in sys at the time of the call.
        std::vector<Sim::SequenceRecord> out;
        for (const auto& e : s) {
            std::vector<uint8_t> p;
            const uint8_t type = FormatSequenceEntry(e, sys, p);
            out.push_back({type, p});
        }
        return out;
    }
};

TEST_F(SequenceDownloadTest, EntryByEntryRoadCreatesSendsAndCommits) {
    ImageSequence s = Sequence({1, 2}, true);
    SequenceDownload d(sys, s);
    DownloadEvents ev;
    ev.Attach(d);
    // Drops what the setup sent, so that index 0 below is the download's own first request.
    unit.Log().Clear();
    ASSERT_TRUE(d.Download(false));

    const auto seen = SeenOf(23);
    // One status read, one create, three entries (two images and a tone) and one commit.
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_TRUE(seen[0].read);
    EXPECT_EQ(seen[0].context, 0);
    const auto id = s.GetUUID();
    Bytes create(id.begin(), id.end());
    // The create holds the 16 UUID bytes, then the entry count in two bytes, low byte first: 3
    // becomes 3, 0.
    create.insert(create.end(), {3, 0});
    EXPECT_EQ(seen[1].payload, create);
    const auto formatted = Formatted(s);
    // An entry travels with its type as the context and its index in the sequence as the address.
    for (uint16_t i = 0; i < 3; ++i) {
        EXPECT_EQ(seen[2 + i].context, formatted[i].type) << i;
        EXPECT_EQ(seen[2 + i].addr, i);
        EXPECT_EQ(seen[2 + i].payload, formatted[i].payload) << i;
    }
    EXPECT_EQ(seen[5].context, 2);
    EXPECT_EQ(seen[5].payload, (Bytes{0, 0, 0, 0, 0}));

    const auto stored = sequences.Stored(SimUuid(id));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->entries, formatted);
    EXPECT_TRUE(ev.Events().empty()) << "no event on success";
}

TEST_F(SequenceDownloadTest, CommitCarriesTheTermination) {
    ImageSequence target = Sequence({9});
    struct Case {
        const char* name;
        ImageSequence sequence;
        Bytes commit;
    };
    auto tid = target.GetUUID();
    // The condition byte and a four-byte value come first, zero here, and the target's UUID
    // follows, 21 bytes in all. A plain value ends after five bytes, low byte first: 0x01020304
    // goes out as 4, 3, 2, 1.
    Bytes withTarget{4, 0, 0, 0, 0};
    withTarget.insert(withTarget.end(), tid.begin(), tid.end());
    const Case cases[] = {
        {"value", ImageSequence(2, 0x01020304), {2, 4, 3, 2, 1}},
        {"target", ImageSequence(4, &target), withTarget},
    };
    for (const auto& c : cases) {
        // The cases are const, so the entry is added to a copy.
        ImageSequence s = c.sequence;
        s.push_back(*Sequence({1}).begin());
        SequenceDownload d(sys, s);
        unit.Log().Clear();
        ASSERT_TRUE(d.Download(false)) << c.name;
        EXPECT_EQ(SeenOf(23).back().payload, c.commit) << c.name;
    }
}

TEST_F(SequenceDownloadTest, ControllerWithoutTheBufferRoadTakesTheEntryRoad) {
    // The unit's status byte 2 is 0: its reports cannot reach the host.
    unit.SetInterruptPath(false);
    cm.SetInterruptPath(false);
    ImageSequence s = Sequence({1, 2});
    SequenceDownload d(sys, s);
    ASSERT_TRUE(d.Download(true));
    EXPECT_EQ(sequences.Stored(SimUuid(s.GetUUID()))->entries.size(), 2u);
    EXPECT_TRUE(TransfersEnded(unit).empty()) << "no memory transfer";
}

TEST_F(SequenceDownloadTest, RefusalsOnTheEntryRoadAreReported) {
    struct Case {
        const char* name;
        int skip;  // function code 23 requests answered before the refused one
        int event;
        int param;
    };
    // Requests count from 0: status read 0, create 1, entries 2 and 3, commit 4. The second entry
    // is therefore refused after three answers, and its event's parameter is the entry's index, 1.
    const Case cases[] = {
        {"create", 1, 1, 0},
        {"second entry", 3, 1, 1},
        {"commit", 4, 5, 0},
    };
    for (const auto& c : cases) {
        ImageSequence s = Sequence({1, 2});
        SequenceDownload d(sys, s);
        DownloadEvents ev;
        ev.Attach(d);
        std::atomic<int> seen{0};
        unit.SetHandler(23, nullptr);
        const int refuseAt = c.skip;
        unit.SetHandler(23, [&, refuseAt](Sim::UnitState& st, const Sim::Request& r) {
            // Compares the count before raising it, so exactly refuseAt requests are answered
            // first and the counter ends at refuseAt + 1. Reads get three status bytes, and writes
            // an empty acknowledgement.
            if (seen++ == refuseAt) return Sim::Answer::Refuse();
            static_cast<void>(st);
            return Sim::Answer::Ack(r.read ? Bytes{0, 0, 0} : Bytes{});
        });
        EXPECT_FALSE(d.Download(false)) << c.name;
        EXPECT_EQ(seen, c.skip + 1) << c.name << ": nothing follows the refusal";
        const auto events = ev.Events();
        ASSERT_EQ(events.size(), 1u) << c.name;
        EXPECT_EQ(events[0].event, c.event) << c.name;
        EXPECT_EQ(events[0].param, c.param) << c.name;
        unit.SetHandler(23, nullptr);
    }
}

TEST_F(SequenceDownloadTest, TooManyEntriesForTheEntryRoadAreRefusedBeforeAnyCreate) {
    ImageSequence s;
    const auto one = *Sequence({1}).begin();
    // 65536 is one more than the create's two-byte count can hold. The same entry is repeated, as
    // only the number matters.
    for (int i = 0; i < 65536; ++i) s.push_back(one);
    SequenceDownload d(sys, s);
    DownloadEvents ev;
    ev.Attach(d);
    unit.Log().Clear();
    EXPECT_FALSE(d.Download(false));
    EXPECT_EQ(SeenOf(23).size(), 1u) << "only the status read";
    ASSERT_EQ(ev.Events().size(), 1u);
    EXPECT_EQ(ev.Events()[0].event, 1);
}

// A failure's handler that downloads again from inside it: the first failure is raised on the
// caller's thread before Download returns; the second, met inside that handler, cannot be raised
// within the trigger calling it, and follows on the download's worker once the handler is done.
TEST_F(SequenceDownloadTest, DownloadingAgainFromAFailureHandler) {
    // The create and the entries still pass, so both downloads fail at their last step.
    sequences.RefuseCommits(true);
    ImageSequence s = Sequence({1, 2});
    SequenceDownload d(sys, s);
    RestartOnEnd again({SequenceDownloadEvent::DownloadError, SequenceDownloadEvent::NotCommitted},
                       [&d] { return d.Download(false); });
    for (int e = 0; e < 7; ++e) d.Subscribe(e, &again);
    // The pointer owns nothing: its deleter unsubscribes at scope exit, even when an ASSERT
    // returns early, and runs before the handler and the download are destroyed.
    const std::unique_ptr<void, std::function<void(void*)>> off(this, [&](void*) {
        for (int e = 0; e < 7; ++e) d.Unsubscribe(e, &again);
    });
    EXPECT_FALSE(d.Download(false));
    EXPECT_EQ(again.Accepted(), 0) << "the download from the handler ran, and failed too";
    ASSERT_TRUE(again.BothEnded());
    const auto ends = again.Events();
    ASSERT_EQ(ends.size(), 2u);
    for (const auto& e : ends) EXPECT_EQ(e.event, SequenceDownloadEvent::NotCommitted);
    sequences.RefuseCommits(false);
}

TEST_F(SequenceDownloadTest, NothingIsSentForAnInvalidControllerOrAnUnformattableEntry) {
    ImageSequence s = Sequence({1}, true);
    Controller({true, 1, 80});  // no tone entries before major version 2
    {
        // The inner scope ends this download before the controller is replaced below.
        SequenceDownload d(sys, s);
        DownloadEvents ev;
        ev.Attach(d);
        unit.Log().Clear();
        EXPECT_FALSE(d.Download(false));
        const auto seen = SeenOf(23);
        // The image entry before the tone entry is not sent either: one entry that cannot be
        // formatted stops the download ahead of the create.
        ASSERT_EQ(seen.size(), 1u) << "only the status read: no sequence is begun";
        EXPECT_TRUE(seen[0].read);
        EXPECT_TRUE(ev.Events().empty());
    }
    sys.SetController(NyxController());
    SequenceDownload d(sys, s);
    Flush();  // the mask request of the download that went
    unit.Log().Clear();
    EXPECT_FALSE(d.Download(false));
    Flush();
    EXPECT_EQ(unit.Log().Size(), 1u);
}

}  // namespace
}  // namespace Nyx::Testing
