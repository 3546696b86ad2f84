#include "nyx/connection/FWVersion.h"

#include <array>

namespace Nyx {

namespace {

bool IsLeapYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysInMonth(int year, int month /* 1..12 */) {
    static constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : kDays.at(month - 1);
}

// Day of the week (0 = Sunday) of a Gregorian date, without going through the C library's
// time-zone handling.
int WeekDay(int year, int month /* 1..12 */, int day) {
    static constexpr std::array<int, 12> kOffset{0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
    if (month < 3) year -= 1;
    return (year + year / 4 - year / 100 + year / 400 + kOffset.at(month - 1) + day) % 7;
}

int YearDay(int year, int month /* 1..12 */, int day) {
    int yday = day - 1;
    for (int m = 1; m < month; ++m) yday += DaysInMonth(year, m);
    return yday;
}

// Fills every field of tm, leaving tm_zone (where the C library has it) null so that %Z falls
// back to the host's standard time-zone name.
std::tm MakeDate(int year, int month, int day, int hours, int minutes) {
    std::tm tm{};
    tm.tm_sec = 0;
    tm.tm_min = minutes;
    tm.tm_hour = hours;
    tm.tm_mday = day;
    tm.tm_mon = month - 1;
    tm.tm_year = year - 1900;
    tm.tm_wday = WeekDay(year, month, day);
    tm.tm_yday = YearDay(year, month, day);
    tm.tm_isdst = 0;
    return tm;
}

}  // namespace

FWVersion::FWVersion() : major(-1), minor(0), revision(0), build_date(MakeDate(2000, 1, 1, 0, 0)) {}

FWVersion::FWVersion(const std::vector<std::uint16_t>& words) : FWVersion() {
    if (words.size() == 4) {
        major = words[0] >> 8;
        minor = words[0] & 0xFF;
        revision = words[1];
    } else {
        major = minor = revision = -1;
    }
    if (words.size() < 4) return;

    const unsigned date = words[2];
    const unsigned time = words[3];
    const int day = static_cast<int>(date & 0x1F);
    const int month = static_cast<int>((date >> 5) & 0x0F);
    const int year = 2000 + static_cast<int>((date >> 9) & 0x7F);
    const int minutes = static_cast<int>(time & 0xFF);
    const int hours = static_cast<int>(time >> 8);
    // A board that has no date programmed answers zeros; keep the default rather than hand
    // strftime a month or day it cannot name.
    if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hours > 23 ||
        minutes > 59)
        return;
    build_date = MakeDate(year, month, day, hours, minutes);
}

std::ostream& operator<<(std::ostream& os, const FWVersion& version) {
    char text[100];
    if (std::strftime(text, sizeof text, "  %a %b %d %Y %H:%M %Z", &version.build_date) == 0)
        text[0] = '\0';
    return os << version.major << "." << version.minor << "." << version.revision << text;
}

}  // namespace Nyx
