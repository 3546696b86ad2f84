#include "nyx/device/FirmwareUpgrade.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "connection/exchange/Exchange.h"
#include "nyx/messages/FunctionCodes.h"
#include "connection/exchange/Request.h"
#include "device/IntelHexReader.h"
#include "nyx/connection/IConnectionManager.h"
#include "nyx/connection/NyxSystem.h"
#include "nyx/messages/EventTriggers.h"
#include "nyx/types/ByteHelpers.h"

namespace Nyx {

namespace {

using Clock = std::chrono::steady_clock;

uint8_t UpgradeCode(int target) {
    return target == 0 ? FunctionCode::SynthesiserUpgrade : FunctionCode::ControllerUpgrade;
}

constexpr uint8_t kLeaveUpgrade = 3;
constexpr uint8_t kBeginImage = 0;
constexpr uint8_t kContinueImage = 2;

constexpr uint8_t kReadyBit = 0x10;
constexpr uint8_t kBusyBit = 0x20;
// Set by the kit itself when the image text cannot be read or fails its checks.
constexpr uint8_t kStreamErrorBit = 0x01;

// Blocks are whole multiples of 16 bytes of at most one report's payload.
constexpr std::size_t kMaxBlock = 64;
constexpr std::size_t kBlockUnit = 16;
constexpr auto kPollInterval = std::chrono::milliseconds(25);

// How long a board may go without taking a block before the run is given up: some exchanges'
// worth of the connection's time-outs, and more for a larger image, which takes the board
// longer to erase and to program.
constexpr int kStallExchanges = 8;
constexpr uint32_t kBytesPerExtraExchange = 64 * 1024;

std::chrono::milliseconds StallLimit(const IConnectionManager& connection, uint32_t imageSize) {
    return MessageBound(connection) *
           (kStallExchanges + static_cast<int>(imageSize / kBytesPerExtraExchange));
}

}  // namespace

struct FirmwareUpgrade::Impl {
    Impl(FirmwareUpgrade* owner, NyxSystem& system, std::istream& image)
        : system(&system), connection(system.GetConnection()), reader(image), owner(owner) {}

    bool Begin(int target, bool resume);
    void Worker();
    void Run(uint8_t fc, bool resume);
    void ReadStatus(uint8_t fc);
    void ReadSpace(uint8_t fc);
    // A command is queued and its reply left unexamined: the status tells what it did.
    void Command(uint8_t fc, uint8_t command);
    // The run ends as the kit's own decision; a stream error also marks done and error bit 0.
    void Fail(bool streamError);
    // Waits one poll interval, or less when the object is being destroyed.
    void Pause();
    bool Running();

    NyxSystem* const system;
    IConnectionManager* const connection;
    IntelHexReader reader;  // only the worker reads, once a run has begun
    FirmwareUpgradeEventTrigger trigger;
    FirmwareUpgrade* const owner;

    // Guards the flags below. Never held during an exchange or while an event is raised.
    std::mutex lock;
    std::condition_variable wake;
    bool running = true;
    bool busy = false;          // claimed by a start until its run has ended
    bool startPending = false;  // a start the worker has not taken up yet
    int target = 0;
    bool resume = false;

    std::atomic<bool> failed{false};
    std::atomic<bool> done{false};
    std::atomic<uint8_t> status{0};
    std::atomic<uint8_t> errors{0};
    std::atomic<uint16_t> freeSpace{0};
    std::atomic<uint32_t> bytesSent{0};
    std::atomic<uint32_t> imageSize{0};

    std::thread worker;  // last: started once everything above exists
};

bool FirmwareUpgrade::Impl::Begin(int newTarget, bool resumeRun) {
    const NyxController& controller = system->GetController();
    if (!controller.IsValid()) return false;
    if (newTarget == 0) {
        const NyxSynthesiser& synthesiser = system->GetSynthesiser();
        if (!synthesiser.IsValid() || !synthesiser.GetCapabilities().RemoteUpgrade) return false;
    } else if (!controller.GetCapabilities().RemoteUpgrade) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lk(lock);
        if (busy || !running) return false;
        // Claimed before anything is sent, so a second start cannot redirect this run.
        busy = true;
        target = newTarget;
        resume = resumeRun;
    }
    if (!resumeRun) {
        const auto size =
            FetchPayload(connection,
                         ReadRequest(UpgradeCode(newTarget), UpgradeRegister::ImageSize,
                                     UpgradeRegister::ImageSizeBytes),
                         UpgradeRegister::ImageSizeBytes);
        imageSize = size ? FromBytes<uint32_t>(*size) : 0;
        bytesSent = 0;
    }
    failed = false;
    done = false;
    freeSpace = 0;
    status = 0;
    errors = 0;
    {
        std::lock_guard<std::mutex> lk(lock);
        startPending = true;
    }
    wake.notify_all();
    return true;
}

void FirmwareUpgrade::Impl::Worker() {
    std::unique_lock<std::mutex> lk(lock);
    for (;;) {
        wake.wait(lk, [this] { return startPending || !running; });
        if (!running) return;
        startPending = false;
        const uint8_t fc = UpgradeCode(target);
        const bool resumeRun = resume;
        lk.unlock();
        try {
            Run(fc, resumeRun);
        } catch (...) {
            // Nothing may end the program from this thread (a handler that throws, memory
            // running out): the run is given up instead, as far as that is still possible.
            try {
                Fail(false);
                Command(fc, kLeaveUpgrade);
            } catch (...) {
            }
        }
        lk.lock();
        busy = false;
    }
}

bool FirmwareUpgrade::Impl::Running() {
    std::lock_guard<std::mutex> lk(lock);
    return running;
}

void FirmwareUpgrade::Impl::Pause() {
    std::unique_lock<std::mutex> lk(lock);
    wake.wait_for(lk, kPollInterval, [this] { return !running; });
}

void FirmwareUpgrade::Impl::Command(uint8_t fc, uint8_t command) {
    if (connection != nullptr)
        connection->SendMsg(WriteRequest(fc, UpgradeRegister::Command, {command}));
}

void FirmwareUpgrade::Impl::Run(uint8_t fc, bool resumeRun) {
    if (connection == nullptr) {
        Fail(false);
        return;
    }
    Command(fc, kLeaveUpgrade);
    Command(fc, resumeRun ? kContinueImage : kBeginImage);

    const uint32_t size = imageSize != 0 ? imageSize.load() : kDefaultImageSize;
    const auto stallLimit = StallLimit(*connection, size);
    // Bytes of this run toward the board's image, the zero padding included. A continued run
    // counts afresh: blocks a failing board dropped are not in its image, so what earlier runs
    // sent says nothing certain about what it still needs.
    uint64_t written = 0;
    auto lastProgress = Clock::now();
    std::vector<uint8_t> block;
    block.reserve(kMaxBlock);

    auto ready = [this] {
        const uint8_t s = status;
        return (s & kReadyBit) != 0 && (s & kBusyBit) == 0;
    };

    while (Running()) {
        if (failed || done) break;
        if (!connection->IsOpen() || Clock::now() - lastProgress > stallLimit) {
            Fail(false);
            break;
        }
        if (!ready()) {
            ReadStatus(fc);
            Pause();
            continue;
        }
        if (freeSpace < kMaxBlock) {
            ReadStatus(fc);
            ReadSpace(fc);
            if (failed || done || !ready()) continue;
        }
        std::size_t n = std::min<std::size_t>(freeSpace, kMaxBlock);
        n -= n % kBlockUnit;
        if (n == 0) {
            // No room for the smallest block yet: let the board work through its buffer.
            if (freeSpace > 0) Pause();
            continue;
        }
        if (written >= size) {
            // The board has every byte of the image it asked for. Text beyond it would not fit;
            // otherwise only the board's done is still to come, which the stall bound limits.
            if (reader.HasMore() || reader.Failed()) {
                Fail(reader.Failed());
                break;
            }
            ReadStatus(fc);
            Pause();
            continue;
        }

        block.clear();
        if (!reader.Ended() && reader.Take(block, n) == IntelHexReader::Result::Error) {
            Fail(true);
            break;
        }
        const std::size_t imageBytes = block.size();
        block.resize(n, 0);
        // A block the board did not take in good order would leave a hole in its image.
        if (!Exchanged(connection, WriteRequest(fc, UpgradeRegister::Data, block))) {
            Fail(false);
            break;
        }
        bytesSent += static_cast<uint32_t>(imageBytes);
        written += n;
        freeSpace -= static_cast<uint16_t>(n);
        lastProgress = Clock::now();
    }
    Command(fc, kLeaveUpgrade);
}

void FirmwareUpgrade::Impl::ReadStatus(uint8_t fc) {
    const auto reply = FetchPayload(
        connection, ReadRequest(fc, UpgradeRegister::Command, UpgradeRegister::StatusBytes),
        UpgradeRegister::StatusBytes);
    if (!reply) return;
    const std::vector<uint8_t>& b = *reply;
    const bool wasFailed = failed.exchange(b[0] != 0);
    const bool wasDone = done.exchange(b[1] != 0);
    const uint8_t before = status.exchange(b[2]);
    errors = b[3];

    if (!wasFailed && b[0] != 0) trigger.Trigger(owner, FirmwareUpgradeEvent::Failed, 0);
    if (!wasDone && b[1] != 0) trigger.Trigger(owner, FirmwareUpgradeEvent::Done, 0);
    const uint8_t changed = static_cast<uint8_t>(before ^ b[2]);
    for (int bit = 0; bit < 8; ++bit) {
        if ((changed >> bit) & 1u) {
            trigger.Trigger(owner, FirmwareUpgradeEvent::StatusBit0Changed + bit, 0);
        }
    }
}

void FirmwareUpgrade::Impl::ReadSpace(uint8_t fc) {
    const auto space = FetchWord(
        connection, ReadRequest(fc, UpgradeRegister::Data, UpgradeRegister::FreeSpaceBytes));
    if (space) freeSpace = *space;
}

void FirmwareUpgrade::Impl::Fail(bool streamError) {
    if (streamError) {
        done = true;
        errors = kStreamErrorBit;
    }
    if (!failed.exchange(true)) trigger.Trigger(owner, FirmwareUpgradeEvent::Failed, 0);
}

FirmwareUpgrade::FirmwareUpgrade(NyxSystem& system, std::istream& image)
    : p_(std::make_unique<Impl>(this, system, image)) {
    p_->worker = std::thread([impl = p_.get()] { impl->Worker(); });
}

FirmwareUpgrade::~FirmwareUpgrade() {
    {
        std::lock_guard<std::mutex> lk(p_->lock);
        p_->running = false;
    }
    p_->wake.notify_all();
    if (p_->worker.joinable()) p_->worker.join();
}

bool FirmwareUpgrade::Start(int target) {
    return p_->Begin(target, false);
}

bool FirmwareUpgrade::Resume(int target) {
    return p_->Begin(target, true);
}

bool FirmwareUpgrade::HasFailed() const {
    return p_->failed;
}

bool FirmwareUpgrade::IsDone() const {
    return p_->done;
}

FirmwareUpgradeStatus FirmwareUpgrade::GetStatus() const {
    return FirmwareUpgradeStatus(p_->status);
}

FirmwareUpgradeErrors FirmwareUpgrade::GetErrors() const {
    return FirmwareUpgradeErrors(p_->errors);
}

uint32_t FirmwareUpgrade::GetBytesSent() const {
    return p_->bytesSent;
}

uint32_t FirmwareUpgrade::GetImageSize() const {
    const uint32_t size = p_->imageSize;
    return size != 0 ? size : kDefaultImageSize;
}

void FirmwareUpgrade::Subscribe(int event, IEventHandler* handler) {
    p_->trigger.Subscribe(event, handler);
}

void FirmwareUpgrade::Unsubscribe(int event, IEventHandler* handler) {
    p_->trigger.Unsubscribe(event, handler);
}

}  // namespace Nyx
