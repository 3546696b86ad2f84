/*
 * Checks how images are turned into bytes for a synthesiser, in two layouts. FormatImageBuffer
 * appends whole points to a deque, with field widths taken from the synthesiser's capabilities,
 * while BuildRecordImage packs five-byte records into addressed blocks of up to 60 bytes. The
 * tests build their system through SystemWith() and share a few channel settings whose expected
 * words hold for its default widths. Rounding to bytes and analogue scaling are checked apart,
 * through tables of cases.
 */
#include "transfers/ImageBytes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "nyx/connection/FWVersion.h"
#include "nyx/connection/NyxSynthesiser.h"
#include "nyx/connection/NyxSystem.h"
#include "nyx/data/Image.h"
#include "nyx/data/ImageFormat.h"
#include "nyx/device/FileSystemTable.h"

namespace Nyx {
namespace {

using Bytes = std::vector<uint8_t>;

// Frequencies 0..250 MHz over 16 bits, amplitude 10 bits, phase 12 bits, syncs 12 bits.
NyxSystem SystemWith(NyxSynthesiser::Capabilities caps = {}) {
    NyxSystem sys;
    sys.SetSynthesiser(NyxSynthesiser("Nyx4", "Test synthesiser", caps, FWVersion(), {}, nullptr));
    return sys;
}

Bytes ToVector(const ByteDeque& d) {
    return Bytes(d.begin(), d.end());
}

// Values scale to the largest word of the field and are cut, not rounded: 125 of 250 MHz is 0.5 *
// 65535 = 32767.5, giving 0x7FFF, and 90 of 360 degrees is 0.25 * 4095 = 1023.75, giving 0x3FF.
const FAP kHalf(125.0, 100.0, 180.0);  // 0x7FFF, 0x3FF, 0x7FF
const FAP kZero(0.0, 0.0, 0.0);
const FAP kTop(250.0, 50.0, 90.0);  // 0xFFFF, 0x1FF, 0x3FF

TEST(FormatImageBuffer, PacksEveryFieldInItsBytesAndAppends) {
    NyxSystem sys = SystemWith();
    const ImagePoint p(kHalf, kZero, kTop, kZero, 1.0f, 0.5f, 0xFFFFFFFFu);
    Image image(2, p);
    ByteDeque buffer{0xAA};
    // The result is the size of one point, not of the image: 4 * 6 bytes for the channels plus 3 *
    // 2 for the syncs is 30, though two points add 60 bytes. The 0xAA already in the buffer must
    // stay in front.
    EXPECT_EQ(FormatImageBuffer(image, sys, buffer, ImageFormat(false)), 30);
    const Bytes point = {0xFF, 0x7F, 0xFF, 0x03, 0xFF, 0x07,  // channel 1
                         0,    0,    0,    0,    0,    0,     // channel 2
                         0xFF, 0xFF, 0xFF, 0x01, 0xFF, 0x03,  // channel 3
                         0,    0,    0,    0,    0,    0,     // channel 4
                         0xFF, 0x0F,                          // digital sync, masked to 12 bits
                         0x00, 0x10,                          // full scale: 0x1000 fits 2 bytes
                         0x00, 0x08};
    Bytes expected{0xAA};
    expected.insert(expected.end(), point.begin(), point.end());
    expected.insert(expected.end(), point.begin(), point.end());
    EXPECT_EQ(ToVector(buffer), expected);
}

TEST(FormatImageBuffer, FieldWidthsFollowTheSynthesiser) {
    NyxSynthesiser::Capabilities caps;
    caps.FreqBits = 24;
    caps.AmplBits = 8;
    caps.PhsBits = 0;
    caps.LUTSyncDigBits = 32;
    caps.LUTSyncAnlgBits = 8;
    NyxSystem sys = SystemWith(caps);
    Image image(1, ImagePoint(kTop, 1.0f, 0x12345678u));
    ByteDeque buffer;
    EXPECT_EQ(FormatImageBuffer(image, sys, buffer, ImageFormat(false)),
              4 * (3 + 1 + 1) + 4 + 1 + 1);
    // The last six bytes are the syncs: four digital, low byte first, then one for each analogue
    // output. The zero-bit phase still takes a byte per channel in the size above.
    const Bytes tail(buffer.end() - 6, buffer.end());
    // Full scale at 8 bits keeps to its byte instead of wrapping to 0.
    EXPECT_EQ(tail, (Bytes{0x78, 0x56, 0x34, 0x12, 0xFF, 0xFF}));
}

TEST(FormatImageBuffer, EmptyImageAddsNothing) {
    NyxSystem sys = SystemWith();
    ByteDeque buffer;
    EXPECT_EQ(FormatImageBuffer(Image(), sys, buffer, ImageFormat(false)), 0);
    EXPECT_TRUE(buffer.empty());
}

// Bits round up to whole bytes with a minimum of one, so 17 bits need 3 bytes and 0 bits still
// need 1.
TEST(ImageBytes, FieldBytes) {
    const std::vector<std::pair<int, int>> cases = {{0, 1},  {1, 1},  {8, 1},  {9, 2},  {10, 2},
                                                    {16, 2}, {17, 3}, {24, 3}, {25, 4}, {32, 4}};
    for (const auto& [bits, bytes] : cases) EXPECT_EQ(ImageBytes::FieldBytes(bits), bytes) << bits;
}

struct SyncCase {
    const char* name;
    float value;
    int bits;
    uint32_t word;
};
// GoogleTest finds this overload by the argument's type and prints the case name; without it, a
// failure would show the struct as raw bytes.
void PrintTo(const SyncCase& c, std::ostream* os) {
    *os << c.name;
}

// The value is scaled by 2 to the power of bits and limited by the bytes of the field, not by its
// bits. At 12 bits, 1.0 gives 4096, which fits two bytes and stays; at 8 bits, 256 would wrap to 0
// in one byte and becomes 0xFF.
class AnalogueSync : public ::testing::TestWithParam<SyncCase> {};
TEST_P(AnalogueSync, ScalesTruncatesAndNeverWraps) {
    EXPECT_EQ(ImageBytes::AnalogueSyncWord(GetParam().value, GetParam().bits), GetParam().word);
}
INSTANTIATE_TEST_SUITE_P(
    Values, AnalogueSync,
    ::testing::Values(SyncCase{"FullScale12", 1.0f, 12, 0x1000}, SyncCase{"Half12", 0.5f, 12, 2048},
                      SyncCase{"FullScale8", 1.0f, 8, 0xFF},
                      SyncCase{"FullScale16", 1.0f, 16, 0xFFFF}, SyncCase{"Above8", 3.0f, 8, 0xFF},
                      SyncCase{"JustBelow8", 0.999f, 8, 255}, SyncCase{"Negative", -0.5f, 12, 0},
                      SyncCase{"NaN", std::nanf(""), 12, 0}, SyncCase{"ZeroBits", 0.5f, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct BlockCase {
    const char* name;
    std::size_t points;
    bool full;  // channel 4's phase differs at the last point
    int maxImageSize;
    bool compact;
    std::size_t count;
    std::vector<std::pair<uint16_t, std::size_t>> blocks;  // address, bytes (first two, last)
};
void PrintTo(const BlockCase& c, std::ostream* os) {
    *os << c.name;
}

class RecordBlocks : public ::testing::TestWithParam<BlockCase> {};
// Addresses count records, 12 to a block. A compact point is one record, so the 13th starts the
// block at address 12; a full point is four, so 4096 records hold 1024 points. Their last block
// starts at 341 * 12 = 4092 and has 4 records, 20 bytes.
TEST_P(RecordBlocks, LayoutCountAndBlocks) {
    const BlockCase& c = GetParam();
    NyxSystem sys = SystemWith();
    Image image(c.points, ImagePoint(kHalf));
    // One differing phase at one point gives the whole image the full layout, even at point 5000,
    // which the size limit then drops. A full case needs at least one point, or the index wraps.
    if (c.full) image[c.points - 1].GetFAP(RFChannel(4)).phase = Degrees(1.0);
    const ImageBytes::RecordImage r = ImageBytes::BuildRecordImage(image, sys, c.maxImageSize);
    EXPECT_EQ(r.compact, c.compact);
    EXPECT_EQ(r.count, c.count);
    std::vector<std::pair<uint16_t, std::size_t>> got;
    for (std::size_t i = 0; i < r.blocks.size(); ++i) {
        // A single condition keeps a second block that is also the last from being listed twice,
        // as in Compact13.
        if (i < 2 || i + 1 == r.blocks.size())
            got.emplace_back(r.blocks[i].address, r.blocks[i].bytes.size());
    }
    EXPECT_EQ(got, c.blocks);
}
INSTANTIATE_TEST_SUITE_P(
    Images, RecordBlocks,
    ::testing::Values(
        BlockCase{"Empty", 0, false, 4096, true, 0, {}},
        BlockCase{"Compact13", 13, false, 4096, true, 13, {{0, 60}, {12, 5}}},
        BlockCase{"Full3", 3, true, 4096, false, 3, {{0, 60}}},
        BlockCase{"Full4", 4, true, 4096, false, 4, {{0, 60}, {12, 20}}},
        BlockCase{"Full5000", 5000, true, 4096, false, 1024, {{0, 60}, {12, 60}, {4092, 20}}},
        BlockCase{"Compact5000", 5000, false, 4096, true, 4096, {{0, 60}, {12, 60}, {4092, 20}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RecordBlocks, RecordsKeepTheLowBytes) {
    NyxSystem sys = SystemWith();
    // Compact: channel 1's frequency and amplitude, no phase; the 10-bit amplitude keeps its
    // low byte.
    const auto compact = ImageBytes::BuildRecordImage(Image(1, ImagePoint(kHalf)), sys, 4096);
    ASSERT_EQ(compact.blocks.size(), 1u);
    EXPECT_EQ(compact.blocks[0].bytes, (Bytes{0xFF, 0x7F, 0xFF, 0, 0}));
    // Full: four records, channels in order, each with its phase.
    const auto full =
        ImageBytes::BuildRecordImage(Image(1, ImagePoint(kHalf, kZero, kTop, kZero)), sys, 4096);
    ASSERT_EQ(full.blocks.size(), 1u);
    // Amplitudes 0x3FF and 0x1FF both become 0xFF here, since only the low byte is kept; the phase
    // keeps two bytes.
    EXPECT_EQ(full.blocks[0].bytes, (Bytes{0xFF, 0x7F, 0xFF, 0xFF, 0x07, 0, 0, 0, 0, 0,  //
                                           0xFF, 0xFF, 0xFF, 0xFF, 0x03, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace Nyx
