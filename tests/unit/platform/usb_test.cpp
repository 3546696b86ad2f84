/*
 * Drives a make-believe USB device from both ends: the test plays the unit through FakeUsbDevice
 * and the host through the device and endpoint handles that the bus opens. Most tests share a
 * fixture with one unit already opened. A transfer ends because the unit pushes or takes data, or
 * by time-out, abort, close or being dropped, and the tests check the status, byte count and
 * callback that follow. The last test asks the libusb implementation for devices without needing
 * one attached.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/log/core.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/FakeUsbAccess.h"
#include "platform/LibUsbAccess.h"

using namespace std::chrono_literals;
using Nyx::UsbTransferStatus;

namespace {

// The result shares ownership of the endpoint, so a handle found here can still be called after
// the device is closed and its own list is empty.
std::shared_ptr<Nyx::IUsbEndpoint> Find(Nyx::IUsbDevice& d, uint8_t address) {
    for (auto& ep : d.Endpoints())
        if (ep->Address() == address) return ep;
    return nullptr;
}

class FakeUsb : public ::testing::Test {
  protected:
    void SetUp() override {
        // This switches logging off for the whole process, and nothing here turns it back on.
        boost::log::core::get()->set_logging_enabled(false);
        unit_ = bus_.AddDevice();
        device_ = bus_.Open(0);
        ASSERT_NE(device_, nullptr);
    }

    Nyx::FakeUsbAccess bus_;
    std::shared_ptr<Nyx::FakeUsbDevice> unit_;
    // Declared last and so destroyed first: the host's handle goes before the unit and the bus it
    // came from.
    std::unique_ptr<Nyx::IUsbDevice> device_;
};

// The top bit of an endpoint address gives the direction: 0x81 is number 1 towards the host, 0x01
// is number 1 towards the unit.
TEST_F(FakeUsb, UnitEndpoints) {
    struct Case {
        uint8_t address;
        Nyx::UsbEndpointType type;
        bool in;
    } cases[] = {{0x01, Nyx::UsbEndpointType::Bulk, false},
                 {0x81, Nyx::UsbEndpointType::Bulk, true},
                 {0x02, Nyx::UsbEndpointType::Bulk, false},
                 {0x82, Nyx::UsbEndpointType::Bulk, true},
                 {0x83, Nyx::UsbEndpointType::Interrupt, true}};
    EXPECT_EQ(device_->Endpoints().size(), std::size(cases));
    for (const auto& c : cases) {
        auto ep = Find(*device_, c.address);
        ASSERT_NE(ep, nullptr) << int(c.address);
        EXPECT_EQ(ep->Type(), c.type);
        EXPECT_EQ(ep->IsIn(), c.in);
        EXPECT_EQ(ep->Timeout(), 1000ms);
    }
    EXPECT_EQ(device_->AltSettingCount(), 1);
    // Setting 0 is the single one here, so asking for 1 is refused.
    EXPECT_FALSE(device_->SelectAltSetting(1));
}

// The transport's pattern: queue the reply read, then write the request; the unit answers from
// its write handler, and the read's completion runs on another thread.
TEST_F(FakeUsb, RepliesCompleteQueuedReadsInOrder) {
    std::vector<uint8_t> requests;
    // Takes no lock of the test, because the writes below are begun while m is held.
    unit_->SetOutHandler([&](uint8_t ep, const uint8_t* data, size_t size) {
        EXPECT_EQ(ep, 0x01);
        requests.insert(requests.end(), data, data + size);
        unit_->PushIn(0x81, std::vector<uint8_t>(data, data + size));  // echo as the reply
    });
    auto in = Find(*device_, 0x81);
    auto out = Find(*device_, 0x01);

    std::mutex m;
    std::condition_variable cv;
    int done = 0;
    std::thread::id callbackThread;
    auto onDone = [&] {
        std::lock_guard<std::mutex> lock(m);
        callbackThread = std::this_thread::get_id();
        ++done;
        cv.notify_all();
    };
    // A time-out of 0 ms does not end these reads at once: both are still pending when counted
    // below.
    auto read1 = in->Begin(std::vector<uint8_t>(76), 0ms, onDone);
    auto read2 = in->Begin(std::vector<uint8_t>(76), 0ms, onDone);
    ASSERT_TRUE(read1 && read2);
    EXPECT_EQ(unit_->PendingIn(0x81), 2u);
    {
        // Completions never run on the caller's thread, so a caller may hold its lock here.
        std::lock_guard<std::mutex> lock(m);
        auto w1 = out->Begin({0x11, 0x00, 0x13, 0x0d}, 0ms);
        auto w2 = out->Begin({0x0a, 0xff}, 0ms);
        ASSERT_TRUE(w1 && w2);
        // The write has completed by the time Begin returns, so no Wait is needed before looking
        // at it.
        EXPECT_EQ(w1->Status(), UsbTransferStatus::Completed);
        EXPECT_EQ(w1->Transferred(), 4u);
    }
    std::unique_lock<std::mutex> lock(m);
    // The predicate covers callbacks that finished before this wait began; their notification
    // would otherwise be missed.
    ASSERT_TRUE(cv.wait_for(lock, 2s, [&] { return done == 2; }));
    EXPECT_NE(callbackThread, std::this_thread::get_id());
    // With 0 ms, Wait does not block and just tells whether the transfer has ended.
    ASSERT_TRUE(read1->Wait(0ms));
    EXPECT_EQ(read1->Transferred(), 4u);
    // Just the first Transferred() bytes are the reply, here 4 of the 76 asked for.
    EXPECT_EQ(std::vector<uint8_t>(read1->Buffer().begin(), read1->Buffer().begin() + 4),
              (std::vector<uint8_t>{0x11, 0x00, 0x13, 0x0d}));
    EXPECT_EQ(read2->Transferred(), 2u);
    // The unit's record joins the writes without marking where one ends: 4 bytes and 2 bytes give
    // 6.
    EXPECT_EQ(unit_->Received(0x01), (std::vector<uint8_t>{0x11, 0x00, 0x13, 0x0d, 0x0a, 0xff}));
}

TEST_F(FakeUsb, SynchronousTransfersAndTimeouts) {
    auto memIn = Find(*device_, 0x82);
    auto irq = Find(*device_, 0x83);
    // A packet longer than asked for leaves the rest for the next read.
    std::vector<uint8_t> chunk(1500);
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i);
    unit_->PushIn(0x82, chunk);
    std::vector<uint8_t> buf(1024);
    size_t n = 0;
    ASSERT_TRUE(memIn->Transfer(buf.data(), buf.size(), n));
    EXPECT_EQ(n, 1024u);
    // The first read took 1024 of the 1500 bytes, so 476 remain. This one starts at byte 1024 of
    // the chunk, whose value in the pattern is 1024 modulo 256, that is 0.
    ASSERT_TRUE(memIn->Transfer(buf.data(), buf.size(), n));
    EXPECT_EQ(n, 476u);
    EXPECT_EQ(buf[0], static_cast<uint8_t>(1024));

    // Nothing comes: the endpoint's time-out ends the transfer, which then is not pending.
    irq->SetTimeout(50ms);
    EXPECT_FALSE(irq->Transfer(buf.data(), 64, n));
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(unit_->PendingIn(0x83), 0u);

    // An asynchronous transfer with its own time-out.
    auto t = irq->Begin(std::vector<uint8_t>(64), 30ms);
    ASSERT_NE(t, nullptr);
    // True means that the transfer ended, not that it succeeded; the status tells how. The 30 ms
    // given to Begin apply here instead of the endpoint's 50.
    EXPECT_TRUE(t->Wait(2s));
    EXPECT_EQ(t->Status(), UsbTransferStatus::TimedOut);
}

TEST_F(FakeUsb, HeldWritesAbortAndClose) {
    auto out = Find(*device_, 0x01);
    auto in = Find(*device_, 0x81);
    // Atomic because the callbacks raise it from another thread while the test reads it.
    std::atomic<int> cancelled{0};
    // While held, the unit takes no writes, so they stay pending on the host's side.
    unit_->SetHoldOut(0x01, true);
    auto w = out->Begin({1, 2, 3}, 0ms, [&] { ++cancelled; });
    ASSERT_NE(w, nullptr);
    EXPECT_FALSE(w->Wait(30ms));  // a device that stopped reading
    out->Abort();
    // Abort has already settled the transfer when it returns, so a Wait of 0 ms succeeds.
    EXPECT_TRUE(w->Wait(0ms));
    EXPECT_EQ(w->Status(), UsbTransferStatus::Cancelled);
    EXPECT_TRUE(unit_->Received(0x01).empty());

    // Released writes reach the unit in order.
    auto w2 = out->Begin({4}, 0ms);
    auto w3 = out->Begin({5}, 0ms);
    unit_->SetHoldOut(0x01, false);
    EXPECT_EQ(w3->Status(), UsbTransferStatus::Completed);
    // The aborted bytes 1, 2, 3 are gone for good: lifting the hold delivers just what was queued
    // after the abort.
    EXPECT_EQ(unit_->Received(0x01), (std::vector<uint8_t>{4, 5}));

    // Closing cancels what is pending and refuses new transfers; the unit may be opened again.
    auto r = in->Begin(std::vector<uint8_t>(76), 0ms, [&] { ++cancelled; });
    // The second call checks that closing a closed device does no harm.
    device_->Close();
    device_->Close();
    EXPECT_TRUE(r->Wait(0ms));
    EXPECT_EQ(r->Status(), UsbTransferStatus::Cancelled);
    EXPECT_EQ(in->Begin(std::vector<uint8_t>(4), 0ms), nullptr);
    EXPECT_TRUE(device_->Endpoints().empty());
    EXPECT_FALSE(unit_->IsOpenByHost());
    // Close settles the status, but the callback may still be on its way, so this polls for up to
    // 200 times 5 ms, one second. Two are due, one from the aborted write and one from the closed
    // read. Both refer to a local variable, which has to live until they have run.
    for (int i = 0; i < 200 && cancelled.load() < 2; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(cancelled.load(), 2);
    auto again = bus_.Open(0);
    ASSERT_NE(again, nullptr);
    // The fixture's open counts as the first.
    EXPECT_EQ(unit_->OpenCount(), 2);
}

TEST(FakeUsbBus, OpenFailuresResetAndSettings) {
    Nyx::FakeUsbAccess bus;
    using Spec = Nyx::FakeUsbDevice::EndpointSpec;
    // Setting 0 lacks the memory endpoints; setting 1 has the unit's.
    auto dev = std::make_shared<Nyx::FakeUsbDevice>(std::vector<std::vector<Spec>>{
        {{0x01, Nyx::UsbEndpointType::Bulk}, {0x81, Nyx::UsbEndpointType::Bulk}},
        Nyx::FakeUsbDevice::UnitEndpoints()});
    bus.AddDevice(dev);
    EXPECT_EQ(bus.DeviceCount(), 1);
    EXPECT_EQ(bus.Open(1), nullptr);
    EXPECT_EQ(bus.Open(-1), nullptr);
    EXPECT_FALSE(bus.Reset(3));

    // One open is made to fail; after it and the reset, the next one succeeds.
    dev->SetOpenFailures(1);
    EXPECT_EQ(bus.Open(0), nullptr);
    EXPECT_TRUE(bus.Reset(0));
    EXPECT_EQ(dev->ResetCount(), 1);
    auto d = bus.Open(0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(bus.Open(0), nullptr);  // already open
    EXPECT_EQ(d->AltSettingCount(), 2);
    // The endpoint list follows the chosen setting: 2 endpoints in setting 0, 5 after switching to
    // setting 1.
    EXPECT_EQ(d->Endpoints().size(), 2u);
    ASSERT_TRUE(d->SelectAltSetting(1));
    EXPECT_EQ(d->Endpoints().size(), 5u);

    // The host may drop its handles in any order; a pending transfer dropped is cancelled.
    auto ep = d->Endpoints()[1];
    auto t = ep->Begin(std::vector<uint8_t>(8), 0ms);
    t.reset();
    EXPECT_EQ(dev->PendingIn(0x81), 0u);
    // ep is still held at this point, yet the unit counts as closed: the device handle decides,
    // not the endpoints.
    d.reset();
    EXPECT_FALSE(dev->IsOpenByHost());
}

TEST(LibUsb, FindsNoDeviceWithoutError) {
    // An id pair that no attached device is expected to have, so the count is 0 on any machine.
    Nyx::LibUsbAccess usb({{0xFFFF, 0xFFFE}});
    EXPECT_EQ(usb.DeviceCount(), 0);
    EXPECT_EQ(usb.Open(0), nullptr);
    EXPECT_FALSE(usb.Reset(0));
    Nyx::LibUsbAccess defaults;  // the registry's ids
    // A real unit may be plugged in where this runs, so any count from 0 up is right; index -1 is
    // refused whatever the count.
    EXPECT_GE(defaults.DeviceCount(), 0);
    EXPECT_EQ(defaults.Open(-1), nullptr);
}

}  // namespace
