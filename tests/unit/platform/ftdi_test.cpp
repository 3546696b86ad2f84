/*
 * Exercises the simulated USB serial bridge that other tests can build on, then briefly the
 * libftdi-backed access. A test opens a device through the bus as the host would and holds the far
 * side of the same device, where it pushes bytes, limits writes or injects failures. What one side
 * does must be visible on the other: writes reach the handler, and pushed bytes raise the receive
 * notification and wait in the queue until read or purged. Opening, closing and failing calls are
 * checked by their status codes and by what they leave in the output arguments.
 */
#include <gtest/gtest.h>

#include <boost/log/core.hpp>
#include <thread>

#include "platform/FakeFtdiAccess.h"
#include "platform/LibFtdiAccess.h"

using namespace std::chrono_literals;
using Nyx::FtdiStatus;

namespace {

// Gives each test a new bus with two devices, so faults set on one never carry over to the next
// test.
class FakeFtdi : public ::testing::Test {
  protected:
    void SetUp() override {
        // The logging core belongs to the whole process, so this stays off after the fixture is
        // gone.
        boost::log::core::get()->set_logging_enabled(false);
        unit_ = bus_.AddDevice("Nyx00042", "Unit");
        other_ = bus_.AddDevice("FT12AB", "Zorp cable");  // prefix in the description only
    }

    // Opens the first device the way a host does. On failure the expectation is recorded and a
    // null pointer may come back, so callers that depend on the handle must allow for that.
    std::unique_ptr<Nyx::IFtdiDevice> OpenUnit() {
        std::unique_ptr<Nyx::IFtdiDevice> d;
        EXPECT_EQ(bus_.OpenBySerialNumber("Nyx00042", d), FtdiStatus::Ok);
        return d;
    }

    Nyx::FakeFtdiAccess bus_;
    // The far side of the two devices, shared with the bus; index 0 in the device list is unit_
    // and index 1 is other_.
    std::shared_ptr<Nyx::FakeFtdiDevice> unit_, other_;
};

TEST_F(FakeFtdi, ListsDevicesWithSerialsAndOpenFlag) {
    other_->SetOpenElsewhere(true);
    uint32_t count = 0;
    ASSERT_EQ(bus_.CreateDeviceList(count), FtdiStatus::Ok);
    ASSERT_EQ(count, 2u);
    Nyx::FtdiDeviceInfo info;
    ASSERT_EQ(bus_.GetDeviceInfo(0, info), FtdiStatus::Ok);
    EXPECT_EQ(info.serialNumber, "Nyx00042");
    EXPECT_EQ(info.flags & Nyx::FtdiDeviceInfo::FlagOpen, 0u);
    ASSERT_EQ(bus_.GetDeviceInfo(1, info), FtdiStatus::Ok);
    EXPECT_EQ(info.description, "Zorp cable");
    EXPECT_NE(info.flags & Nyx::FtdiDeviceInfo::FlagOpen, 0u);
    EXPECT_EQ(bus_.GetDeviceInfo(2, info), FtdiStatus::NotFound);

    // A device opened by the host shows as open at the next look, and not after closing.
    auto d = OpenUnit();
    ASSERT_EQ(bus_.GetDeviceInfo(0, info), FtdiStatus::Ok);
    EXPECT_NE(info.flags & Nyx::FtdiDeviceInfo::FlagOpen, 0u);
    d->Close();
    ASSERT_EQ(bus_.GetDeviceInfo(0, info), FtdiStatus::Ok);
    EXPECT_EQ(info.flags & Nyx::FtdiDeviceInfo::FlagOpen, 0u);

    bus_.SetListFails(true);
    // The count still holds 2 from the first listing, so reading 0 shows that a failed listing
    // clears it.
    EXPECT_NE(bus_.CreateDeviceList(count), FtdiStatus::Ok);
    EXPECT_EQ(count, 0u);
}

TEST_F(FakeFtdi, OpenRules) {
    bus_.SetSerialFilter([](const std::string& s) { return s.rfind("Nyx", 0) == 0; });
    // The cases run in order and share unit_. The last one must undo SetOpenElsewhere first, or
    // its OpenFailed would still come from the case before it.
    struct Case {
        const char* serial;
        std::function<void()> arrange;
        FtdiStatus expected;
    } cases[] = {
        {"FT12AB", [] {}, FtdiStatus::NotPermitted},  // filtered out before any open
        {"NyxMissing", [] {}, FtdiStatus::NotFound},
        {"", [] {}, FtdiStatus::InvalidArgument},
        {"Nyx00042", [&] { unit_->SetOpenElsewhere(true); }, FtdiStatus::OpenFailed},
        {"Nyx00042",
         [&] {
             unit_->SetOpenElsewhere(false);
             unit_->SetOpenFails(true);
         },
         FtdiStatus::OpenFailed},
    };
    for (auto& c : cases) {
        c.arrange();
        std::unique_ptr<Nyx::IFtdiDevice> d;
        EXPECT_EQ(bus_.OpenBySerialNumber(c.serial, d), c.expected) << c.serial;
        EXPECT_EQ(d, nullptr);
    }
    EXPECT_EQ(other_->OpenCount(), 0);
    unit_->SetOpenFails(false);
    auto d = OpenUnit();
    ASSERT_NE(d, nullptr);
    // The first handle is still alive here, and a device accepts one open at a time.
    std::unique_ptr<Nyx::IFtdiDevice> second;
    EXPECT_EQ(bus_.OpenBySerialNumber("Nyx00042", second), FtdiStatus::OpenFailed);
}

TEST_F(FakeFtdi, BytePipeBothWays) {
    std::vector<uint8_t> seenByUnit;
    // The far side answers each write at once, from inside the host's write call.
    unit_->SetWriteHandler([&](const uint8_t* data, size_t size) {
        seenByUnit.insert(seenByUnit.end(), data, data + size);
        unit_->PushToHost(std::vector<uint8_t>{0x02, 0x40, 0x00});
    });
    auto d = OpenUnit();
    ASSERT_EQ(d->SetLatencyTimer(2), FtdiStatus::Ok);
    EXPECT_EQ(unit_->LatencyTimer(), 2);
    const uint8_t frame[] = {0x11, 0x00, 0x13, 0x0d, 0x0a};
    uint32_t written = 0;
    ASSERT_EQ(d->Write(frame, sizeof frame, written), FtdiStatus::Ok);
    EXPECT_EQ(written, sizeof frame);
    EXPECT_EQ(seenByUnit, std::vector<uint8_t>(frame, frame + sizeof frame));

    // The reply was queued during Write, so even a zero timeout succeeds. The first wait uses up
    // the notification but not the data: three bytes are still reported below.
    EXPECT_TRUE(d->WaitForReceive(0ms));
    EXPECT_FALSE(d->WaitForReceive(0ms));  // auto-reset
    uint32_t rx = 0, tx = 0, ev = 0;
    ASSERT_EQ(d->GetQueueStatus(rx, tx, ev), FtdiStatus::Ok);
    EXPECT_EQ(rx, 3u);
    EXPECT_EQ(ev & Nyx::FtdiEventRxChar, Nyx::FtdiEventRxChar);
    uint8_t buf[8];
    uint32_t got = 0;
    // Taking two of the three queued bytes leaves the last one for the next read.
    ASSERT_EQ(d->Read(buf, 2, got), FtdiStatus::Ok);
    EXPECT_EQ(got, 2u);
    ASSERT_EQ(d->Read(buf + 2, sizeof buf, got), FtdiStatus::Ok);
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 3), (std::vector<uint8_t>{0x02, 0x40, 0x00}));
    ASSERT_EQ(d->GetQueueStatus(rx, tx, ev), FtdiStatus::Ok);
    EXPECT_EQ(rx, 0u);
    EXPECT_EQ(ev, 0u);

    // Purge drops what waits for the host.
    unit_->PushToHost(std::vector<uint8_t>{1, 2, 3});
    // Both directions are purged in one call, which counts as a single purge.
    ASSERT_EQ(d->Purge(Nyx::FtdiPurgeRx | Nyx::FtdiPurgeTx), FtdiStatus::Ok);
    ASSERT_EQ(d->GetQueueStatus(rx, tx, ev), FtdiStatus::Ok);
    EXPECT_EQ(rx, 0u);
    EXPECT_EQ(unit_->PurgeCount(), 1);
}

TEST_F(FakeFtdi, ReceiveNotificationWakesAWaiter) {
    auto d = OpenUnit();
    std::thread unit([&] {
        std::this_thread::sleep_for(20ms);
        unit_->PushToHost(std::vector<uint8_t>{0x49});
    });
    // Two seconds is an upper bound for slow machines; the wait ends as soon as the byte arrives
    // after about 20 ms.
    EXPECT_TRUE(d->WaitForReceive(2000ms));
    unit.join();
    // The byte 0x49 has not been read, yet the wait times out: it reports a new arrival, not
    // whether data is present.
    EXPECT_FALSE(d->WaitForReceive(20ms));
}

TEST_F(FakeFtdi, StuckAndFailingWritesAndClosedHandle) {
    auto d = OpenUnit();
    const uint8_t frame[8] = {};
    uint32_t written = 99;
    unit_->SetWriteLimit(3);
    // A short write still returns Ok, so a caller has to compare the written count with the size
    // it asked for, here 3 against 8.
    ASSERT_EQ(d->Write(frame, sizeof frame, written), FtdiStatus::Ok);
    EXPECT_EQ(written, 3u);
    unit_->SetWriteLimit(0);
    ASSERT_EQ(d->Write(frame, sizeof frame, written), FtdiStatus::Ok);
    EXPECT_EQ(written, 0u);
    unit_->SetWriteFails(true);
    EXPECT_EQ(d->Write(frame, sizeof frame, written), FtdiStatus::IoError);
    EXPECT_EQ(written, 0u);
    // The record adds up over all three writes: 3 bytes, then none at limit 0, then none from the
    // failed one.
    EXPECT_EQ(unit_->Written().size(), 3u);

    EXPECT_EQ(d->Close(), FtdiStatus::Ok);
    // Closing twice is allowed and reports Ok both times, while reads and writes on the closed
    // handle return NotOpen.
    EXPECT_EQ(d->Close(), FtdiStatus::Ok);
    EXPECT_FALSE(unit_->IsOpenByHost());
    uint8_t buf[4];
    uint32_t got;
    EXPECT_EQ(d->Read(buf, sizeof buf, got), FtdiStatus::NotOpen);
    EXPECT_EQ(d->Write(frame, 1, written), FtdiStatus::NotOpen);
    EXPECT_FALSE(d->WaitForReceive(10ms));
}

// On a machine without a bridge (CI, this one) the real library finds nothing and nothing
// fails loudly. Ids no device uses keep the check true on a developer's desk with a cable in.
TEST(LibFtdi, FindsNoDeviceWithoutError) {
    Nyx::LibFtdiAccess ftdi({{0xFFFF, 0xFFFE}});
    uint32_t count = 99;
    ftdi.CreateDeviceList(count);
    // The starting value 99 shows that the count is really written, not just left alone.
    EXPECT_EQ(count, 0u);
    Nyx::FtdiDeviceInfo info;
    EXPECT_NE(ftdi.GetDeviceInfo(0, info), FtdiStatus::Ok);
    std::unique_ptr<Nyx::IFtdiDevice> d;
    EXPECT_NE(ftdi.OpenBySerialNumber("Nyx00042", d), FtdiStatus::Ok);
    EXPECT_EQ(d, nullptr);

    // The filter refuses before any device is looked at.
    Nyx::LibFtdiAccess defaults;
    defaults.SetSerialFilter([](const std::string& s) { return s.rfind("Nyx", 0) == 0; });
    // NotPermitted instead of NotFound shows that the filter decided, so the result is the same
    // with or without a cable attached.
    EXPECT_EQ(defaults.OpenBySerialNumber("FT0001", d), FtdiStatus::NotPermitted);
}

}  // namespace
