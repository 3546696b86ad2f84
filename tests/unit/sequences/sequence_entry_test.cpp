/*
 * Checks the values that image and tone entries hold, how they are built and copied, and when they
 * compare equal. Both kinds share base fields such as the UUID, sync delay, repeats and frequency
 * offsets, and add their own. An entry takes the UUID and clock of its source when it is built and
 * does not follow the source afterwards. Copying through a base reference keeps the fields of the
 * kind when both sides match, and otherwise only the base fields.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>

#include "nyx/data/Image.h"
#include "nyx/data/ImageSequenceEntry.h"
#include "nyx/data/ImageTableEntry.h"
#include "nyx/data/ToneBuffer.h"
#include "nyx/data/ToneSequenceEntry.h"

namespace {

using namespace Nyx;
using UUID = SequenceEntry::UUID;

// Gives 16 consecutive bytes, so different starting values give different UUIDs.
UUID Counting(std::uint8_t from) {
    UUID u{};
    for (std::uint8_t i = 0; i < 16; ++i) u[i] = static_cast<std::uint8_t>(from + i);
    return u;
}

ImageTableEntry TableEntry(const UUID& uuid) {
    return ImageTableEntry(3, 0x1000, 10, 200, 0x8667, uuid, "stored");
}

TEST(SequenceEntry, FrequencyOffsetsPerChannelAndAll) {
    ImageSequenceEntry e;
    for (int c = 1; c <= 4; ++c) e.SetFrequencyOffset(MHz(c * 1.5), RFChannel(c));
    for (int c = 1; c <= 4; ++c) {
        EXPECT_EQ(static_cast<double>(e.GetFrequencyOffset(RFChannel(c))), c * 1.5) << c;
    }
    // Reading with a default RFChannel gives the offset of channel 1, while writing with one sets
    // all four channels. The values are exact in binary, so they can be compared without a
    // tolerance.
    EXPECT_EQ(static_cast<double>(e.GetFrequencyOffset(RFChannel())), 1.5);

    e.SetFrequencyOffset(MHz(-2.25), RFChannel());
    for (int c = 1; c <= 4; ++c) {
        EXPECT_EQ(static_cast<double>(e.GetFrequencyOffset(RFChannel(c))), -2.25) << c;
    }
}

TEST(SequenceEntry, EntriesBuiltWithoutValuesStartDefined) {
    const ImageSequenceEntry image;
    const ToneSequenceEntry tone;
    const ImageSequenceEntry fromTable(TableEntry(Counting(1)), 2, 0, 5);
    // The casts give the three entries one pointer type, so that the base fields are checked in
    // one loop.
    for (const SequenceEntry* e : {static_cast<const SequenceEntry*>(&image),
                                   static_cast<const SequenceEntry*>(&tone),
                                   static_cast<const SequenceEntry*>(&fromTable)}) {
        EXPECT_EQ(e->GetSyncDelay().count(), 0.0);
        for (int c = 1; c <= 4; ++c) EXPECT_EQ(static_cast<double>(e->GetFrequencyOffset(c)), 0.0);
    }
    EXPECT_EQ(image.GetUUID(), UUID{});
    EXPECT_EQ(tone.GetUUID(), UUID{});
    EXPECT_EQ(image.GetRepeats(), 0);
    EXPECT_EQ(image.GetImgDelay().count(), 0.0);
    EXPECT_EQ(fromTable.GetImgDelay().count(), 0.0);
    EXPECT_EQ(image.GetRptType(), 0);
    EXPECT_EQ(static_cast<double>(image.GetIntOsc()), 1000.0);
    EXPECT_EQ(image.GetClkDiv(), 1);
    EXPECT_EQ(tone.GetMode(), 0);
    EXPECT_EQ(tone.GetIndex(), 0);
}

TEST(ImageSequenceEntry, FromAnImageKeepsItsClockAfterTheImageChanges) {
    Image image(4, ImagePoint(FAP(10.0, 50.0, 0.0)), kHz(250), "img");
    image.SetClkDiv(3);
    const UUID before = image.GetUUID();
    // Adding a point does not renew the UUID at once; it is renewed when next asked for, which the
    // entry's constructor does.
    image.AddPoint(ImagePoint());  // the image's UUID is stale now

    const ImageSequenceEntry e(image, 2, 7);
    // The entry asked for the image's present UUID, which renewed it.
    EXPECT_NE(e.GetUUID(), before);
    EXPECT_EQ(e.GetUUID(), image.GetUUID());
    EXPECT_EQ(e.GetRptType(), 2);
    EXPECT_EQ(e.GetRepeats(), 7);

    // These changes must not reach the entry, which keeps its own 250 kHz, divider 3 and the UUID
    // from before.
    image.SetIntOsc(kHz(10));
    image.SetClkDiv(9);
    image.AddPoint(ImagePoint());
    EXPECT_EQ(static_cast<double>(e.GetIntOsc()), 250000.0);
    EXPECT_EQ(e.GetClkDiv(), 3);
    EXPECT_NE(e.GetUUID(), image.GetUUID());
}

TEST(ImageSequenceEntry, FromATableEntry) {
    // The type of the second argument picks the constructor: a plain number is the clock divide
    // and leaves the oscillator at 1000 Hz, while a Frequency sets the oscillator and leaves the
    // divide at 1.
    const ImageSequenceEntry divided(TableEntry(Counting(0x40)), 4, 1, 9);
    EXPECT_EQ(divided.GetUUID(), Counting(0x40));
    EXPECT_EQ(divided.GetClkDiv(), 4);
    EXPECT_EQ(static_cast<double>(divided.GetIntOsc()), 1000.0);
    EXPECT_EQ(divided.GetRptType(), 1);
    EXPECT_EQ(divided.GetRepeats(), 9);

    const ImageSequenceEntry clocked(TableEntry(Counting(0x40)), kHz(20), 0, 1);
    EXPECT_EQ(clocked.GetClkDiv(), 1);
    EXPECT_EQ(static_cast<double>(clocked.GetIntOsc()), 20000.0);
}

// Moves each field away from its default, so that one forgotten in a copy or a comparison shows
// up. Passing another uuidFrom gives an entry that differs in the UUID alone.
ImageSequenceEntry FullImageEntry(std::uint8_t uuidFrom = 0x10) {
    ImageSequenceEntry e(TableEntry(Counting(uuidFrom)), kHz(250), 2, 300);
    e.GetSyncDelay() = Duration(2.5e-6);
    e.GetImgDelay() = Duration(0.125);
    e.GetClkDiv() = 6;
    e.SetFrequencyOffset(MHz(1.0), RFChannel(1));
    e.SetFrequencyOffset(MHz(-2.0), RFChannel(4));
    return e;
}

TEST(ImageSequenceEntry, CopiesCarryEveryFieldAndCompareEqual) {
    const ImageSequenceEntry e = FullImageEntry();
    const ImageSequenceEntry copy(e);
    ImageSequenceEntry assigned;
    assigned = e;
    // Only the static type is the base here. The constructor has to find the image entry behind
    // the reference, or the clock, image delay and repeat type would be lost.
    const ImageSequenceEntry viaBase(static_cast<const SequenceEntry&>(e));
    const ImageSequenceEntry* const copies[] = {&copy, &assigned, &viaBase};
    for (const ImageSequenceEntry* c : copies) {
        EXPECT_EQ(c->GetSyncDelay().count(), 2.5e-6);
        EXPECT_EQ(c->GetImgDelay().count(), 0.125);
        EXPECT_EQ(c->GetClkDiv(), 6);
        EXPECT_EQ(static_cast<double>(c->GetIntOsc()), 250000.0);
        EXPECT_EQ(c->GetRepeats(), 300);
        EXPECT_EQ(c->GetRptType(), 2);
        EXPECT_EQ(static_cast<double>(c->GetFrequencyOffset(4)), -2.0);
        EXPECT_TRUE(*c == e);
        EXPECT_TRUE(e == *c);
    }
}

TEST(ImageSequenceEntry, EveryFieldTakesPartInEquality) {
    struct Case {
        const char* what;
        std::function<void(ImageSequenceEntry&)> change;
    };
    // Each case changes one field of a fresh entry, some by very little: 0.5 Hz in 250 kHz, or 0.1
    // us in the image delay. A tolerance in the comparison has to stay below these steps.
    const Case cases[] = {
        {"offset of channel 3", [](auto& e) { e.SetFrequencyOffset(MHz(0.001), RFChannel(3)); }},
        {"clock divide", [](auto& e) { e.GetClkDiv() = 7; }},
        {"image delay", [](auto& e) { e.GetImgDelay() = Duration(0.1250001); }},
        {"internal oscillator", [](auto& e) { e.GetIntOsc() = Frequency(250000.5); }},
        {"repeats", [](auto& e) { e.GetRepeats() = 301; }},
        {"repeat type", [](auto& e) { e.GetRptType() = 0; }},
        {"sync delay", [](auto& e) { e.GetSyncDelay() = Duration(2.6e-6); }},
        {"sync delay NaN", [](auto& e) {
             // Guards against a comparison written as "difference greater than a limit": with NaN
             // that is false, and the entries would pass as equal.
             e.GetSyncDelay() = Duration(std::numeric_limits<double>::quiet_NaN());
         }},
        {"UUID", [](auto& e) { e = FullImageEntry(0x11); }},
    };
    const ImageSequenceEntry reference = FullImageEntry();
    for (const Case& c : cases) {
        ImageSequenceEntry changed = FullImageEntry();
        c.change(changed);
        // Tested from both sides, as equality has to be symmetric.
        EXPECT_FALSE(changed == reference) << c.what;
        EXPECT_FALSE(reference == changed) << c.what;
    }
}

TEST(SequenceEntry, ImageAndToneEntriesNeverCompareEqual) {
    const ToneBuffer buffer("tones");
    ToneSequenceEntry tone(buffer, 0, 0);
    // An image entry holding exactly the tone entry's base fields.
    const ImageSequenceEntry image(static_cast<const SequenceEntry&>(tone));
    // With the base fields alike, only the kind of entry can make the two differ, whichever side
    // is asked.
    EXPECT_EQ(image.GetUUID(), tone.GetUUID());
    EXPECT_FALSE(image == tone);
    EXPECT_FALSE(tone == image);
    EXPECT_TRUE(image != tone);

    // Copying across kinds keeps the base fields and leaves the other kind's at their defaults.
    const ImageSequenceEntry full = FullImageEntry();
    const ToneSequenceEntry fromImage(static_cast<const SequenceEntry&>(full));
    EXPECT_EQ(fromImage.GetUUID(), full.GetUUID());
    EXPECT_EQ(fromImage.GetSyncDelay().count(), 2.5e-6);
    EXPECT_EQ(fromImage.GetRepeats(), 300);
    EXPECT_EQ(static_cast<double>(fromImage.GetFrequencyOffset(4)), -2.0);
    EXPECT_EQ(fromImage.GetMode(), 0);
    EXPECT_EQ(fromImage.GetIndex(), 0);
    // The image fields were dropped on the way through the tone entry, so the way back yields the
    // defaults and not the 6 and 250 kHz of full.
    const ImageSequenceEntry backAgain(static_cast<const SequenceEntry&>(fromImage));
    EXPECT_EQ(backAgain.GetClkDiv(), 1);
    EXPECT_EQ(static_cast<double>(backAgain.GetIntOsc()), 1000.0);
    EXPECT_EQ(backAgain.GetImgDelay().count(), 0.0);
    EXPECT_EQ(backAgain.GetRptType(), 0);
}

TEST(ToneSequenceEntry, FromABufferAndItsEquality) {
    ToneBuffer buffer("tones");
    const auto before = buffer.GetUUID();
    // Writing a tone makes the buffer's UUID out of date, and building the entry renews it, as
    // with an image.
    buffer[3] = ImagePoint(FAP(5.0, 10.0, 0.0));
    const ToneSequenceEntry e(buffer, 1, 3);
    EXPECT_NE(e.GetUUID(), before);
    EXPECT_EQ(e.GetUUID(), buffer.GetUUID());
    EXPECT_EQ(e.GetMode(), 1);
    EXPECT_EQ(e.GetIndex(), 3);
    EXPECT_EQ(e.GetRepeats(), 0);

    // Repeats do not count in the equality of tone entries, unlike that of image entries.
    ToneSequenceEntry moreRepeats(e);
    moreRepeats.GetRepeats() = 12;
    EXPECT_TRUE(moreRepeats == e);

    struct Case {
        const char* what;
        ToneSequenceEntry other;
    };
    ToneSequenceEntry delayed(e);
    delayed.GetSyncDelay() = Duration(1e-3);
    ToneSequenceEntry offset(e);
    offset.SetFrequencyOffset(MHz(0.5), RFChannel(2));
    // Each entry differs from e in one respect. The buffer named "other" is a temporary, gone
    // before the comparison, which works on the UUID the entry took from it.
    const Case cases[] = {
        {"mode", ToneSequenceEntry(buffer, 2, 3)},
        {"index", ToneSequenceEntry(buffer, 1, 4)},
        {"UUID", ToneSequenceEntry(ToneBuffer("other"), 1, 3)},
        {"sync delay", delayed},
        {"offset", offset},
    };
    for (const Case& c : cases) EXPECT_FALSE(c.other == e) << c.what;

    // Assigns the entry with the changed offset, so the base fields are seen to be carried along
    // with mode and index.
    ToneSequenceEntry assigned;
    assigned = offset;
    EXPECT_TRUE(assigned == offset);
    EXPECT_EQ(assigned.GetMode(), 1);
    EXPECT_EQ(assigned.GetIndex(), 3);
}

}  // namespace
