/*
 * Simulates a bus of FTDI devices in memory, so host code can list, open, read and write them
 * without hardware. A test adds devices to FakeFtdiAccess, queues bytes with PushToHost and
 * switches on failures; the host opens a device by serial number and works through a
 * FakeFtdiHandle. Both sides share one State per device, guarded by its mutex, with a condition
 * variable that wakes a waiting host. The access object has a separate mutex for its bus and its
 * last listing.
 */
#include "platform/FakeFtdiAccess.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>

namespace Nyx {

// Shared by the FakeFtdiDevice and the handles opened on it, and it lives until the last of them
// is gone. Settings, queued bytes and counters carry over from one open to the next.
struct FakeFtdiDevice::State {
    std::string serial;
    std::string description;
    mutable std::mutex mutex;
    std::condition_variable cv;
    WriteHandler onWrite;
    std::deque<uint8_t> toHost;
    std::vector<uint8_t> written;
    // Both flags are raised by a push but cleared by different readers: rxChar by GetQueueStatus,
    // notified by WaitForReceive. Merging them would let one call swallow the other's event.
    bool rxChar = false;
    bool notified = false;
    bool openByHost = false;
    // Stands for another program holding the device: the listing shows it as open and opening it
    // fails.
    bool openElsewhere = false;
    bool openFails = false;
    bool writeFails = false;
    // Most bytes a single Write accepts; the default means no limit.
    size_t writeLimit = std::numeric_limits<size_t>::max();
    int openCount = 0;
    int purgeCount = 0;
    int latency = 16;
};

namespace {

// The host's handle on a fake device. It shares the device's state, so a test may drop its
// FakeFtdiDevice while the host still holds the handle.
class FakeFtdiHandle : public IFtdiDevice {
  public:
    explicit FakeFtdiHandle(std::shared_ptr<FakeFtdiDevice::State> s) : s_(std::move(s)) {}
    ~FakeFtdiHandle() override { Close(); }

    // Counts every purge on an open handle, whatever the mask. Purging receive also drops both
    // event flags, so a later wait does not wake for bytes that are gone. There is no transmit
    // queue to clear, since writes are taken at once.
    FtdiStatus Purge(uint32_t mask) override {
        std::lock_guard<std::mutex> lock(s_->mutex);
        if (closed_) return FtdiStatus::NotOpen;
        ++s_->purgeCount;
        if (mask & FtdiPurgeRx) {
            s_->toHost.clear();
            s_->rxChar = false;
            s_->notified = false;
        }
        return FtdiStatus::Ok;
    }

    FtdiStatus SetLatencyTimer(uint8_t milliseconds) override {
        std::lock_guard<std::mutex> lock(s_->mutex);
        if (closed_) return FtdiStatus::NotOpen;
        if (milliseconds < 1) return FtdiStatus::InvalidArgument;
        s_->latency = milliseconds;
        return FtdiStatus::Ok;
    }

    // Reading the status uses up the receive event: after one push the first call reports it and
    // the next does not, even if the bytes are still queued. Callers must go by rxBytes to know
    // whether data is left.
    FtdiStatus GetQueueStatus(uint32_t& rxBytes, uint32_t& txBytes,
                              uint32_t& eventStatus) override {
        std::lock_guard<std::mutex> lock(s_->mutex);
        rxBytes = static_cast<uint32_t>(s_->toHost.size());
        txBytes = 0;
        eventStatus = s_->rxChar ? FtdiEventRxChar : 0;
        s_->rxChar = false;
        return closed_ ? FtdiStatus::NotOpen : FtdiStatus::Ok;
    }

    // The flag stays set, so a push made before the wait is not missed. Several pushes merge into
    // one wake-up, so the caller should drain the queue after each. Read does not clear the flag,
    // so a wait can succeed with nothing left to read. Timeout and closing both return false.
    bool WaitForReceive(std::chrono::milliseconds timeout) override {
        std::unique_lock<std::mutex> lock(s_->mutex);
        bool got = s_->cv.wait_for(lock, timeout, [this] { return s_->notified || closed_; });
        bool result = got && s_->notified && !closed_;
        s_->notified = false;
        return result;
    }

    // Does not wait: it hands over what is queued, up to size. With 10 bytes queued and size 4 it
    // returns 4 and leaves 6; an empty queue gives Ok and 0.
    FtdiStatus Read(uint8_t* buffer, uint32_t size, uint32_t& bytesRead) override {
        bytesRead = 0;
        std::lock_guard<std::mutex> lock(s_->mutex);
        if (closed_) return FtdiStatus::NotOpen;
        uint32_t n = static_cast<uint32_t>(std::min<size_t>(size, s_->toHost.size()));
        std::copy_n(s_->toHost.begin(), n, buffer);
        s_->toHost.erase(s_->toHost.begin(), s_->toHost.begin() + n);
        bytesRead = n;
        return FtdiStatus::Ok;
    }

    FtdiStatus Write(const uint8_t* data, uint32_t size, uint32_t& bytesWritten) override {
        bytesWritten = 0;
        FakeFtdiDevice::WriteHandler handler;
        uint32_t n;
        {
            std::lock_guard<std::mutex> lock(s_->mutex);
            if (closed_) return FtdiStatus::NotOpen;
            if (s_->writeFails) return FtdiStatus::IoError;
            // A limit below size gives a short write that still returns Ok: 10 bytes with a limit
            // of 3 report 3, and the caller must send the rest.
            n = static_cast<uint32_t>(std::min<size_t>(size, s_->writeLimit));
            s_->written.insert(s_->written.end(), data, data + n);
            // Copied here and called after the lock is released, because a handler that answers
            // with PushToHost takes this same mutex and would deadlock.
            handler = s_->onWrite;
        }
        bytesWritten = n;
        // Runs on the writing thread before Write returns, and sees just the accepted bytes.
        if (handler && n > 0) handler(data, n);
        return FtdiStatus::Ok;
    }

    FtdiStatus Close() override {
        {
            std::lock_guard<std::mutex> lock(s_->mutex);
            // A second Close must leave openByHost alone, as another handle may have opened the
            // device since.
            if (closed_) return FtdiStatus::Ok;
            closed_ = true;
            s_->openByHost = false;
        }
        // Wakes a thread blocked in WaitForReceive, which then returns false.
        s_->cv.notify_all();
        return FtdiStatus::Ok;
    }

  private:
    std::shared_ptr<FakeFtdiDevice::State> s_;
    bool closed_ = false;  // guarded by the state's mutex
};

}  // namespace

FakeFtdiDevice::FakeFtdiDevice(std::string serialNumber, std::string description)
    : state_(std::make_shared<State>()) {
    state_->serial = std::move(serialNumber);
    state_->description = std::move(description);
}

FakeFtdiDevice::~FakeFtdiDevice() = default;

// Needs no lock because the serial number is set in the constructor and not changed afterwards.
const std::string& FakeFtdiDevice::SerialNumber() const {
    return state_->serial;
}

void FakeFtdiDevice::SetWriteHandler(WriteHandler handler) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->onWrite = std::move(handler);
}

// Works with no handle open too; the bytes then wait for the next open. An empty push raises no
// event.
void FakeFtdiDevice::PushToHost(const uint8_t* data, size_t size) {
    if (size == 0) return;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->toHost.insert(state_->toHost.end(), data, data + size);
        state_->rxChar = true;
        state_->notified = true;
    }
    state_->cv.notify_all();
}

void FakeFtdiDevice::PushToHost(const std::vector<uint8_t>& bytes) {
    PushToHost(bytes.data(), bytes.size());
}

// Affects later opens and listings; a handle that is already open keeps working.
void FakeFtdiDevice::SetOpenElsewhere(bool open) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->openElsewhere = open;
}

void FakeFtdiDevice::SetOpenFails(bool fails) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->openFails = fails;
}

void FakeFtdiDevice::SetWriteLimit(size_t maxPerCall) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->writeLimit = maxPerCall;
}

void FakeFtdiDevice::SetWriteFails(bool fails) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->writeFails = fails;
}

bool FakeFtdiDevice::IsOpenByHost() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->openByHost;
}

int FakeFtdiDevice::OpenCount() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->openCount;
}

int FakeFtdiDevice::PurgeCount() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->purgeCount;
}

int FakeFtdiDevice::LatencyTimer() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->latency;
}

// Returns a copy of all bytes accepted so far, across every open; a purge does not clear it.
std::vector<uint8_t> FakeFtdiDevice::Written() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->written;
}

// The listing is a snapshot apart from the bus, so an index keeps meaning the same device while
// others are added or removed.
struct FakeFtdiAccess::Impl {
    std::mutex mutex;
    std::vector<std::shared_ptr<FakeFtdiDevice>> bus;
    std::vector<std::shared_ptr<FakeFtdiDevice>> list;  // as of the last listing
    SerialFilter filter;
    bool listFails = false;
};

FakeFtdiAccess::FakeFtdiAccess() : p_(std::make_unique<Impl>()) {}

FakeFtdiAccess::~FakeFtdiAccess() = default;

// Duplicate serial numbers are accepted; opening by serial finds the one added first.
std::shared_ptr<FakeFtdiDevice> FakeFtdiAccess::AddDevice(const std::string& serialNumber,
                                                          const std::string& description) {
    auto device = std::make_shared<FakeFtdiDevice>(serialNumber, description);
    std::lock_guard<std::mutex> lock(p_->mutex);
    p_->bus.push_back(device);
    return device;
}

// Takes the device off the bus only. An open handle keeps working, and the last listing still
// shows it until the next CreateDeviceList.
void FakeFtdiAccess::RemoveDevice(const std::shared_ptr<FakeFtdiDevice>& device) {
    std::lock_guard<std::mutex> lock(p_->mutex);
    p_->bus.erase(std::remove(p_->bus.begin(), p_->bus.end(), device), p_->bus.end());
}

void FakeFtdiAccess::SetListFails(bool fails) {
    std::lock_guard<std::mutex> lock(p_->mutex);
    p_->listFails = fails;
}

void FakeFtdiAccess::SetSerialFilter(SerialFilter filter) {
    std::lock_guard<std::mutex> lock(p_->mutex);
    p_->filter = std::move(filter);
}

FtdiStatus FakeFtdiAccess::CreateDeviceList(uint32_t& count) {
    std::lock_guard<std::mutex> lock(p_->mutex);
    if (p_->listFails) {
        // A failed listing also discards the previous one, so every index gives NotFound until a
        // listing succeeds.
        p_->list.clear();
        count = 0;
        return FtdiStatus::IoError;
    }
    p_->list = p_->bus;
    count = static_cast<uint32_t>(p_->list.size());
    return FtdiStatus::Ok;
}

FtdiStatus FakeFtdiAccess::GetDeviceInfo(uint32_t index, FtdiDeviceInfo& info) {
    std::shared_ptr<FakeFtdiDevice> device;
    {
        std::lock_guard<std::mutex> lock(p_->mutex);
        if (index >= p_->list.size()) return FtdiStatus::NotFound;
        // Holding a shared pointer lets the bus lock go before the device lock is taken, so the
        // two are not held together.
        device = p_->list[index];
    }
    const auto& s = device->state_;
    std::lock_guard<std::mutex> lock(s->mutex);
    info = FtdiDeviceInfo{};
    info.serialNumber = s->serial;
    info.description = s->description;
    info.id = 0x04036001;
    info.locationId = index + 1;
    if (s->openByHost || s->openElsewhere) info.flags |= FtdiDeviceInfo::FlagOpen;
    return FtdiStatus::Ok;
}

FtdiStatus FakeFtdiAccess::OpenBySerialNumber(const std::string& serialNumber,
                                              std::unique_ptr<IFtdiDevice>& device) {
    // Comes first so that any failure leaves the caller with null. It also closes a handle the
    // pointer still held, so the same device can be reopened through it.
    device.reset();
    std::shared_ptr<FakeFtdiDevice> found;
    {
        std::lock_guard<std::mutex> lock(p_->mutex);
        if (serialNumber.empty()) return FtdiStatus::InvalidArgument;
        // The filter is asked before the search, so a refused serial gives NotPermitted even when
        // no such device exists. It runs under the bus lock and must not call back into this
        // object.
        if (p_->filter && !p_->filter(serialNumber)) return FtdiStatus::NotPermitted;
        // Searches the current bus, not the listing, so no listing is needed first and a removed
        // device is not found.
        for (const auto& d : p_->bus)
            if (d->SerialNumber() == serialNumber) {
                found = d;
                break;
            }
    }
    if (!found) return FtdiStatus::NotFound;
    const auto& s = found->state_;
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        // Checking and claiming under one lock lets only one of two competing opens succeed.
        // Failed attempts are not counted.
        if (s->openByHost || s->openElsewhere || s->openFails) return FtdiStatus::OpenFailed;
        s->openByHost = true;
        ++s->openCount;
    }
    device = std::make_unique<FakeFtdiHandle>(s);
    return FtdiStatus::Ok;
}

}  // namespace Nyx
