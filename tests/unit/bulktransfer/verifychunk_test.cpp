/*
 * Checks that a chunk matches a reply only if length and bytes both agree, and that it hands back
 * its id and address unchanged.
 */
#include "nyx/data/VerifyChunk.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct Case {
    const char* name;
    std::vector<uint8_t> reply;
    bool matches;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class VerifyChunkMatch : public ::testing::TestWithParam<Case> {};

TEST_P(VerifyChunkMatch, ComparesLengthAndBytes) {
    const Nyx::VerifyChunk chunk(7, {1, 2, 3, 4}, 12);
    EXPECT_EQ(chunk.Matches(GetParam().reply), GetParam().matches);
}

// The generator at the end turns Case::name into part of the test name, where googletest takes
// only letters, digits and underscores, so the names have no spaces and must differ.
INSTANTIATE_TEST_SUITE_P(Replies, VerifyChunkMatch,
                         ::testing::Values(Case{"Equal", {1, 2, 3, 4}, true},
                                           Case{"OneByteShortAgreeingSoFar", {1, 2, 3}, false},
                                           Case{"PaddedLonger", {1, 2, 3, 4, 0}, false},
                                           Case{"LastByteDiffers", {1, 2, 3, 5}, false},
                                           Case{"Empty", {}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VerifyChunk, KeepsIdAndAddressAsGiven) {
    auto chunk = std::make_shared<Nyx::VerifyChunk>(-1, std::vector<uint8_t>{}, 0xFFFF);
    EXPECT_EQ(chunk->GetMessageId(), -1);
    EXPECT_EQ(chunk->GetAddress(), 0xFFFF);
    // No expected bytes against no reply bytes is a match.
    EXPECT_TRUE(chunk->Matches({}));
}

}  // namespace
