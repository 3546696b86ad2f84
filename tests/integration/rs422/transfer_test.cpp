// Memory transfers over the serial line: 64-byte blocks of function code 18, the upload's
// image-table set-up, and how a transfer ends when a block is not answered in good order or the
// connection closes under it.

#include <boost/uuid/nil_generator.hpp>
#include <chrono>
#include <optional>

#include "SerialWorld.h"
#include "common/TransferBuffers.h"
#include "unitsim/ImageTable.h"

namespace Nyx::Testing {
namespace {

using namespace std::chrono_literals;
using Sim::Fault;
using Buffer = TransferBuffer;

// Each test starts with an open connection, an image table of four entries, an empty request log
// and an empty event record. Transfers go on after the starting call returns, so a test looks at
// buffers and unit memory only after Ending has seen the completion.
class SerialMemory : public SerialWorld {
  protected:
    void SetUp() override {
        SerialWorld::SetUp();
        std::vector<Sim::TableEntry> table(4);
        for (std::size_t i = 0; i < table.size(); ++i) table[i].name = "img" + std::to_string(i);
        Sim::SetImageTable(unit, table);
        ConnectUnit();
        // Cleared after connecting, so that the tests count only events of their own transfers.
        recorder.Clear();
    }

    // The events that ended the last transfer, once it has ended.
    std::vector<RecordedEvent> Ending() {
        // A transfer that fails after it has started raises TransferError and then
        // TransferComplete, so waiting for the completion covers both outcomes. The record must be
        // cleared between transfers, or an earlier completion ends the wait at once. EXPECT is
        // used because a fatal assertion cannot stand in a function that returns a value.
        EXPECT_TRUE(recorder.WaitForCount(MessageEvent::TransferComplete, 1, 5s));
        std::vector<RecordedEvent> out;
        for (auto& e : recorder.Events())
            if (e.event == MessageEvent::TransferComplete || e.event == MessageEvent::TransferError)
                out.push_back(e);
        return out;
    }
    // The value is the number of bytes moved: the padded size for a whole download, the length
    // asked for in a whole upload, and just the answered blocks after a failure.
    static RecordedEvent Complete(int bytes) {
        return {MessageEvent::TransferComplete, bytes, 0, {}, 1};
    }
    static RecordedEvent Failed() { return {MessageEvent::TransferError, -1, 0, {}, 1}; }

    // Faults are cleared too, so that one a case did not use up cannot strike the next case.
    void Reset() {
        recorder.Clear();
        unit.Log().Clear();
        unit.ClearFaults();
    }

    const boost::uuids::uuid id = boost::uuids::nil_uuid();
};

TEST_F(SerialMemory, DownloadIsSentAsWholeNumberedBlocks) {
    struct Case {
        std::size_t size, padded;
    } const cases[] = {{0, 64}, {65, 128}, {128, 128}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        Reset();
        Buffer data = Pattern(c.size, static_cast<uint8_t>(c.size));
        Buffer expected = data;
        expected.resize(c.padded, 0);
        ASSERT_TRUE(cm->MemoryDownload(data, 0x1000, 0, id));
        // Padding counts as moved: 65 bytes are reported as 128.
        EXPECT_EQ(Ending(), std::vector<RecordedEvent>{Complete(static_cast<int>(c.padded))});
        EXPECT_EQ(data, expected);  // padded in place

        const auto blocks = unit.Log().Matching(Sim::Blocks::Fc);
        ASSERT_EQ(blocks.size(), c.padded / 64);
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            EXPECT_FALSE(blocks[i].read);
            // Blocks are numbered from zero in each transfer; the 0x1000 passed to the call does
            // not shift them.
            EXPECT_EQ(blocks[i].addr, i);
            EXPECT_EQ(blocks[i].context, 0);
            EXPECT_EQ(blocks[i].len, 64);
        }
        EXPECT_EQ(Sim::ReadBlocks(unit, 0, c.padded), BytesOf(expected));
    }
}

TEST_F(SerialMemory, UploadSelectsTheImageThenReadsBlocksAndTheRest) {
    // The unit holds more than is asked for, so a last block read at full size would show up as
    // 128 bytes instead of 65.
    Sim::WriteBlocks(unit, 0, BytesOf(Pattern(128, 9)));
    Buffer buffer = Pattern(10, 200);  // emptied before the first block
    ASSERT_TRUE(cm->MemoryUpload(buffer, 0x1000, 65, 3, id));
    EXPECT_EQ(Ending(), std::vector<RecordedEvent>{Complete(65)});
    EXPECT_EQ(buffer, Pattern(65, 9));

    const auto log = unit.Log().Snapshot();
    // One table read, then two block reads for 65 bytes: 64 and 1.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].fc, Sim::Images::Fc);
    EXPECT_TRUE(log[0].read);
    EXPECT_EQ(log[0].context, Sim::Images::Context::ReadEntry);
    EXPECT_EQ(log[0].addr, 3);
    EXPECT_EQ(log[0].len, 49);
    for (std::size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(log[i].fc, Sim::Blocks::Fc);
        EXPECT_TRUE(log[i].read);
        // Block addresses start at 0 although image 3 was chosen; the choice travels in the table
        // read alone.
        EXPECT_EQ(log[i].addr, i - 1);
    }
    EXPECT_EQ(log[1].len, 64);
    EXPECT_EQ(log[2].len, 1);
}

TEST_F(SerialMemory, RefusedWithoutAnEventWhileClosedOrMisaligned) {
    Buffer data = Pattern(10);
    ASSERT_FALSE(cm->MemoryDownload(data, 4, 0, id));
    // The refusal comes before any padding; otherwise the 10 bytes would have grown to 64.
    EXPECT_EQ(data.size(), 10u);

    cm->Disconnect();
    Reset();
    EXPECT_FALSE(cm->MemoryDownload(data, 0, 0, id));
    EXPECT_FALSE(cm->MemoryUpload(data, 0, 65, 0, id));
    EXPECT_EQ(data.size(), 10u);

    Buffer negative;
    cm->Connect(PortString());
    ASSERT_TRUE(cm->IsOpen());
    // The connection is open again here, so the negative length alone causes the refusal.
    EXPECT_FALSE(cm->MemoryUpload(negative, 0, -1, 0, id));

    EXPECT_TRUE(recorder.Events().empty());
    // Connecting again may have sent requests of its own, so the log is matched by function code
    // and not expected to be empty.
    EXPECT_TRUE(unit.Log().Matching(Sim::Blocks::Fc).empty());
    EXPECT_TRUE(unit.Log().Matching(Sim::Images::Fc).empty());
}

TEST_F(SerialMemory, SecondTransferWhileOneRunsIsBusy) {
    // Late, but well inside the receive time-out.
    unit.Inject(Fault::Late(120ms).On(Sim::Blocks::Fc));
    Buffer first = Pattern(128);
    ASSERT_TRUE(cm->MemoryDownload(first, 0, 0, id));
    Buffer second = Pattern(64);
    EXPECT_FALSE(cm->MemoryDownload(second, 0, 0, id));
    EXPECT_FALSE(cm->MemoryUpload(second, 0, 64, 0, id));
    // Read without waiting: the busy events must have been raised by the time the refused calls
    // return.
    EXPECT_EQ(recorder.Of(MessageEvent::TransferBusy),
              (std::vector<RecordedEvent>{{MessageEvent::TransferBusy, -1, 0, {}, 1},
                                          {MessageEvent::TransferBusy, -1, 0, {}, 1}}));
    // The refused calls leave the running transfer alone, and it still moves both its blocks.
    EXPECT_EQ(Ending(), std::vector<RecordedEvent>{Complete(128)});

    // Once it has ended, the next one starts.
    recorder.Clear();
    ASSERT_TRUE(cm->MemoryDownload(second, 0, 0, id));
    EXPECT_EQ(Ending(), std::vector<RecordedEvent>{Complete(64)});
}

TEST_F(SerialMemory, BlockCountsOnlyWhenAnsweredInGoodOrder) {
    // The second of three blocks goes wrong: the first is all that moved, the third is never
    // sent, and the transfer says it failed.
    struct Case {
        const char* what;
        bool download;
        Fault fault;
    } const cases[] = {
        {"download, refused", true, Fault::Refused()},
        {"download, error flag", true, Fault::ErrorFlag()},
        {"download, unacknowledged", true, Fault::Flags(0x00)},
        {"download, bad CRC", true, Fault::BadCrc()},
        {"download, no reply", true, Fault::NoReply()},
        {"upload, refused", false, Fault::Refused()},
        {"upload, bad CRC", false, Fault::BadCrc()},
        {"upload, short payload", false, Fault::Truncated(10)},
        {"upload, no reply", false, Fault::NoReply()},
    };
    // Uploads of 150 bytes read this as blocks of 64, 64 and 22, so they have a third block to
    // leave out just as the 192-byte downloads do.
    Sim::WriteBlocks(unit, 0, BytesOf(Pattern(192)));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        // Block addresses count from zero, so address 1 is the second block.
        unit.Inject(Fault(c.fault).At(Sim::Blocks::Fc, 1));
        Buffer buffer = c.download ? Pattern(192, 3) : Buffer{};
        ASSERT_TRUE(c.download ? cm->MemoryDownload(buffer, 0, 0, id)
                               : cm->MemoryUpload(buffer, 0, 150, 0, id));
        // The error comes first, then a completion that counts only the first block.
        EXPECT_EQ(Ending(), (std::vector<RecordedEvent>{Failed(), Complete(64)}));
        // Exactly two requests also means that the failed block is not sent again.
        EXPECT_EQ(unit.Log().Matching(Sim::Blocks::Fc).size(), 2u);
        if (c.download) {
            // The download has overwritten at least the first block, and the upload cases that
            // follow compare against this pattern.
            Sim::WriteBlocks(unit, 0, BytesOf(Pattern(192)));
        } else {
            // Nothing of the bad block is kept, not even the bytes that a shortened reply did
            // bring.
            EXPECT_EQ(buffer, Pattern(64));
        }
    }
}

// The image-table read selects what the block reads return: unless the unit took it in good
// order, the block window holds something else and no block is read.
TEST_F(SerialMemory, UploadWithoutAGoodSetUpReplyDoesNotStart) {
    struct Case {
        const char* name;
        Fault fault;
    } const cases[] = {
        {"no reply", Fault::NoReply()},
        {"refused", Fault::Refused()},
        {"error flag", Fault::ErrorFlag()},
        {"unacknowledged", Fault::Flags(0x00)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recorder.Clear();
        unit.Log().Clear();
        Fault f = c.fault;
        // The fault must strike one request only: the second upload below has to succeed without
        // the faults being cleared in between.
        unit.Inject(f.On(Sim::Images::Fc));
        Buffer buffer;
        EXPECT_FALSE(cm->MemoryUpload(buffer, 0, 65, 0, id));
        EXPECT_TRUE(unit.Log().Matching(Sim::Blocks::Fc).empty());
        // A failed set-up is told by the return value, with no completion event, unlike a failure
        // at a later block.
        EXPECT_TRUE(recorder.Of(MessageEvent::TransferComplete).empty());
        // Nothing is left running.
        ASSERT_TRUE(cm->MemoryUpload(buffer, 0, 65, 0, id));
        EXPECT_EQ(Ending(), std::vector<RecordedEvent>{Complete(65)});
    }
}

TEST_F(SerialMemory, DisconnectDuringATransferEndsItAtTheNextBlock) {
    // Long enough, at 256000 bytes, to be still running when the fifth request is seen and the
    // connection is closed.
    constexpr int kBlocks = 4000;
    Buffer data = Pattern(64 * kBlocks);
    ASSERT_TRUE(cm->MemoryDownload(data, 0, 0, id));
    ASSERT_TRUE(unit.Log().WaitFor(5, 5s));
    cm->Disconnect();
    EXPECT_FALSE(cm->IsOpen());

    // The transfer has ended by the time Disconnect returns, short of the whole.
    const auto ending = Ending();
    ASSERT_EQ(ending.size(), 2u);
    EXPECT_EQ(ending[0], Failed());
    EXPECT_EQ(ending[1].event, MessageEvent::TransferComplete);
    const auto written = unit.Log().Matching(Sim::Blocks::Fc);
    EXPECT_LT(written.size(), static_cast<std::size_t>(kBlocks));
    EXPECT_LT(ending[1].param, 64 * kBlocks);
    // A block may have been written but not answered when the line closes, and only answered
    // blocks count. With 7 written and 6 answered, 384 is reported against a bound of 448.
    EXPECT_LE(ending[1].param, static_cast<int>(64 * written.size()));

    // A new connection transfers again.
    cm->Connect(PortString());
    ASSERT_TRUE(cm->IsOpen());
    // Without this, Ending would find the completion of the interrupted transfer and return before
    // the new one is done.
    recorder.Clear();
    Buffer small = Pattern(64);
    ASSERT_TRUE(cm->MemoryDownload(small, 0, 0, id));
    EXPECT_EQ(Ending(), std::vector<RecordedEvent>{Complete(64)});
}

}  // namespace
}  // namespace Nyx::Testing
