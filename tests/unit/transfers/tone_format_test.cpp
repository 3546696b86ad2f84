// The bytes of tone-buffer entries: the register form and the file form.
#include "transfers/ToneBufferFormat.h"

#include <gtest/gtest.h>

#include <boost/log/core.hpp>
#include <cstdint>
#include <vector>

#include "nyx/connection/NyxSynthesiser.h"
#include "nyx/connection/NyxSystem.h"
#include "nyx/data/ImagePoint.h"
#include "nyx/data/ToneBuffer.h"
#include "nyx/device/FileSystemTable.h"
#include "nyx/types/Conversions.h"

namespace {

using namespace Nyx;

// Evaluated during static initialisation, so logging is already off when the tests build their
// systems.
const bool kLogOff = (boost::log::core::get()->set_logging_enabled(false), true);

// The conversions take their word widths and ranges from the synthesiser attached to the system,
// so a test chooses them by passing its own capabilities here.
NyxSystem SystemWith(const NyxSynthesiser::Capabilities& caps) {
    NyxSystem system;
    system.SetSynthesiser(NyxSynthesiser("S", "", caps, FWVersion(), {}, nullptr));
    return system;
}

// Joins two bytes, low byte first: 0x45 then 0x03 gives 0x0345. The checked at() throws on a
// buffer that is too short, which fails the test instead of reading past the end.
uint16_t WordAt(const std::vector<uint8_t>& b, std::size_t at) {
    return static_cast<uint16_t>(b.at(at) | (b.at(at + 1) << 8));
}

// Four channels that differ in every value, so that a swapped channel or field shows.
ImagePoint Distinct(uint32_t sync) {
    return ImagePoint(FAP(10.0, 10.0, 10.0), FAP(20.0, 20.0, 20.0), FAP(30.0, 30.0, 30.0),
                      FAP(40.0, 40.0, 40.0), 0.5f, 0.25f, sync);
}

// Each channel takes 8 bytes, four 16-bit words. RFChannel counts from 1, so channel 3 starts at
// byte 16 and its amplitude is at byte 20.
TEST(ToneEntryBytes, FourChannelBlocksOfSyncFrequencyAmplitudePhase) {
    NyxSynthesiser::Capabilities caps;
    caps.LUTSyncDigBits = 12;
    const NyxSystem system = SystemWith(caps);
    // The sync value is wider than the 12 bits set above: 0x12345 & 0xFFF leaves 0x345.
    const ImagePoint point = Distinct(0x12345);
    const std::vector<uint8_t> bytes = ToneEntryBytes(system, point);
    ASSERT_EQ(bytes.size(), kToneEntryBytes);
    for (int ch = 1; ch <= 4; ++ch) {
        SCOPED_TRACE(ch);
        const std::size_t at = static_cast<std::size_t>(ch - 1) * 8;
        const FAP& fap = point.GetFAP(RFChannel(ch));
        EXPECT_EQ(WordAt(bytes, at), 0x0345);  // the sync, cut to 12 bits, in every block
        EXPECT_EQ(WordAt(bytes, at + 2), FrequencyToWord(system, fap.freq) & 0xFFFF);
        EXPECT_EQ(WordAt(bytes, at + 4), AmplitudeToWord(system, fap.ampl) & 0xFFFF);
        EXPECT_EQ(WordAt(bytes, at + 6), PhaseToWord(system, fap.phase) & 0xFFFF);
    }
}

// A synthesiser with 32-bit frequency words: only the low 16 bits travel.
TEST(ToneEntryBytes, WideFrequencyWordsKeepTheirLowHalf) {
    NyxSynthesiser::Capabilities caps;
    caps.FreqBits = 32;
    caps.LowerFreq = MHz(0.0);
    caps.UpperFreq = MHz(400.0);
    const NyxSystem system = SystemWith(caps);
    const ImagePoint point(FAP(123.456, 50.0, 0.0));
    const uint32_t word = FrequencyToWord(system, MHz(123.456));
    // Without a word above 0xFFFF the masked comparison below would hold even if nothing had been
    // cut off.
    ASSERT_GT(word, 0xFFFFu);
    // Byte 2 is the frequency of the first channel, just after its sync word.
    EXPECT_EQ(WordAt(ToneEntryBytes(system, point), 2), word & 0xFFFF);
}

TEST(ToneBufferFileBytes, AllEntriesWithoutSync) {
    const NyxSystem system = SystemWith(NyxSynthesiser::Capabilities());
    // Every entry starts as the same point with all sync bits set, so a sync word written to the
    // file would shift the fields and show up. Entry 255 is then changed to mark the end of the
    // table.
    ToneBuffer buffer(Distinct(0xFFFF), "tones");
    buffer[255] = ImagePoint(FAP(99.0, 1.0, 2.0));
    const std::vector<uint8_t> file = ToneBufferFileBytes(system, buffer);
    // 256 entries of 4 channels with 3 words of 2 bytes: 256 * 24 = 6144.
    ASSERT_EQ(file.size(), 6144u);
    // Entry 0: per channel frequency, amplitude, phase; the register form minus the sync.
    const std::vector<uint8_t> reg = ToneEntryBytes(system, buffer[0]);
    // A channel takes 6 bytes in the file but 8 in the register form, where the sync comes first.
    // For ch 2 and w 1 (amplitude) that compares file byte 14 with register byte 20.
    for (std::size_t ch = 0; ch < 4; ++ch)
        for (std::size_t w = 0; w < 3; ++w)
            EXPECT_EQ(WordAt(file, ch * 6 + w * 2), WordAt(reg, ch * 8 + 2 + w * 2)) << ch << w;
    // The last entry starts at 255 * 24 = 6120, which shows that entries follow one another
    // without padding.
    EXPECT_EQ(WordAt(file, 255 * 24), FrequencyToWord(system, MHz(99.0)) & 0xFFFF);
}

}  // namespace
