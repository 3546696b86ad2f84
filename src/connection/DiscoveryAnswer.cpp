#include "connection/DiscoveryAnswer.h"

#include <string_view>

namespace Nyx {

namespace {

// A text field runs from just after its prefix to the character before the line's end, which
// units fill with the carriage return of their CR LF.
std::string TextField(std::string_view line, std::size_t prefix) {
    if (line.size() <= prefix + 1) return {};
    return std::string(line.substr(prefix, line.size() - prefix - 1));
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Byte i of "MAC: xx:xx:xx:xx:xx:xx" starts at 5 + 3i and runs as far as its hex digits go; a
// group that is too long keeps its low eight bits, one past the end of the line reads as 0.
std::array<uint8_t, 6> MacField(std::string_view line) {
    std::array<uint8_t, 6> mac{};
    for (std::size_t i = 0; i < mac.size(); ++i) {
        unsigned value = 0;
        for (std::size_t pos = 5 + 3 * i; pos < line.size(); ++pos) {
            const int d = HexDigit(line[pos]);
            if (d < 0) break;
            value = ((value << 4) | static_cast<unsigned>(d)) & 0xFFu;
        }
        mac[i] = static_cast<uint8_t>(value);
    }
    return mac;
}

bool StartsWith(std::string_view line, std::string_view prefix) {
    return line.size() >= prefix.size() && line.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

void ParseDiscoveryAnswer(const uint8_t* data, std::size_t size,
                          InterfaceConnectionDetail& detail) {
    if (data == nullptr) return;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::size_t start = 0;
    for (;;) {
        const std::size_t lf = text.find('\n', start);
        if (lf == std::string_view::npos) break;
        const std::string_view line = text.substr(start, lf - start);
        if (StartsWith(line, "SNO: ")) {
            detail.sno = TextField(line, 5);
        } else if (StartsWith(line, "MAC: ")) {
            detail.mac = MacField(line);
        } else if (StartsWith(line, "ReqIP: ")) {
            detail.reqIp = TextField(line, 7);
        }
        start = lf + 1;
    }
}

std::string DiscoveryPortString(const InterfaceConnectionDetail& detail) {
    return detail.sno + ":" + detail.ip;
}

}  // namespace Nyx
