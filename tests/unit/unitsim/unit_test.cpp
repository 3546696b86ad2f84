/*
 * Drives a Unit directly, with no socket or serial front, and checks the reply bytes, stored
 * registers, interrupt mask, faults and request log that result. Req encodes a request and parses
 * it back through the framer, Unit::Handle turns it into a Plan of timed chunks, and AllBytes and
 * OnlyReply join those chunks and decode the single reply expected. State builds up inside a Unit
 * from one Handle call to the next, so the order of calls within a test matters. Table rows that
 * need a clean start build their own Unit.
 */
#include "unitsim/Unit.h"

#include <gtest/gtest.h>

#include <thread>

#include "sim_test_util.h"

using namespace Nyx::Sim;
using namespace std::chrono_literals;

namespace {

// Sends the encoded bytes through a RequestFramer so the Request under test is shaped as one
// parsed from the wire, raw bytes included. For a write the len argument is ignored and replaced
// by the payload size, so callers may pass 0; for a read it is the number of bytes asked for.
Request Req(int fc, bool read, uint16_t addr, uint16_t len, Bytes payload = {}) {
    RequestFramer framer;
    if (!read) len = static_cast<uint16_t>(payload.size());
    const Bytes f = EncodeRequest(fc, read, addr, len, payload);
    auto reqs = framer.Push(f.data(), f.size());
    // The framer must yield a complete request from these bytes; at(0) throws on an empty result,
    // which fails the test instead of reading past the end.
    return reqs.at(0);
}

// Joins the chunks in order and drops their delays, so a reply split in two parses like a whole
// one. An unanswered request gives an empty result.
Bytes AllBytes(const Plan& p) {
    Bytes out;
    for (const auto& c : p.chunks) out.insert(out.end(), c.bytes.begin(), c.bytes.end());
    return out;
}

// The one reply of a plan; fails the test when the plan holds something else.
simtest::Reply OnlyReply(const Plan& p) {
    // The parsed size must equal all the bytes in the plan, so a second reply or trailing bytes
    // fail here. It is an EXPECT because a gtest ASSERT cannot be used in a function that returns
    // a value.
    const Bytes b = AllBytes(p);
    simtest::Reply r = simtest::ParseReply(b);
    EXPECT_EQ(r.size, b.size());
    return r;
}

}  // namespace

// Checks that the configured magic numbers and firmware data come back through register reads, and
// that setting one board's firmware leaves the other's alone.
TEST(UnitSimModel, IdentityOfCatalogueModels) {
    Firmware fw;
    fw.major = 2;
    fw.minor = 3;
    fw.revision = 75;
    fw.day = 15;
    fw.month = 3;
    fw.year = 2024;
    fw.hour = 13;
    fw.minute = 45;
    // Four little-endian words for registers 5 to 8: version with minor in the low byte, revision,
    // date, and time with minute in the low byte. The date packs the day in bits 0-4, the month in
    // bits 5-8 and the years since 2000 from bit 9, so 15 March 2024 is 15 + 96 + (24 << 9) =
    // 0x306F, sent as 0x6F 0x30.
    const Bytes fwWords = {0x03, 0x02, 75, 0, 15 | (3 << 5), (3 >> 3) | (24 << 1), 45, 13};

    // Pairs of magic numbers for the two boards; code 17 reads the controller's and code 7 the
    // synthesiser's, both at address 0.
    struct Case {
        uint16_t controller, synthesiser;
    } cases[] = {{Magic::NyxP, Magic::Nyx4},
                 {Magic::NyxC, Magic::Nyx4b},
                 {Magic::NyxX, Magic::Nyx4c},
                 {Magic::NyxP, Magic::Nyx1},
                 {Magic::NyxS, Magic::NyxS}};
    for (const auto& c : cases) {
        UnitConfig cfg;
        cfg.controllerMagic = c.controller;
        cfg.synthesiserMagic = c.synthesiser;
        Unit unit(cfg);
        unit.SetFirmware(Board::Synthesiser, fw);

        const simtest::Reply cm = OnlyReply(unit.Handle(Req(17, true, 0, 2)));
        EXPECT_EQ(cm.payload, Le16(c.controller));
        const simtest::Reply sm = OnlyReply(unit.Handle(Req(7, true, 0, 2)));
        EXPECT_EQ(sm.payload, Le16(c.synthesiser));
        const simtest::Reply sf = OnlyReply(unit.Handle(Req(7, true, 5, 8)));
        EXPECT_EQ(sf.payload, fwWords);
        const simtest::Reply cf = OnlyReply(unit.Handle(Req(17, true, 5, 8)));
        // Bytes 2 and 3 of the block hold the revision. The controller must still report its
        // default, since only the synthesiser was given new firmware.
        EXPECT_EQ(ReadLe(cf.payload, 2, 2), UnitConfig{}.controllerFirmware.revision);
    }
}

// Every reply: start 0x02, HDR = acknowledged | the request's nibble (never the read flag),
// CONTEXT and ADDR echoed, exactly the LEN asked for a read, good CRC.
TEST(UnitSimModel, ReplyShape) {
    // The header keeps just the low four bits of the function code: 17 is 0x11 and answers 0x41,
    // and 33 is 0x21 and answers 0x41 as well. CONTEXT tells those two apart, being 0 for 17 and 1
    // for 33. Writes answer with length 0, and reads of 0 or an odd 3 bytes get exactly that many.
    struct Case {
        int fc;
        bool read;
        uint16_t addr, len;
        Bytes payload;
        uint8_t hdr, context;
        uint16_t replyLen;
    } cases[] = {
        {17, true, 0, 2, {}, 0x41, 0, 2},  {17, false, 0x47, 2, {0x34, 0x12}, 0x41, 0, 0},
        {7, true, 300, 0, {}, 0x47, 0, 0}, {7, true, 300, 3, {}, 0x47, 0, 3},
        {6, true, 8, 64, {}, 0x46, 0, 64}, {33, false, 0x0102, 2, {1, 0}, 0x41, 1, 0},
        {48, true, 2, 4, {}, 0x40, 1, 4},  {19, true, 0, 100, {}, 0x43, 0, 100},
    };
    for (const auto& c : cases) {
        Unit unit;
        const simtest::Reply r =
            OnlyReply(unit.Handle(Req(c.fc, c.read, c.addr, c.len, c.payload)));
        EXPECT_EQ(r.start, 0x02) << c.fc;
        EXPECT_EQ(r.hdr, c.hdr) << c.fc;
        EXPECT_EQ(r.context, c.context) << c.fc;
        EXPECT_EQ(r.addr, c.addr) << c.fc;
        EXPECT_EQ(r.len, c.replyLen) << c.fc;
        EXPECT_TRUE(r.crcOk) << c.fc;
    }
    Unit unit;
    // The start byte can be changed for later replies; the rest of the reply still parses.
    unit.SetReplyStart(0x49);
    EXPECT_EQ(OnlyReply(unit.Handle(Req(17, true, 0, 2))).start, 0x49);
}

// Checks how addresses map to stored bytes, which differs between register files and
// byte-addressed codes.
TEST(UnitSimModel, StorageKeepsWrites) {
    Unit unit;
    // Register files step two bytes per register: a LEN 8 write at 74 fills registers 74-77.
    unit.Handle(Req(7, false, 74, 8, {1, 2, 3, 4, 5, 6, 7, 8}));
    // Register 76 is two registers past 74, so it starts at byte 4 of the write and holds 5, 6.
    // Register 77 holds 7, 8, read as the word 0x0807.
    EXPECT_EQ(OnlyReply(unit.Handle(Req(7, true, 76, 2))).payload, (Bytes{5, 6}));
    EXPECT_EQ(unit.Word(7, 77), 0x0807);
    unit.Handle(Req(17, false, 49, 2, {0x10, 0x27}));
    // The read runs on into register 50, which was not written and so reads as zero.
    EXPECT_EQ(OnlyReply(unit.Handle(Req(17, true, 49, 4))).payload, (Bytes{0x10, 0x27, 0, 0}));
    // Other codes are byte-addressed: compensation cells of 8 bytes at byte addresses.
    Bytes cells(64);
    for (std::size_t i = 0; i < cells.size(); ++i) cells[i] = static_cast<uint8_t>(i);
    unit.Handle(Req(6, false, 8, 64, cells));
    // The block starts at byte address 8, so address 16 is its ninth byte, with the value 8.
    // Address 0 lies before the block and stays zero.
    EXPECT_EQ(OnlyReply(unit.Handle(Req(6, true, 16, 3))).payload, (Bytes{8, 9, 10}));
    EXPECT_EQ(OnlyReply(unit.Handle(Req(6, true, 0, 4))).payload, Bytes(4, 0));
    // A different board's space is separate.
    EXPECT_EQ(OnlyReply(unit.Handle(Req(17, true, 74, 2))).payload, Bytes(2, 0));
}

// A write to address 1 of code 25 sets the given bits in the mask, and one to address 0 keeps only
// the given bits. Both are acknowledged with 0x40 plus the code's low nibble 9.
TEST(UnitSimModel, InterruptMaskAndClosingRequest) {
    Unit unit;
    // The steps share one Unit, so each expected mask builds on the one before: 0x1C0 | 0x1 =
    // 0x1C1, then 0x1C1 & 0xFFFFFFFE = 0x1C0.
    struct Step {
        uint16_t addr;
        Bytes payload;
        uint8_t hdr;
        uint32_t mask;
    } steps[] = {
        {1, Le32(0x1C0), 0x49, 0x1C0},
        {1, Le32(0x1), 0x49, 0x1C1},
        {0, Le32(0xFFFFFFFE), 0x49, 0x1C0},
        {0, {0x00}, 0x29, 0x1C0},  // too short to be a mask: refused, mask kept
        {0, Le32(0), 0x49, 0},     // the closing request
    };
    for (const auto& s : steps) {
        const simtest::Reply r = OnlyReply(unit.Handle(Req(25, false, s.addr, 0, s.payload)));
        EXPECT_EQ(r.hdr, s.hdr);
        EXPECT_EQ(unit.InterruptMask(), s.mask);
    }
    // The closing request left the mask at 0, so 0x40 enables type 6 alone. Type 40 lies outside
    // the 32-bit mask and must read as disabled.
    unit.Handle(Req(25, false, 1, 4, Le32(0x40)));
    EXPECT_TRUE(unit.InterruptEnabled(6));
    EXPECT_FALSE(unit.InterruptEnabled(7));
    EXPECT_FALSE(unit.InterruptEnabled(40));
    EXPECT_EQ(OnlyReply(unit.Handle(Req(25, true, 0, 4))).payload, Le32(0x40));
}

// A handler set for a function code takes over its answer completely; setting nullptr brings back
// the built-in storage behaviour.
TEST(UnitSimModel, HandlersReplaceAndRestore) {
    Unit unit;
    unit.SetHandler(21, [](UnitState& s, const Request& r) {
        Answer a = Answer::Ack(Le32(0x1000));
        a.addr = 7;  // a new table index instead of the request's address
        a.interrupts.push_back(InterruptFrame(7));
        // The handler has to store the payload itself, because the built-in write does not run
        // while it is set.
        s.Space(21).Write(0, r.payload);
        return a;
    });
    const Plan p = unit.Handle(Req(21, false, 0, 2, {0xAB, 0xCD}));
    const simtest::Reply r = OnlyReply(p);
    EXPECT_EQ(r.addr, 7);
    EXPECT_EQ(r.payload, Le32(0x1000));
    ASSERT_EQ(p.interrupts.size(), 1u);
    EXPECT_EQ(unit.Read(21, 0, 2), (Bytes{0xAB, 0xCD}));

    unit.SetHandler(21, nullptr);
    // What the handler stored outlives it, as both use the same space. The reply address is the
    // request's 0 again, not the handler's 7.
    EXPECT_EQ(OnlyReply(unit.Handle(Req(21, true, 0, 2))).payload, (Bytes{0xAB, 0xCD}));
    EXPECT_EQ(OnlyReply(unit.Handle(Req(21, false, 0, 0))).addr, 0);
}

// Each fault kind applied to a read of the controller's magic number.
TEST(UnitSimModel, FaultKinds) {
    // Expected reply for each fault. The unfaulted header is 0x41, so the error flag gives 0x51
    // and the interlock 0xC1. Refused replaces the acknowledge bit and drops the payload.
    // Truncated and padded replies carry a matching length and a good CRC, so the payload size is
    // their only sign: Padded(3) turns 2 bytes into 5.
    struct Case {
        const char* name;
        Fault fault;
        bool replies;
        uint8_t hdr;
        std::size_t payload;
        bool crcOk;
        std::size_t stray;
        std::size_t chunks;
        std::chrono::milliseconds delay;
        bool merge;
    } cases[] = {
        {"none", Fault::Late(0ms), true, 0x41, 2, true, 0, 1, 0ms, false},
        {"no reply", Fault::NoReply(), false, 0, 0, false, 0, 0, 0ms, false},
        {"late", Fault::Late(250ms), true, 0x41, 2, true, 0, 1, 250ms, false},
        {"refused", Fault::Refused(), true, 0x21, 0, true, 0, 1, 0ms, false},
        {"error flag", Fault::ErrorFlag(), true, 0x51, 2, true, 0, 1, 0ms, false},
        {"interlock", Fault::Interlock(), true, 0xC1, 2, true, 0, 1, 0ms, false},
        {"unacknowledged", Fault::Flags(0x00), true, 0x01, 2, true, 0, 1, 0ms, false},
        {"bad crc", Fault::BadCrc(), true, 0x41, 2, false, 0, 1, 0ms, false},
        {"stray", Fault::Stray({0xFF, 0x41, 0x00}), true, 0x41, 2, true, 3, 1, 0ms, false},
        {"split", Fault::Split(4, 30ms), true, 0x41, 2, true, 0, 2, 0ms, false},
        {"merge", Fault::MergeWithNext(), true, 0x41, 2, true, 0, 1, 0ms, true},
        {"truncated", Fault::Truncated(1), true, 0x41, 1, true, 0, 1, 0ms, false},
        {"padded", Fault::Padded(3), true, 0x41, 5, true, 0, 1, 0ms, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Unit unit;
        unit.Inject(c.fault);
        const Plan p = unit.Handle(Req(17, true, 0, 2));
        // A fault applies once unless told otherwise, so one Handle call must use it up.
        EXPECT_EQ(unit.PendingFaults(), 0u);
        ASSERT_EQ(p.chunks.size(), c.chunks);
        EXPECT_EQ(p.mergeWithNext, c.merge);
        // An unanswered request has no chunks, so the checks below would index an empty list.
        if (!c.replies) continue;
        EXPECT_EQ(p.chunks[0].delay, c.delay);
        // Split(4, 30ms) puts the first 4 bytes in one chunk and the rest in a second, which
        // carries the delay.
        if (c.chunks == 2) {
            EXPECT_EQ(p.chunks[0].bytes.size(), 4u);
            EXPECT_EQ(p.chunks[1].delay, 30ms);
        }
        const Bytes all = AllBytes(p);
        const simtest::Reply r = simtest::ParseReply(all, c.stray);
        EXPECT_EQ(r.size + c.stray, all.size());
        // In rows without stray bytes both sides are empty.
        EXPECT_EQ(Bytes(all.begin(), all.begin() + c.stray), c.fault.strayBefore);
        EXPECT_EQ(r.hdr, c.hdr);
        EXPECT_EQ(r.len, c.payload);
        EXPECT_EQ(r.payload.size(), c.payload);
        EXPECT_EQ(r.crcOk, c.crcOk);
        EXPECT_EQ(r.addr, 0);
        // A fault is spent on one request: the next is answered normally.
        const simtest::Reply next = OnlyReply(unit.Handle(Req(17, true, 0, 2)));
        EXPECT_EQ(next.hdr, 0x41);
        EXPECT_TRUE(next.crcOk);
    }
}

// Checks which requests a fault picks out, how long it lasts, and whether the faulted write still
// takes effect.
TEST(UnitSimModel, FaultMatching) {
    Unit unit;
    unit.Inject(Fault::Refused().At(7, 5).Times(2));
    // The two faults cover different boards, so they cannot hide each other: code 7 reaches the
    // synthesiser and code 17 the controller.
    unit.Inject(Fault::NoReply().OnBoard(Board::Controller).Always());

    EXPECT_EQ(OnlyReply(unit.Handle(Req(7, true, 0, 2))).hdr, 0x47);  // no match
    EXPECT_EQ(OnlyReply(unit.Handle(Req(7, true, 5, 8))).hdr, 0x27);  // 1st
    EXPECT_EQ(OnlyReply(unit.Handle(Req(7, true, 5, 8))).hdr, 0x27);  // 2nd
    EXPECT_EQ(OnlyReply(unit.Handle(Req(7, true, 5, 8))).hdr, 0x47);  // spent
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(unit.Handle(Req(17, true, 0, 2)).chunks.empty());
    // The refusal was removed after its second use; the one left is the Always fault, which stays
    // until ClearFaults.
    EXPECT_EQ(unit.PendingFaults(), 1u);
    unit.ClearFaults();
    EXPECT_FALSE(unit.Handle(Req(17, true, 0, 2)).chunks.empty());

    // A refused or unanswered write is not carried out; a flagged one is.
    unit.Inject(Fault::Refused());
    // These faults name no address or board, so each hits the very next request. Every Inject must
    // therefore be followed by its own write.
    unit.Handle(Req(7, false, 30, 2, {1, 0}));
    unit.Inject(Fault::NoReply());
    unit.Handle(Req(7, false, 31, 2, {1, 0}));
    unit.Inject(Fault::ErrorFlag());
    unit.Handle(Req(7, false, 32, 2, {1, 0}));
    EXPECT_EQ(unit.Word(7, 30), 0);
    EXPECT_EQ(unit.Word(7, 31), 0);
    EXPECT_EQ(unit.Word(7, 32), 1);
}

// Requests are logged in arrival order whether or not they are answered, and a waiting thread is
// woken as they come in.
TEST(UnitSimModel, RequestLog) {
    Unit unit;
    unit.Inject(Fault::NoReply());
    const Request w = Req(17, false, 0x47, 2, {0x34, 0x12});
    unit.Handle(w);  // logged although unanswered
    unit.Handle(Req(7, true, 5, 8));
    unit.Handle(Req(17, true, 0, 2));

    const auto log = unit.Log().Snapshot();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].raw, w.raw);
    EXPECT_EQ(log[0].fc, 17);
    EXPECT_FALSE(log[0].read);
    EXPECT_EQ(log[0].addr, 0x47);
    EXPECT_EQ(log[0].len, 2);
    EXPECT_EQ(log[0].payload, (Bytes{0x34, 0x12}));
    EXPECT_EQ(log[1].len, 8);
    EXPECT_TRUE(log[1].read);
    for (std::size_t i = 0; i < log.size(); ++i) EXPECT_EQ(log[i].seq, i);
    EXPECT_EQ(unit.Log().Matching(17).size(), 2u);
    // Without an address both code 17 requests match; with address 0 the write to 0x47 drops out.
    EXPECT_EQ(unit.Log().Matching(17, 0).size(), 1u);

    // WaitFor takes a total to reach, not a number of new entries, so 3 is met at once while 4
    // times out.
    EXPECT_TRUE(unit.Log().WaitFor(3, 0ms));
    EXPECT_FALSE(unit.Log().WaitFor(4, 20ms));
    std::thread later([&] {
        std::this_thread::sleep_for(10ms);
        unit.Handle(Req(7, true, 0, 2));
    });
    EXPECT_TRUE(unit.Log().WaitFor(4, 2000ms));
    // WaitFor may return while Handle is still finishing on the other thread, so the join comes
    // before the log is cleared.
    later.join();

    unit.Log().Clear();
    EXPECT_EQ(unit.Log().Size(), 0u);
    unit.Handle(Req(7, true, 0, 2));
    EXPECT_EQ(unit.Log().Snapshot().at(0).seq, 4u);  // numbering continues across Clear
    // The total also counts the four cleared requests: 4 + 1 = 5.
    EXPECT_EQ(unit.Log().Total(), 5u);
}
