// The shared writes of synthesiser registers and the control word, as they reach the unit.

#include <gtest/gtest.h>

#include "SignalPathWorld.h"
#include "connection/exchange/SynthesiserWrites.h"

namespace Nyx::Testing {
namespace {

// Each test calls one of the shared write helpers on a simulated unit, then checks both the frames
// returned by Flush() and the value the unit ends up holding. Helpers that post only queue their
// writes, so stored values are compared after the flush.
class SynthesiserWritesTest : public SignalPathWorld {};

TEST_F(SynthesiserWritesTest, MaskedWriteChangesOnlyTheMaskedBits) {
    unit.SetWord(7, 13, 0x00F0);
    // The mask goes to register 31 ahead of the data, so 0x00F0 keeps its bits outside 0x0006 and
    // gains 0x0002, giving 0x00F2.
    ASSERT_TRUE(PostMaskedRegister(&cm, 13, 0x0006, 0x0002));
    EXPECT_EQ(WireOf(Flush()), (std::vector<Wire>{RegW(31, {0x0006}), RegW(13, {0x0002})}));
    EXPECT_EQ(Reg(13), 0x00F2);
}

TEST_F(SynthesiserWritesTest, RefusedMaskSendsNoRegisterWrite) {
    cm.RefuseAfter(0);
    EXPECT_FALSE(PostMaskedRegister(&cm, 13, 0x0001, 1));
    cm.RefuseAfter(-1);
    EXPECT_TRUE(Flush().empty());
    EXPECT_FALSE(PostRegister(nullptr, 13, 1));
}

TEST_F(SynthesiserWritesTest, ControlBitsAreWrittenUnderTheMaskAndReadBackWhole) {
    Sim::SetControlWord(unit, 0x1234);
    ASSERT_TRUE(PostControlBits(&cm, 0x00CC, 0xFFFF));
    EXPECT_EQ(WireOf(Flush()), (std::vector<Wire>{CtlW(0x00CC, 0xFFFF)}));
    // Only bits in 0x00CC are taken from 0xFFFF, so 0x34 becomes 0xFC and the high byte stays
    // 0x12.
    EXPECT_EQ(Sim::ControlWord(unit), 0x12FC);
    EXPECT_EQ(ReadControlWord(&cm), 0x12FC);
    EXPECT_EQ(unit.Log().Snapshot().back().addr, 0xFFFF);
}

TEST_F(SynthesiserWritesTest, UpdateKeepsOtherFieldsOnlyFromAGoodReply) {
    unit.SetWord(7, 26, 0x1A7F);
    ASSERT_TRUE(UpdateRegister(&cm, 26, 0xFF00, 0x0005));
    EXPECT_EQ(WireOf(Flush()),
              (std::vector<Wire>{{7, true, 26, {}}, RegW(26, {0x1A05})}));

    UseShortTimeouts();
    const Sim::Fault faults[] = {Sim::Fault::Refused(), Sim::Fault::ErrorFlag(),
                                 Sim::Fault::Truncated(1), Sim::Fault::NoReply()};
    for (const auto& f : faults) {
        unit.Log().Clear();
        unit.Inject(Sim::Fault(f).At(7, 26));
        EXPECT_FALSE(UpdateRegister(&cm, 26, 0xFF00, 0x0007));
        // Any number of reads is accepted here, but one write would store fields built from an
        // unusable reply.
        for (const auto& r : Flush()) EXPECT_TRUE(r.read) << "a write followed a bad reply";
    }
    EXPECT_EQ(Reg(26), 0x1A05);
}

}  // namespace
}  // namespace Nyx::Testing
