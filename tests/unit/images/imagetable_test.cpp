/*
 * Checks how image table entries are built, copied and matched to images, and how an image format
 * is derived from the hardware. The entry tests share the 49-byte record from Record();
 * ExpectRecordFields() and Counting() repeat its decoded values, so a change to the record must be
 * made there too. The format tests build a NyxSystem with SystemOf(), hand it to ImageFormat and
 * compare the result with a table of cases.
 */
#include "nyx/data/ImageTable.h"

#include <gtest/gtest.h>

#include <array>
#include <boost/log/core.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "nyx/connection/NyxSystem.h"
#include "nyx/data/Image.h"
#include "nyx/data/ImageFormat.h"
#include "nyx/device/FileSystemTable.h"

namespace {

using Nyx::ImageTableEntry;
using Bytes = std::vector<std::uint8_t>;

// Runs while the globals are initialised, so logging is off before the tests start. The comma
// operator drops the call's void result and leaves true to initialise the constant.
const bool kLogOff = (boost::log::core::get()->set_logging_enabled(false), true);

// UUID 00..0F, byte length 4096, 100 points, format 0x8667, address 0x00012340, flag 1, then a
// name of eight characters followed by eight spaces.
Bytes Record() {
    Bytes r;
    for (std::uint8_t i = 0; i < 16; ++i) r.push_back(i);
    // Multi-byte fields are little-endian: 0x40, 0x23, 0x01, 0x00 reads as 0x00012340. With the 16
    // UUID bytes these 17 make a fixed part of 33 bytes, after which the name starts.
    const Bytes fixed{0x00, 0x10, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00, 0x67,
                      0x86, 0x00, 0x00, 0x40, 0x23, 0x01, 0x00, 0x01};
    r.insert(r.end(), fixed.begin(), fixed.end());
    const std::string name = "IMAGE_01        ";
    r.insert(r.end(), name.begin(), name.end());
    return r;
}

std::array<std::uint8_t, 16> Counting() {
    std::array<std::uint8_t, 16> u{};
    for (std::uint8_t i = 0; i < 16; ++i) u[i] = i;
    return u;
}

void ExpectRecordFields(const ImageTableEntry& e) {
    EXPECT_EQ(e.GetByteLength(), 4096u);
    EXPECT_EQ(e.GetPoints(), 100u);
    EXPECT_EQ(e.GetFormatCode(), 0x8667u);
    EXPECT_EQ(e.GetAddress(), 0x12340u);
    EXPECT_EQ(e.GetUUID(), Counting());
    EXPECT_EQ(e.GetName(), "IMAGE_01        ");
}

TEST(ImageTableEntry, FromTheControllerRecord) {
    const Bytes record = Record();
    ASSERT_EQ(record.size(), ImageTableEntry::kRecordSize);
    const ImageTableEntry e(7, record);
    EXPECT_EQ(e.GetId(), 7);
    ExpectRecordFields(e);
    EXPECT_EQ(e.GetName().size(), 16u);

    const ImageTableEntry copy(e);
    EXPECT_EQ(copy.GetId(), 7);
    ExpectRecordFields(copy);
    ImageTableEntry assigned;
    assigned = e;
    ExpectRecordFields(assigned);
    {
        // Self-assignment through a reference, which the compiler does not flag.
        const auto& self = assigned;
        assigned = self;
    }
    ExpectRecordFields(assigned);
}

TEST(ImageTableEntry, RecordLengths) {
    struct Case {
        std::size_t length;
        bool read;
        std::string name;
    };
    // The 33 bytes before the name are needed: at 32 the flag is absent and the fields stay at
    // their defaults, though the id given is kept. Beyond that the name takes whatever bytes
    // remain, so 36 - 33 = 3 characters give "IMA".
    const Case cases[] = {
        {0, false, ""},
        {32, false, ""},
        {33, true, ""},
        {36, true, "IMA"},
        {49, true, "IMAGE_01        "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        Bytes record = Record();
        record.resize(c.length);
        const ImageTableEntry e(2, record);
        EXPECT_EQ(e.GetId(), 2);
        EXPECT_EQ(e.GetName(), c.name);
        EXPECT_EQ(e.GetAddress(), c.read ? 0x12340u : 0u);
        EXPECT_EQ(e.GetByteLength(), c.read ? 4096u : 0u);
        EXPECT_EQ(e.GetUUID(), (c.read ? Counting() : std::array<std::uint8_t, 16>{}));
    }
}

TEST(ImageTableEntry, FromValues) {
    const ImageTableEntry none;
    EXPECT_EQ(none.GetId(), -1);
    EXPECT_EQ(none.GetAddress(), 0u);
    EXPECT_EQ(none.GetUUID(), (std::array<std::uint8_t, 16>{}));
    EXPECT_EQ(none.GetName(), "");

    // Arguments come as address, points, byte length, format code.
    const ImageTableEntry e(3, 0x1000, 10, 640, 0x8664, Counting(), "ten");
    EXPECT_EQ(e.GetId(), 3);
    EXPECT_EQ(e.GetAddress(), 0x1000u);
    EXPECT_EQ(e.GetPoints(), 10u);
    EXPECT_EQ(e.GetByteLength(), 640u);
    EXPECT_EQ(e.GetFormatCode(), 0x8664u);
    EXPECT_EQ(e.GetUUID(), Counting());
    EXPECT_EQ(e.GetName(), "ten");

    Nyx::ImageTable table;
    table.push_back(e);
    table.push_back(none);
    EXPECT_EQ(table.front().GetName(), "ten");
}

TEST(ImageTableEntry, MatchesTheImageItWasMadeFrom) {
    Nyx::Image image(4, Nyx::ImagePoint(), "img");
    const ImageTableEntry e(0, 0, 4, 256, 0x8667, image.GetUUID(), image.Name());
    EXPECT_TRUE(e.Matches(image));
    // An image built from the same arguments must not match, so equal size and name are not
    // enough. Changing the first image afterwards must break its match too.
    EXPECT_FALSE(e.Matches(Nyx::Image(4, Nyx::ImagePoint(), "img")));
    image.AddPoint(Nyx::ImagePoint());
    EXPECT_FALSE(e.Matches(image));
}

Nyx::NyxSystem SystemOf(const std::string& controllerModel, int controllerRevision,
                        int synthChannels) {
    Nyx::NyxSystem system;
    // The revision is the second of four version words, so 63 becomes {0x0100, 63, 0, 0}.
    const Nyx::FWVersion version(
        std::vector<std::uint16_t>{0x0100, static_cast<std::uint16_t>(controllerRevision), 0, 0});
    system.SetController(Nyx::NyxController(controllerModel, "", {}, version, {}));
    Nyx::NyxSynthesiser::Capabilities caps;
    caps.Channels = synthChannels;
    system.SetSynthesiser(Nyx::NyxSynthesiser("Nyx4", "", caps, Nyx::FWVersion(), {}, nullptr));
    return system;
}

TEST(ImageFormat, FromTheUnit) {
    struct Case {
        const char* model;
        int revision;
        int channels;
        bool legacy;
        int expectChannels;
        int code;
    };
    // The exact, case-sensitive model "NyxP" with a revision below 64 is legacy, which fixes 4
    // channels and code 0 whatever the synthesiser has. Other units get their channel count
    // clamped to 1..4 and the code 0x8664 + channels - 1: 8 channels become 4 and give 0x8667, -1
    // becomes 1 and gives 0x8664.
    const Case cases[] = {
        {"NyxP", 63, 4, true, 4, 0},        {"NyxP", 0, 2, true, 4, 0},
        {"NyxP", 64, 4, false, 4, 0x8667},  {"NyxX", 10, 4, false, 4, 0x8667},
        {"nyxp", 10, 4, false, 4, 0x8667},  {"NyxC", 80, 0, false, 1, 0x8664},
        {"NyxC", 80, -1, false, 1, 0x8664}, {"NyxC", 80, 1, false, 1, 0x8664},
        {"NyxC", 80, 2, false, 2, 0x8665},  {"NyxC", 80, 3, false, 3, 0x8666},
        {"NyxC", 80, 8, false, 4, 0x8667},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.model) + " rev " + std::to_string(c.revision) + " ch " +
                     std::to_string(c.channels));
        const Nyx::ImageFormat format(SystemOf(c.model, c.revision, c.channels));
        EXPECT_EQ(format.IsLegacy(), c.legacy);
        EXPECT_EQ(format.Channels(), c.expectChannels);
        EXPECT_EQ(format.Code(), c.code);
    }
}

TEST(ImageFormat, FixedFormats) {
    EXPECT_EQ(Nyx::ImageFormat(true).Code(), 0);
    EXPECT_EQ(Nyx::ImageFormat(true).Channels(), 4);
    EXPECT_FALSE(Nyx::ImageFormat(false).IsLegacy());
    EXPECT_EQ(Nyx::ImageFormat(false).Code(), 0x8667);
    // An unidentified unit: the default controller is no "NyxP", the default synthesiser has 4
    // channels.
    EXPECT_EQ(Nyx::ImageFormat(Nyx::NyxSystem()).Code(), 0x8667);
}

}  // namespace
