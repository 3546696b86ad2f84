// The controller's one memory, reached over every path a transport uses.
#include <gtest/gtest.h>

#include "sim_test_util.h"
#include "unitsim/ImageTable.h"
#include "unitsim/Memory.h"
#include "unitsim/MemoryBlocks.h"
#include "unitsim/Unit.h"
#include "unitsim/usb/BulkMemory.h"

using namespace Nyx::Sim;
using namespace std::chrono_literals;
using simtest::Ask;
using simtest::AskHdr;
using simtest::Req;

namespace {

Bytes Pattern(std::size_t n, uint8_t seed = 1) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

Uuid MakeUuid(uint8_t first) {
    Uuid u{};
    for (std::size_t i = 0; i < u.size(); ++i) u[i] = static_cast<uint8_t>(first + i);
    return u;
}

// The fc 21 Add payload: UUID, byte length, points, format code, 16-byte name.
Bytes AddPayload(const Uuid& id, uint32_t byteLength) {
    Bytes p(id.begin(), id.end());
    for (uint32_t v : {byteLength, byteLength / 16, 0x8667u}) {
        const Bytes b = Le32(v);
        p.insert(p.end(), b.begin(), b.end());
    }
    p.resize(Images::AddPayloadSize, ' ');
    return p;
}

// Adds an image to the table and returns its address.
uint32_t AddImage(Unit& unit, const Uuid& id, uint32_t byteLength) {
    Bytes reply;
    for (const auto& c : unit.Handle(Req(21, false, 0, 0, AddPayload(id, byteLength))).chunks)
        reply.insert(reply.end(), c.bytes.begin(), c.bytes.end());
    return ReadLe(simtest::ParseReply(reply).payload, 0, 4);
}

// Selects an entry for upload, as the serial links do before reading blocks.
void ReadEntry(Unit& unit, uint16_t index) {
    Request r = Req(Images::Fc, true, index, Images::RecordSize);
    r.context = Images::Context::ReadEntry;
    unit.Handle(r);
}

void WriteBlock(Unit& unit, uint32_t block, const Bytes& bytes) {
    Request r = Req(Blocks::Fc, false, static_cast<uint16_t>(block & 0xFFFF), 0, bytes);
    r.context = static_cast<uint8_t>(block >> 16);
    unit.Handle(r);
}

// The bulk endpoints' announcement handler on a unit without a USB front.
struct Bulk {
    explicit Bulk(Unit& u) : unit(u), memory(u) {
        unit.SetHandler(Nyx::Sim::Bulk::Fc,
                        [this](UnitState& s, const Request& r) { return memory.Announce(s, r); });
    }
    Bytes Upload(uint32_t address, uint32_t length) {
        Bytes p = Le32(length);
        const Bytes a = Le32(address);
        p.insert(p.end(), a.begin(), a.end());
        unit.Handle(Req(Nyx::Sim::Bulk::Fc, false, Nyx::Sim::Bulk::Upload, 0, p));
        return memory.TakeUpload().value_or(Bytes{});
    }
    Unit& unit;
    BulkMemory memory;
};

// Blocks written after an Add land at the new image; the bulk endpoint and TFTP read the same
// bytes back, and a block upload after ReadEntry starts there too.
TEST(UnitSimMemory, BlockDownloadReadsBackOverEveryPath) {
    Unit unit;
    const Uuid id = MakeUuid(0x40);
    const uint32_t at = AddImage(unit, id, 128);
    EXPECT_EQ(at, Images::FirstAddress);
    const Bytes image = Pattern(128);
    WriteBlock(unit, 0, Bytes(image.begin(), image.begin() + 64));
    WriteBlock(unit, 1, Bytes(image.begin() + 64, image.end()));

    EXPECT_EQ(ReadMemory(unit, at, 128), image);
    EXPECT_EQ(ReadMemory(unit, 0, 64), Bytes(64, 0));
    Bulk bulk(unit);
    EXPECT_EQ(bulk.Upload(at, 128), image);
    EXPECT_EQ(FetchFile(unit, FileName(id)), image);

    // A second image moves the window; reading the first entry selects it again for upload.
    AddImage(unit, MakeUuid(0x50), 64);
    WriteBlock(unit, 0, Bytes(64, 0xEE));
    ReadEntry(unit, 0);
    EXPECT_EQ(ReadBlocks(unit, 1, 64), Bytes(image.begin() + 64, image.end()));

    const auto ends = TransfersEnded(unit);
    ASSERT_GE(ends.size(), 2u);
    EXPECT_EQ(ends[0].path, TransferPath::Blocks);
    EXPECT_FALSE(ends[0].upload);
    EXPECT_EQ(ends[0].address, at);
    EXPECT_EQ(ends[0].bytes, 128u);
}

TEST(UnitSimMemory, TftpFileNamedByUuidLandsInTheImage) {
    Unit unit;
    const Uuid id = MakeUuid(0x10);
    const uint32_t at = AddImage(unit, id, 1000);
    const Bytes file = Pattern(1024, 3);  // the host pads to whole TFTP blocks
    std::vector<TransferEnd> seen;
    OnTransferEnd(unit, [&seen](UnitState&, const TransferEnd& e) { seen.push_back(e); });

    ASSERT_TRUE(ReceiveFile(unit, FileName(id), file, TransferPath::Tftp));
    EXPECT_EQ(ReadMemory(unit, at, file.size()), file);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, TransferPath::Tftp);
    EXPECT_EQ(seen[0].address, at);
    EXPECT_EQ(seen[0].name, FileName(id));
    // Reading the name back gives the whole file received, not only the image's length.
    EXPECT_EQ(FetchFile(unit, FileName(id)), file);

    // Over the serial path: select the entry, then read its blocks.
    ReadEntry(unit, 0);
    EXPECT_EQ(Ask(unit, Blocks::Fc, true, 3, 64), Bytes(file.begin() + 192, file.begin() + 256));
}

TEST(UnitSimMemory, NamesTheUnitDoesNotKnowGetAPlaceOfTheirOwn) {
    Unit unit;
    EXPECT_FALSE(FetchFile(unit, FileName(MakeUuid(1))).has_value());
    ASSERT_TRUE(StoreFile(unit, FileName(MakeUuid(1)), Pattern(700, 1)));
    ASSERT_TRUE(StoreFile(unit, "other", Pattern(10, 2)));
    ASSERT_TRUE(StoreFile(unit, FileName(MakeUuid(1)), Pattern(600, 5)));  // rewritten
    EXPECT_EQ(FetchFile(unit, FileName(MakeUuid(1))), Pattern(600, 5));
    EXPECT_EQ(FetchFile(unit, "other"), Pattern(10, 2));
    // Set-up is no transfer: nothing reacted.
    EXPECT_TRUE(TransfersEnded(unit).empty());
    // Images keep their own place: the scratch area lies beyond them.
    EXPECT_EQ(AddImage(unit, MakeUuid(9), 64), Images::FirstAddress);
}

TEST(UnitSimMemory, BulkDownloadEndsPerAnnouncedChunk) {
    Unit unit;
    Bulk bulk(unit);
    Bytes p = Le32(100);
    const Bytes a = Le32(0x4000);
    p.insert(p.end(), a.begin(), a.end());
    unit.Handle(Req(Nyx::Sim::Bulk::Fc, false, Nyx::Sim::Bulk::Download, 0, p));
    const Bytes data = Pattern(120);
    bulk.memory.Receive(data.data(), 60);
    EXPECT_TRUE(TransfersEnded(unit).empty());
    bulk.memory.Receive(data.data() + 60, 60);  // 20 bytes beyond the announcement
    EXPECT_EQ(ReadMemory(unit, 0x4000, 100), Bytes(data.begin(), data.begin() + 100));
    EXPECT_EQ(bulk.memory.Stray(), 20u);
    ASSERT_EQ(TransfersEnded(unit).size(), 1u);
    EXPECT_EQ(TransfersEnded(unit)[0].bytes, 100u);
}

// Controllers without FastTransfer keep 5-byte records: ADDR counts records, at most 60 bytes.
TEST(UnitSimMemory, RecordStoreOfControllersWithoutFastTransfer) {
    UnitConfig cfg;
    cfg.controllerMagic = Magic::NyxC;
    Unit unit(cfg);
    const Bytes twelve = Pattern(60);
    EXPECT_EQ(AskHdr(unit, Blocks::Fc, false, 0, 0, twelve), 0x42);
    EXPECT_EQ(AskHdr(unit, Blocks::Fc, false, 12, 0, Pattern(5, 9)), 0x42);
    EXPECT_EQ(AskHdr(unit, Blocks::Fc, false, 13, 0, Pattern(64)), 0x22);  // beyond 60: refused
    EXPECT_EQ(Ask(unit, Blocks::Fc, true, 0, 60), twelve);
    EXPECT_EQ(Ask(unit, Blocks::Fc, true, 12, 5), Pattern(5, 9));
    EXPECT_EQ(ReadRecords(unit, 12, 5), Pattern(5, 9));
    EXPECT_EQ(ReadMemory(unit, 60, 5), Pattern(5, 9));
    EXPECT_EQ(AskHdr(unit, Blocks::Fc, true, 0, 61), 0x22);

    // The same request on a FastTransfer controller is a 64-byte block.
    unit.SetMagic(Board::Controller, Magic::NyxP);
    EXPECT_EQ(AskHdr(unit, Blocks::Fc, false, 1, 0, Pattern(64, 4)), 0x42);
    EXPECT_EQ(ReadMemory(unit, 64, 64), Pattern(64, 4));
}

// A transfer end lets the unit react: here an interrupt after the last block, sent after the
// block's reply.
TEST(UnitSimMemory, TransferEndHookRaisesAnInterrupt) {
    Unit unit;
    OnTransferEnd(unit, [](UnitState& s, const TransferEnd& e) {
        if (!e.upload) s.Raise(7, Le16(static_cast<uint16_t>(e.bytes)));
    });
    unit.Handle(Req(25, false, 1, 4, Le32(1u << 7)));
    AddImage(unit, MakeUuid(3), 100);
    EXPECT_TRUE(unit.Handle(Req(Blocks::Fc, false, 0, 0, Pattern(64))).interrupts.empty());
    const Plan last = unit.Handle(Req(Blocks::Fc, false, 1, 0, Pattern(64)));
    EXPECT_EQ(last.interrupts, std::vector<Bytes>{InterruptFrame(7, Le16(128))});
}

}  // namespace
