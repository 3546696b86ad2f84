#include "unitsim/Playback.h"

#include <gtest/gtest.h>

#include "sim_test_util.h"
#include "unitsim/ImageTable.h"

using namespace Nyx::Sim;

namespace {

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
    EXPECT_FALSE(model.End()) << "mask bit 0 is clear: no report";
    EXPECT_EQ(Status(unit), 0x0);
    EXPECT_FALSE(model.End()) << "nothing left to end";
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
    ASSERT_EQ(stop.interrupts.size(), 1u);
    EXPECT_EQ(stop.interrupts[0], InterruptFrame(0));
}
