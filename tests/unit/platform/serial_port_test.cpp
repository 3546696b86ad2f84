#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <numeric>

#include "platform/SerialPort.h"

using namespace std::chrono_literals;

namespace {

// The far end of a pseudo-terminal plays the unit; the kit opens the slave as its serial port.
class PtyPort : public ::testing::Test {
  protected:
    void SetUp() override {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(::grantpt(master_), 0);
        ASSERT_EQ(::unlockpt(master_), 0);
        path_ = ::ptsname(master_);
        port_ = Nyx::OpenSerialPort(path_);
        ASSERT_NE(port_, nullptr);
    }
    void TearDown() override {
        port_.reset();
        if (master_ >= 0) ::close(master_);
    }

    // Reads n bytes from the master (fewer when nothing comes for 500 ms), then anything that
    // follows within 50 ms: a cooked line would add bytes (a CR before each LF).
    std::vector<uint8_t> MasterRead(size_t n) {
        std::vector<uint8_t> got;
        for (;;) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, got.size() < n ? 500 : 50) <= 0) break;
            uint8_t buf[512];
            ssize_t r = ::read(master_, buf, sizeof buf);
            if (r <= 0) break;
            got.insert(got.end(), buf, buf + r);
        }
        return got;
    }

    std::vector<uint8_t> PortRead(size_t n) {
        std::vector<uint8_t> got;
        while (got.size() < n) {
            uint8_t buf[512];
            long r = port_->Read(buf, sizeof buf, 500ms);
            if (r <= 0) break;
            got.insert(got.end(), buf, buf + r);
        }
        return got;
    }

    int master_ = -1;
    std::string path_;
    std::unique_ptr<Nyx::ISerialPort> port_;
};

std::vector<uint8_t> EveryByteAndControls() {
    std::vector<uint8_t> bytes(256);
    std::iota(bytes.begin(), bytes.end(), 0);
    // The bytes a cooked line would translate, swallow or echo, in frame-like runs.
    for (uint8_t b : {0x00, 0x11, 0x13, 0x0d, 0x0a, 0x0d, 0x0a, 0x03, 0x04, 0x1a, 0x7f, 0xff})
        bytes.push_back(b);
    return bytes;
}

TEST_F(PtyPort, HostToUnitBytesPassUnchanged) {
    const auto bytes = EveryByteAndControls();
    size_t sent = 0;
    while (sent < bytes.size()) {
        long n = port_->Write(bytes.data() + sent, bytes.size() - sent, 500ms);
        ASSERT_GT(n, 0);
        sent += static_cast<size_t>(n);
    }
    EXPECT_EQ(MasterRead(bytes.size()), bytes);
}

TEST_F(PtyPort, UnitToHostBytesPassUnchangedWithoutEcho) {
    const auto bytes = EveryByteAndControls();
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    EXPECT_EQ(PortRead(bytes.size()), bytes);
    // Nothing came back to the unit: the port does not echo what it receives.
    pollfd p{master_, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 100), 0);
}

TEST_F(PtyPort, ReadTimesOutWithNothingAndWriteOfNothing) {
    uint8_t buf[16];
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(port_->Read(buf, sizeof buf, 150ms), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 140ms);
    EXPECT_EQ(port_->Write(buf, 0, 10ms), 0);
}

TEST_F(PtyPort, HangUpAndCloseAreFailures) {
    ::close(master_);
    master_ = -1;
    uint8_t buf[16] = {};
    EXPECT_EQ(port_->Read(buf, sizeof buf, 200ms), -1);
    port_->Close();
    port_->Close();
    EXPECT_FALSE(port_->IsOpen());
    EXPECT_EQ(port_->Read(buf, sizeof buf, 10ms), -1);
    EXPECT_EQ(port_->Write(buf, sizeof buf, 10ms), -1);
}

TEST_F(PtyPort, ReopensAfterClose) {
    port_.reset();
    port_ = Nyx::OpenSerialPort(path_);
    ASSERT_NE(port_, nullptr);
    const uint8_t b = 0x5a;
    EXPECT_EQ(port_->Write(&b, 1, 100ms), 1);
    EXPECT_EQ(MasterRead(1), std::vector<uint8_t>{0x5a});
}

TEST(SerialPortOpen, RefusesWhatIsNotATerminal) {
    for (const char* path : {"/nonexistent/ttyS99", "/dev/null", "/tmp", ""})
        EXPECT_EQ(Nyx::OpenSerialPort(path), nullptr) << path;
}

}  // namespace
