/*
 * Checks the library's small helpers: version and feature queries, the text forms of UUIDs, and
 * the conversion of scalars to and from bytes. Most tests run a table of inputs against expected
 * results, with malformed input next to the good. The two UUID parsers treat bad input
 * differently: one returns an all-zero UUID, the other returns false and leaves its output alone.
 * The byte tests state layouts literally instead of relying on round trips alone, which would miss
 * an error made the same way in both directions.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "nyx/types/ByteHelpers.h"
#include "nyx/types/LibraryInfo.h"

namespace {

using namespace Nyx;
using Bytes = std::vector<std::uint8_t>;
using Uuid = std::array<std::uint8_t, 16>;

// The string is requested twice to show that a repeated call gives the same text.
TEST(LibraryVersion, IsOnePointEightPointTen) {
    EXPECT_EQ(GetLibraryVersionMajor(), 1);
    EXPECT_EQ(GetLibraryVersionMinor(), 8);
    EXPECT_EQ(GetLibraryVersionRevision(), 10);
    EXPECT_EQ(GetLibraryVersionString(), "1.8.10");
    EXPECT_EQ(GetLibraryVersionString(), "1.8.10");
}

// The first part that differs decides, so 1.7.99 and 0.99.99 are satisfied by 1.8.10 although
// their later parts are larger, while 1.9.0 is not. Parts are compared as numbers: revision 10
// satisfies a request for 0 but not for 11. A negative major counts as older than any version.
TEST(LibraryVersion, AtLeastComparesMajorMinorRevision) {
    struct Case {
        int major, minor, revision;
        bool expected;
    } const cases[] = {{1, 8, 10, true},  {1, 7, 99, true}, {0, 99, 99, true}, {1, 8, 0, true},
                       {1, 8, 11, false}, {1, 9, 0, false}, {2, 0, 0, false},  {-1, 0, 0, true}};
    for (const auto& c : cases) {
        EXPECT_EQ(IsLibraryVersionAtLeast(c.major, c.minor, c.revision), c.expected)
            << c.major << "." << c.minor << "." << c.revision;
    }
}

// The lookup compares whole names: lower case, an empty name, a trailing space and an unknown name
// are all rejected.
TEST(LibraryFeatures, ExactNamesOnly) {
    const char* const features[] = {"IMAGE_UUID",
                                    "CYUSB",
                                    "FILESYSTEM",
                                    "TONEBUFFER",
                                    "DIAGNOSTICS",
                                    "AUXILIARY",
                                    "STARTUP",
                                    "EXTERNAL_UPDATE",
                                    "LARGE_MEMORY",
                                    "SEQUENCES",
                                    "IMAGEGROUP",
                                    "IMAGEPROJECT",
                                    "COMPENSATION_FUNCTION",
                                    "VELOCITY_COMPENSATION",
                                    "ETHERNET",
                                    "RS422",
                                    "FAN_CONTROL",
                                    "SDOR_DELAY",
                                    "SDOR_PULSE",
                                    "REF_CLOCK",
                                    "ENHANCED_TONE",
                                    "FX2",
                                    "CHANNEL_COMPENSATION",
                                    "FAST_SEQUENCE_DOWNLOAD"};
    for (const char* f : features) EXPECT_TRUE(HasLibraryFeature(f)) << f;
    for (const char* f : {"fast_sequence_download", "", "FAST_SEQUENCE_DOWNLOAD ", "FX3"}) {
        EXPECT_FALSE(HasLibraryFeature(f)) << f;
    }
}

TEST(UuidText, ToHex) {
    Uuid ascending{};
    for (int i = 0; i < 16; ++i) ascending[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(UuidToHexString(ascending), "000102030405060708090a0b0c0d0e0f");
    Uuid ones;
    ones.fill(0xFF);
    EXPECT_EQ(UuidToHexString(ones), std::string(32, 'f'));
}

// Short input fills bytes from the front and leaves the rest zero, so "0A" gives 10 followed by
// fifteen zeros. A character that is not a hex digit among the first 32 discards everything,
// including bytes already read, and gives the all-zero UUID. A caller therefore cannot tell bad
// input from a real all-zero UUID.
TEST(UuidText, FromHex) {
    Uuid tenThenZeros{};
    tenThenZeros[0] = 0x0A;
    Uuid ascending{};
    for (int i = 0; i < 16; ++i) ascending[i] = static_cast<std::uint8_t>(i);
    struct Case {
        const char* text;
        Uuid expected;
    } const cases[] = {
        {"0A", tenThenZeros},
        {"0a", tenThenZeros},
        {"000102030405060708090A0B0C0D0E0F", ascending},
        {"000102030405060708090a0b0c0d0e0fXYZ", ascending},  // past the 32nd: ignored
        {"00010203-0405060708090a0b0c0d0e0f", Uuid{}},
        {"0001020304050607 8090a0b0c0d0e0f", Uuid{}},
        {"", Uuid{}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HexStringToUuid(c.text), c.expected) << c.text;
    }
    // The bytes include values of 0x80 and above, which would go wrong if they passed through a
    // signed char on the way to text.
    Uuid mixed{0xde, 0xad, 0xbe, 0xef, 0, 1, 2, 3, 0x80, 0x7f, 0x10, 0x01, 0xaa, 0x55, 0xff, 0x00};
    EXPECT_EQ(HexStringToUuid(UuidToHexString(mixed)), mixed);
}

// The form is strict: 36 characters, hyphens after 8, 12, 16 and 20 digits, and hex digits of
// either case elsewhere. One bad case keeps the right length and moves the first hyphen by one
// place, so checking the length alone is not enough.
TEST(UuidText, GroupedForm) {
    Uuid ascending{};
    for (int i = 0; i < 16; ++i) ascending[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(UuidToString(ascending), "00010203-0405-0607-0809-0a0b0c0d0e0f");

    // Preset in the output, so that a failed parse can be seen to have written nothing, not even
    // the groups before the error.
    const Uuid marker{0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77,
                      0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77};
    struct Case {
        const char* text;
        bool ok;
    } const cases[] = {
        {"00010203-0405-0607-0809-0a0b0c0d0e0f", true},
        {"00010203-0405-0607-0809-0A0B0C0D0E0F", true},
        {"000102030405060708090a0b0c0d0e0f", false},  // the 32-digit form is not this one
        {"{00010203-0405-0607-0809-0a0b0c0d0e0f}", false},
        {"00010203-0405-0607-0809-0a0b0c0d0e0", false},
        {"00010203-0405-0607-0809-0a0b0c0d0e0f0", false},
        {"0001020-30405-0607-0809-0a0b0c0d0e0f", false},
        {"00010203-0405-0607-0809-0a0b0c0d0e0g", false},
        {"00010203+0405-0607-0809-0a0b0c0d0e0f", false},
        {"", false},
    };
    for (const auto& c : cases) {
        Uuid u = marker;
        EXPECT_EQ(StringToUuid(c.text, u), c.ok) << c.text;
        EXPECT_EQ(u, c.ok ? ascending : marker) << c.text;
    }
}

// Input shorter than the type gives zero instead of a partial value, and bytes beyond the type's
// size are ignored: {1, 2, 3, 4, 5} read as int is 0x04030201 = 67305985. The expected bytes are
// those of a little-endian host.
TEST(ByteHelpers, HostOrderPayloadScalars) {
    EXPECT_EQ(FromBytes<int>(Bytes{1, 2, 3}), 0);
    EXPECT_EQ(FromBytes<int>(Bytes{1, 2, 3, 4, 5}), 67305985);
    EXPECT_EQ(FromBytes<double>(Bytes{}), 0.0);
    EXPECT_EQ(FromBytes<float>(Bytes{0, 0, 0x80, 0x3F}), 1.0f);
    EXPECT_EQ(FromBytes<signed char>(Bytes{0xFF}), -1);
    EXPECT_EQ(FromBytes<unsigned short>(Bytes{0x34}), 0);
    EXPECT_EQ(FromBytes<short>(Bytes{0xFE, 0xFF}), -2);

    EXPECT_EQ(ToBytes<unsigned short>(0x1234), (Bytes{0x34, 0x12}));
    EXPECT_EQ(ToBytes<int>(-2), (Bytes{0xFE, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(ToBytes<char>('A'), (Bytes{0x41}));
    // 1.0 is 0x3FF0000000000000 as an IEEE double, stored low byte first.
    EXPECT_EQ(ToBytes<double>(1.0), (Bytes{0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
    EXPECT_EQ(FromBytes<double>(ToBytes<double>(-123.456)), -123.456);
    EXPECT_EQ(FromBytes<unsigned int>(ToBytes<unsigned int>(0xCAFEBABEu)), 0xCAFEBABEu);
}

// These functions take a bare pointer and no length, so the caller must provide sizeof(T) bytes.
// In the 64-bit read the first byte supplies bit 0 and the last, 0x80, supplies bit 63; the 16-bit
// read uses just the first two bytes and gives 1.
TEST(ByteHelpers, ExplicitLittleEndian) {
    const std::uint8_t big[] = {0x01, 0, 0, 0, 0, 0, 0, 0x80};
    EXPECT_EQ(FromLEBytes<std::uint64_t>(big), (std::uint64_t{1} << 63) + 1);
    EXPECT_EQ(FromLEBytes<std::uint16_t>(big), 1u);
    EXPECT_EQ(FromLEBytes<std::uint8_t>(big + 7), 0x80u);

    // The 0xAA filling shows that a 4-byte write leaves the remaining four bytes alone.
    std::uint8_t out[8] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    ToLEBytes<std::uint32_t>(out, 0x12345678u);
    EXPECT_EQ(Bytes(out, out + 8), (Bytes{0x78, 0x56, 0x34, 0x12, 0xAA, 0xAA, 0xAA, 0xAA}));
    ToLEBytes<std::uint16_t>(out, 0xBEEF);
    EXPECT_EQ(out[0], 0xEF);
    EXPECT_EQ(out[1], 0xBE);
    ToLEBytes<std::uint64_t>(out, 0x0102030405060708ull);
    EXPECT_EQ(FromLEBytes<std::uint64_t>(out), 0x0102030405060708ull);
    EXPECT_EQ(out[0], 0x08);
}

}  // namespace
