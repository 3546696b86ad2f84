/*
 * Checks how firmware words become version numbers, a build date and text. The words are, in
 * order, major and minor bytes, revision, date and time. The printed text names the time zone, so
 * a fixture pins it to UTC around each test.
 */
#include "nyx/connection/FWVersion.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Nyx::FWVersion;
using Words = std::vector<std::uint16_t>;

std::string Text(const FWVersion& v) {
    std::ostringstream os;
    os << v;
    return os.str();
}

// Date word: day in bits 0-4, month 1-12 in bits 5-8, year - 2000 in bits 9-15.
std::uint16_t Date(int year, int month, int day) {
    // For 9 January 2020 this is 20 << 9 | 1 << 5 | 9 = 0x2829. Nothing is range-checked, which
    // lets the cases below build month 13 or 30 February.
    return static_cast<std::uint16_t>((year - 2000) << 9 | month << 5 | day);
}

class FWVersionText : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        // Unset and empty are different states, so TearDown must know which one to restore.
        hadTz_ = tz != nullptr;
        // Copied, because setenv below may invalidate the pointer from getenv.
        if (hadTz_) oldTz_ = tz;
        setenv("TZ", "UTC", 1);
        // Makes the C library read TZ again; the same is needed after restoring it.
        tzset();
    }
    void TearDown() override {
        if (hadTz_)
            setenv("TZ", oldTz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

  private:
    bool hadTz_ = false;
    std::string oldTz_;
};

TEST_F(FWVersionText, Words) {
    // Printed whenever date and time do not form a real moment.
    const std::string kDefaultDate = "  Sat Jan 01 2000 00:00 UTC";
    struct Case {
        const char* what;
        FWVersion version;
        int major, minor, revision;
        std::string text;
    };
    // The time word has the hour in its high byte and the minute in its low byte: 0x0E1E is 14:30.
    // Any count but four gives -1 for all three numbers, while the date needs at least four words,
    // so five words still print one. A bad date or time leaves the numbers intact.
    const Case cases[] = {
        {"default", FWVersion(), -1, 0, 0, "-1.0.0" + kDefaultDate},
        {"four words", FWVersion(Words{0x0102, 75, 0x2829, 0x0E1E}), 1, 2, 75,
         "1.2.75  Thu Jan 09 2020 14:30 UTC"},
        {"three words", FWVersion(Words{0x0102, 75, 0x2829}), -1, -1, -1,
         "-1.-1.-1" + kDefaultDate},
        {"five words", FWVersion(Words{0x0102, 75, 0x2829, 0x0E1E, 9}), -1, -1, -1,
         "-1.-1.-1  Thu Jan 09 2020 14:30 UTC"},
        {"no words", FWVersion(Words{}), -1, -1, -1, "-1.-1.-1" + kDefaultDate},
        {"four zero words", FWVersion(Words{0, 0, 0, 0}), 0, 0, 0, "0.0.0" + kDefaultDate},
        {"all ones", FWVersion(Words{0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}), 255, 255, 65535,
         "255.255.65535" + kDefaultDate},
        {"month 13", FWVersion(Words{0x0100, 1, Date(2020, 13, 9), 0x0E1E}), 1, 0, 1,
         "1.0.1" + kDefaultDate},
        {"30 February", FWVersion(Words{0x0100, 1, Date(2021, 2, 30), 0}), 1, 0, 1,
         "1.0.1" + kDefaultDate},
        {"29 February of a leap year", FWVersion(Words{0x0100, 1, Date(2024, 2, 29), 0x1700}), 1, 0,
         1, "1.0.1  Thu Feb 29 2024 23:00 UTC"},
        {"hour 24", FWVersion(Words{0x0100, 1, Date(2020, 1, 9), 0x1800}), 1, 0, 1,
         "1.0.1" + kDefaultDate},
        {"minute 60", FWVersion(Words{0x0100, 1, Date(2020, 1, 9), 0x003C}), 1, 0, 1,
         "1.0.1" + kDefaultDate},
        {"last year the word holds", FWVersion(Words{0x0305, 80, Date(2127, 12, 31), 0x173B}), 3, 5,
         80, "3.5.80  Wed Dec 31 2127 23:59 UTC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.version.major, c.major);
        EXPECT_EQ(c.version.minor, c.minor);
        EXPECT_EQ(c.version.revision, c.revision);
        EXPECT_EQ(Text(c.version), c.text);
    }
}

TEST_F(FWVersionText, BuildDateFields) {
    const FWVersion v(Words{0x0102, 75, 0x2829, 0x0E1E});
    // tm_year counts from 1900 and tm_mon from 0.
    EXPECT_EQ(v.build_date.tm_year, 120);
    EXPECT_EQ(v.build_date.tm_mon, 0);
    EXPECT_EQ(v.build_date.tm_mday, 9);
    EXPECT_EQ(v.build_date.tm_hour, 14);
    EXPECT_EQ(v.build_date.tm_min, 30);
    EXPECT_EQ(v.build_date.tm_sec, 0);
    // Thursday, with Sunday as 0; the words do not hold the weekday, so it has to be computed.
    EXPECT_EQ(v.build_date.tm_wday, 4);
    EXPECT_EQ(v.build_date.tm_isdst, 0);
}

}  // namespace
