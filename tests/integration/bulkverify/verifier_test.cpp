// The verifier against reads a simulated unit answers: controller registers stand in for
// blocks, so each chunk's expected bytes are a register's word.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "common/Bounded.h"
#include "common/UnitOnLink.h"
#include "nyx/messages/FunctionCodes.h"
#include "connection/exchange/Request.h"
#include "nyx/connection/NyxSystem.h"
#include "nyx/transfers/BulkVerifier.h"

namespace Nyx::Testing {
namespace {

constexpr int kFc = FunctionCode::ControllerRegisters;

std::vector<uint8_t> Word(uint16_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
}

class Verifier : public UnitOnLink {
  protected:
    Verifier() { boost::log::core::get()->set_logging_enabled(false); }
    void SetUp() override {
        UnitOnLink::SetUp();
        for (uint16_t reg : {0, 12, 24, 36})
            unit.SetWord(kFc, reg, static_cast<uint16_t>(0x1100 + reg));
        verifier = std::make_unique<BulkVerifier>(system);
        verifier->Subscribe(BulkVerifierEvent::AllChunksMatched, &events);
        verifier->Subscribe(BulkVerifierEvent::ChunksFailed, &events);
        messages.Attach(cm, {1, 2, 3, 4, 5, 6, 7});
    }
    void TearDown() override {
        verifier->Unsubscribe(BulkVerifierEvent::AllChunksMatched, &events);
        verifier->Unsubscribe(BulkVerifierEvent::ChunksFailed, &events);
        verifier.reset();
        messages.Detach();
        UnitOnLink::TearDown();
    }

    int QueueRead(uint16_t reg) { return cm.SendMsg(ReadRequest(kFc, reg, 2)); }
    // A chunk for a read of the register, expecting its stored word (or another one).
    std::shared_ptr<VerifyChunk> Chunk(int id, uint16_t reg, std::optional<uint16_t> expect = {}) {
        return std::make_shared<VerifyChunk>(id, Word(expect.value_or(0x1100 + reg)), reg);
    }
    bool Ended() {
        return events.WaitFor([](const auto& ev) { return !ev.empty(); });
    }
    std::vector<int> Errors() {
        std::vector<int> out;
        for (int a = verifier->NextError(); a != -1; a = verifier->NextError()) out.push_back(a);
        return out;
    }

    NyxSystem system{&cm, "link"};
    std::unique_ptr<BulkVerifier> verifier;
    EventRecorder events;
    EventRecorder messages;
};

TEST_F(Verifier, AllMatchingEndsOnceWithNothingCollected) {
    verifier->WaitUntilDone();  // nothing pending: returns at once
    const int a = QueueRead(0), stray = QueueRead(36), b = QueueRead(12), c = QueueRead(24);
    ASSERT_GT(stray, 0);
    // The replies are in before any chunk is added: they must be kept, not lost.
    ASSERT_TRUE(messages.WaitForCount(MessageEvent::ResponseOk, 4));
    verifier->AddChunk(Chunk(a, 0));
    verifier->AddChunk(Chunk(b, 12));
    verifier->AddChunk(Chunk(c, 24));
    verifier->MarkLastChunk();
    ASSERT_TRUE(Ended());
    verifier->WaitUntilDone();
    EXPECT_FALSE(verifier->IsBusy());
    EXPECT_EQ(events.Events(),
              (std::vector<RecordedEvent>{{BulkVerifierEvent::AllChunksMatched, 0, 0, {}, 1}}));
    EXPECT_EQ(verifier->NextError(), -1);
}

TEST_F(Verifier, DifferingBlockIsCollectedAndResetStartsAFreshBatch) {
    const int a = QueueRead(0), b = QueueRead(12), c = QueueRead(24);
    verifier->AddChunk(Chunk(a, 0));
    verifier->AddChunk(Chunk(b, 12, 0x1100 + 12 + 1));
    verifier->AddChunk(Chunk(c, 24));
    verifier->MarkLastChunk();
    ASSERT_TRUE(Ended());
    EXPECT_EQ(events.Events(),
              (std::vector<RecordedEvent>{{BulkVerifierEvent::ChunksFailed, 1, 0, {}, 1}}));
    EXPECT_EQ(verifier->ErrorCount(), 1);
    EXPECT_EQ(Errors(), std::vector<int>{12});

    verifier->Reset();
    events.Clear();
    const int d = QueueRead(36);
    verifier->AddChunk(Chunk(d, 36, 0));
    verifier->MarkLastChunk();
    ASSERT_TRUE(Ended());
    EXPECT_EQ(events.Events(),
              (std::vector<RecordedEvent>{{BulkVerifierEvent::ChunksFailed, 1, 0, {}, 1}}));
    EXPECT_EQ(Errors(), std::vector<int>{36});
}

TEST_F(Verifier, FailedReadsCountAsFailingBlocks) {
    // The third read is never answered; what a flagged reply carries is not the memory's, so
    // that block fails whatever it carries.
    UseShortTimeouts();
    unit.Inject(Sim::Fault::ErrorFlag().At(kFc, 12));
    unit.Inject(Sim::Fault::NoReply().At(kFc, 24));
    const int a = QueueRead(0), b = QueueRead(12), c = QueueRead(24);
    verifier->AddChunk(Chunk(a, 0));
    verifier->AddChunk(Chunk(b, 12));
    verifier->AddChunk(Chunk(c, 24));
    verifier->MarkLastChunk();
    ASSERT_TRUE(
        events.WaitFor([](const auto& ev) { return !ev.empty(); }, std::chrono::seconds(10)));
    EXPECT_EQ(events.Events(),
              (std::vector<RecordedEvent>{{BulkVerifierEvent::ChunksFailed, 2, 0, {}, 1}}));
    EXPECT_EQ(Errors(), (std::vector<int>{12, 24}));
}

TEST_F(Verifier, UnqueuedReadFailsAtOnceAndOnlyAMarkedBatchEnds) {
    const int a = QueueRead(0);
    verifier->AddChunk(Chunk(-1, 24));
    verifier->AddChunk(Chunk(a, 0));
    EXPECT_TRUE(verifier->IsBusy());
    ASSERT_TRUE(messages.WaitForCount(MessageEvent::ResponseOk, 1));
    while (verifier->IsBusy()) verifier->WaitUntilDone();
    // Every chunk is handled, but the owner has not said the batch is complete.
    verifier->MarkLastChunk();
    ASSERT_TRUE(Ended());
    EXPECT_EQ(events.Events(),
              (std::vector<RecordedEvent>{{BulkVerifierEvent::ChunksFailed, 1, 0, {}, 1}}));
    EXPECT_EQ(Errors(), std::vector<int>{24});
}

TEST_F(Verifier, ClosedConnectionEndsTheWait) {
    unit.Inject(Sim::Fault::NoReply().At(kFc, 0));
    verifier->AddChunk(Chunk(QueueRead(0), 0));
    cm.Disconnect();
    verifier->WaitUntilDone();
    SUCCEED();
}

// A handler of the batch's end may destroy the verifier, on the verifier's worker: the worker
// ends on its own once the handler returns, and the connection carries on.
TEST_F(Verifier, HandlerOfTheEndMayDestroyTheVerifier) {
    auto owned = std::make_unique<BulkVerifier>(system);
    ActOnce h(-1, [&] { owned.reset(); });
    owned->Subscribe(BulkVerifierEvent::AllChunksMatched, &h);
    owned->Subscribe(BulkVerifierEvent::ChunksFailed, &h);
    Watched([&] {
        const int a = QueueRead(0);
        owned->AddChunk(Chunk(a, 0));
        owned->MarkLastChunk();
        ASSERT_TRUE(h.WaitActed());
    });
    EXPECT_EQ(owned, nullptr);
    EXPECT_TRUE(IsGoodReply(cm.SendMsgBlocking(ReadRequest(kFc, 12, 2))));
    EXPECT_EQ(h.CallsAfter(), 0);
}

}  // namespace
}  // namespace Nyx::Testing
