// The unit's own reading of stored DDS scripts.

#include <gtest/gtest.h>

#include "unitsim/DdsScript.h"

namespace Nyx::Sim {
namespace {

TEST(UnitDdsScriptTest, DecodesWritesByTheirWidthsAndRejectsWhatItCannotRead) {
    EXPECT_EQ(DecodeDdsScript({0x02, 0x10, 0x00, 0x40}),
              (std::vector<DdsWrite>{{Dds::FR2, {0x10, 0x00}}, {Dds::REG64, {}}}));
    EXPECT_EQ(DecodeDdsScript({0x00, 0xF6, 0x0A, 1, 2, 3, 4}),
              (std::vector<DdsWrite>{{Dds::CSR, {0xF6}}, {Dds::CW1, {1, 2, 3, 4}}}));
    EXPECT_EQ(DecodeDdsScript({}), std::vector<DdsWrite>{});
    EXPECT_EQ(DecodeDdsScript({0x04, 1, 2, 3}), std::nullopt);  // ends inside a write
    EXPECT_EQ(DecodeDdsScript({0x19}), std::nullopt);           // no register 25
    EXPECT_EQ(DecodeDdsScript({0x41}), std::nullopt);
}

}  // namespace
}  // namespace Nyx::Sim
