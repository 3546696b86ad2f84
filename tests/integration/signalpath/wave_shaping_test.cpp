// Wave shaping: the per-channel blocks of function code 33 as they reach the unit.

#include <gtest/gtest.h>

#include <limits>

#include "SignalPathWorld.h"
#include "nyx/device/WaveShaping.h"

namespace Nyx::Testing {
namespace {

// Builds the frame expected for one word of a channel's block, which the tests compare with what
// WaveShaping sends through Flush(). The zero-based channel index fills the high address byte and
// the word number the low one, with the value sent low byte first: ShapeW(2, 3, 500) addresses
// 0x0203 and carries 0xF4, 0x01.
Wire ShapeW(int index, int k, uint16_t value) {
    return {33, false, static_cast<uint16_t>((index << 8) + k),
            {static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>(value >> 8)}};
}

class WaveShapingTest : public SignalPathWorld {};

TEST_F(WaveShapingTest, EnableWritesTheChannelsBlockInOrder) {
    NyxSynthesiser::Capabilities caps;
    caps.SysClock = 500.0;
    Become("Nyx4b", 68, caps);
    WaveShaping shaping(sys, 3);
    ASSERT_TRUE(shaping.Enable(0x0100, 0x0200, 0x0010));
    // Channel 3 has index 2. The second argument lands in word 0 and the first in word 1, while
    // word 2 gains bit 1, turning 0x0010 into 0x0012.
    EXPECT_EQ(WireOf(Flush()), (std::vector<Wire>{ShapeW(2, 0, 0x0200), ShapeW(2, 1, 0x0100),
                                                  ShapeW(2, 2, 0x0012), ShapeW(2, 3, 500)}));
    // The unit keeps the block as 16-bit registers.
    EXPECT_EQ(unit.Word(33, 0x0202), 0x0012);
}

TEST_F(WaveShapingTest, DisableCoversTheChannelsTheSynthesiserHas) {
    struct Case {
        const char* name;
        int channels;
        double clock;
        uint16_t clockWord;
    };
    for (const Case& c : {Case{"Four", 4, 1000.0, 1000}, Case{"Two", 2, 300.5, 300},
                          Case{"NaNClock", 1, std::numeric_limits<double>::quiet_NaN(), 0}}) {
        NyxSynthesiser::Capabilities caps;
        caps.Channels = c.channels;
        caps.SysClock = c.clock;
        Become("NyxS", 80, caps);
        WaveShaping shaping(sys, RFChannel());
        ASSERT_TRUE(shaping.Disable(0, 0x0013)) << c.name;
        std::vector<Wire> want;
        for (int i = 0; i < c.channels; ++i) {
            want.push_back(ShapeW(i, 0, 0));
            // Disabling clears bit 1, so 0x0013 goes out as 0x0011, and word 1 is left unwritten.
            want.push_back(ShapeW(i, 2, 0x0011));
            // The clock loses its fraction, 300.5 becoming 300, and NaN is sent as 0.
            want.push_back(ShapeW(i, 3, c.clockWord));
        }
        EXPECT_EQ(WireOf(Flush()), want) << c.name;
    }
}

TEST_F(WaveShapingTest, FailsWithoutSynthesiserOrAtTheFirstRefusedWrite) {
    WaveShaping shaping(sys, RFChannel());
    // Enable posts four words per channel, so the sixth write, word 1 of the second channel, is
    // refused and nothing follows it.
    cm.RefuseAfter(5);
    EXPECT_FALSE(shaping.Enable(1, 2, 3));
    cm.RefuseAfter(-1);
    EXPECT_EQ(WireOf(Flush()).size(), 5u);
    Invalidate();
    EXPECT_FALSE(shaping.Enable(1, 2, 3));
    EXPECT_FALSE(shaping.Disable(1, 2));
    EXPECT_TRUE(Flush().empty());
}

}  // namespace
}  // namespace Nyx::Testing
