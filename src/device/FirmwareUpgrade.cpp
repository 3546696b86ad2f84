#include "nyx/device/FirmwareUpgrade.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "connection/ConnectionOpenings.h"
#include "connection/exchange/OpenUnit.h"
#include "connection/exchange/ReadingThread.h"
#include "connection/exchange/Exchange.h"
#include "nyx/messages/FunctionCodes.h"
#include "connection/exchange/Request.h"
#include "connection/exchange/WorkerThread.h"
#include "device/IntelHexReader.h"
#include "nyx/connection/IConnectionManager.h"
#include "nyx/connection/NyxSystem.h"
#include "nyx/messages/EventTriggers.h"
#include "messages/privateutil.h"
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
// A board that answers nothing at all is not erasing: a few exchanges' worth of silence is
// enough, whatever the image's size.
constexpr int kSilentExchanges = 3;

std::chrono::milliseconds StallLimit(const IConnectionManager& connection, uint32_t imageSize) {
    return MessageBound(connection) *
           (kStallExchanges + static_cast<int>(imageSize / kBytesPerExtraExchange));
}

std::chrono::milliseconds SilenceLimit(const IConnectionManager& connection) {
    return MessageBound(connection) * kSilentExchanges;
}

FirmwareUpgradeFailure FailureOf(HexFileError error) {
    switch (error) {
        case HexFileError::None:
            return FirmwareUpgradeFailure::None;
        case HexFileError::Unreadable:
            return FirmwareUpgradeFailure::FileUnreadable;
        case HexFileError::NotRecord:
            return FirmwareUpgradeFailure::FileNotIntelHex;
        case HexFileError::BadRecord:
            return FirmwareUpgradeFailure::FileBadRecord;
        case HexFileError::NoData:
            return FirmwareUpgradeFailure::FileNoData;
        case HexFileError::NoEnd:
            return FirmwareUpgradeFailure::FileNoEnd;
        case HexFileError::NotContiguous:
            return FirmwareUpgradeFailure::FileNotContiguous;
        case HexFileError::AfterEnd:
            return FirmwareUpgradeFailure::FileDataAfterEnd;
        case HexFileError::TooLarge:
            return FirmwareUpgradeFailure::ImageTooLarge;
    }
    return FirmwareUpgradeFailure::FileBadRecord;
}

const char* Describe(FirmwareUpgradeFailure failure) {
    switch (failure) {
        case FirmwareUpgradeFailure::None:
            return "no failure";
        case FirmwareUpgradeFailure::BoardFailed:
            return "the board reported the upgrade failed";
        case FirmwareUpgradeFailure::FileUnreadable:
            return "the image text could not be read";
        case FirmwareUpgradeFailure::FileNotIntelHex:
            return "the image text holds no Intel HEX record";
        case FirmwareUpgradeFailure::FileBadRecord:
            return "the image text holds a damaged record";
        case FirmwareUpgradeFailure::FileNoData:
            return "the image text holds no data";
        case FirmwareUpgradeFailure::FileNoEnd:
            return "the image text has no end-of-file record";
        case FirmwareUpgradeFailure::FileNotContiguous:
            return "the image text leaves a gap or an overlap between its records";
        case FirmwareUpgradeFailure::FileDataAfterEnd:
            return "the image text goes on after its end-of-file record";
        case FirmwareUpgradeFailure::ImageTooLarge:
            return "the image is larger than the board's";
        case FirmwareUpgradeFailure::BlockRefused:
            return "the board did not take a data block";
        case FirmwareUpgradeFailure::LinkLost:
            return "the connection is closed";
        case FirmwareUpgradeFailure::Stalled:
            return "the board took no data for too long";
        case FirmwareUpgradeFailure::NoAnswer:
            return "the board stopped answering";
        case FirmwareUpgradeFailure::Aborted:
            return "the run was cut short by an exception";
        case FirmwareUpgradeFailure::BeginRefused:
            return "the board did not take the command that begins the run";
    }
    return "unknown failure";
}

}  // namespace

struct FirmwareUpgrade::Impl {
    Impl(FirmwareUpgrade* owner, NyxSystem& system, std::istream& image)
        : system(&system), connection(system.GetConnection()), stream(&image), owner(owner) {}

    // How a run ended, as far as the worker still has to act on it.
    struct RunEnd {
        bool entered = false;  // the board was told to begin or go on: it must leave again
        std::optional<FirmwareUpgradeFailure> giveUp;  // the kit ends the run for this reason
    };

    bool Begin(int target, bool resume);
    void Worker();
    // One run up to its end; the board is left in upgrade mode and the end's events are kept.
    RunEnd Run(uint8_t fc, bool resume);
    // Ends the run: settles its state, frees it for the next start, has the board leave
    // upgrade mode and only then raises the end's events.
    void Finish(uint8_t fc, const RunEnd& end);
    // Reads the status; the events it raises are raised at once while the run goes on, and
    // kept for the end when this read ended it.
    void Poll(uint8_t fc);
    std::vector<int> ReadStatus(uint8_t fc);
    void ReadSpace(uint8_t fc);
    void Raise(const std::vector<int>& events);
    // A command is queued and its reply left unexamined: the status tells what it did. False
    // when the connection can queue nothing more.
    bool Command(uint8_t fc, uint8_t command);
    // The command that ends every run, followed to its answer: a board that did not take it may
    // still be in its upgrade mode, which one line says. False when the connection could not
    // even queue it: the link is gone.
    bool Leave(uint8_t fc);
    // Reads and checks the whole text unless a continued run has an image to go on with;
    // false (the run refused) when the text is not a whole image that fits the board.
    bool TakeImage(bool resumeRun, uint32_t size);
    // Keeps the reason for the caller and logs it.
    void Explain(FirmwareUpgradeFailure why, const std::string& detail);
    // Waits one poll interval, or less when the object is being destroyed.
    void Pause();
    bool Running();

    NyxSystem* const system;
    IConnectionManager* const connection;
    std::istream* const stream;  // only the worker reads it, once a run has begun
    // The last accepted image and how far runs have taken it; the worker's alone.
    std::vector<uint8_t> image;
    std::size_t imageTaken = 0;
    Clock::time_point lastAnswer;  // of the last complete reply; the worker's alone
    std::vector<int> endEvents;    // raised once the run is free; the worker's alone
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
    std::atomic<int> failure{static_cast<int>(FirmwareUpgradeFailure::None)};

    // Until the owner's destructor: events are raised.
    std::atomic<bool> open{true};
    // The board the run has put in upgrade mode, 0 when none; and whether a destructor called
    // from a handler of the run has had it leave already.
    std::atomic<uint8_t> modeFc{0};
    std::atomic<bool> abandoned{false};
    WorkerThread worker;  // last: started once everything above exists
};

bool FirmwareUpgrade::Impl::Begin(int newTarget, bool resumeRun) {
    if (RefusedOnReadingThread(system->GetConnection(), "Firmware Upgrade")) return false;
    if (RefusedForAnotherUnit(*system, "Firmware Upgrade")) return false;
    const char* refusal = nullptr;
    const NyxController& controller = system->GetController();
    if (connection == nullptr || !connection->IsOpen()) {
        refusal = "the system is not connected";
    } else if (!controller.IsValid()) {
        refusal = "no identified controller";
    } else if (newTarget == 0) {
        const NyxSynthesiser& synthesiser = system->GetSynthesiser();
        if (!synthesiser.IsValid())
            refusal = "no identified synthesiser";
        else if (!synthesiser.GetCapabilities().RemoteUpgrade)
            refusal = "the synthesiser cannot be upgraded remotely";
    } else if (!controller.GetCapabilities().RemoteUpgrade) {
        refusal = "the controller cannot be upgraded remotely";
    }
    if (refusal == nullptr) {
        std::lock_guard<std::mutex> lk(lock);
        if (busy) {
            refusal = "an upgrade run is in progress";
        } else if (!running) {
            refusal = "the upgrade is being destroyed";
        } else {
            // Claimed before anything is sent, so a second start cannot redirect this run.
            busy = true;
            target = newTarget;
            resume = resumeRun;
        }
    }
    if (refusal != nullptr) {
        NYX_LOG(error) << "Firmware Upgrade: not " << (resumeRun ? "resumed" : "started") << ", "
                       << refusal;
        return false;
    }
    if (!resumeRun) {
        // The size leads the reply; a board may answer with more than it.
        const auto size =
            FetchPayloadAtLeast(connection,
                                ReadRequest(UpgradeCode(newTarget), UpgradeRegister::ImageSize,
                                            UpgradeRegister::ImageSizeBytes),
                                UpgradeRegister::ImageSizeBytes);
        imageSize = size ? FromBytes<uint32_t>(*size) : 0;
        bytesSent = 0;
    }
    failed = false;
    done = false;
    failure = static_cast<int>(FirmwareUpgradeFailure::None);
    freeSpace = 0;
    status = 0;
    errors = 0;
    {
        std::lock_guard<std::mutex> lk(lock);
        startPending = true;
        // Under the lock: a handler of this run may destroy the upgrade once it is let go.
        wake.notify_all();
    }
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
        endEvents.clear();
        RunEnd end;
        try {
            end = Run(fc, resumeRun);
        } catch (...) {
            // Nothing may end the program from this thread (a handler that throws, memory
            // running out): the run is given up instead, as far as that is still possible.
            end.entered = true;
            end.giveUp = FirmwareUpgradeFailure::Aborted;
        }
        try {
            Finish(fc, end);
        } catch (...) {
            // A handler of the end threw: the run had ended all the same.
        }
        lk.lock();
    }
}

void FirmwareUpgrade::Impl::Finish(uint8_t fc, const RunEnd& end) {
    // A run fails once; whatever ended it first is its reason.
    const bool failing = end.giveUp && !failed.exchange(true);
    FirmwareUpgradeFailure why = end.giveUp.value_or(FirmwareUpgradeFailure::None);
    if (failing) failure = static_cast<int>(why);
    {
        // Free before anything of the end shows, the board leaving upgrade mode included: a
        // caller that has seen the end can start again at once.
        std::lock_guard<std::mutex> lk(lock);
        busy = false;
    }
    // Destroyed from a handler of the run, the destructor has had the board leave already: no
    // request goes out once it has returned.
    const bool linkUp = !end.entered || abandoned || Leave(fc);
    modeFc = 0;
    if (failing) {
        // A connection that cannot even queue the last command has lost its link: that, not
        // the board, is why nothing was answered. The reason is corrected only while no new
        // run has claimed the object (a claim takes the lock before it resets the reason).
        if (why == FirmwareUpgradeFailure::NoAnswer && !linkUp) {
            why = FirmwareUpgradeFailure::LinkLost;
            std::lock_guard<std::mutex> lk(lock);
            if (!busy) failure = static_cast<int>(why);
        }
        NYX_LOG(error) << "Firmware Upgrade Failed: " << Describe(why);
        endEvents.push_back(FirmwareUpgradeEvent::Failed);
    }
    Raise(endEvents);
    endEvents.clear();
}

void FirmwareUpgrade::Impl::Raise(const std::vector<int>& events) {
    // A handler may destroy the upgrade: the events after it are not raised.
    for (int e : events) {
        if (!open) return;
        trigger.Trigger(owner, e, 0);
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

bool FirmwareUpgrade::Impl::Command(uint8_t fc, uint8_t command) {
    return connection != nullptr &&
           connection->SendMsg(WriteRequest(fc, UpgradeRegister::Command, {command})) >= 0;
}

bool FirmwareUpgrade::Impl::Leave(uint8_t fc) {
    const QueuedReply left = ExchangeUnlessStopped(
        connection, WriteRequest(fc, UpgradeRegister::Command, {kLeaveUpgrade}),
        [](std::chrono::milliseconds d) {
            // Even a run being destroyed has the board leave: the wait is bounded as it is.
            std::this_thread::sleep_for(d);
            return true;
        });
    if (IsGoodReply(left.reply)) return true;
    if (!left.queued) {
        NYX_LOG(error) << "Firmware Upgrade: the board may still be in its upgrade mode, the "
                          "command to leave it could not be sent (the connection is closed)";
        return false;
    }
    NYX_LOG(error) << "Firmware Upgrade: the board may still be in its upgrade mode, the reply to "
                      "the command to leave it "
                   << ReplyFault(left.reply);
    return true;
}

bool FirmwareUpgrade::Impl::TakeImage(bool resumeRun, uint32_t size) {
    if (resumeRun && !image.empty()) return true;
    image.clear();
    imageTaken = 0;
    HexImage read = ReadHexImage(*stream, size);
    if (read.error != HexFileError::None) {
        done = true;
        errors = kStreamErrorBit;
        failed = true;
        std::string detail;
        if (read.error == HexFileError::TooLarge) detail = " " + std::to_string(size) + " bytes";
        if (read.line != 0) detail += " (line " + std::to_string(read.line) + ")";
        Explain(FailureOf(read.error), detail);
        endEvents.push_back(FirmwareUpgradeEvent::Failed);
        return false;
    }
    image = std::move(read.bytes);
    return true;
}

FirmwareUpgrade::Impl::RunEnd FirmwareUpgrade::Impl::Run(uint8_t fc, bool resumeRun) {
    RunEnd end;
    if (connection == nullptr) {
        end.giveUp = FirmwareUpgradeFailure::LinkLost;
        return end;
    }
    // A connection that closes and opens again during the run may lead to another unit: the
    // run has lost its link as when it stays closed.
    const uint64_t opening = ConnectionOpenings::Count(connection);
    const uint32_t size = imageSize != 0 ? imageSize.load() : kDefaultImageSize;
    // Nothing reaches the board before the whole text has passed its checks: a start command
    // has the board erase what it holds.
    if (!TakeImage(resumeRun, size)) return end;

    end.entered = true;
    modeFc = fc;
    Command(fc, kLeaveUpgrade);
    // Data go only to a board that took the begin in good order: one that did not is in no
    // known state to write an image into.
    const ReplyKind begun = ExchangeReply(
        connection,
        WriteRequest(fc, UpgradeRegister::Command, {resumeRun ? kContinueImage : kBeginImage}));
    if (begun != ReplyKind::Good) {
        end.giveUp = begun == ReplyKind::NotGood ? FirmwareUpgradeFailure::BeginRefused
                                                 : FirmwareUpgradeFailure::NoAnswer;
        return end;
    }

    const auto stallLimit = StallLimit(*connection, size);
    const auto silenceLimit = SilenceLimit(*connection);
    // Bytes of this run toward the board's image, the zero padding included. A continued run
    // counts afresh: blocks a failing board dropped are not in its image, so what earlier runs
    // sent says nothing certain about what it still needs.
    uint64_t written = 0;
    auto lastProgress = Clock::now();
    lastAnswer = lastProgress;
    std::vector<uint8_t> block;
    block.reserve(kMaxBlock);

    auto ready = [this] {
        const uint8_t s = status;
        return (s & kReadyBit) != 0 && (s & kBusyBit) == 0;
    };

    std::optional<FirmwareUpgradeFailure>& giveUp = end.giveUp;
    while (Running()) {
        if (failed || done) break;
        const auto now = Clock::now();
        if (!connection->IsOpen() || ConnectionOpenings::Count(connection) != opening) {
            giveUp = FirmwareUpgradeFailure::LinkLost;
            break;
        }
        if (now - lastAnswer > silenceLimit) {
            giveUp = FirmwareUpgradeFailure::NoAnswer;
            break;
        }
        if (now - lastProgress > stallLimit) {
            giveUp = FirmwareUpgradeFailure::Stalled;
            break;
        }
        if (!ready()) {
            Poll(fc);
            Pause();
            continue;
        }
        if (freeSpace < kMaxBlock) {
            Poll(fc);
            if (!Running()) break;  // destroyed by a handler of the status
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
            // The board has every byte of the image it asked for: only its done is still to
            // come, which the stall bound limits.
            Poll(fc);
            Pause();
            continue;
        }

        const std::size_t imageBytes = std::min(n, image.size() - imageTaken);
        const auto from = image.begin() + static_cast<std::ptrdiff_t>(imageTaken);
        block.assign(from, from + static_cast<std::ptrdiff_t>(imageBytes));
        block.resize(n, 0);
        // A block the board did not take in good order would leave a hole in its image.
        const ReplyKind reply = ExchangeReply(connection, WriteRequest(fc, UpgradeRegister::Data, block));
        if (reply != ReplyKind::Good) {
            giveUp = reply == ReplyKind::NotGood ? FirmwareUpgradeFailure::BlockRefused
                                                 : FirmwareUpgradeFailure::NoAnswer;
            break;
        }
        lastAnswer = Clock::now();
        imageTaken += imageBytes;
        bytesSent += static_cast<uint32_t>(imageBytes);
        written += n;
        freeSpace -= static_cast<uint16_t>(n);
        lastProgress = lastAnswer;
    }
    return end;
}

void FirmwareUpgrade::Impl::Poll(uint8_t fc) {
    std::vector<int> events = ReadStatus(fc);
    if (failed || done) {
        endEvents.insert(endEvents.end(), events.begin(), events.end());
    } else {
        Raise(events);
    }
}

std::vector<int> FirmwareUpgrade::Impl::ReadStatus(uint8_t fc) {
    const FetchedReply reply = FetchReply(
        connection, ReadRequest(fc, UpgradeRegister::Command, UpgradeRegister::StatusBytes),
        UpgradeRegister::StatusBytes);
    // Any complete reply is an answer, a flagged one included: a board that answers but makes
    // no progress is ended by the stall bound, not taken for a silent one. The four status
    // bytes lead the reply; what a board sends after them is not read.
    if (reply.kind != ReplyKind::None) lastAnswer = Clock::now();
    if (!reply.payload) return {};
    const std::vector<uint8_t>& b = *reply.payload;
    const bool wasFailed = failed.exchange(b[0] != 0);
    const bool wasDone = done.exchange(b[1] != 0);
    const uint8_t before = status.exchange(b[2]);
    errors = b[3];

    std::vector<int> events;
    if (!wasFailed && b[0] != 0) {
        Explain(FirmwareUpgradeFailure::BoardFailed, ", error bits " + std::to_string(b[3]));
        events.push_back(FirmwareUpgradeEvent::Failed);
    }
    if (!wasDone && b[1] != 0) events.push_back(FirmwareUpgradeEvent::Done);
    const uint8_t changed = static_cast<uint8_t>(before ^ b[2]);
    for (int bit = 0; bit < 8; ++bit) {
        if ((changed >> bit) & 1u) events.push_back(FirmwareUpgradeEvent::StatusBit0Changed + bit);
    }
    return events;
}

void FirmwareUpgrade::Impl::ReadSpace(uint8_t fc) {
    const FetchedReply reply = FetchReply(
        connection, ReadRequest(fc, UpgradeRegister::Data, UpgradeRegister::FreeSpaceBytes),
        UpgradeRegister::FreeSpaceBytes);
    if (reply.kind != ReplyKind::None) lastAnswer = Clock::now();
    if (!reply.payload) return;
    const std::vector<uint8_t>& b = *reply.payload;
    freeSpace = static_cast<uint16_t>(b[0] | (b[1] << 8));
}

void FirmwareUpgrade::Impl::Explain(FirmwareUpgradeFailure why, const std::string& detail) {
    failure = static_cast<int>(why);
    NYX_LOG(error) << "Firmware Upgrade Failed: " << Describe(why) << detail;
}

FirmwareUpgrade::FirmwareUpgrade(NyxSystem& system, std::istream& image)
    : p_(std::make_unique<Impl>(this, system, image)) {
    p_->worker.Start([impl = p_.get()] { impl->Worker(); });
}

FirmwareUpgrade::~FirmwareUpgrade() {
    p_->open = false;
    if (p_->worker.IsCurrent()) {
        // From a handler of a run: the worker ends the run once the handler returns, after this
        // has returned, so the board is told to leave upgrade mode now and nothing more is sent.
        p_->abandoned = true;
        if (const uint8_t fc = p_->modeFc) p_->Leave(fc);
    }
    {
        std::lock_guard<std::mutex> lk(p_->lock);
        p_->running = false;
    }
    p_->wake.notify_all();
    Retire(p_, {&p_->worker});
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

FirmwareUpgradeFailure FirmwareUpgrade::GetFailure() const {
    return static_cast<FirmwareUpgradeFailure>(p_->failure.load());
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
