/*
 * Pins down, byte by byte, how sequence entries and whole sequences are laid out for the unit. The
 * helpers build a system with chosen firmware versions and entries with known fields, and the
 * expected payloads are worked out by hand beside them. FormatSequenceEntry returns a type number
 * and fills a payload. FormatSequenceBuffer puts a header with the entry count in front, then a
 * type byte, a length byte and the payload for each entry, and returns the total size. In both, 0
 * means failure.
 */
#include "transfers/SequenceBufferFormat.h"

#include <gtest/gtest.h>

#include <boost/log/core.hpp>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "nyx/connection/NyxSystem.h"
#include "nyx/device/FileSystemTable.h"
#include "nyx/data/ImageSequence.h"
#include "nyx/data/ImageSequenceEntry.h"
#include "nyx/data/ImageTableEntry.h"
#include "nyx/data/ToneBuffer.h"
#include "nyx/data/ToneSequenceEntry.h"

namespace {

using namespace Nyx;
using Bytes = std::vector<std::uint8_t>;
using Buffer = boost::container::deque<std::uint8_t>;

// The comma expression switches logging off while the file's constants are initialised, before the
// tests run; the value true only gives the call something to initialise.
const bool kLogOff = (boost::log::core::get()->set_logging_enabled(false), true);
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A FastTransfer controller and a synthesiser with the band 0..250 MHz in 16-bit words; both
// boards play up to 1 MHz.
NyxSystem System(int ctrlMajor, int ctrlRevision, int synthRevision) {
    NyxController::Capabilities ctrl;
    ctrl.FastTransfer = true;
    ctrl.MaxImageRate = MHz(1);
    NyxSynthesiser::Capabilities synth;
    synth.LowerFreq = MHz(0);
    synth.UpperFreq = MHz(250);
    synth.FreqBits = 16;
    synth.MaxImageRate = MHz(1);
    FWVersion cv;
    cv.major = ctrlMajor;
    cv.minor = 0;
    cv.revision = ctrlRevision;
    FWVersion sv;
    sv.major = 1;
    sv.minor = 0;
    sv.revision = synthRevision;
    NyxSystem system;
    system.SetController(NyxController("C", "", ctrl, cv, {}));
    system.SetSynthesiser(NyxSynthesiser("S", "", synth, sv, {}, nullptr));
    return system;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Has to stay above the payload constants: objects in one file are initialised in the order they
// are defined, and those copy these bytes.
const Bytes kUuid{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                  0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};

// UUID 00..0F, 300 repeats, sync delay 1 ms, 100 kHz, clock divide 3, image delay 0.5 s,
// offsets +10, -1, 0 and +200 MHz.
std::shared_ptr<ImageSequenceEntry> ImageEntry() {
    std::array<std::uint8_t, 16> uuid{};
    std::copy(kUuid.begin(), kUuid.end(), uuid.begin());
    auto e = std::make_shared<ImageSequenceEntry>(
        ImageTableEntry(0, 0, 0, 0, 0, uuid, "img"), kHz(100), 2, 300);
    e->GetSyncDelay() = Duration(1e-3);
    e->GetImgDelay() = Duration(0.5);
    e->GetClkDiv() = 3;
    e->SetFrequencyOffset(MHz(10), RFChannel(1));
    e->SetFrequencyOffset(MHz(-1), RFChannel(2));
    e->SetFrequencyOffset(MHz(0), RFChannel(3));
    e->SetFrequencyOffset(MHz(200), RFChannel(4));
    return e;
}

// Entry 7 of a tone buffer in mode 1, 70000 repeats, sync delay 2.5 us.
std::shared_ptr<ToneSequenceEntry> ToneEntry(const ToneBuffer& buffer, int mode = 1,
                                             int index = 7) {
    // 70000 is 0x11170, which needs more than 16 bits, so the third byte of the repeat field is
    // exercised too.
    auto e = std::make_shared<ToneSequenceEntry>(buffer, mode, index);
    e->GetRepeats() = 70000;
    e->GetSyncDelay() = Duration(2.5e-6);
    return e;
}

Bytes UuidOf(const ToneBuffer& buffer) {
    const auto u = buffer.GetUUID();
    return Bytes(u.begin(), u.end());
}

// Payloads worked out from the layout tables (little-endian throughout).
const Bytes kImagePayloadMajor1 = Cat({kUuid, {0x2C},          // repeats 300, low byte
                                       {0x10, 0x27},           // 1 ms = 10000 x 100 ns
                                       {0xE8, 0x03, 0x00, 0x00},  // 1e8 / 100 kHz = 1000
                                       {0x03, 0x00},           // clock divide
                                       {0x88, 0x13, 0x00, 0x00}});  // 0.5 s = 5000 x 100 us

// The part that major version 2 adds: 3 bytes of repeats and five register writes of 4 bytes, 23
// in all. Each write is a 16-bit address, four times the register number (74 x 4 = 296 = 0x0128),
// then a 16-bit value. A negative offset is in two's complement: 65536 - 262 = 65274 = 0xFEFA.
const Bytes kImageTailMajor2 = {
    0x2C, 0x01, 0x00,        // repeats 300 in 24 bits
    0x28, 0x01, 0x3D, 0x0A,  // register 74: +10 MHz = 10/250 x 65535 = 2621
    0x2C, 0x01, 0xFA, 0xFE,  // register 75: -1 MHz = -(262) in 16 bits
    0x30, 0x01, 0x00, 0x00,  // register 76: 0
    0x34, 0x01, 0xFF, 0x7F,  // register 77: +200 MHz held at half the band, 32767
    0x38, 0x01, 0x00, 0x00,  // register 78: control word 0 for an image
};
// Here byte 16 holds 5 in place of the low repeat byte, as the full count is in the tail. 29 + 23
// bytes make 52.
const Bytes kImagePayloadMajor2 = Cat({kUuid, {0x05}, {0x10, 0x27}, {0xE8, 0x03, 0x00, 0x00},
                                       {0x03, 0x00}, {0x88, 0x13, 0x00, 0x00}, kImageTailMajor2});

// Same length as the extended image payload, 52 bytes. The UUID is read from the buffer at the
// time of the call, and the four offset registers are zero because ToneEntry sets no offsets.
Bytes TonePayload(const ToneBuffer& buffer) {
    return Cat({UuidOf(buffer), {0x05}, {0x19, 0x00},  // 2.5 us = 25 x 100 ns
                {0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0},     // entry index, nine zero bytes
                {0x70, 0x11, 0x01},                    // repeats 70000 in 24 bits
                {0x28, 0x01, 0x00, 0x00, 0x2C, 0x01, 0x00, 0x00, 0x30, 0x01, 0x00, 0x00,
                 0x34, 0x01, 0x00, 0x00},
                {0x38, 0x01, 0x07, 0x03}});  // register 78: mode 1 (0x300) | index 7
}

// A wrong type is reported but does not stop the test, so the payload comes back either way and
// callers that index into it rely on its length.
Bytes Format(const std::shared_ptr<SequenceEntry>& e, const NyxSystem& system,
             std::uint8_t expectedType) {
    Bytes payload;
    EXPECT_EQ(FormatSequenceEntry(e, system, payload), expectedType);
    return payload;
}

Bytes ToBytes(const Buffer& b) {
    return Bytes(b.begin(), b.end());
}

TEST(SequenceEntryFormat, ImageEntryInBothLayouts) {
    EXPECT_EQ(Format(ImageEntry(), System(1, 38, 90), 1), kImagePayloadMajor1);
    EXPECT_EQ(Format(ImageEntry(), System(2, 38, 90), 6), kImagePayloadMajor2);
    EXPECT_EQ(kImagePayloadMajor1.size(), 29u);
    EXPECT_EQ(kImagePayloadMajor2.size(), 52u);
}

TEST(SequenceEntryFormat, ClockWordFollowsTheControllerRevision) {
    // Before revision 38 the clock word counts a 1 MHz clock: 1e8 / 100 kHz / 100 = 10.
    const Bytes slow = Format(ImageEntry(), System(1, 37, 90), 1);
    // The clock word starts at 19, after 16 bytes of UUID, 1 of repeats and 2 of sync delay.
    EXPECT_EQ(Bytes(slow.begin() + 19, slow.begin() + 23), (Bytes{0x0A, 0x00, 0x00, 0x00}));
    const Bytes fast = Format(ImageEntry(), System(1, 38, 90), 1);
    EXPECT_EQ(Bytes(fast.begin() + 19, fast.begin() + 23), (Bytes{0xE8, 0x03, 0x00, 0x00}));
}

TEST(SequenceEntryFormat, ControlRegisterFollowsTheSynthesiserRevision) {
    const ToneBuffer buffer("tones");
    const Bytes image89 = Format(ImageEntry(), System(2, 38, 89), 6);
    // The control write is the last 4 bytes, from offset 48. Revision 89 uses address 0x68, which
    // is register 26, and sets 0x1800 in the value: an image gives 0x1800, and a tone in mode 1
    // with index 7 gives 0x1800 | 0x300 | 7 = 0x1B07. From revision 90 it is register 78 without
    // those bits.
    EXPECT_EQ(Bytes(image89.begin() + 48, image89.end()), (Bytes{0x68, 0x00, 0x00, 0x18}));
    const Bytes tone89 = Format(ToneEntry(buffer), System(2, 38, 89), 7);
    EXPECT_EQ(Bytes(tone89.begin() + 48, tone89.end()), (Bytes{0x68, 0x00, 0x07, 0x1B}));
    EXPECT_EQ(Format(ToneEntry(buffer), System(2, 38, 90), 7), TonePayload(buffer));
}

TEST(SequenceEntryFormat, ToneControlWords) {
    const ToneBuffer buffer("tones");
    struct Case {
        int mode;
        int index;
        std::uint8_t low, high;
    };
    // Modes 0, 1 and 2 give the high bytes 1, 3 and 5; modes outside that range, here 5 and -1,
    // get the word of mode 0. Only the low 8 bits of the index are kept: 300 = 0x12C becomes 0x2C.
    const Case cases[] = {
        {0, 7, 0x07, 0x01}, {1, 7, 0x07, 0x03}, {2, 7, 0x07, 0x05}, {5, 7, 0x07, 0x01},
        {-1, 7, 0x07, 0x01}, {1, 255, 0xFF, 0x03}, {1, 300, 0x2C, 0x03},
    };
    for (const Case& c : cases) {
        const Bytes p = Format(ToneEntry(buffer, c.mode, c.index), System(2, 38, 90), 7);
        ASSERT_EQ(p.size(), 52u);
        EXPECT_EQ(p[19], c.low) << "index byte, mode " << c.mode << " index " << c.index;
        EXPECT_EQ(p[50], c.low) << "mode " << c.mode << " index " << c.index;
        EXPECT_EQ(p[51], c.high) << "mode " << c.mode << " index " << c.index;
    }
}

struct OtherEntry : SequenceEntry {
    bool operator==(const SequenceEntry&) const override { return false; }
};

TEST(SequenceEntryFormat, EntriesThatCannotBeFormattedLeaveThePayload) {
    const ToneBuffer buffer("tones");
    const Bytes before{1, 2, 3};
    struct Case {
        const char* what;
        std::shared_ptr<SequenceEntry> entry;
        NyxSystem system;
    };
    const Case cases[] = {
        {"tone entry before major version 2", ToneEntry(buffer), System(1, 38, 90)},
        {"tone entry on an unidentified controller", ToneEntry(buffer), System(-1, 0, 0)},
        {"another kind of entry", std::make_shared<OtherEntry>(), System(2, 38, 90)},
        {"no entry", nullptr, System(2, 38, 90)},
    };
    for (const Case& c : cases) {
        // Starts from a payload with content, so that clearing it on failure would show as well as
        // appending to it.
        Bytes payload = before;
        EXPECT_EQ(FormatSequenceEntry(c.entry, c.system, payload), 0) << c.what;
        EXPECT_EQ(payload, before) << c.what;
    }
}

TEST(SequenceEntryFormat, FrequencyOffsetWords) {
    struct Case {
        double mhz;
        std::uint16_t word;
    };
    // The scale is offset / 250 x 65535, held at half the band: 125 MHz comes to 32767.5 and gives
    // 32767. The limits are symmetric, so the lowest word is -32767 (0x8001) and not 0x8000.
    // Infinities are held at the limits and NaN gives 0.
    const Case cases[] = {
        {10.0, 2621},   {-1.0, 0xFEFA}, {0.0, 0},      {125.0, 32767}, {-125.0, 0x8001},
        {300.0, 32767}, {-300.0, 0x8001}, {kInf, 32767}, {-kInf, 0x8001}, {kNaN, 0},
    };
    const NyxSystem system = System(2, 38, 90);
    int channel = 1;
    for (const Case& c : cases) {
        auto e = ImageEntry();
        // A default RFChannel addresses all four channels, so this clears the offsets set by
        // ImageEntry before one is set.
        e->SetFrequencyOffset(MHz(0), RFChannel());
        e->SetFrequencyOffset(MHz(c.mhz), RFChannel(channel));
        const Bytes p = Format(e, system, 6);
        for (int ch = 1; ch <= 4; ++ch) {
            // The register writes start at 32, after the 29 common bytes and 3 of repeats; the
            // value is 2 bytes into each.
            const std::size_t at = 32 + 4 * (ch - 1);
            EXPECT_EQ(p[at], 0x28 + 4 * (ch - 1));
            const std::uint16_t word = static_cast<std::uint16_t>(p[at + 2] | p[at + 3] << 8);
            EXPECT_EQ(word, ch == channel ? c.word : 0) << c.mhz << " MHz on channel " << channel;
        }
        channel = channel % 4 + 1;
    }
}

TEST(SequenceEntryFormat, DelaysWrapOrClampAsDefined) {
    struct Case {
        double sync;         // seconds
        std::uint16_t syncTicks;
        double image;        // seconds
        std::uint32_t imageTicks;
    };
    // Sync delays count 100 ns and image delays 100 us, with fractions dropped: 6.5536 ms is
    // 65.536 image ticks and gives 65. The sync count is held within 32 bits before its low 16 are
    // taken, which is why 6.5536 ms wraps to 0 while 1e9 s gives 0xFFFF.
    const Case cases[] = {
        {1e-3, 0x2710, 1e-3, 10},
        {6.5535e-3, 0xFFFF, 6.5536e-3, 65},
        {6.5536e-3, 0x0000, 0.0, 0},          // the unit keeps 16 bits: longer delays wrap
        {0.01, 0x86A0, 429496.7295, 0xFFFFFFFF},  // 100000 ticks wrap to 34464
        {-1e-3, 0, -0.5, 0},                  // no negative delays
        {kNaN, 0, kNaN, 0},
        {1e9, 0xFFFF, 1e9, 0xFFFFFFFF},       // beyond 32 bits of ticks: held at the top
        {kInf, 0xFFFF, kInf, 0xFFFFFFFF},
        {-kInf, 0, -kInf, 0},
    };
    const NyxSystem system = System(1, 38, 90);
    for (const Case& c : cases) {
        auto e = ImageEntry();
        e->GetSyncDelay() = Duration(c.sync);
        e->GetImgDelay() = Duration(c.image);
        const Bytes p = Format(e, system, 1);
        EXPECT_EQ(static_cast<std::uint16_t>(p[17] | p[18] << 8), c.syncTicks) << c.sync;
        // The top byte is widened before the shift, since 0xFF << 24 does not fit the int it would
        // be promoted to.
        const std::uint32_t image = static_cast<std::uint32_t>(p[25]) | p[26] << 8 |
                                    p[27] << 16 | static_cast<std::uint32_t>(p[28]) << 24;
        EXPECT_EQ(image, c.imageTicks) << c.image;
    }
}

TEST(SequenceEntryFormat, RepeatCountWidths) {
    auto e = ImageEntry();
    // The count is cut to the width of its field, not clamped: -1 leaves 0xFF in 8 bits, and
    // 0x12345678 loses its top byte in 24.
    e->GetRepeats() = -1;
    const Bytes old = Format(e, System(1, 38, 90), 1);
    EXPECT_EQ(old[16], 0xFF);
    e->GetRepeats() = 0x12345678;
    const Bytes ext = Format(e, System(2, 38, 90), 6);
    EXPECT_EQ(ext[16], 5);
    EXPECT_EQ(Bytes(ext.begin() + 29, ext.begin() + 32), (Bytes{0x78, 0x56, 0x34}));
}

TEST(SequenceBufferFormat, EmptySequence) {
    // The old content must be replaced, not appended to. An empty sequence is still a valid result
    // of 10 bytes: 8 fixed ones and a 16-bit count of 0.
    Buffer buffer(3, 0xAA);
    EXPECT_EQ(FormatSequenceBuffer(ImageSequence(), System(2, 38, 90), buffer), 10);
    EXPECT_EQ(ToBytes(buffer), (Bytes{0x4E, 0x79, 0x78, 0x5F, 0x53, 0x45, 0x51, 0x00, 0x00, 0x00}));
}

TEST(SequenceBufferFormat, WholeBufferByteForByte) {
    const ToneBuffer tones("tones");
    ImageSequence seq;
    seq.push_back(ImageEntry());
    seq.push_back(ToneEntry(tones));
    Buffer buffer;
    // 10 for the header plus 2 x (2 + 52) = 118; the shorter layout below gives 10 + 2 + 29 = 41.
    EXPECT_EQ(FormatSequenceBuffer(seq, System(2, 38, 90), buffer), 118);
    const Bytes expected = Cat({{0x4E, 0x79, 0x78, 0x5F, 0x53, 0x45, 0x51, 0x00, 0x02, 0x00},
                                {0x06, 0x34}, kImagePayloadMajor2,
                                {0x07, 0x34}, TonePayload(tones)});
    EXPECT_EQ(ToBytes(buffer), expected);

    ImageSequence old;
    old.push_back(ImageEntry());
    EXPECT_EQ(FormatSequenceBuffer(old, System(1, 38, 90), buffer), 41);
    EXPECT_EQ(ToBytes(buffer), Cat({{0x4E, 0x79, 0x78, 0x5F, 0x53, 0x45, 0x51, 0x00, 0x01, 0x00},
                                    {0x01, 0x1D}, kImagePayloadMajor1}));
}

TEST(SequenceBufferFormat, AnEntryThatCannotBeFormattedFailsTheBuffer) {
    const ToneBuffer tones("tones");
    ImageSequence seq;
    seq.push_back(ImageEntry());
    seq.push_back(ToneEntry(tones));
    seq.push_back(ImageEntry());
    Buffer buffer;
    // The header already carries the count 3 and the first entry is complete, but nothing follows
    // the tone entry. A caller must therefore go by the returned 0 and not by the buffer being
    // filled.
    EXPECT_EQ(FormatSequenceBuffer(seq, System(1, 38, 90), buffer), 0);
    // What came before the tone entry stays.
    EXPECT_EQ(ToBytes(buffer), Cat({{0x4E, 0x79, 0x78, 0x5F, 0x53, 0x45, 0x51, 0x00, 0x03, 0x00},
                                    {0x01, 0x1D}, kImagePayloadMajor1}));
}

TEST(SequenceBufferFormat, CountHeaderWidensBeyond65535Entries) {
    const auto entry = ImageEntry();
    ImageSequence seq;
    // One shared entry is listed over and over; 0xFFFF is the largest count that the 16-bit field
    // can hold.
    for (int i = 0; i < 0xFFFF; ++i) seq.push_back(entry);
    Buffer buffer;
    const NyxSystem system = System(2, 38, 90);
    EXPECT_EQ(FormatSequenceBuffer(seq, system, buffer), 10 + 0xFFFF * 54);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 10),
              (Bytes{0x4E, 0x79, 0x78, 0x5F, 0x53, 0x45, 0x51, 0x00, 0xFF, 0xFF}));

    seq.push_back(entry);
    // One more entry makes the count 32 bits wide and changes the fixed bytes before it, so a
    // reader can tell the headers apart. The header grows from 10 to 12 bytes, and the total from
    // 3538900 to 3538956.
    EXPECT_EQ(FormatSequenceBuffer(seq, system, buffer), 12 + 0x10000 * 54);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 14),
              (Bytes{0x4E, 0x79, 0x78, 0x5F, 0x53, 0x51, 0x32, 0x00, 0x00, 0x00, 0x01, 0x00,
                     0x06, 0x34}));
    EXPECT_EQ(Bytes(buffer.end() - 52, buffer.end()), kImagePayloadMajor2);
}

}  // namespace
