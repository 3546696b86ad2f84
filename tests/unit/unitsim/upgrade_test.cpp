#include <gtest/gtest.h>

#include "sim_test_util.h"
#include "unitsim/FirmwareUpgrade.h"

using namespace Nyx::Sim;

namespace {

// Plays the host by hand against one board's upgrade interface.
class UpgradeBoard : public ::testing::Test {
  protected:
    void SetUp() override { model = UpgradeBoards::Install(unit); }

    simtest::Reply Send(int fc, bool read, uint16_t reg, uint16_t len, Bytes payload = {}) {
        RequestFramer framer;
        if (!read) len = static_cast<uint16_t>(payload.size());
        const Bytes f = EncodeRequest(fc, read, reg, len, payload);
        Plan p = unit.Handle(framer.Push(f.data(), f.size()).at(0));
        Bytes out;
        for (const auto& c : p.chunks) out.insert(out.end(), c.bytes.begin(), c.bytes.end());
        return simtest::ParseReply(out);
    }
    bool Accepted(const simtest::Reply& r) { return (r.hdr & Flag::Ack) != 0; }

    Unit unit;
    std::shared_ptr<UpgradeBoards> model;
};

}  // namespace

// The host may only write whole blocks of 16 to 64 bytes that fit the free space it was told,
// and only after a start command; the board checks it, so a host that overruns shows.
TEST_F(UpgradeBoard, AcceptsOnlyBlocksThatFitWhileReady) {
    UpgradeBoardConfig c;
    c.imageSize = 128;
    c.bufferSize = 100;
    model->Configure(Board::Controller, c);
    const int fc = Upgrade::ControllerFc;

    EXPECT_FALSE(Accepted(Send(fc, false, 1, 0, Bytes(16, 1)))) << "before any start command";
    EXPECT_TRUE(Accepted(Send(fc, false, 0, 0, {Upgrade::Begin})));
    EXPECT_EQ(Send(fc, true, 2, 4).payload, Le32(128));
    EXPECT_EQ(Send(fc, true, 1, 2).payload, Le16(100));

    EXPECT_FALSE(Accepted(Send(fc, false, 1, 0, Bytes(24, 2)))) << "not a multiple of 16";
    EXPECT_TRUE(Accepted(Send(fc, false, 1, 0, Bytes(64, 3))));
    EXPECT_EQ(Send(fc, true, 1, 2).payload, Le16(36));
    EXPECT_FALSE(Accepted(Send(fc, false, 1, 0, Bytes(48, 4)))) << "more than the free space";

    EXPECT_EQ(Send(fc, true, 0, 4).payload, (Bytes{0, 0, Upgrade::Ready, 0}));
    EXPECT_EQ(Send(fc, true, 1, 2).payload, Le16(100)) << "drained by the status poll";
    EXPECT_TRUE(Accepted(Send(fc, false, 1, 0, Bytes(64, 5))));
    EXPECT_EQ(Send(fc, true, 0, 4).payload, (Bytes{0, 1, 0, 0})) << "done after 128 bytes";
    EXPECT_TRUE(Accepted(Send(fc, false, 1, 0, Bytes(16, 6)))) << "taken after done...";

    const UpgradeBoardState s = model->State(Board::Controller);
    EXPECT_EQ(s.received.size(), 128u) << "...but dropped";
    EXPECT_EQ(s.ignoredBlocks, 1u);
    EXPECT_EQ(s.refusedBlocks, 2u) << "counted since the start command";
    EXPECT_EQ(model->State(Board::Synthesiser).received.size(), 0u) << "the other board";
}

// A board that fails part-way keeps what it has; continuing (command 2) goes on from there,
// while a fresh start (command 0) begins again from nothing.
TEST_F(UpgradeBoard, FailsOnceThenContinuesOrRestarts) {
    UpgradeBoardConfig c;
    c.imageSize = 96;
    c.failAfter = 32;
    c.busyPolls = 1;
    model->Configure(Board::Synthesiser, c);
    const int fc = Upgrade::SynthesiserFc;

    Send(fc, false, 0, 0, {Upgrade::Stop});
    Send(fc, false, 0, 0, {Upgrade::Begin});
    EXPECT_EQ(Send(fc, true, 0, 4).payload, (Bytes{0, 0, Upgrade::Ready | Upgrade::Busy, 0}));
    EXPECT_TRUE(Accepted(Send(fc, false, 1, 0, Bytes(32, 7))));
    EXPECT_EQ(Send(fc, true, 0, 4).payload, (Bytes{1, 0, 0, 0x08}));

    Send(fc, false, 0, 0, {Upgrade::Stop});
    Send(fc, false, 0, 0, {Upgrade::Continue});
    Send(fc, true, 0, 4);
    EXPECT_TRUE(Accepted(Send(fc, false, 1, 0, Bytes(64, 8))));
    EXPECT_EQ(Send(fc, true, 0, 4).payload, (Bytes{0, 1, 0, 0}));
    EXPECT_EQ(model->Received(Board::Synthesiser).size(), 96u);

    Send(fc, false, 0, 0, {Upgrade::Begin});
    EXPECT_TRUE(model->Received(Board::Synthesiser).empty());
}
