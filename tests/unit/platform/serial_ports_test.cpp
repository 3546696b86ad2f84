/*
 * Builds a small folder tree shaped like sysfs, checks how the lister turns its entries into
 * device paths, then runs the text helpers over tables of names. The folder tests share a fixture:
 * ports are added first, then BySysfs or the lister is pointed at the class folder, and the tree
 * is removed afterwards. The digit and port-number tables run each text as a narrow and as a wide
 * string, so both forms have to agree. One test reads the host's real sysfs and skips itself where
 * there is none.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "platform/SerialPorts.h"

namespace fs = std::filesystem;
using Nyx::SerialPorts;

namespace {

// A stand-in for /sys/class/tty: entries are links into a devices folder, as in sysfs.
class FakeSysfs : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so the template has to be a writable array
        // and base_ is taken from it afterwards.
        char tmpl[] = "/tmp/nyx-sysfs-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        base_ = tmpl;
        // The class folder exists even before a port is added; that is what sets the empty-folder
        // case apart from the missing-folder one.
        fs::create_directories(base_ / "class");
        fs::create_directories(base_ / "hw");
    }
    void TearDown() override { fs::remove_all(base_); }

    // type < 0: no type attribute (as a USB adapter's tty has none).
    void AddPort(const std::string& name, bool deviceLink, int type) {
        // Adding the same name twice throws, because the link in class already exists.
        fs::path real = base_ / "devices" / name;
        fs::create_directories(real);
        fs::create_directory_symlink(real, base_ / "class" / name);
        // The device links share one target; for the lister it matters whether the link is there,
        // not where it leads.
        if (deviceLink) fs::create_directory_symlink(base_ / "hw", real / "device");
        // The temporary stream is closed at the end of the statement, so the type file is complete
        // before a lister reads it.
        if (type >= 0) std::ofstream(real / "type") << type << "\n";
    }

    std::string Root() const { return (base_ / "class").string(); }

    fs::path base_;
};

TEST_F(FakeSysfs, ListsPortsWithDeviceLinkSortedAndSkipsPlaceholders) {
    AddPort("ttyS10", true, 4);
    AddPort("ttyS1", true, 0);  // legacy placeholder: no UART there
    AddPort("ttyS0", true, 4);
    AddPort("ttyS2", true, 4);
    AddPort("tty0", false, -1);  // virtual console: no device behind it
    AddPort("console", false, -1);
    AddPort("ttyUSB0", true, -1);  // no type attribute: kept
    AddPort("ttyACM0", true, -1);
    AddPort("ttyX!3", true, 4);  // /dev/ttyX/3

    // The stale entry shows that the list is replaced, not appended to.
    std::vector<std::string> names{"stale"};
    ASSERT_TRUE(SerialPorts::BySysfs(names, Root(), "/dev"));
    // Digits sort by value, so ttyS2 comes before ttyS10, and the letters after "tty" put A, S, U
    // and X in that order. The "!" of ttyX!3 has become a slash.
    EXPECT_EQ(names, (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyS0", "/dev/ttyS2",
                                               "/dev/ttyS10", "/dev/ttyUSB0", "/dev/ttyX/3"}));
}

// A folder with no entries is a success with an empty list, a folder that is not there is a
// failure, and both drop what the list held before.
TEST_F(FakeSysfs, EmptyAndMissingFolders) {
    std::vector<std::string> names{"stale"};
    EXPECT_TRUE(SerialPorts::BySysfs(names, Root()));
    EXPECT_TRUE(names.empty());
    names = {"stale"};
    EXPECT_FALSE(SerialPorts::BySysfs(names, (base_ / "missing").string()));
    EXPECT_TRUE(names.empty());
}

TEST_F(FakeSysfs, ListerUsesInjectedRoot) {
    AddPort("ttyS0", true, 4);
    Nyx::SysfsSerialPortLister lister(Root(), "/devroot");
    std::vector<std::string> names;
    ASSERT_TRUE(lister.List(names));
    EXPECT_EQ(names, std::vector<std::string>{"/devroot/ttyS0"});
}

// Lists only; nothing is opened.
TEST(SerialPortsHost, RealSysfsListsDevicePaths) {
    std::vector<std::string> names;
    if (!SerialPorts::BySysfs(names)) GTEST_SKIP() << "no /sys/class/tty here";
    // rfind with position 0 can match at the start and nowhere else, so this tests for a prefix.
    for (const auto& n : names) EXPECT_EQ(n.rfind("/dev/", 0), 0u) << n;
}

// With the flag set a colon may end the text, and ":" then passes without a digit; the empty text
// fails either way.
TEST(SerialPortsText, AllDigits) {
    struct Case {
        const char* text;
        bool colon;
        bool expected;
    } cases[] = {
        {"3", false, true},   {"0123456789", false, true}, {"", false, false},
        {"", true, false},    {"10:", false, false},       {"10:", true, true},
        {":", true, true},    {"1a", true, false},         {" 1", false, false},
        {"-1", false, false}, {"1.0", true, false},
    };
    for (const auto& c : cases) {
        std::string s = c.text;
        EXPECT_EQ(SerialPorts::AllDigits(s, c.colon), c.expected) << '"' << s << '"' << c.colon;
        std::wstring w(s.begin(), s.end());
        EXPECT_EQ(SerialPorts::AllDigits(w, c.colon), c.expected) << '"' << s << '"' << c.colon;
    }
}

// The prefix matches in either case and leading zeros are dropped, so COM007 gives 7. With the
// colon allowed, "COM:" counts as port 0, while a bare "COM" is refused. The largest number
// accepted is 4294967295, the top of a 32-bit unsigned.
TEST(SerialPortsText, PortNumber) {
    struct Case {
        const char* text;
        bool colon;
        bool accepted;
        unsigned number;
    } cases[] = {
        {"COM3", false, true, 3},
        {"com3", false, true, 3},
        {"CoM12", false, true, 12},
        {"COM0", false, true, 0},
        {"COM007", false, true, 7},
        {"COM10:", true, true, 10},
        {"COM10:", false, false, 0},
        {"COM:", true, true, 0},
        {"COM", false, false, 0},
        {"COM", true, false, 0},
        {"COMX", false, false, 0},
        {"COM3a", false, false, 0},
        {"COM 3", false, false, 0},
        {"CO3", false, false, 0},
        {"LPT1", false, false, 0},
        {"/dev/ttyS0", false, false, 0},
        {"COM4294967295", false, true, 4294967295u},
        {"COM4294967296", false, false, 0},  // does not fit: refused, never wrapped
        {"COM99999999999999999999999", false, false, 0},
    };
    for (const auto& c : cases) {
        std::string s = c.text;
        // No row expects 12345, so an accepted name that leaves the number unset fails the
        // comparison.
        unsigned n = 12345;
        EXPECT_EQ(SerialPorts::PortNumber(s, c.colon, n), c.accepted) << s;
        if (c.accepted) {
            EXPECT_EQ(n, c.number) << s;
        }
        // Widening char by char is enough because the table holds plain ASCII.
        std::wstring w(s.begin(), s.end());
        unsigned wn = 12345;
        EXPECT_EQ(SerialPorts::PortNumber(w, c.colon, wn), c.accepted) << s;
        if (c.accepted) {
            EXPECT_EQ(wn, c.number) << s;
        }
    }
}

// Digit runs compare by value, and on a tie the one without leading zeros comes first: ttyS1
// before ttyS01, both being 1. Equal names are not less than each other, which a sort predicate
// must respect.
TEST(SerialPortsText, NaturalOrder) {
    struct Case {
        const char* a;
        const char* b;
        bool less;
    } cases[] = {
        {"ttyS2", "ttyS10", true},  {"ttyS10", "ttyS2", false}, {"ttyS1", "ttyS1", false},
        {"ttyS", "ttyS0", true},    {"ttyS01", "ttyS1", false}, {"ttyS1", "ttyS01", true},
        {"ttyACM0", "ttyS0", true}, {"ttyS9", "ttyUSB0", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SerialPorts::NaturalLess(c.a, c.b), c.less) << c.a << " " << c.b;
}

}  // namespace
