// The FTDI transport against simulated units behind fake bridges: which bridges discovery takes,
// the exchange on the byte stream, the flush after a send time-out, and the block-wise memory
// transfers.

#include <algorithm>

#include "UsbWorld.h"
#include "unitsim/ImageTable.h"

namespace Nyx::Testing {
namespace {

using Sim::Fault;
using namespace std::chrono_literals;

// Bridges are added in the order of the cases, so one index names the same unit in cases, bridges
// and Unit(i), and the expected ports keep that order. A new accepted row also needs its place in
// the ports list.
TEST_F(FtdiWorld, DiscoveryTakesBridgesByTheirSerialNumberPrefix) {
    struct Case {
        const char* serial;
        const char* description;
        bool accepted;
    } const cases[] = {
        {"Nyx", "USB Lite", true},            // exactly the prefix
        {"Ny", "USB Lite", false},            // shorter than every prefix
        {"nyx0002", "USB Lite", false},       // case differs
        {"Zorp0003", "USB Lite", true},       //
        {"ZORP0004", "USB Lite", false},      //
        {"Other005", "Nyx USB Lite", false},  // only the description matches
        {"Nyx0006", "Other", true},
    };
    for (const auto& c : cases) AddUnit(c.serial, c.description);
    MakeModule();

    const auto found = cm->Discover(NoMask());
    std::vector<std::string> ports;
    for (const auto& s : found) {
        ports.push_back(s.GetPort());
        EXPECT_EQ(s.GetConnection(), cm.get());
        EXPECT_TRUE(s.GetController().IsValid());
        EXPECT_TRUE(s.GetSynthesiser().IsValid());
    }
    EXPECT_EQ(ports, (std::vector<std::string>{"Nyx", "Zorp0003", "Nyx0006"}));
    EXPECT_FALSE(cm->IsOpen());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].serial);
        // Identifying a unit needs an open bridge, so an accepted one is opened once and closed
        // again. A refused one must be turned down by its serial number alone, without being
        // opened.
        EXPECT_EQ(bridges[i].device->OpenCount(), cases[i].accepted ? 1 : 0);
        EXPECT_FALSE(bridges[i].device->IsOpenByHost());
        const auto log = Unit(i).Log().Snapshot();
        if (!cases[i].accepted) {
            EXPECT_TRUE(log.empty());
            continue;
        }
        // Identified, then left with interrupts disabled.
        ASSERT_FALSE(log.empty());
        EXPECT_FALSE(Unit(i).Log().Matching(Sim::Fc::ControllerRegisters, 0).empty());
        EXPECT_EQ(log.back().fc, Sim::Fc::InterruptMask);
    }
}

// Three bridges fail in different ways ahead of a good one. The good one is added last, so a
// search that stopped at the first failure would miss it.
TEST_F(FtdiWorld, DiscoveryPassesOverBridgesItCannotUse) {
    AddUnit("Nyx0001").device->SetOpenElsewhere(true);
    AddUnit("Nyx0002").device->SetOpenFails(true);
    // Opens, but neither board answers.
    auto& mute = AddUnit("Nyx0003");
    mute.unit->Inject(Fault::NoReply().Always());
    AddUnit("Nyx0004");
    MakeModule({200, 100, 2000});

    const auto found = cm->Discover(NoMask());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].GetPort(), "Nyx0004");
    EXPECT_EQ(bridges[0].device->OpenCount(), 0);
    EXPECT_TRUE(Unit(0).Log().Snapshot().empty());
    // That the boards are mute shows only after opening, so the count is 1 here, and the bridge
    // must have been closed again.
    EXPECT_EQ(bridges[2].device->OpenCount(), 1);
    EXPECT_FALSE(bridges[2].device->IsOpenByHost());
    EXPECT_FALSE(cm->IsOpen());
}

TEST_F(FtdiWorld, DiscoveryWithoutBridgesFindsNothing) {
    MakeModule();
    EXPECT_TRUE(cm->Discover(NoMask()).empty());
    // Above, the list was empty; now the list call itself fails. The bridge added here has an
    // accepted serial number, so its zero open count shows that the failure ended the search.
    bus->SetListFails(true);
    AddUnit("Nyx0001");
    EXPECT_TRUE(cm->Discover(NoMask()).empty());
    EXPECT_EQ(bridges[0].device->OpenCount(), 0);
}

TEST_F(FtdiWorld, ConnectOpensOnlyAcceptedSerialNumbers) {
    AddUnit("Nyx0001");
    AddUnit("Other01");
    MakeModule();

    // The bridge exists, so it is the prefix that rules it out, and it must not be opened on the
    // way. The outcome of Connect is read from IsOpen().
    cm->Connect("Other01");
    EXPECT_FALSE(cm->IsOpen());
    EXPECT_EQ(bridges[1].device->OpenCount(), 0);
    cm->Connect("Nyx9999");  // no such bridge
    EXPECT_FALSE(cm->IsOpen());

    cm->Connect("Nyx0001");
    ASSERT_TRUE(cm->IsOpen());
    EXPECT_GE(bridges[0].device->PurgeCount(), 1);
    // The bridge's default 16 ms would add as much to every exchange.
    EXPECT_LE(bridges[0].device->LatencyTimer(), 2);
    EXPECT_EQ(cm->Ident(), "CM_USBLITE");
    // The query gives -1 on this transport and raises one TransferUnsupported event.
    EXPECT_EQ(cm->MemoryTransferQuery(), -1);
    EXPECT_EQ(recorder.Of(MessageEvent::TransferUnsupported).size(), 1u);

    cm->Disconnect();
    EXPECT_FALSE(bridges[0].device->IsOpenByHost());
}

TEST_F(FtdiWorld, RegisterExchangeAndIdentification) {
    ConnectOne();
    EXPECT_FALSE(cm->HasInterruptPath());
    NyxSystem system(cm.get(), "Nyx0001");
    ASSERT_TRUE(system.Initialise());
    EXPECT_EQ(system.GetController().GetModel(), "NyxP");
    EXPECT_TRUE(system.GetSynthesiser().IsValid());

    HostReport write(17, 0x00, 0x47);
    write.SetPayload<unsigned short>(0x1234);
    EXPECT_TRUE(IsGoodReply(cm->SendMsgBlocking(write)));
    HostReport read(17, 0x80, 0x47);
    // A read carries no payload to take the length from, so it is set by hand: two bytes, the size
    // of the unsigned short taken from the reply.
    read.HeaderRef().LEN = 2;
    const DeviceReport reply = cm->SendMsgBlocking(read);
    ASSERT_TRUE(IsGoodReply(reply));
    EXPECT_EQ(reply.GetPayload<unsigned short>(), 0x1234);

    // The match is by address, so it finds both the write and the read back, with the write first.
    // Its raw frame is 11 bytes long and holds 0x1234 low byte first, as 34 12.
    const auto writes = Unit().Log().Matching(Sim::Fc::ControllerRegisters, 0x47);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].raw,
              (Sim::Bytes{0x04, 0x01, 0x00, 0x02, 0x00, 0x47, 0x00, 0x34, 0x12, 0xf7, 0xad}));
}

// At four bytes a call the 11-byte frame takes three calls, 4 + 4 + 3, about 90 ms in all, which
// is too long for the send time-out set here. Without the zeros the unit would take the next
// request's bytes as the rest of the cut frame.
TEST_F(FtdiWorld, FrameNotWrittenInTimeIsFollowedBy73Zeros) {
    ConnectOne({50, 300, 2000});
    auto& bridge = bridges[0];
    // A bridge that takes four bytes per call and needs 30 ms for each.
    bridge.device->SetWriteLimit(4);
    Sim::FtdiFront* front = bridge.front.get();
    bridge.device->SetWriteHandler([front](const uint8_t* data, std::size_t n) {
        // Calls with a single byte are not delayed.
        if (n > 1) std::this_thread::sleep_for(30ms);
        front->Feed(data, n);
    });
    // Connecting may already have written bytes, so the counts below start from here.
    const auto before = bridge.device->Written().size();

    HostReport write(17, 0x00, 0x47);
    write.SetPayload<unsigned short>(0x1234);
    const DeviceReport lost = cm->SendMsgBlocking(write);
    EXPECT_FALSE(lost.Done());
    ASSERT_TRUE(recorder.WaitForCount(MessageEvent::SendTimeout, 1));

    const auto written = bridge.device->Written();
    // This must hold before the lines below run: stepping back 73 from the end and the unsigned
    // subtraction both need that many bytes.
    ASSERT_GE(written.size(), before + 73);
    EXPECT_TRUE(std::all_of(written.end() - 73, written.end(), [](uint8_t b) { return b == 0; }));
    // Only part of the frame went out before the zeros.
    EXPECT_LT(written.size() - before - 73, 11u);

    // The zeros completed the cut frame: the unit finds the next request and answers it.
    bridge.device->SetWriteLimit(64);
    // The handler still sleeps on longer calls; the higher limit cuts the number of calls this
    // request needs.
    HostReport read(17, 0x80, 0);
    read.HeaderRef().LEN = 2;
    EXPECT_TRUE(IsGoodReply(cm->SendMsgBlocking(read)));
    // The frame filled up with zeros must not be taken for the register write it began as.
    EXPECT_TRUE(Unit().Log().Matching(Sim::Fc::ControllerRegisters, 0x47).empty());
}

// A write that fails outright ends as SendError, not as SendTimeout. The whole log is checked, so
// the test relies on ConnectOne() leaving no request in it.
TEST_F(FtdiWorld, FailedWriteEndsTheMessageAsSendError) {
    ConnectOne();
    bridges[0].device->SetWriteFails(true);
    HostReport read(17, 0x80, 0);
    read.HeaderRef().LEN = 2;
    EXPECT_FALSE(cm->SendMsgBlocking(read).Done());
    EXPECT_TRUE(recorder.WaitForCount(MessageEvent::SendError, 1));
    EXPECT_TRUE(Unit().Log().Snapshot().empty());
}

// Gives the transfer tests an open bridge, four named images and an empty log. The log is cleared
// last because the tests count and index requests from its start.
class FtdiTransfer : public FtdiWorld {
  protected:
    void SetUp() override {
        ConnectOne();
        // Images 0 to 3: an upload's selecting read of any of them is taken.
        std::vector<Sim::TableEntry> table(4);
        for (std::size_t i = 0; i < table.size(); ++i) table[i].name = "img" + std::to_string(i);
        Sim::SetImageTable(Unit(), table);
        Unit().Log().Clear();
    }

    // Waits for the transfer's ending and returns the byte count it reported.
    int Completed() {
        EXPECT_TRUE(recorder.WaitForCount(MessageEvent::TransferComplete, 1, 5000ms));
        const auto done = recorder.Of(MessageEvent::TransferComplete);
        return done.empty() ? -1 : done[0].param;
    }
    // Function code 18 carries the blocks. The image-table read that comes before an upload has
    // another code and is not counted.
    std::vector<Sim::Request> Blocks() const { return bridges[0].unit->Log().Matching(18); }
};

// Sizes round up to a multiple of 64, so 65 gives 128, and an empty buffer still sends one block.
TEST_F(FtdiTransfer, DownloadsArePaddedToWhole64ByteBlocks) {
    struct Case {
        std::size_t size;
        std::size_t padded;
    } const cases[] = {{0, 64}, {64, 64}, {100, 128}, {65, 128}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        // Completed() reads the first ending on record and Blocks() the whole log, so leftovers
        // from the previous case would be taken for this one's.
        recorder.Clear();
        Unit().Log().Clear();
        const auto bytes = Pattern(c.size);
        auto data = DequeOf(bytes);
        ASSERT_TRUE(cm->MemoryDownload(data, 0x1000, 0, NilId()));
        EXPECT_EQ(Completed(), static_cast<int>(c.padded));
        // The padding is added to the caller's own deque, which grows from 100 to 128 bytes, for
        // example.
        EXPECT_EQ(data.size(), c.padded);
        EXPECT_TRUE(recorder.Of(MessageEvent::TransferError).empty());

        const auto blocks = Blocks();
        ASSERT_EQ(blocks.size(), c.padded / 64);
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            EXPECT_FALSE(blocks[i].read);
            // Addresses count blocks, not bytes, and start at 0 here although the call passes
            // 0x1000.
            EXPECT_EQ(blocks[i].addr, i);
            EXPECT_EQ(blocks[i].payload.size(), 64u);
        }
        auto expected = bytes;
        expected.resize(c.padded, 0);
        EXPECT_EQ(Sim::ReadBlocks(Unit(), 0, c.padded), expected);
    }
}

TEST_F(FtdiTransfer, UploadSelectsTheImageAndReadsItsBlocks) {
    const auto stored = Pattern(100, 9);
    Sim::WriteBlocks(Unit(), 0, stored);
    // The five old bytes show that an upload replaces the contents; if it appended, the buffer
    // would end with 105 bytes.
    boost::container::deque<uint8_t> buffer(5, 0xEE);
    ASSERT_TRUE(cm->MemoryUpload(buffer, 0x1004, 100, 3, NilId()));
    EXPECT_EQ(Completed(), 100);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.end()), stored);

    const auto log = Unit().Log().Snapshot();
    // One selecting read, then the blocks: 100 bytes are read as 64 at address 0 and 36 at address
    // 1. Unlike a download, an upload is not rounded up to whole blocks.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].fc, Sim::Images::Fc);
    EXPECT_EQ(log[0].context, 2);
    EXPECT_EQ(log[0].addr, 3);
    EXPECT_EQ(log[0].len, 49);
    EXPECT_EQ(log[1].len, 64);
    EXPECT_EQ(log[1].addr, 0);
    EXPECT_EQ(log[2].len, 36);
    EXPECT_EQ(log[2].addr, 1);
}

TEST_F(FtdiTransfer, CallsThatStartNothing) {
    auto data = DequeOf(Pattern(10));
    EXPECT_FALSE(cm->MemoryDownload(data, 0x1004, 0, NilId()));
    // A refused download must leave the data unpadded, at 10 bytes and not 64.
    EXPECT_EQ(data.size(), 10u);
    boost::container::deque<uint8_t> buffer;
    EXPECT_FALSE(cm->MemoryUpload(buffer, 0, -1, 0, NilId()));
    // Without a good answer to the image-table read there is nothing to upload.
    for (Fault f : {Fault::NoReply(), Fault::Refused(), Fault::ErrorFlag()}) {
        // A fault is used up by one matching request, so each pass injects its own.
        Unit().Inject(f.On(Sim::Images::Fc));
        EXPECT_FALSE(cm->MemoryUpload(buffer, 0, 64, 0, NilId()));
    }
    EXPECT_TRUE(Blocks().empty());
    EXPECT_TRUE(recorder.Of(MessageEvent::TransferComplete).empty());
    // The missing busy event tells these refusals from a clash with a running transfer.
    EXPECT_TRUE(recorder.Of(MessageEvent::TransferBusy).empty());

    // A closed connection takes no transfer, and none is left for the next one to run.
    cm->Disconnect();
    recorder.Clear();
    EXPECT_FALSE(cm->MemoryDownload(data, 0, 0, NilId()));
    EXPECT_FALSE(cm->MemoryUpload(buffer, 0, 64, 0, NilId()));
    cm->Connect("Nyx0001");
    ASSERT_TRUE(cm->IsOpen());
    // No event reports that nothing ran, so a transfer left over would get 150 ms to show itself.
    std::this_thread::sleep_for(150ms);
    EXPECT_TRUE(Blocks().empty());
    EXPECT_TRUE(recorder.Of(MessageEvent::TransferComplete).empty());
    EXPECT_TRUE(recorder.Of(MessageEvent::TransferBusy).empty());
}

TEST_F(FtdiTransfer, SecondTransferWhileOneRunsIsBusy) {
    // The delay keeps this one-block transfer running while the next two calls are made; without
    // it, it could end first and the second download would be accepted.
    Unit().Inject(Fault::Late(150ms).On(18));
    auto first = DequeOf(Pattern(64));
    auto second = DequeOf(Pattern(64));
    ASSERT_TRUE(cm->MemoryDownload(first, 0, 0, NilId()));
    EXPECT_FALSE(cm->MemoryDownload(second, 0, 0, NilId()));
    boost::container::deque<uint8_t> buffer;
    EXPECT_FALSE(cm->MemoryUpload(buffer, 0, 64, 0, NilId()));
    const auto busy = recorder.Of(MessageEvent::TransferBusy);
    // One event for each refused call, the download and the upload.
    ASSERT_EQ(busy.size(), 2u);
    EXPECT_EQ(busy[0].param, -1);
    EXPECT_EQ(Completed(), 64);
    // Idle again.
    ASSERT_TRUE(cm->MemoryDownload(second, 0, 0, NilId()));
    // The first ending is still on record, so Completed() would return at once; waiting for a
    // count of two waits for this transfer.
    EXPECT_TRUE(recorder.WaitForCount(MessageEvent::TransferComplete, 2));
}

// Each case moves 192 bytes, three blocks, and stops at the second, so the reported count is the
// first block's 64.
TEST_F(FtdiTransfer, TransferThatStopsShortRaisesTheFailureEvent) {
    struct Case {
        const char* what;
        bool download;
        Fault fault;
        int moved;
    } const cases[] = {
        {"block not answered", true, Fault::NoReply().On(18), 64},
        {"block refused", true, Fault::Refused().On(18), 64},
        {"short upload block", false, Fault::Truncated(10).On(18), 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        recorder.Clear();
        Unit().ClearFaults();
        // The first block goes through; the fault hits the second.
        Unit().Inject(Fault::Late(0ms).On(18));
        // Faults are used in the order of injection, one per matching request. The zero delay
        // above takes the first block's turn and leaves this fault for the second.
        Unit().Inject(c.fault);
        auto data = DequeOf(Pattern(192));
        const bool started = c.download ? cm->MemoryDownload(data, 0, 0, NilId())
                                        : cm->MemoryUpload(data, 0, 192, 0, NilId());
        ASSERT_TRUE(started);
        EXPECT_EQ(Completed(), c.moved);
        const auto events = recorder.Events();
        auto error = std::find_if(events.begin(), events.end(), [](const RecordedEvent& e) {
            return e.event == MessageEvent::TransferError;
        });
        auto complete = std::find_if(events.begin(), events.end(), [](const RecordedEvent& e) {
            return e.event == MessageEvent::TransferComplete;
        });
        ASSERT_NE(error, events.end());
        EXPECT_EQ(error->param, -1);
        // Both iterators point into the same snapshot, so the smaller one was recorded earlier:
        // the error comes before the ending.
        EXPECT_LT(error, complete);
        if (!c.download) {
            // The buffer started with 192 bytes and must end with the one whole block received,
            // without the bytes of the short one.
            EXPECT_EQ(data.size(), 64u);
        }
    }
}

TEST_F(FtdiTransfer, DisconnectEndsARunningTransfer) {
    // 200 blocks at 30 ms each would take 6 s, so the disconnect after two or more blocks falls
    // well inside the transfer.
    Unit().Inject(Fault::Late(30ms).On(18).Always());
    auto data = DequeOf(Pattern(64 * 200));
    ASSERT_TRUE(cm->MemoryDownload(data, 0, 0, NilId()));
    ASSERT_TRUE(WaitUntil([&] { return Blocks().size() >= 2; }));
    cm->Disconnect();
    // The end events come on the connection's transfer-event thread, perhaps after Disconnect
    // has returned.
    ASSERT_TRUE(recorder.WaitForCount(MessageEvent::TransferComplete, 1));
    // This needs no wait of its own, because the error is raised before the ending already waited
    // for.
    EXPECT_EQ(recorder.Of(MessageEvent::TransferError).size(), 1u);
    const auto done = recorder.Of(MessageEvent::TransferComplete);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_LT(done[0].param, 64 * 200);
}

}  // namespace
}  // namespace Nyx::Testing
