/*
 * Starts, times and stops image playback on a simulated unit by sending it framed host requests,
 * then compares the model's view with the registers and interrupts the host would see. The helpers
 * encode a request, cut it out again through the framer, hand it to the unit and parse the joined
 * reply chunks. The model is attached to the unit before register 53 is written, because that
 * write is what starts playing. The timed test moves the unit's clock with Advance, so it can
 * check ends to the millisecond.
 */
#include "unitsim/Playback.h"

#include <gtest/gtest.h>

#include "sim_test_util.h"
#include "unitsim/ImageTable.h"

using namespace Nyx::Sim;

namespace {

// A write takes its length from the payload, so the len passed for it is ignored.
Request Req(int fc, bool read, uint16_t addr, uint16_t len, Bytes payload = {}) {
    RequestFramer framer;
    if (!read) len = static_cast<uint16_t>(payload.size());
    const Bytes f = EncodeRequest(fc, read, addr, len, payload);
    return framer.Push(f.data(), f.size()).at(0);
}

simtest::Reply ReplyTo(Unit& unit, const Request& r) {
    Bytes all;
    for (const auto& c : unit.Handle(r).chunks) all.insert(all.end(), c.bytes.begin(), c.bytes.end());
    return simtest::ParseReply(all);
}

uint16_t Status(Unit& unit) {
    return static_cast<uint16_t>(ReadLe(ReplyTo(unit, Req(17, true, 54, 2)).payload, 0, 2));
}

Bytes PlayRequest(const Uuid& id) {
    Bytes p(id.begin(), id.end());
    p.insert(p.end(), {0, 0, 0, 0});
    return p;
}

}  // namespace

TEST(UnitSimPlayback, PlayingBitIsTheControllersOwn) {
    Unit unit;
    unit.SetMagic(Board::Controller, Magic::NyxC);
    PlaybackModel model(unit);
    ReplyTo(unit, Req(17, false, 53, 2, Le16(4)));
    EXPECT_TRUE(model.Playing());
    EXPECT_EQ(Status(unit), 0x1);
    // A download or the host's clock setting writes the other bits.
    ReplyTo(unit, Req(17, false, 54, 2, Le16(0x8)));
    EXPECT_EQ(Status(unit), 0x9);
    ReplyTo(unit, Req(17, false, 54, 2, Le16(0x0)));
    EXPECT_EQ(Status(unit), 0x1);
    model.End();
    EXPECT_EQ(Status(unit), 0x0);
    EXPECT_TRUE(unit.SentInterrupts().empty()) << "mask bit 0 is clear: no report";
    EXPECT_TRUE(unit.HeldInterrupts().empty()) << "nor one kept for later";
}

uint32_t Counter(Unit& unit, uint16_t reg, uint16_t len) {
    return ReadLe(ReplyTo(unit, Req(17, true, reg, len)).payload, 0, len);
}

TEST(UnitSimPlayback, SingleImageRunsOnTheUnitsClock) {
    Unit unit;
    unit.SetMagic(Board::Controller, Magic::NyxC);
    PlaybackModel model(unit);
    ReplyTo(unit, Req(25, false, 1, 4, Le32(0x1)));
    SetSoloImage(unit, 99, Uuid{7});
    ReplyTo(unit, Req(17, false, 49, 2, Le16(1000)));  // 1 kHz
    // With the solo image set to 99, one pass lasts 100 ms at 1 kHz. The mode's high byte is the
    // low byte of the count, and a count of 0 still gives one pass. For 258 passes, 1 in register
    // 70 and 0x02 in the mode make 256 + 2, hence 25800 ms.
    struct Case {
        uint16_t mode;
        uint16_t repeatHigh;
        std::optional<long> endMs;
    } cases[] = {
        {0x0003, 0, 100},        // once
        {0x0203, 0, 200},        // twice
        {0x0203, 1, 25800},      // 258 times, the count's high byte in register 70
        {0x000b, 0, std::nullopt},  // endless
    };
    for (const auto& c : cases) {
        ReplyTo(unit, Req(17, false, 51, 2, Le16(c.mode)));
        ReplyTo(unit, Req(17, false, 70, 2, Le16(c.repeatHigh)));
        // Taken anew for each case, so reports from earlier cases do not count.
        const std::size_t sent = unit.SentInterrupts().size();
        ReplyTo(unit, Req(17, false, 53, 2, Le16(4)));
        unit.Advance(std::chrono::milliseconds(50));
        EXPECT_EQ(Counter(unit, 55, 2), 50u);
        EXPECT_EQ(Counter(unit, 66, 4), 50u);
        if (!c.endMs) {
            unit.Advance(std::chrono::hours(1));
            EXPECT_TRUE(model.Playing());
            // Register 55 is read as 16 bits and wraps: 3600050 becomes 61106.
            EXPECT_EQ(Counter(unit, 55, 2), (3600000u + 50u) & 0xFFFF);
            model.End();
            continue;
        }
        // Lands 1 ms before the end: for the first case 50 + 49 = 99.
        unit.Advance(std::chrono::milliseconds(*c.endMs - 51));
        EXPECT_TRUE(model.Playing());
        unit.Advance(std::chrono::milliseconds(1));
        EXPECT_FALSE(model.Playing());
        EXPECT_EQ(Counter(unit, 66, 4), static_cast<uint32_t>(*c.endMs));
        ASSERT_EQ(unit.SentInterrupts().size(), sent + 1);
        EXPECT_EQ(unit.SentInterrupts().back().type, 0);
    }
}

TEST(UnitSimPlayback, FastTransferPlaysTheImageItWasNamed) {
    Unit unit;
    PlaybackModel model(unit);
    TableEntry e;
    e.uuid = Uuid{1, 2, 3};
    e.points = 10;
    SetImageTable(unit, {e});
    ReplyTo(unit, Req(25, false, 1, 4, Le32(0x1)));

    ReplyTo(unit, Req(17, false, 53, 2, Le16(4)));
    EXPECT_FALSE(model.Playing()) << "no image named yet";
    EXPECT_EQ(ReplyTo(unit, Req(22, false, 0, 0, PlayRequest(Uuid{9}))).hdr & 0x60, 0x20)
        << "an image the table does not hold is refused";
    EXPECT_EQ(ReplyTo(unit, Req(22, false, 0, 0, PlayRequest(e.uuid))).hdr & 0x60, 0x40);
    EXPECT_EQ(model.Selected(), e.uuid);
    ReplyTo(unit, Req(17, false, 53, 2, Le16(8)));
    EXPECT_TRUE(model.Playing());

    // A forced stop ends it, and the end is reported after the reply.
    const Plan stop = unit.Handle(Req(17, false, 53, 2, Le16(1)));
    EXPECT_FALSE(model.Playing());
    // ReplyTo keeps only the reply's chunks, so the stop went to Handle directly to keep the
    // plan's interrupts.
    ASSERT_EQ(stop.interrupts.size(), 1u);
    EXPECT_EQ(stop.interrupts[0], InterruptFrame(0));
}
