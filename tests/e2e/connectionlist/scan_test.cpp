// The kit's entry object as a program uses it: the connection list with the kit's own four
// modules, a settings folder of its own, and a host whose only unit answers on Ethernet. The
// serial ports, FTDI bridges and USB devices are empty stand-ins, so those three modules search
// and find nothing, and no real port or device is touched.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/EmptyBackends.h"
#include "e2e/common/Netns.h"
#include "nyx/connection/ConnectionList.h"
#include "nyx/connection/NyxController.h"
#include "nyx/connection/NyxSynthesiser.h"
#include "nyx/connection/NyxSystem.h"

namespace Nyx::Testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets an environment variable for its lifetime and puts the old value back.
class EnvVar {
  public:
    EnvVar(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~EnvVar() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

void WriteFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Info and above, written as it happens, so the file is complete once the list is gone.
const char kLoggingIni[] =
    "[Core]\r\n"
    "Filter=\"%Severity% >= info\"\r\n"
    "[Sinks.LogFile]\r\n"
    "Destination=TextFile\r\n"
    "FileName=\"nyxlog_%5N.log\"\r\n"
    "Format=\"(%Severity%) %Message%\"\r\n"
    "AutoFlush=true\r\n";

// Every module scans (or Ethernet does not); Ethernet waits briefly for answers, since its unit
// is on a bridge that answers at once.
std::string ConnectionXml(bool scanEthernet) {
    return std::string(
               "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
               "<connection><modules>"
               "<module Name=\"CM_ETH\"><discover_timeout>300</discover_timeout><scan>") +
           (scanEthernet ? "true" : "false") + "</scan></module></modules></connection>\n";
}

struct ScanCase {
    const char* name;
    bool scanEthernet;
};

void PrintTo(const ScanCase& c, std::ostream* os) {
    *os << c.name;
}

class KitScan : public ::testing::TestWithParam<ScanCase> {
  protected:
    void SetUp() override {
        if (!NetnsSkipReason().empty()) GTEST_SKIP() << NetnsSkipReason();
        if (!layout_.Read()) GTEST_SKIP() << "no unit namespaces in the environment";
        std::string pattern = ::testing::TempDir() + "nyx-kitscan-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        fs::create_directories(root_ / "data");
        fs::create_directories(tmp());
        data_.emplace("XDG_DATA_HOME", (root_ / "data").string());
        home_.emplace("HOME", root_.string());
        temp_.emplace("TMPDIR", tmp().string());
        const fs::path settings = root_ / "data" / "Orvane" / "Nyx_SDK";
        WriteFile(settings / "logging.ini", kLoggingIni);
        WriteFile(settings / "connection.xml", ConnectionXml(GetParam().scanEthernet));
    }

    void TearDown() override {
        temp_.reset();
        home_.reset();
        data_.reset();
        std::error_code ec;
        if (!root_.empty()) fs::remove_all(root_, ec);
    }

    fs::path tmp() const { return root_ / "tmp"; }

    std::string LogText() const {
        std::set<fs::path> files;
        for (const auto& entry : fs::directory_iterator(tmp()))
            if (entry.path().filename().string().rfind("nyxlog_", 0) == 0)
                files.insert(entry.path());
        std::string text;
        for (const auto& f : files) text += ReadFile(f);
        return text;
    }

    NetnsLayout layout_;

  private:
    fs::path root_;
    std::optional<EnvVar> data_, home_, temp_;
};

TEST_P(KitScan, FindsTheEthernetUnitAndNothingElsewhere) {
    const bool ethernet = GetParam().scanEthernet;
    SimUnit unit(layout_.namespaces.at(0), layout_.addresses.at(0), "NyxE1", {});
    ASSERT_TRUE(unit.front->Ok()) << unit.front->Error();
    EmptyBackends backends;
    {
        ConnectionList list;
        EXPECT_EQ(std::vector<std::string>(list.Modules().begin(), list.Modules().end()),
                  (std::vector<std::string>{"CM_USBLITE", "CM_USBSS", "CM_SERIAL", "CM_ETH"}));

        const std::vector<NyxSystem> systems = list.Scan();
        if (ethernet) {
            ASSERT_EQ(systems.size(), 1u);
            const NyxSystem& s = systems[0];
            ASSERT_NE(s.GetConnection(), nullptr);
            EXPECT_EQ(s.GetConnection()->Ident(), "CM_ETH");
            EXPECT_EQ(s.GetPort(), "NyxE1:" + layout_.addresses.at(0));
            EXPECT_EQ(s.GetController().GetModel(), "NyxP");
            EXPECT_EQ(s.GetSynthesiser().GetModel(), "Nyx4");
            EXPECT_FALSE(s.GetConnection()->IsOpen());
            EXPECT_TRUE(unit.front->WaitUntilClosed(2s));
        } else {
            EXPECT_TRUE(systems.empty());
        }
    }
    EXPECT_EQ(unit.front->DiscoveryRequests(), ethernet ? 1u : 0u);
    // The other three did search, here.
    EXPECT_GE(backends.FtdiListings(), 1);
    EXPECT_GE(backends.UsbListings(), 1);
    EXPECT_GE(backends.SerialListings(), 1);

    const std::string log = LogText();
    for (const char* ident : {"CM_USBLITE", "CM_USBSS", "CM_SERIAL"})
        EXPECT_NE(log.find("(info) scan(" + std::string(ident) + ") finish: found 0"),
                  std::string::npos)
            << ident << "\n"
            << log;
    const std::string eth =
        ethernet ? "(info) scan(CM_ETH) finish: found 1" : "(info) scan(CM_ETH) disabled";
    EXPECT_NE(log.find(eth), std::string::npos) << log;
}

const ScanCase kCases[] = {{"EthernetScans", true}, {"EthernetLeftOut", false}};

INSTANTIATE_TEST_SUITE_P(Modules, KitScan, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Nyx::Testing
