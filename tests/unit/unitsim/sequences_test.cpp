/*
 * Downloads sequences to a simulated unit, queues and plays them, and checks the replies, the
 * stored result and the interrupts. A download opens with an id, then takes its entries one by one
 * or as a single buffer sent in chunks, and a commit stores and queues it. Function code 23
 * carries downloads and queue edits, 24 carries play control, and 25 sets which interrupts may
 * leave. The SequenceModel shares its unit with the requests, so a test can act as the host and
 * then look at the model directly. Playing advances with the unit's clock.
 */
#include "unitsim/Sequences.h"

#include <gtest/gtest.h>

#include <string>

#include "sim_test_util.h"
#include "unitsim/Memory.h"
#include "unitsim/Playback.h"

using namespace Nyx::Sim;

namespace {

// A function code 23 or 24 request with its CONTEXT, as the host frames it.
Request Req(int fc, bool read, uint8_t context, uint16_t addr, uint16_t len, Bytes payload = {}) {
    // Only the low four bits of the function code fit in the header, so 23 travels as 7 and 24 as
    // 8, with 0x80 added for a read. The controller's id in the frame completes the address. A
    // write's length comes from its payload, whatever len says.
    RequestFramer framer;
    if (!read) len = static_cast<uint16_t>(payload.size());
    const uint8_t hdr = static_cast<uint8_t>((fc & 0x0F) | (read ? 0x80 : 0));
    const Bytes f = EncodeFrame(ControllerId, hdr, context, len, addr, payload);
    return framer.Push(f.data(), f.size()).at(0);
}

simtest::Reply ReplyTo(Unit& unit, const Request& r) {
    Bytes all;
    for (const auto& c : unit.Handle(r).chunks) all.insert(all.end(), c.bytes.begin(), c.bytes.end());
    return simtest::ParseReply(all);
}

bool Accepted(Unit& unit, const Request& r) {
    return (ReplyTo(unit, r).hdr & 0xF0) == Flag::Ack;
}

// Consecutive bytes from the seed make ids that differ in every position for different seeds, so a
// shifted or partly copied id does not compare equal.
Uuid Id(uint8_t seed) {
    Uuid u{};
    for (std::size_t i = 0; i < u.size(); ++i) u[i] = static_cast<uint8_t>(seed + i);
    return u;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes U(const Uuid& u) {
    return Bytes(u.begin(), u.end());
}

// A payload of the entry type, its bytes marked by the seed; a tone entry's index at 19.
Bytes Payload(uint8_t type, uint8_t seed) {
    // Type 1 takes 29 bytes and the other types used here take 52. Filling with the seed lets a
    // comparison tell one entry from another.
    Bytes p(type == 1 ? 29 : 52, seed);
    if (type == 7) p[19] = seed;
    return p;
}

// A record is the type, a length byte and the payload, so types 6 and 7 take 54 bytes and type 1
// takes 31.
Bytes Record(uint8_t type, uint8_t seed) {
    const Bytes p = Payload(type, seed);
    return Cat({{type, static_cast<uint8_t>(p.size())}, p});
}

// The marker and its closing zero fill bytes 0 to 7, and the count follows at 8. Records therefore
// start at 10 with the 16-bit count and at 12 with the 32-bit one. The tests that patch single
// bytes rely on these offsets.
Bytes Buffer(const std::vector<Bytes>& records, bool longCount = false) {
    const std::string marker = longCount ? "Nyx_SQ2" : "Nyx_SEQ";
    Bytes b(marker.begin(), marker.end());
    b.push_back(0);
    const auto n = static_cast<uint32_t>(records.size());
    b = Cat({b, longCount ? Le32(n) : Le16(static_cast<uint16_t>(n))});
    for (const auto& r : records) b = Cat({b, r});
    return b;
}

Bytes Commit(uint8_t action, uint32_t value) {
    return Cat({{action}, Le32(value)});
}

void EnableAll(Unit& unit) {
    ReplyTo(unit, Req(25, false, 0, 1, 0, Le32(0xFFFFFFFF)));
}

std::vector<uint16_t> Types(const std::vector<RaisedInterrupt>& sent) {
    std::vector<uint16_t> out;
    for (const auto& i : sent) out.push_back(i.type);
    return out;
}

}  // namespace

TEST(UnitSimSequences, ParsesOnlyWellFormedBuffers) {
    struct Case {
        const char* name;
        Bytes buffer;
        std::optional<std::size_t> entries;
    };
    // Each broken buffer differs from a good one in a single byte. Byte 4 lies in the marker, byte
    // 8 is the low byte of the count, and byte 11 is the first record's length, which follows its
    // type at 10.
    const Bytes two = Buffer({Record(6, 1), Record(7, 2)});
    Bytes badMarker = two;
    badMarker[4] = 'X';
    Bytes wrongCount = two;
    wrongCount[8] = 3;
    Bytes wrongLength = Buffer({Record(6, 1)});
    wrongLength[11] = 29;
    const Case cases[] = {
        {"empty", Buffer({}), 0},
        {"two", two, 2},
        {"long count", Buffer({Record(1, 1)}, true), 1},
        {"bad marker", badMarker, std::nullopt},
        {"count disagrees", wrongCount, std::nullopt},
        {"length not the type's", wrongLength, std::nullopt},
        {"cut short", Bytes(two.begin(), two.end() - 1), std::nullopt},
        {"bytes left over", Cat({two, {0}}), std::nullopt},
        {"unknown type", Buffer({Cat({{2, 29}, Bytes(29, 0)})}), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = ParseSequenceBuffer(c.buffer);
        EXPECT_EQ(parsed.has_value(), c.entries.has_value()) << c.name;
        if (parsed && c.entries) {
            EXPECT_EQ(parsed->size(), *c.entries) << c.name;
        }
    }
    const auto parsed = ParseSequenceBuffer(two);
    ASSERT_TRUE(parsed);
    EXPECT_EQ((*parsed)[1], (SequenceRecord{7, Payload(7, 2)}));
}

TEST(UnitSimSequences, StatusOffersTheBufferRoadOnlyWhereReportsCanArrive) {
    struct Case {
        const char* name;
        std::optional<bool> path;
        uint16_t revision;
        uint8_t fast;
    };
    const Case cases[] = {
        {"no front carries reports", std::nullopt, 80, 0},
        {"told there is a path", true, 80, 1},
        {"told there is none", false, 80, 0},
        {"firmware without the interrupts", true, 46, 0},
    };
    for (const auto& c : cases) {
        Unit unit;
        Firmware fw;
        fw.revision = c.revision;
        unit.SetFirmware(Board::Controller, fw);
        SequenceModel model(unit);
        unit.SetInterruptPath(c.path);
        // The first two bytes of this status are the queue's length and the third tells whether
        // the buffer transfer is offered.
        const auto status = ReplyTo(unit, Req(23, true, 0, 0, 3)).payload;
        ASSERT_EQ(status.size(), 3u) << c.name;
        EXPECT_EQ(status[2], c.fast) << c.name;
    }
}

TEST(UnitSimSequences, EntryByEntrySequenceIsStoredAndQueuedOnCommit) {
    Unit unit;
    SequenceModel model(unit);
    const Uuid id = Id(0x10);
    // The context selects the step: 0 opens the download with id and entry count, an entry's own
    // type carries that entry with its index in the address, and 2 commits.
    ASSERT_TRUE(Accepted(unit, Req(23, false, 0, 0, 0, Cat({U(id), Le16(2)}))));
    ASSERT_TRUE(Accepted(unit, Req(23, false, 6, 0, 0, Payload(6, 1))));
    EXPECT_FALSE(Accepted(unit, Req(23, false, 6, 2, 0, Payload(6, 9)))) << "index beyond count";
    EXPECT_FALSE(Accepted(unit, Req(23, false, 7, 1, 0, Payload(1, 9)))) << "length not the type's";
    // The refused commit must leave the download open, because the missing entry 1 is sent next
    // and the same download is then committed.
    EXPECT_FALSE(Accepted(unit, Req(23, false, 2, 0, 0, Commit(1, 7)))) << "an entry is missing";
    ASSERT_TRUE(Accepted(unit, Req(23, false, 7, 1, 0, Payload(7, 2))));
    const Uuid target = Id(0x40);
    // Action 3 is followed by a target id, which the stored sequence keeps.
    ASSERT_TRUE(Accepted(unit, Req(23, false, 2, 0, 0, Cat({Commit(3, 0), U(target)}))));

    const auto stored = model.Stored(id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->entries,
              (std::vector<SequenceRecord>{{6, Payload(6, 1)}, {7, Payload(7, 2)}}));
    EXPECT_EQ(stored->action, 3);
    EXPECT_EQ(stored->target, target);
    EXPECT_EQ(model.Queue(), std::vector<Uuid>{id});
    EXPECT_EQ(ReplyTo(unit, Req(23, true, 1, 0, 16)).payload, U(id));
    EXPECT_FALSE(Accepted(unit, Req(23, true, 1, 1, 16))) << "no second queue entry";
    EXPECT_EQ(ReadLe(ReplyTo(unit, Req(23, true, 0, 0, 3)).payload, 0, 2), 1u);

    // Queue edits: termination, clear, queue again.
    ASSERT_TRUE(Accepted(unit, Req(23, false, 3, 0, 0, Cat({U(id), {2}, Le32(9)}))));
    EXPECT_EQ(model.Stored(id)->value, 9u);
    EXPECT_FALSE(model.Stored(id)->target);
    ASSERT_TRUE(Accepted(unit, Req(23, false, 5, 0, 0)));
    EXPECT_TRUE(model.Queue().empty());
    EXPECT_FALSE(Accepted(unit, Req(23, false, 4, 0, 0, U(Id(0x77))))) << "never stored";
    // Clearing the queue does not delete the stored sequence, so its id alone is enough to queue
    // it again.
    ASSERT_TRUE(Accepted(unit, Req(23, false, 4, 0, 0, U(id))));
    EXPECT_EQ(model.Queue(), std::vector<Uuid>{id});
}

TEST(UnitSimSequences, BufferArrivesInChunksEachAnsweredByAnInterrupt) {
    Unit unit;
    SequenceModel model(unit);
    // With 118 bytes announced and chunks of 64, the transfer splits into 64 and 54.
    model.SetChunkSize(64);
    EnableAll(unit);
    const Uuid id = Id(0x20);
    const Bytes buffer = Buffer({Record(6, 1), Record(6, 2)});  // 118 bytes
    const auto reply = ReplyTo(
        unit, Req(23, false, 0, 0, 0,
                  Cat({U(id), Le16(2), {1}, Le32(static_cast<uint32_t>(buffer.size()))})));
    ASSERT_EQ(reply.payload, Cat({Le32(Sequences::DefaultBufferAddress), Le32(64)}));

    // Two chunks at the same address, the second padded as a transport would.
    const uint32_t at = Sequences::DefaultBufferAddress;
    Uuid chunkName = id;
    ASSERT_TRUE(ReceiveFile(unit, FileName(chunkName), Bytes(buffer.begin(), buffer.begin() + 64),
                            TransferPath::Tftp));
    EXPECT_EQ(Types(unit.SentInterrupts()), (std::vector<uint16_t>{8}));
    // The second chunk's file name is the id with its first byte raised by one, which tells it
    // from the first although both land at the same address.
    ++chunkName[0];
    Bytes second(buffer.begin() + 64, buffer.end());
    second.resize(512, 0xEE);
    ASSERT_TRUE(ReceiveFile(unit, FileName(chunkName), second, TransferPath::Tftp));
    // Interrupt 8 asks for a further chunk and 7 reports the buffer complete. The padding to 512
    // bytes must not count, since only 54 of the announced bytes were still due.
    EXPECT_EQ(Types(unit.SentInterrupts()), (std::vector<uint16_t>{8, 7}));
    EXPECT_EQ(model.Chunks(), (std::vector<std::size_t>{64, 54}));
    EXPECT_EQ(model.ReceivedBuffer(), buffer);
    EXPECT_EQ(TransfersEnded(unit).back().address, at);

    ASSERT_TRUE(Accepted(unit, Req(23, false, 2, 0, 0, Commit(0, 0))));
    ASSERT_TRUE(model.Stored(id));
    EXPECT_EQ(model.Stored(id)->entries.size(), 2u);
}

TEST(UnitSimSequences, MalformedBufferRaisesTheErrorAndCannotBeCommitted) {
    Unit unit;
    SequenceModel model(unit);
    // Without a chunk size the reply holds just the 4-byte address, and the whole buffer is
    // expected in one transfer.
    model.SetChunkSize(std::nullopt);
    EnableAll(unit);
    const Uuid id = Id(0x30);
    Bytes buffer = Buffer({Record(6, 1)});
    buffer[0] = 'X';
    const auto reply = ReplyTo(
        unit, Req(23, false, 0, 0, 0,
                  Cat({U(id), Le16(0), {1}, Le32(static_cast<uint32_t>(buffer.size())), Le32(1)})));
    EXPECT_EQ(reply.payload.size(), 4u) << "address only";
    ASSERT_TRUE(WriteMemory(unit, Sequences::DefaultBufferAddress, buffer));
    // WriteMemory only places the bytes; noting the end of the transfer is what makes the model
    // examine the buffer and raise interrupt 6.
    NoteTransferEnd(unit, {TransferPath::Link, false, Sequences::DefaultBufferAddress, buffer.size(), ""});
    const auto sent = unit.SentInterrupts();
    ASSERT_EQ(Types(sent), (std::vector<uint16_t>{6}));
    EXPECT_EQ(sent[0].payload, Le16(Sequences::DownloadError::Malformed));
    EXPECT_FALSE(Accepted(unit, Req(23, false, 2, 0, 0, Commit(0, 0))));
    EXPECT_FALSE(model.Stored(id));
}

// Starts each test with two queued sequences, first with three entries and second with one, and
// with interrupts enabled. The unit is declared before the model because members are built in that
// order and the model needs the unit.
class UnitSimSequencePlay : public ::testing::Test {
  protected:
    void SetUp() override {
        EnableAll(unit);
        Store(first, {Record(6, 1), Record(7, 4), Record(6, 3)});
        Store(second, {Record(6, 1)});
        unit.Log().Clear();
    }
    // Downloads entry by entry, using each record's type as the context and skipping its two
    // leading bytes, then commits, which also queues the sequence. A failed ASSERT here leaves
    // only this helper, so the test itself carries on.
    void Store(const Uuid& id, const std::vector<Bytes>& records) {
        ASSERT_TRUE(Accepted(unit, Req(23, false, 0, 0, 0,
                                       Cat({U(id), Le16(static_cast<uint16_t>(records.size()))}))));
        for (std::size_t i = 0; i < records.size(); ++i) {
            ASSERT_TRUE(Accepted(unit, Req(23, false, records[i][0], static_cast<uint16_t>(i), 0,
                                           Bytes(records[i].begin() + 2, records[i].end()))));
        }
        ASSERT_TRUE(Accepted(unit, Req(23, false, 2, 0, 0, Commit(0, 0))));
    }
    // The operation travels in the address: 0 starts, 2 stops, 3 pauses and 4 resumes.
    void Play(uint16_t op, Bytes payload = {}) {
        ASSERT_TRUE(Accepted(unit, Req(24, false, 0, op, 0, std::move(payload))));
    }
    std::vector<uint16_t> Sent() const { return Types(unit.SentInterrupts()); }

    Unit unit;
    SequenceModel model{unit};
    Uuid first = Id(1);
    Uuid second = Id(2);
};

TEST_F(UnitSimSequencePlay, QueuePlaysInOrderWithItsInterrupts) {
    Play(0, {3, 0, 1});
    ASSERT_TRUE(model.Playing());
    auto sent = unit.SentInterrupts();
    ASSERT_EQ(Types(sent), (std::vector<uint16_t>{1}));
    EXPECT_EQ(sent[0].payload, Cat({{0}, Le32(3), U(first)}));
    // Each entry lasts 1 ms here. The tone entry is second in the first sequence, so at 1 ms
    // interrupt 5 reports its index 4. The sequence ends at 3 ms with interrupt 2, the next one
    // starts at once with 1, and that ends at 4 ms.
    unit.Advance(std::chrono::milliseconds(1));
    EXPECT_EQ(Sent(), (std::vector<uint16_t>{1, 5}));
    EXPECT_EQ(unit.SentInterrupts().back().payload, Le16(4));
    unit.Advance(std::chrono::milliseconds(2));
    EXPECT_EQ(Sent(), (std::vector<uint16_t>{1, 5, 2, 1}));
    EXPECT_EQ(model.PlayingSequence(), second);
    unit.Advance(std::chrono::milliseconds(1));
    EXPECT_EQ(Sent(), (std::vector<uint16_t>{1, 5, 2, 1, 2}));
    EXPECT_FALSE(model.Playing());
    EXPECT_TRUE(model.Queue().empty());
    // The start is still accepted with an empty queue; interrupt 3 is what reports that there is
    // nothing to play.
    Play(0, {3, 0, 1});
    EXPECT_EQ(Sent().back(), 3) << "nothing queued";
}

TEST_F(UnitSimSequencePlay, StopsAndPauses) {
    Play(0, {3, 0, 1});
    Play(3, {1});  // after the entry
    // Five milliseconds would outlast both sequences, so the pause must have taken hold at the end
    // of an entry.
    unit.Advance(std::chrono::milliseconds(5));
    EXPECT_TRUE(model.Paused());
    Play(4);
    EXPECT_FALSE(model.Paused());
    Play(3, {0});  // at once
    EXPECT_TRUE(model.Paused());
    Play(4);
    Play(2, {2});  // at the end of the sequence
    unit.Advance(std::chrono::milliseconds(5));
    EXPECT_FALSE(model.Playing());
    EXPECT_EQ(model.Queue(), std::vector<Uuid>{second}) << "the next sequence stays queued";

    Play(0, {3, 0, 1});
    Play(2, {0});
    EXPECT_FALSE(model.Playing()) << "forced stop";
    // This start finds a sequence only because the forced stop left the second one queued.
    Play(0, {3, 0, 1});
    Play(2, {1});
    EXPECT_TRUE(model.Playing());
    unit.Advance(std::chrono::milliseconds(1));
    EXPECT_FALSE(model.Playing()) << "graceful stop after the entry";
}

// While a sequence is under way, paused or not, the controller's status shows it playing, and
// the host's writes to the status leave that bit alone; with the image model installed too.
TEST_F(UnitSimSequencePlay, StatusShowsPlayingWhileASequenceIsUnderWay) {
    for (const bool withImages : {false, true}) {
        SCOPED_TRACE(withImages ? "with the image model" : "plain registers");
        std::optional<PlaybackModel> images;
        // Installed after the sequence model on the same unit, so both have a say in the status
        // register during the second pass.
        if (withImages) images.emplace(unit);
        const auto playing = [&] { return (simtest::Ask(unit, 17, true, 54, 2).at(0) & 1) != 0; };
        EXPECT_FALSE(playing());
        Play(0, {3, 0, 1});
        EXPECT_TRUE(playing());
        simtest::Ask(unit, 17, false, 54, 2, Le16(0x8));
        EXPECT_TRUE(playing());
        Play(3, {0});
        EXPECT_TRUE(playing()) << "paused";
        Play(4);
        Play(2, {0});
        EXPECT_FALSE(playing());
        EXPECT_EQ(simtest::Ask(unit, 17, true, 54, 2), Le16(0x8)) << "the host's bits stay";
        // This write also clears the host's 0x8, so the next pass begins with a status of 0.
        simtest::Ask(unit, 17, false, 54, 2, Le16(0x1));
        EXPECT_FALSE(playing()) << "the host cannot set the controller's bit";
        // Gives the next pass a sequence to start, whatever this one left in the queue.
        model.SetQueue({first});
    }
}

TEST_F(UnitSimSequencePlay, InterruptsLeaveOnlyWhileEnabled) {
    // SetUp enabled the interrupts, so this write has to silence them. Playing for 10 ms runs past
    // both sequences, and nothing may be sent or held back for later.
    ReplyTo(unit, Req(25, false, 0, 0, 0, Le32(0)));
    Play(0, {3, 0, 1});
    unit.Advance(std::chrono::milliseconds(10));
    EXPECT_TRUE(unit.SentInterrupts().empty());
    EXPECT_TRUE(unit.HeldInterrupts().empty());
}
