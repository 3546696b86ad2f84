#include "nyx/connection/CM_FTDI.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "connection/SerialTransfer.h"
#include "nyx/connection/NyxSystem.h"
#include "nyx/messages/MessageEventTrigger.h"
#include "platform/FtdiAccess.h"
#include "platform/PlatformRegistry.h"

namespace Nyx {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The longest request frame: 7 header bytes, 64 payload bytes and the CRC. After a frame that
// could not be written in time this many zeros complete whatever part of it reached the unit,
// so that the unit finds the start of the next request again.
constexpr int kFlushBytes = 73;
// The bridge's default of 16 ms would hold every short reply back that long.
constexpr uint8_t kLatencyTimerMs = 2;
constexpr uint32_t kReadChunk = 4096;
// A bridge that takes no byte is asked again after this pause rather than at once.
constexpr auto kStalledWritePause = 1ms;

}  // namespace

struct CM_FTDI::Impl {
    explicit Impl(CM_FTDI& o) : owner(o), access(PlatformRegistry::FtdiAccess()) {
        // Only bridges that carry units are ever opened, whoever asks.
        access->SetSerialFilter(&CM_FTDI::IsAcceptedSerialNumber);
    }

    const std::string ident = "CM_USBLITE";
    CM_FTDI& owner;
    std::shared_ptr<IFtdiAccess> access;
    // Set by OpenLink before the threads start and reset by CloseLink after they are joined.
    std::unique_ptr<IFtdiDevice> device;

    std::thread interruptThread;
};

CM_FTDI::CM_FTDI() : p_(std::make_unique<Impl>(*this)) {
    CM_Common::SetTimeouts(50, 5000, 30000, 0);
}

CM_FTDI::~CM_FTDI() {
    // While this is still a whole CM_FTDI: no thread of the connection may outlive it.
    Retire();
}

const std::vector<std::string>& CM_FTDI::AcceptedPrefixes() {
    static const std::vector<std::string> prefixes{"Nyx", "Zorp"};
    return prefixes;
}

bool CM_FTDI::IsAcceptedSerialNumber(const std::string& serialNumber) {
    for (const std::string& prefix : AcceptedPrefixes()) {
        if (serialNumber.size() >= prefix.size() &&
            serialNumber.compare(0, prefix.size(), prefix) == 0)
            return true;
    }
    return false;
}

const std::string& CM_FTDI::Ident() const {
    return p_->ident;
}

void CM_FTDI::SetTimeouts(int sendMs, int receiveMs, int freeMs, int discoverMs) {
    CM_Common::SetTimeouts(sendMs, receiveMs, freeMs, discoverMs);
}

std::chrono::milliseconds CM_FTDI::DisconnectStep() const {
    return 25ms;
}

std::vector<NyxSystem> CM_FTDI::Discover(const TrackedList<std::string>&) {
    FinishClosing();
    // Each accepted bridge is opened in turn, which would end the connection in use.
    if (IsOpen()) return {};
    uint32_t count = 0;
    if (p_->access->CreateDeviceList(count) != FtdiStatus::Ok) count = 0;

    std::vector<NyxSystem> found;
    for (uint32_t i = 0; i < count; ++i) {
        FtdiDeviceInfo info;
        if (p_->access->GetDeviceInfo(i, info) != FtdiStatus::Ok) continue;
        // The serial number decides; descriptions are free text that any bridge may carry.
        if (!IsAcceptedSerialNumber(info.serialNumber)) continue;
        if (info.flags & FtdiDeviceInfo::FlagOpen) continue;
        ProbeUnit(info.serialNumber, found);
    }
    return found;
}

bool CM_FTDI::OpenLink(const std::string& port) {
    if (!IsAcceptedSerialNumber(port)) return false;
    std::unique_ptr<IFtdiDevice> device;
    if (p_->access->OpenBySerialNumber(port, device) != FtdiStatus::Ok || !device) return false;
    device->Purge(FtdiPurgeRx | FtdiPurgeTx);
    device->SetLatencyTimer(kLatencyTimerMs);
    p_->device = std::move(device);
    return true;
}

void CM_FTDI::CloseLink() {
    if (p_->device) p_->device->Close();
    p_->device.reset();
}

CM_Common::WriteResult CM_FTDI::WriteLink(int, const std::vector<uint8_t>& frame,
                                          std::chrono::milliseconds timeout) {
    IFtdiDevice& device = *p_->device;
    const auto start = Clock::now();
    std::size_t written = 0;
    for (;;) {
        // Tested before each write, so the first write of a frame is always tried.
        if (Clock::now() - start > timeout) {
            // One byte per call; a bridge that refuses a byte ends the flush, and one that takes
            // nothing is not asked again for that byte.
            const uint8_t zero = 0;
            for (int i = 0; i < kFlushBytes; ++i) {
                uint32_t n = 0;
                if (device.Write(&zero, 1, n) != FtdiStatus::Ok) break;
            }
            return WriteResult::TimedOut;
        }
        uint32_t n = 0;
        const auto left = static_cast<uint32_t>(frame.size() - written);
        if (device.Write(frame.data() + written, left, n) != FtdiStatus::Ok)
            return WriteResult::Failed;
        written += std::min(n, left);
        if (written >= frame.size()) return WriteResult::Written;
        if (n == 0) std::this_thread::sleep_for(kStalledWritePause);
    }
}

int CM_FTDI::ReadLink(uint8_t* buffer, std::size_t capacity, std::chrono::milliseconds wait) {
    IFtdiDevice& device = *p_->device;
    uint32_t rx = 0, tx = 0, events = 0;
    if (device.GetQueueStatus(rx, tx, events) != FtdiStatus::Ok) return -1;
    if (rx == 0) {
        // The notification is auto-reset: bytes that arrived with an earlier one are still
        // queued, which is why the queue is asked first and after a quiet wait.
        device.WaitForReceive(wait);
        if (device.GetQueueStatus(rx, tx, events) != FtdiStatus::Ok) return -1;
        if (rx == 0) return 0;
    }
    const auto want = static_cast<uint32_t>(
        std::min<std::size_t>({static_cast<std::size_t>(rx), capacity, kReadChunk}));
    uint32_t got = 0;
    if (device.Read(buffer, want, got) != FtdiStatus::Ok) return -1;
    return static_cast<int>(std::min(got, want));
}

void CM_FTDI::StartLinkThreads() {
    p_->interruptThread = std::thread([this] { InterruptWorker(); });
}

void CM_FTDI::StopLinkThreads() {
    if (p_->interruptThread.joinable()) p_->interruptThread.join();
}

int CM_FTDI::TransferBlockSize() const {
    return SerialTransfer::BlockSize;
}

bool CM_FTDI::CheckTransfer(MemoryTransfer& transfer) {
    return SerialTransfer::CheckBlockTransfer(*this, transfer);
}

bool CM_FTDI::MoveMemory(MemoryTransfer& transfer, int& moved) {
    return SerialTransfer::MoveBlocks(*this, transfer, moved, [this] { return TransferGoesOn(); });
}

void CM_FTDI::InterruptWorker() {
    // The bridge's byte stream is the only path; a unit cannot report on its own here.
}

}  // namespace Nyx
