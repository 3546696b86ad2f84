/*
 * Answers questions about the library's version and features, and converts 16-byte UUIDs to and
 * from text. There are two text forms: 32 plain hex digits, and the 36-character form with dashes.
 * Both are written in lower case and read in either case. The two parsers report bad input
 * differently: HexStringToUuid returns all zeros, while StringToUuid returns false.
 */
#include "nyx/types/LibraryInfo.h"

#include <set>
#include <sstream>

namespace Nyx {
namespace {

constexpr int kMajor = 1;
constexpr int kMinor = 8;
constexpr int kRevision = 10;

// -1 for anything that is not a hex digit.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

int GetLibraryVersionMajor() {
    return kMajor;
}
int GetLibraryVersionMinor() {
    return kMinor;
}
int GetLibraryVersionRevision() {
    return kRevision;
}

std::string GetLibraryVersionString() {
    // Built once, on the first call; the language makes that initialisation thread-safe.
    static const std::string text = [] {
        std::ostringstream out;
        out << kMajor << "." << kMinor << "." << kRevision;
        return out.str();
    }();
    return text;
}

bool IsLibraryVersionAtLeast(int major, int minor, int revision) {
    if (major != kMajor) return major < kMajor;
    if (minor != kMinor) return minor < kMinor;
    return revision <= kRevision;
}

// The name must match exactly, including case; an unknown name gives false.
bool HasLibraryFeature(const std::string& name) {
    static const std::set<std::string> features{"IMAGE_UUID",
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
    return features.count(name) != 0;
}

std::string UuidToHexString(const std::array<std::uint8_t, 16>& uuid) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(32);
    for (std::uint8_t byte : uuid) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0F]);
    }
    return text;
}

// Lenient about length but not about characters. "ab" gives 0xab followed by fifteen zero bytes,
// and an empty text gives all zeros, so a zero result does not tell bad input from a zero UUID.
// The dashed form fails at its first dash and also gives zeros.
std::array<std::uint8_t, 16> HexStringToUuid(const std::string& text) {
    std::string digits = text;
    // Pads a short text with '0' on the right and cuts a long one, so the loop can read 32 digits
    // without a bounds check.
    digits.resize(32, '0');
    std::array<std::uint8_t, 16> uuid{};
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        const int high = HexValue(digits[2 * i]);
        const int low = HexValue(digits[2 * i + 1]);
        if (high < 0 || low < 0) {
            // Returns a fresh zero array, so bytes already decoded are not passed on.
            return std::array<std::uint8_t, 16>{};
        }
        uuid[i] = static_cast<std::uint8_t>((high << 4) | low);
    }
    return uuid;
}

namespace {

// Positions of the dashes in the 36-character text, which split it into groups of 8, 4, 4, 4 and
// 12 digits.
bool IsUuidDash(std::size_t position) {
    return position == 8 || position == 13 || position == 18 || position == 23;
}

}  // namespace

std::string UuidToString(const std::array<std::uint8_t, 16>& uuid) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        // Counted in bytes, not characters: four bytes make eight digits, so the first dash lands
        // at position 8, and the others at 13, 18 and 23.
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(digits[uuid[i] >> 4]);
        text.push_back(digits[uuid[i] & 0x0F]);
    }
    return text;
}

// Accepts only the exact dashed form, without braces or surrounding spaces.
bool StringToUuid(const std::string& text, std::array<std::uint8_t, 16>& uuid) {
    if (text.size() != 36) return false;
    std::array<std::uint8_t, 16> bytes{};
    std::size_t byte = 0;
    // No step in the header, as a dash advances by one character and a digit pair by two.
    for (std::size_t i = 0; i < text.size();) {
        if (IsUuidDash(i)) {
            if (text[i] != '-') return false;
            ++i;
            continue;
        }
        const int high = HexValue(text[i]);
        // Stays inside the text: every group has an even number of digits, so the last pair starts
        // at 34.
        const int low = HexValue(text[i + 1]);
        if (high < 0 || low < 0 || IsUuidDash(i + 1)) return false;
        // The 36 characters less four dashes leave 32 digits, so byte ends at 16 and never indexes
        // past the array.
        bytes[byte++] = static_cast<std::uint8_t>((high << 4) | low);
        i += 2;
    }
    // Written only once the whole text has parsed, so a failure leaves the caller's value
    // unchanged.
    uuid = bytes;
    return true;
}

}  // namespace Nyx
