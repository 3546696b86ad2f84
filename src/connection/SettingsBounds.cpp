/*
 * Loads a settings file into memory under a size limit, and scans ini text line by line for shapes
 * that would overload a recursive parser. The caller reads first, hands the text to the scan, and
 * parses only if the scan returns an empty string. A bad file comes back as an enum value or a
 * message, and no state is kept between calls.
 */
#include "connection/SettingsBounds.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>

namespace Nyx {
namespace detail {

namespace {

// The result is a view into the caller's characters and lives no longer than they do.
std::string_view Trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    // For blank input, substr would be given npos as its start and throw out_of_range.
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    return s.substr(first, last - first + 1);
}

// A key whose last part is "Filter", in any case: the parser's reading of names is no business
// of a bound.
bool IsFilterKey(std::string_view key) {
    const std::size_t dot = key.rfind('.');
    const std::string_view name = dot == std::string_view::npos ? key : key.substr(dot + 1);
    constexpr std::string_view kFilter = "filter";
    return name.size() == kFilter.size() &&
           std::equal(name.begin(), name.end(), kFilter.begin(), [](char a, char b) {
               // The cast is needed because tolower is undefined for negative char values.
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

// "Sinks.LogFile" counts 2; an empty path still counts 1.
std::size_t Levels(std::string_view path) {
    return 1 + static_cast<std::size_t>(std::count(path.begin(), path.end(), '.'));
}

}  // namespace

SettingsRead ReadSettingsFile(const std::string& path, std::string& text) {
    // Every result other than Read leaves the text empty.
    text.clear();
    // Looked at before it is opened, so that a device is never opened at all; opened without
    // waiting, so that a FIFO put in its place meanwhile cannot hold the open either, and looked
    // at again once open.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno == ENOENT ? SettingsRead::Missing
                                                               : SettingsRead::Unreadable;
    if (!S_ISREG(st.st_mode)) return SettingsRead::NotRegular;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    // The file can vanish between the stat and the open, so ENOENT is checked again.
    if (fd < 0) return errno == ENOENT ? SettingsRead::Missing : SettingsRead::Unreadable;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (::fstat(fd, &st) != 0) return SettingsRead::Unreadable;
    if (!S_ISREG(st.st_mode)) return SettingsRead::NotRegular;
    // Read one byte past the bound rather than trusting a size taken before the read.
    text.assign(kMaxSettingsFileBytes + 1, '\0');
    std::size_t got = 0;
    // A read may return less than asked. A file of exactly the bound leaves one byte free and ends
    // on a zero read; one byte more fills the buffer and is TooLarge.
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            text.clear();
            return SettingsRead::Unreadable;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    if (got > kMaxSettingsFileBytes) {
        text.clear();
        return SettingsRead::TooLarge;
    }
    return SettingsRead::Read;
}

void ReportSettingsFileNotUsed(const std::string& path, const char* why, const char* instead) {
    std::fprintf(stderr, "Nyx: %s not used, %s; %s\n", path.c_str(), why, instead);
}

std::string IniBoundsProblem(std::string_view text) {
    // Stays 0 until the first section header, then applies to each key up to the next header.
    std::size_t sectionLevels = 0;
    std::size_t lineNumber = 0;
    std::size_t at = 0;
    while (at <= text.size()) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line = Trim(text.substr(at, end - at));
        at = end + 1;
        ++lineNumber;
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        const std::string where = " (line " + std::to_string(lineNumber) + ")";
        if (line.front() == '[') {
            const std::size_t close = line.find(']');
            // Without a closing bracket the rest of the line counts as the path.
            sectionLevels = Levels(line.substr(1, close == std::string_view::npos
                                                      ? std::string_view::npos
                                                      : close - 1));
            if (sectionLevels > kMaxIniDepth) return "section nested too deeply" + where;
            continue;
        }
        const std::size_t eq = line.find('=');
        const std::string_view key = Trim(line.substr(0, eq));
        // Checked before the '=' test, so a line without '=' is bounded too, its whole text taken
        // as the key.
        if (sectionLevels + Levels(key) > kMaxIniDepth) return "setting nested too deeply" + where;
        if (eq == std::string_view::npos) continue;
        const std::string_view value = line.substr(eq + 1);
        if (value.size() > kMaxIniValueChars) return "value longer than any setting" + where;
        // Two '%' make a term and the division rounds down: 65 signs pass as 32 terms, 66 make 33
        // and are refused.
        if (IsFilterKey(key) &&
            static_cast<std::size_t>(std::count(value.begin(), value.end(), '%')) / 2 >
                kMaxFilterTerms)
            return "too many terms in a filter" + where;
        // Openings are counted without matching their closings, so the total is never below the
        // real nesting: "(a) (b)" counts 2 at depth 1.
        const auto brackets = static_cast<std::size_t>(std::count_if(
            value.begin(), value.end(), [](char c) { return c == '(' || c == '[' || c == '{'; }));
        if (brackets > kMaxIniBrackets) return "too many brackets in a value" + where;
    }
    return {};
}

}  // namespace detail
}  // namespace Nyx
