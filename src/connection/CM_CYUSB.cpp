#include "nyx/connection/CM_CYUSB.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "connection/PortTable.h"
#include "connection/exchange/Exchange.h"
#include "connection/exchange/Request.h"
#include "messages/privateutil.h"
#include "nyx/connection/NyxSystem.h"
#include "nyx/messages/Message.h"
#include "nyx/messages/MessageEventTrigger.h"
#include "platform/PlatformRegistry.h"
#include "platform/UsbAccess.h"
#include "types/BufferClear.h"

namespace Nyx {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kPortSuffix[] = ":USB";

constexpr uint8_t kMessageOut = 0x01;
constexpr uint8_t kMessageIn = 0x81;
constexpr uint8_t kMemoryOut = 0x02;
constexpr uint8_t kMemoryIn = 0x82;
constexpr uint8_t kInterruptIn = 0x83;

constexpr uint16_t kAnnounceDownload = TransferDirection::Download;
constexpr uint16_t kAnnounceUpload = TransferDirection::Upload;

// Every reply fits one read of this size: 7 header bytes, 64 payload bytes, the CRC, and room.
constexpr std::size_t kReplyReadSize = 76;
// Zeros written after a request that could not be written in time; as long as a reply read, so
// that whatever part of the request reached the unit is completed and the next one found.
constexpr std::size_t kFlushBytes = 76;
constexpr auto kWriteTurn = 10ms;
constexpr auto kAbortWait = 100ms;
constexpr auto kEndpointTimeout = 1000ms;
constexpr auto kInterruptTimeout = 100ms;
constexpr std::size_t kInterruptReadSize = 64;
constexpr auto kWorkerTurn = 100ms;
constexpr int kChunkSize = 1 << 20;
constexpr int kTransferUnit = 1024;
constexpr std::size_t kDownloadStep = 131072;
constexpr std::size_t kUploadStep = 8192;
// The largest length that, rounded up to whole KiB, still fits the transfer's int counters.
constexpr int64_t kMaxTransferLength =
    std::numeric_limits<int>::max() / kTransferUnit * kTransferUnit;

int64_t RoundedLength(int64_t size) {
    return size <= 0 ? kTransferUnit : ((size - 1) / kTransferUnit + 1) * kTransferUnit;
}

// Wakes the receiver whenever a reply read ends. Shared with the completion callbacks, which
// may run on the backend's thread after the connection has let go of the transfer.
struct ReadSignal {
    std::mutex mutex;
    std::condition_variable cv;
    uint64_t completions = 0;

    void Notify() {
        {
            std::lock_guard<std::mutex> lk(mutex);
            ++completions;
        }
        cv.notify_all();
    }
};

}  // namespace

struct CM_CYUSB::Impl {
    struct Target {
        int device = 0;
        int setting = 0;
    };

    explicit Impl(CM_CYUSB& o) : owner(o), access(PlatformRegistry::UsbAccess()) {}

    std::vector<NyxSystem> DiscoveryPass();
    bool FindTarget(const std::string& port, Target& target);
    // Moves one transfer; false when it stopped short. `moved` counts the bytes moved.
    bool Run(MemoryTransfer& request, int& moved);
    bool Announce(uint16_t direction, uint32_t length, uint32_t address);
    bool Continuing() const { return owner.TransferGoesOn(); }

    const std::string ident = "CM_USBSS";
    CM_CYUSB& owner;
    std::shared_ptr<IUsbAccess> access;

    // The device and setting each port string of the last discovery opens.
    PortTable<Target> portTable;

    // Set by OpenLink before the threads start and reset by CloseLink after they are joined.
    std::unique_ptr<IUsbDevice> device;
    std::shared_ptr<IUsbEndpoint> messageIn, messageOut, memoryIn, memoryOut, interruptIn;

    // The reply reads posted, oldest first; only the receiver posts and takes them while the
    // link is open.
    std::mutex readMutex;
    std::deque<std::shared_ptr<IUsbTransfer>> reads;
    std::shared_ptr<ReadSignal> signal = std::make_shared<ReadSignal>();

    std::thread interruptThread;
    // The device has the interrupt endpoint; set while the link is open.
    std::atomic<bool> interruptPath{false};
};

CM_CYUSB::CM_CYUSB() : p_(std::make_unique<Impl>(*this)) {
    CM_Common::SetTimeouts(500, 10000, 30000, 0);
}

CM_CYUSB::~CM_CYUSB() {
    // While this is still a whole CM_CYUSB: no thread of the connection may outlive it.
    Retire();
}

const std::string& CM_CYUSB::Ident() const {
    return p_->ident;
}

void CM_CYUSB::SetTimeouts(int sendMs, int receiveMs, int freeMs, int discoverMs) {
    CM_Common::SetTimeouts(sendMs, receiveMs, freeMs, discoverMs);
}

std::chrono::milliseconds CM_CYUSB::DisconnectStep() const {
    return 25ms;
}

int CM_CYUSB::MemoryTransferQuery() {
    return 1;
}

namespace {

bool HasUnitEndpoints(const std::vector<std::shared_ptr<IUsbEndpoint>>& endpoints) {
    auto has = [&](uint8_t address) {
        return std::any_of(endpoints.begin(), endpoints.end(), [&](const auto& e) {
            return e && e->Address() == address && e->Type() == UsbEndpointType::Bulk;
        });
    };
    return has(kMessageIn) && has(kMessageOut) && has(kMemoryIn) && has(kMemoryOut);
}

}  // namespace

std::vector<NyxSystem> CM_CYUSB::Discover(const TrackedList<std::string>&) {
    FinishClosing();
    return p_->DiscoveryPass();
}

std::vector<NyxSystem> CM_CYUSB::Impl::DiscoveryPass() {
    // Every device is opened in turn, which would end the connection in use.
    if (owner.IsOpen()) return {};
    portTable.Restart();

    std::vector<NyxSystem> found;
    const int count = access->DeviceCount();
    for (int d = 0; d < count; ++d) {
        std::unique_ptr<IUsbDevice> probe = access->Open(d);
        if (!probe) {
            access->Reset(d);
            probe = access->Open(d);
        }
        if (!probe) continue;
        int setting = -1;
        const int settings = probe->AltSettingCount();
        for (int a = 0; a < settings && setting < 0; ++a) {
            if (probe->SelectAltSetting(a) && HasUnitEndpoints(probe->Endpoints())) setting = a;
        }
        // Connect opens the device afresh.
        probe->Close();
        probe.reset();
        if (setting < 0) continue;

        const Target target{d, setting};
        portTable.WithPlaceholder(target, [&] {
            owner.ProbeUnit(portTable.Placeholder, found, [&]() -> std::optional<std::string> {
                const std::optional<std::string> unitName = RequestUnitName(owner, false);
                if (!unitName) return std::nullopt;
                // The port string is what Connect opens by: a second unit of the same name must
                // not take the first one's.
                return portTable.AddUnique(*unitName + kPortSuffix, target);
            });
        });
    }
    return found;
}

void CM_CYUSB::Connect(const std::string& port) {
    if (IsOpen()) return;
    if (p_->portTable.ClaimFirstDiscovery()) p_->DiscoveryPass();
    CM_Common::Connect(port);
}

bool CM_CYUSB::Impl::FindTarget(const std::string& port, Target& target) {
    // A port string that no discovery produced names no device; opening device 0 for it would
    // take over whatever unit happens to be first.
    const std::optional<Target> found = portTable.Find(port);
    if (!found) return false;
    target = *found;
    return true;
}

bool CM_CYUSB::OpenLink(const std::string& port) {
    Impl::Target target;
    if (!p_->FindTarget(port, target)) return false;
    if (p_->access->DeviceCount() < 1) return false;
    std::unique_ptr<IUsbDevice> device = p_->access->Open(target.device);
    if (!device) {
        p_->access->Reset(target.device);
        device = p_->access->Open(target.device);
    }
    if (!device) return false;
    if (!device->SelectAltSetting(target.setting)) {
        device->Close();
        return false;
    }
    std::shared_ptr<IUsbEndpoint> found[256];
    for (const auto& e : device->Endpoints()) {
        if (!e) continue;
        e->SetTimeout(kEndpointTimeout);
        const bool wanted = e->Type() == (e->Address() == kInterruptIn ? UsbEndpointType::Interrupt
                                                                       : UsbEndpointType::Bulk);
        if (wanted) found[e->Address()] = e;
    }
    if (!found[kMessageIn] || !found[kMessageOut] || !found[kMemoryIn] || !found[kMemoryOut]) {
        device->Close();
        return false;
    }
    p_->device = std::move(device);
    p_->messageIn = found[kMessageIn];
    p_->messageOut = found[kMessageOut];
    p_->memoryIn = found[kMemoryIn];
    p_->memoryOut = found[kMemoryOut];
    p_->interruptIn = found[kInterruptIn];
    p_->interruptPath = p_->interruptIn != nullptr;
    {
        std::lock_guard<std::mutex> lk(p_->readMutex);
        p_->reads.clear();
    }
    return true;
}

bool CM_CYUSB::HasInterruptPath() const {
    return IsOpen() && p_->interruptPath;
}

void CM_CYUSB::CloseLink() {
    p_->interruptPath = false;
    std::deque<std::shared_ptr<IUsbTransfer>> left;
    {
        std::lock_guard<std::mutex> lk(p_->readMutex);
        left.swap(p_->reads);
    }
    for (auto& read : left) read->Cancel();
    if (p_->device) p_->device->Close();
    p_->messageIn.reset();
    p_->messageOut.reset();
    p_->memoryIn.reset();
    p_->memoryOut.reset();
    p_->interruptIn.reset();
    p_->device.reset();
}

CM_Common::WriteResult CM_CYUSB::WriteLink(int, const std::vector<uint8_t>& frame,
                                           std::chrono::milliseconds timeout) {
    // The bridge moves whole 32-bit words; the unit skips the zeros.
    std::vector<uint8_t> padded(frame);
    padded.resize((padded.size() + 3) / 4 * 4, 0);

    // The whole write, the abort and the flush after it included, keeps within the send
    // time-out: the frame has the first three quarters of it, the abort and the flush the rest.
    const auto start = Clock::now();
    const auto deadline = start + timeout;
    const auto frameDeadline = start + timeout * 3 / 4;
    const auto abortDeadline = start + timeout * 7 / 8;
    const auto left = [](Clock::time_point until) {
        return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()),
                        0ms);
    };
    // The receiver keeps reads posted: the reply is read whenever it comes.
    auto write = p_->messageOut->Begin(std::move(padded), 0ms, nullptr);
    if (!write) return WriteResult::Failed;
    bool timedOut = false;
    while (!write->Wait(std::min(kWriteTurn, left(frameDeadline)))) {
        if (Clock::now() >= frameDeadline) {
            // The write alone, not the endpoint: aborting the endpoint waits for every
            // transfer on it as long as the backend likes.
            write->Cancel();
            write->Wait(std::min(kAbortWait, left(abortDeadline)));
            timedOut = true;
            break;
        }
    }
    // A write that completed while it was being aborted did reach the unit, and its reply will
    // come.
    if (write->Status() == UsbTransferStatus::Completed &&
        write->Transferred() == write->Buffer().size())
        return WriteResult::Written;
    if (!timedOut) return WriteResult::Failed;
    // Zeros complete whatever part of the frame reached the unit; a flush the link does not
    // take in what is left of the time-out is dropped (which cancels it).
    auto flush = p_->messageOut->Begin(std::vector<uint8_t>(kFlushBytes, 0),
                                       std::max(left(deadline), 1ms), nullptr);
    if (flush) flush->Wait(left(deadline));
    return WriteResult::TimedOut;
}

int CM_CYUSB::ReadLink(uint8_t*, std::size_t, std::chrono::milliseconds wait) {
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(wait, kWorkerTurn));
    return 0;
}

void CM_CYUSB::ReceiverWorker() {
    const auto signal = p_->signal;
    uint64_t seen = 0;
    while (IsOpen()) {
        std::vector<uint8_t> arrived;
        bool failing = false;
        {
            std::lock_guard<std::mutex> lk(p_->readMutex);
            // Reads complete in the order they were posted, each with what came next.
            while (!p_->reads.empty()) {
                const IUsbTransfer& read = *p_->reads.front();
                const UsbTransferStatus status = read.Status();
                if (status == UsbTransferStatus::Pending) break;
                if (status == UsbTransferStatus::Completed) {
                    const auto& buffer = read.Buffer();
                    const std::size_t n = std::min(read.Transferred(), buffer.size());
                    arrived.insert(arrived.end(), buffer.begin(),
                                   buffer.begin() + static_cast<std::ptrdiff_t>(n));
                } else {
                    failing = true;
                }
                p_->reads.pop_front();
            }
            // Reads stay posted whatever waits for a reply, so a late reply or a copy is read
            // when it is sent, not by the next request's read.
            while (p_->reads.size() < PostedReplyReads && p_->messageIn) {
                auto read = p_->messageIn->Begin(std::vector<uint8_t>(kReplyReadSize), 0ms,
                                                 [signal] { signal->Notify(); });
                if (!read) {
                    failing = true;
                    break;
                }
                p_->reads.push_back(std::move(read));
            }
        }
        if (!arrived.empty()) AppendReceived(arrived.data(), arrived.size());
        // A device that fails every read at once is not asked again in a tight loop.
        if (failing) std::this_thread::sleep_for(kWriteTurn);
        std::unique_lock<std::mutex> lk(signal->mutex);
        signal->cv.wait_for(lk, kWorkerTurn,
                            [&] { return signal->completions != seen || !IsOpen(); });
        seen = signal->completions;
    }
}

void CM_CYUSB::StartLinkThreads() {
    p_->interruptThread = std::thread([this] { InterruptWorker(); });
}

void CM_CYUSB::StopLinkThreads() {
    if (p_->interruptThread.joinable()) p_->interruptThread.join();
}

void CM_CYUSB::InterruptMemoryMove() {
    // A memory step waits up to the endpoint's time-out; don't make Disconnect wait for it.
    if (p_->memoryOut) p_->memoryOut->Abort();
    if (p_->memoryIn) p_->memoryIn->Abort();
}

int CM_CYUSB::TransferBlockSize() const {
    return kTransferUnit;
}

bool CM_CYUSB::CheckTransfer(MemoryTransfer& transfer) {
    const auto refuse = [&transfer](const char* why) {
        NYX_LOG(error) << "Memory " << (transfer.download ? "download" : "upload")
                       << ": not started, " << why;
        return false;
    };
    if (transfer.address % 8 != 0) return refuse("the address is not a multiple of 8");
    if (transfer.download) {
        return transfer.length <= kMaxTransferLength ||
               refuse("the length exceeds what one transfer moves");
    }
    if (transfer.length < 0) return refuse("the length is negative");
    const int64_t rounded = RoundedLength(transfer.length);
    if (rounded > kMaxTransferLength) return refuse("the length exceeds what one transfer moves");
    transfer.length = static_cast<int>(rounded);
    return true;
}

bool CM_CYUSB::MoveMemory(MemoryTransfer& transfer, int& moved) {
    return p_->Run(transfer, moved);
}

bool CM_CYUSB::Impl::Announce(uint16_t direction, uint32_t length, uint32_t address) {
    std::vector<uint8_t> payload = ToBytes<unsigned int>(length);
    const std::vector<uint8_t> at = ToBytes<unsigned int>(address);
    payload.insert(payload.end(), at.begin(), at.end());
    return Exchanged(&owner, WriteRequest(FunctionCode::TransferAnnounce, direction, payload));
}

bool CM_CYUSB::Impl::Run(MemoryTransfer& request, int& moved) {
    moved = 0;
    if (!request.download) ClearBuffer(*request.data);
    std::vector<uint8_t> staging(kDownloadStep);
    const int chunks = (request.length - 1) / kChunkSize + 1;
    std::size_t position = 0;
    for (int c = 0; c < chunks; ++c) {
        if (!Continuing()) return false;
        const int chunkLength = c == chunks - 1 ? request.length - c * kChunkSize : kChunkSize;
        const uint32_t chunkAddress = request.address + static_cast<uint32_t>(c) * kChunkSize;
        if (!Announce(request.download ? kAnnounceDownload : kAnnounceUpload,
                      static_cast<uint32_t>(chunkLength), chunkAddress))
            return false;

        std::size_t remaining = static_cast<std::size_t>(chunkLength);
        const std::size_t stepSize = request.download ? kDownloadStep : kUploadStep;
        while (remaining > 0) {
            const std::size_t n = std::min(stepSize, remaining);
            remaining -= n;
            if (request.download) {
                // The caller was asked to leave the buffer alone; should it have shrunk it,
                // stop rather than read past its end.
                if (position + n > request.data->size()) return false;
                std::copy_n(request.data->begin() + static_cast<std::ptrdiff_t>(position), n,
                            staging.begin());
                position += n;
            }
            // Each transfer asks for exactly what the step still lacks: more could take bytes
            // of the next step, and one that moves nothing ends the transfer rather than repeat.
            std::size_t done = 0;
            while (done < n) {
                if (!Continuing()) break;
                std::size_t t = 0;
                IUsbEndpoint& endpoint = request.download ? *memoryOut : *memoryIn;
                const bool ok = endpoint.Transfer(staging.data() + done, n - done, t);
                t = std::min(t, n - done);
                done += t;
                moved += static_cast<int>(t);
                if (!ok || t == 0) break;
            }
            if (!request.download)
                request.data->insert(request.data->end(), staging.begin(),
                                     staging.begin() + static_cast<std::ptrdiff_t>(done));
            if (done < n) return false;
        }
    }
    return true;
}

void CM_CYUSB::InterruptWorker() {
    const std::shared_ptr<IUsbEndpoint> endpoint = p_->interruptIn;
    if (!endpoint) return;
    endpoint->SetTimeout(kInterruptTimeout);
    std::vector<uint8_t> data(kInterruptReadSize);
    while (IsOpen()) {
        const auto began = Clock::now();
        std::size_t n = 0;
        const bool ok = endpoint->Transfer(data.data(), data.size(), n);
        if (!IsOpen()) return;
        if (ok && n > 0) {
            QueueInterruptReport(
                std::vector<uint8_t>(data.begin(), data.begin() + std::min(n, data.size())));
        } else if (!ok && Clock::now() - began < kWriteTurn) {
            // A device that fails at once (unplugged) is not asked again in a tight loop.
            std::this_thread::sleep_for(kWriteTurn);
        }
    }
}

}  // namespace Nyx
