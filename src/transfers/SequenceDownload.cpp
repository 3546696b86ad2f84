#include "nyx/transfers/SequenceDownload.h"

#include <atomic>
#include <boost/container/deque.hpp>
#include <boost/uuid/uuid.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "connection/exchange/Exchange.h"
#include "connection/exchange/FunctionCodes.h"
#include "connection/exchange/Request.h"
#include "messages/privateutil.h"
#include "nyx/connection/IConnectionManager.h"
#include "nyx/connection/NyxSystem.h"
#include "nyx/data/ImageSequence.h"
#include "nyx/messages/DeviceReport.h"
#include "nyx/messages/EventTriggers.h"
#include "nyx/messages/IEventHandler.h"
#include "nyx/messages/MessageEventTrigger.h"
#include "nyx/types/ByteHelpers.h"
#include "transfers/InterruptMaskClaims.h"
#include "transfers/SequenceBufferFormat.h"

namespace Nyx {

namespace {

using Uuid = std::array<uint8_t, 16>;

// Firmware from this revision on raises the download interrupts the buffer road ends on.
constexpr int kFirstInterruptRevision = 47;
constexpr uint32_t kDownloadBits = 0x1C0;  // interrupts 6, 7 and 8

namespace Interrupt {
constexpr int Error = 6;
constexpr int Complete = 7;
constexpr int Processed = 8;
}  // namespace Interrupt

constexpr uint32_t kDefaultChunk = 0x1000000;
// Every transport moves whole blocks of at most this size (64, 512 or 1024 bytes) and pads the
// last: a chunk of whole blocks never carries padding into the next chunk's place.
constexpr uint32_t kTransferBlock = 1024;
// The smallest block a transport awaits a reply for; it bounds how many exchanges a chunk takes.
constexpr std::size_t kSmallestBlock = 64;
constexpr auto kPoll = std::chrono::milliseconds(5);
constexpr std::size_t kAddressOnlyReply = 4;
constexpr std::size_t kAddressAndChunkReply = 8;

template <typename T, typename Buffer>
void AppendValue(Buffer& out, T value) {
    const std::vector<uint8_t> b = ToBytes<T>(value);
    out.insert(out.end(), b.begin(), b.end());
}

void AppendUuid(std::vector<uint8_t>& out, const Uuid& uuid) {
    out.insert(out.end(), uuid.begin(), uuid.end());
}

}  // namespace

struct SequenceDownload::Impl {
    // The controller's download interrupts. Each one ends the wait of one chunk, so they are
    // counted: a late report of an earlier chunk cannot end a later chunk's wait.
    class ResponseReceiver final : public IEventHandler {
      public:
        ResponseReceiver() { Reset(); }
        using IEventHandler::EventAction;
        void EventAction(void*, const int event, const int param) override {
            if (event != MessageEvent::ControllerInterrupt) return;
            const int type = (param >> 16) & 0xFFFF;
            const int value = param & 0xFFFF;
            if (type == Interrupt::Error) {
                NYX_LOG(debug) << "Sequence Download ERROR Event Trigger";
                code_ = value;
                failed_ = true;
            } else if (type == Interrupt::Complete) {
                NYX_LOG(debug) << "Sequence Download Complete Event Trigger";
            } else if (type == Interrupt::Processed) {
                NYX_LOG(debug) << "Sequence Download Buffer Processed Event Trigger";
            } else {
                return;
            }
            // Last, so that whoever sees the count also sees the failure and its code.
            ++seen_;
        }
        void Reset() {
            failed_ = false;
            code_ = 0;
            seen_ = 0;
        }
        int Seen() const { return seen_; }
        bool HasFailed() const { return failed_; }
        int GetErrorCode() const { return code_; }

      private:
        std::atomic<bool> failed_{false};
        std::atomic<int> code_{0};
        std::atomic<int> seen_{0};
    };

    Impl(SequenceDownload& owner, NyxSystem& sys, const ImageSequence& seq)
        : download(owner), system(sys), sequence(seq), connection(sys.GetConnection()) {
        const NyxController& controller = system.GetController();
        controllerValid = controller.IsValid() && connection != nullptr;
        revision = controller.GetVersion().revision;
        if (connection != nullptr) {
            if (RaisesInterrupts()) {
                connection->MessageEventSubscribe(MessageEvent::ControllerInterrupt, &receiver);
                InterruptMaskClaims::Claim(connection, kDownloadBits, true);
            }
        }
    }

    ~Impl() {
        {
            std::lock_guard<std::mutex> lk(m);
            running = false;
        }
        cv.notify_all();
        if (worker.joinable()) worker.join();
        if (connection != nullptr) {
            if (RaisesInterrupts()) {
                connection->MessageEventUnsubscribe(MessageEvent::ControllerInterrupt, &receiver);
                InterruptMaskClaims::Release(connection, kDownloadBits, 1);
            }
        }
    }

    bool RaisesInterrupts() const { return revision >= kFirstInterruptRevision; }

    Uuid SequenceUuid() const { return sequence.GetUUID(); }

    std::vector<uint8_t> CommitPayload() const {
        std::vector<uint8_t> p;
        p.push_back(sequence.GetTerminationAction());
        AppendValue<uint32_t>(p, static_cast<uint32_t>(sequence.GetTerminationValue()));
        if (const ImageSequence* target = sequence.GetTerminationTarget()) {
            AppendUuid(p, target->GetUUID());
        }
        return p;
    }

    HostReport Commit() const {
        return WriteRequest(FunctionCode::Sequences, 0, CommitPayload(), SequenceContext::Commit);
    }

    bool Download(bool fast) {
        if (!controllerValid) return false;
        const auto status = FetchPayload(
            connection,
            ReadRequest(FunctionCode::Sequences, 0, SequenceContext::kStatusBytes,
                        SequenceContext::Status),
            SequenceContext::kStatusBytes);
        if (status && (*status)[2] != 0) fastCapable = true;
        static_cast<void>(fast);

        return DownloadSynchronously();
    }

    bool DownloadSynchronously() {
        void* sender = &download;
        // The create carries a 16-bit count: a longer sequence would be created short.
        if (sequence.size() > kSequenceShortCountLimit) {
            NYX_LOG(error) << "Sequence Download: Sequence creation failed.  Too many entries ("
                           << sequence.size() << ") for an entry-by-entry download";
            trigger.Trigger(sender, SequenceDownloadEvent::DownloadError, 0);
            return false;
        }
        std::vector<uint8_t> create;
        AppendUuid(create, SequenceUuid());
        AppendValue<uint16_t>(create, static_cast<uint16_t>(sequence.size()));
        if (!Exchanged(connection, WriteRequest(FunctionCode::Sequences, 0, create,
                                                SequenceContext::Create))) {
            NYX_LOG(error) << "Sequence Download: Sequence creation failed.  Insufficient device "
                              "memory for sequence entries";
            trigger.Trigger(sender, SequenceDownloadEvent::DownloadError, 0);
            return false;
        }
        uint16_t index = 0;
        std::vector<uint8_t> payload;
        for (const auto& entry : sequence) {
            const uint8_t type = FormatSequenceEntry(entry, system, payload);
            if (type == SequenceEntryType::None) return false;
            if (!Exchanged(connection, WriteRequest(FunctionCode::Sequences, index, payload, type))) {
                NYX_LOG(error) << "Sequence Download: Sequence creation failed.  Error on "
                                  "sequence entry "
                               << index;
                trigger.Trigger(sender, SequenceDownloadEvent::DownloadError, index);
                return false;
            }
            ++index;
        }
        if (!Exchanged(connection, Commit())) {
            NYX_LOG(error) << "Sequence Download: Sequence commit failed.";
            trigger.Trigger(sender, SequenceDownloadEvent::NotCommitted, 0);
            return false;
        }
        return true;
    }

    SequenceDownload& download;
    NyxSystem& system;
    const ImageSequence& sequence;
    IConnectionManager* const connection;
    bool controllerValid = false;
    int revision = 0;
    // Set once the controller has said it takes sequence buffers; never cleared.
    std::atomic<bool> fastCapable{false};

    boost::container::deque<uint8_t> buffer;
    SequenceDownloadEventTrigger trigger;
    ResponseReceiver receiver;

    std::mutex m;
    std::condition_variable cv;
    bool running = true;
    bool requested = false;
    bool busy = false;
    std::thread worker;
};

SequenceDownload::SequenceDownload(NyxSystem& system, const ImageSequence& sequence)
    : p_(std::make_unique<Impl>(*this, system, sequence)) {}

SequenceDownload::~SequenceDownload() = default;

bool SequenceDownload::Download(bool fast) {
    return p_->Download(fast);
}

void SequenceDownload::Subscribe(int event, IEventHandler* handler) {
    p_->trigger.Subscribe(event, handler);
}

void SequenceDownload::Unsubscribe(int event, IEventHandler* handler) {
    p_->trigger.Unsubscribe(event, handler);
}

}  // namespace Nyx
