#include "platform/SerialPorts.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <system_error>

namespace Nyx {

namespace fs = std::filesystem;

namespace {

// Legacy 8250 ports are registered whether or not a UART answers at their address; the kernel
// marks the ones it found nothing at with port type 0 (PORT_UNKNOWN). The driver link cannot
// tell them apart: on current kernels every such port points at the same generic driver.
bool IsPlaceholder(const fs::path& entry) {
    std::ifstream in(entry / "type");
    if (!in) return false;
    std::string text;
    in >> text;
    return !text.empty() && text.find_first_not_of('0') == std::string::npos;
}

template <typename Char>
bool AllDigitsOf(const std::basic_string<Char>& text, bool acceptColon) {
    if (text.empty()) return false;
    for (Char c : text) {
        bool digit = c >= Char('0') && c <= Char('9');
        if (!digit && !(acceptColon && c == Char(':'))) return false;
    }
    return true;
}

template <typename Char>
bool PortNumberOf(const std::basic_string<Char>& text, bool acceptColon, unsigned& number) {
    if (text.size() < 4) return false;
    const char com[] = "COM";
    for (int i = 0; i < 3; ++i) {
        Char c = text[i];
        if (c != Char(com[i]) && c != Char(com[i] + ('a' - 'A'))) return false;
    }
    std::basic_string<Char> rest = text.substr(3);
    if (!AllDigitsOf(rest, acceptColon)) return false;
    // The value of the leading digits: "COM10:" is port 10, "COM:" is port 0.
    uint64_t value = 0;
    for (Char c : rest) {
        if (c < Char('0') || c > Char('9')) break;
        value = value * 10 + static_cast<uint64_t>(c - Char('0'));
        if (value > std::numeric_limits<uint32_t>::max()) return false;
    }
    number = static_cast<unsigned>(value);
    return true;
}

}  // namespace

bool SerialPorts::BySysfs(std::vector<std::string>& names, const std::string& sysfsRoot,
                          const std::string& devRoot) {
    names.clear();
    std::error_code ec;
    fs::directory_iterator it(sysfsRoot, ec);
    if (ec) return false;
    std::vector<std::string> found;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return false;
        const fs::path entry = it->path();
        std::error_code linkEc;
        if (!fs::exists(fs::symlink_status(entry / "device", linkEc))) continue;
        if (IsPlaceholder(entry)) continue;
        // sysfs cannot hold '/' in a name; devices in a sub-folder of /dev appear with '!'.
        std::string name = entry.filename().string();
        std::replace(name.begin(), name.end(), '!', '/');
        found.push_back(devRoot + "/" + name);
    }
    std::sort(found.begin(), found.end(), NaturalLess);
    names = std::move(found);
    return true;
}

bool SerialPorts::AllDigits(const std::string& text, bool acceptColon) {
    return AllDigitsOf(text, acceptColon);
}

bool SerialPorts::AllDigits(const std::wstring& text, bool acceptColon) {
    return AllDigitsOf(text, acceptColon);
}

bool SerialPorts::PortNumber(const std::string& text, bool acceptColon, unsigned& number) {
    return PortNumberOf(text, acceptColon, number);
}

bool SerialPorts::PortNumber(const std::wstring& text, bool acceptColon, unsigned& number) {
    return PortNumberOf(text, acceptColon, number);
}

bool SerialPorts::NaturalLess(const std::string& a, const std::string& b) {
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            size_t ie = i, je = j;
            while (ie < a.size() && isDigit(a[ie])) ++ie;
            while (je < b.size() && isDigit(b[je])) ++je;
            // Compare the runs as numbers without converting: skip leading zeros, then the
            // longer run is larger, else the first differing digit decides.
            size_t is = i, js = j;
            while (is + 1 < ie && a[is] == '0') ++is;
            while (js + 1 < je && b[js] == '0') ++js;
            if (ie - is != je - js) return ie - is < je - js;
            int cmp = a.compare(is, ie - is, b, js, je - js);
            if (cmp != 0) return cmp < 0;
            // Equal values: fewer leading zeros first, so the order stays total.
            if (ie - i != je - j) return ie - i < je - j;
            i = ie;
            j = je;
        } else {
            if (a[i] != b[j])
                return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
            ++i;
            ++j;
        }
    }
    return a.size() - i < b.size() - j;
}

SysfsSerialPortLister::SysfsSerialPortLister(std::string sysfsRoot, std::string devRoot)
    : sysfsRoot_(std::move(sysfsRoot)), devRoot_(std::move(devRoot)) {}

bool SysfsSerialPortLister::List(std::vector<std::string>& names) {
    return SerialPorts::BySysfs(names, sysfsRoot_, devRoot_);
}

FixedSerialPortLister::FixedSerialPortLister(std::vector<std::string> names)
    : names_(std::move(names)) {}

bool FixedSerialPortLister::List(std::vector<std::string>& names) {
    names = names_;
    return true;
}

}  // namespace Nyx
