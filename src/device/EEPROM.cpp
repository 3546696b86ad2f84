#include "nyx/device/EEPROM.h"

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "nyx/messages/FunctionCodes.h"
#include "connection/exchange/EventRelay.h"
#include "connection/exchange/OpenUnit.h"
#include "connection/exchange/Request.h"
#include "connection/exchange/ResponseReceiver.h"
#include "device/EepromChunks.h"
#include "messages/privateutil.h"
#include "nyx/connection/IConnectionManager.h"
#include "nyx/connection/NyxSystem.h"
#include "nyx/messages/DeviceReport.h"
#include "nyx/messages/EventTriggers.h"
#include "nyx/messages/HostReport.h"
#include "nyx/types/ByteHelpers.h"

namespace Nyx {

namespace {

// A write chunk that finishes a page waits this long, so that the memory has completed the
// page it just filled before the next one is addressed.
constexpr auto kPagePause = std::chrono::milliseconds(50);

std::optional<uint8_t> FunctionCodeOf(int target) {
    const uint8_t fc = EepromFunctionCode(target);
    if (fc == 0) return std::nullopt;
    return fc;
}

template <typename T>
std::vector<uint8_t> VectorBytes(const std::vector<T>& values) {
    std::vector<uint8_t> out(values.size() * sizeof(T));
    if (!out.empty()) std::memcpy(out.data(), values.data(), out.size());
    return out;
}

template <typename T>
std::vector<T> VectorFrom(const std::vector<uint8_t>& bytes) {
    std::vector<T> out(bytes.size() / sizeof(T));
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
    return out;
}

}  // namespace

struct EEPROM::Impl {
    enum class Op { None, Read, Write };

    Impl(NyxSystem& sys) : system(&sys), connection(sys.GetConnection()) {}

    // Called for each outcome of a tracked chunk, on a connection thread or inside Track.
    void OnOutcome(int id, ResponseOutcome outcome);
    // Ends the current operation if it is still the given one; false when it no longer is.
    bool Finish(uint64_t generation);
    // Ends the operation and raises its end at once, on the calling thread.
    void End(uint64_t generation, int event, int param);
    // Raises the end unless an operation begun since forgot this one.
    void Raise(uint64_t generation, int event, int param);
    // Starts an operation: forgets the previous one (late outcomes of it no longer count).
    uint64_t Begin(Op kind, std::vector<EepromChunk> plan);
    // After the last chunk is queued (or queuing stopped): the end may now be declared.
    void EndQueuing(uint64_t generation);

    const uint16_t pageSize = kEepromPageSize;
    EEPROMEventTrigger trigger;
    NyxSystem* const system;
    IConnectionManager* const connection;

    // Guards everything below. Never held while a chunk is handed to the connection: the
    // connection may report that chunk's outcome on its sender thread at once, and the
    // receiver then takes this lock.
    mutable std::mutex lock;
    // Held while an end event is raised and while an operation starts, so that no end event of
    // an earlier operation can reach a supervisor after it was reset for the next one. Taken
    // before `lock`. Recursive: a handler of the end may start the next operation. Shared with
    // each raise, which still unlocks it once a handler has destroyed the object.
    const std::shared_ptr<std::recursive_mutex> raiseLock =
        std::make_shared<std::recursive_mutex>();
    void* sender = nullptr;  // of the events: the object that hears the chunks' outcomes

    std::vector<uint8_t> data;
    Op op = Op::None;
    uint64_t generation = 0;
    bool queuing = false;
    bool error = false;
    int lastReadId = -1;
    int lastWriteId = -1;
    std::vector<EepromChunk> chunks;
    // Chunks not yet answered: message id -> chunk index, of the read or of the write.
    std::map<int, std::size_t> readIds;
    std::map<int, std::size_t> writeIds;
    // Payload of each read chunk once answered; failed chunks stay empty.
    std::vector<std::optional<std::vector<uint8_t>>> readParts;

    // Before the receiver, which posts to it, and after everything its raises use.
    EventRelay relay;
    std::unique_ptr<ResponseReceiver> receiver;
};

uint64_t EEPROM::Impl::Begin(Op kind, std::vector<EepromChunk> plan) {
    if (receiver) receiver->Forget();
    std::lock_guard<std::recursive_mutex> raise(*raiseLock);
    std::lock_guard<std::mutex> lk(lock);
    ++generation;
    op = kind;
    queuing = true;
    error = false;
    readIds.clear();
    writeIds.clear();
    readParts.clear();
    if (kind == Op::Read) {
        data.clear();
        lastReadId = -1;
        readParts.resize(plan.size());
    } else {
        lastWriteId = -1;
    }
    chunks = std::move(plan);
    return generation;
}

void EEPROM::Impl::OnOutcome(int id, ResponseOutcome outcome) {
    // The reply is fetched before the lock is taken: the connection's own locks are not to be
    // taken while this object's lock is held.
    bool readChunk;
    {
        std::lock_guard<std::mutex> lk(lock);
        readChunk = op == Op::Read && readIds.count(id) != 0;
    }
    std::vector<uint8_t> payload;
    if (readChunk && outcome == ResponseOutcome::Answered && connection != nullptr) {
        payload = connection->GetResponse(id).GetPayload<std::vector<unsigned char>>();
    }

    std::optional<std::pair<int, int>> end;
    uint64_t gen;
    {
        std::lock_guard<std::mutex> lk(lock);
        gen = generation;
        const bool reading = op == Op::Read;
        auto& ids = reading ? readIds : writeIds;
        auto it = ids.find(id);
        if (op == Op::None || it == ids.end()) return;
        const std::size_t index = it->second;
        ids.erase(it);
        if (outcome == ResponseOutcome::Failed) {
            if (!error) {
                NYX_LOG(error) << "EEPROM: chunk " << id << " of the "
                               << (reading ? "read" : "write")
                               << " was refused, flagged or not answered; the operation fails";
            }
            error = true;
        } else if (reading) {
            // A reply that does not carry the bytes asked for (a refusal has none) leaves a
            // hole in the data: the read has failed even though the unit answered.
            if (payload.size() != chunks.at(index).length) {
                if (!error) {
                    NYX_LOG(error) << "EEPROM: chunk " << id << " of the read came back with "
                                   << payload.size() << " of " << chunks.at(index).length
                                   << " bytes; the operation fails";
                }
                error = true;
            }
            readParts.at(index) = std::move(payload);
        }
        if (!queuing && ids.empty()) {
            const int last = reading ? lastReadId : lastWriteId;
            const int event = error ? EEPROMEvent::Error
                                    : (reading ? EEPROMEvent::ReadDone : EEPROMEvent::WriteDone);
            end = std::make_pair(event, last);
        }
    }
    // Outcomes come on the connection's threads: the end is raised off them.
    if (end && Finish(gen)) {
        relay.Post([this, gen, end] { Raise(gen, end->first, end->second); });
    }
}

void EEPROM::Impl::EndQueuing(uint64_t gen) {
    std::optional<std::pair<int, int>> end;
    {
        std::lock_guard<std::mutex> lk(lock);
        if (gen != generation || op == Op::None) return;
        queuing = false;
        const bool reading = op == Op::Read;
        if ((reading ? readIds : writeIds).empty()) {
            // Every outcome came in while the chunks were still being queued.
            const int event = error ? EEPROMEvent::Error
                                    : (reading ? EEPROMEvent::ReadDone : EEPROMEvent::WriteDone);
            end = std::make_pair(event, reading ? lastReadId : lastWriteId);
        }
    }
    if (end) End(gen, end->first, end->second);
}

void EEPROM::Impl::End(uint64_t gen, int event, int param) {
    if (Finish(gen)) Raise(gen, event, param);
}

bool EEPROM::Impl::Finish(uint64_t gen) {
    {
        std::lock_guard<std::mutex> lk(lock);
        if (gen != generation || op == Op::None) return false;
        if (op == Op::Read) {
            // Replies come in sending order, which is address order; the parts are joined by
            // chunk position anyway so that a late report from another thread cannot reorder
            // the bytes. A failed chunk's bytes are missing.
            data.clear();
            for (const auto& part : readParts) {
                if (part) data.insert(data.end(), part->begin(), part->end());
            }
            readParts.clear();
        }
        op = Op::None;
        readIds.clear();
        writeIds.clear();
    }
    return true;
}

void EEPROM::Impl::Raise(uint64_t gen, int event, int param) {
    const std::shared_ptr<std::recursive_mutex> held = raiseLock;
    std::lock_guard<std::recursive_mutex> raise(*held);
    {
        std::lock_guard<std::mutex> lk(lock);
        if (gen != generation) return;
    }
    // A handler may destroy the object: nothing of it is touched after the raise.
    trigger.Trigger(sender, event, param);
}

EEPROM::EEPROM(NyxSystem& system) : p_(std::make_unique<Impl>(system)), system_(system) {
    Impl* impl = p_.get();
    // A chunk the unit refused or flagged was not carried out, and what a flagged read
    // carries is not the memory's: either fails the operation.
    p_->receiver = std::make_unique<ResponseReceiver>(
        p_->connection, [impl](int id, ResponseOutcome outcome) { impl->OnOutcome(id, outcome); },
        FlaggedReply::Failed);
    p_->sender = p_->receiver.get();
}

void EEPROM::Abandon() {
    p_->Begin(Impl::Op::None, {});
}

EEPROM::~EEPROM() {
    // First stop the outcomes, then the raises: both use the rest of the object.
    p_->receiver.reset();
}

int EEPROM::Read(int target, uint32_t address, uint32_t length) {
    if (RefusedForAnotherUnit(system_, "EEPROM: read")) return -1;
    if (p_->connection == nullptr || !p_->connection->IsOpen()) {
        NYX_LOG(error) << "EEPROM: read not started, the system is not connected";
        return -1;
    }
    if (!system_.GetSynthesiser().IsValid()) {
        NYX_LOG(error) << "EEPROM: read not started, no identified synthesiser";
        return 0;
    }
    const std::optional<uint8_t> fc = FunctionCodeOf(target);
    const auto plan = PlanEepromChunks(address, length);
    if (!fc || !plan) {
        NYX_LOG(error) << "EEPROM: read not started, "
                       << (!fc ? "the target is not 0, 1 or 2" : "the range goes beyond 24 bits");
        // The buffer and state are cleared as for any read; nothing is sent, no event follows.
        p_->Begin(Impl::Op::None, {});
        std::lock_guard<std::mutex> lk(p_->lock);
        p_->data.clear();
        return -1;
    }
    const uint64_t gen = p_->Begin(Impl::Op::Read, *plan);
    if (plan->empty()) {
        p_->End(gen, EEPROMEvent::ReadDone, 0);
        return 0;
    }

    ResponseReceiver& receiver = *p_->receiver;
    receiver.BeginBatch();
    int lastId = -1;
    bool refused = false;
    for (std::size_t i = 0; i < plan->size(); ++i) {
        const EepromChunk& c = (*plan)[i];
        // The address's bits 16-23 travel in CONTEXT.
        const HostReport request = ReadRequest(*fc, static_cast<uint16_t>(c.address & 0xFFFF),
                                               static_cast<uint16_t>(c.length),
                                               static_cast<uint8_t>((c.address >> 16) & 0xFF));
        const int id = p_->connection ? p_->connection->SendMsg(request) : -1;
        if (id < 1) {
            refused = true;
            break;
        }
        {
            std::lock_guard<std::mutex> lk(p_->lock);
            p_->readIds.emplace(id, i);
            if (i + 1 == plan->size()) p_->lastReadId = id;
        }
        lastId = id;
        receiver.Track(id);
    }
    receiver.EndBatch();
    if (refused) {
        NYX_LOG(error) << "EEPROM: read failed, the connection took no chunk request";
        p_->End(gen, EEPROMEvent::Error, -1);
        return -1;
    }
    p_->EndQueuing(gen);
    return lastId;
}

bool EEPROM::Write(int target, uint32_t address) {
    if (RefusedForAnotherUnit(system_, "EEPROM: write")) return false;
    if (p_->connection == nullptr || !p_->connection->IsOpen()) {
        NYX_LOG(error) << "EEPROM: write not started, the system is not connected";
        return false;
    }
    const auto refuse = [](const char* why) {
        NYX_LOG(error) << "EEPROM: write not started, " << why;
        return false;
    };
    if (!system_.GetSynthesiser().IsValid()) return refuse("no identified synthesiser");
    const std::optional<uint8_t> fc = FunctionCodeOf(target);
    if (!fc) return refuse("the target is not 0, 1 or 2");
    std::vector<uint8_t> bytes;
    {
        std::lock_guard<std::mutex> lk(p_->lock);
        bytes = p_->data;
    }
    const auto plan = bytes.size() > kEepromSpan
                          ? std::nullopt
                          : PlanEepromChunks(address, static_cast<uint32_t>(bytes.size()));
    if (!plan) return refuse("the range goes beyond 24 bits");
    const uint64_t gen = p_->Begin(Impl::Op::Write, *plan);
    if (plan->empty()) {
        p_->End(gen, EEPROMEvent::WriteDone, 0);
        return true;
    }

    ResponseReceiver& receiver = *p_->receiver;
    receiver.BeginBatch();
    bool refused = false;
    for (std::size_t i = 0; i < plan->size(); ++i) {
        const EepromChunk& c = (*plan)[i];
        const auto first = bytes.begin() + static_cast<std::ptrdiff_t>(c.offset);
        const HostReport request = WriteRequest(*fc, static_cast<uint16_t>(c.address & 0xFFFF),
                                                std::vector<uint8_t>(first, first + c.length),
                                                static_cast<uint8_t>((c.address >> 16) & 0xFF));
        if (c.endsPage) std::this_thread::sleep_for(kPagePause);
        const int id = p_->connection ? p_->connection->SendMsg(request) : -1;
        if (id < 1) {
            refused = true;
            break;
        }
        {
            std::lock_guard<std::mutex> lk(p_->lock);
            p_->writeIds.emplace(id, i);
            if (i + 1 == plan->size()) p_->lastWriteId = id;
        }
        receiver.Track(id);
    }
    receiver.EndBatch();
    if (refused) {
        NYX_LOG(error) << "EEPROM: write failed, the connection took no chunk request";
        p_->End(gen, EEPROMEvent::Error, -1);
        return false;
    }
    p_->EndQueuing(gen);
    return true;
}

void EEPROM::Subscribe(int event, IEventHandler* handler) {
    p_->trigger.Subscribe(event, handler);
}

void EEPROM::Unsubscribe(int event, IEventHandler* handler) {
    p_->trigger.Unsubscribe(event, handler);
}

void EEPROM::GetData(std::vector<uint8_t>& out) const {
    std::lock_guard<std::mutex> lk(p_->lock);
    out = p_->data;
}

// Typed access. The scalars go through the host-order byte helpers; the kit's hosts are
// little-endian, which is the order the unit keeps.
#define NYX_EEPROM_SCALAR(T)                                 \
    void EEPROM::Store(const T& v) {                         \
        std::lock_guard<std::mutex> lk(p_->lock);            \
        p_->data = ToBytes<T>(v);                            \
    }                                                        \
    T EEPROM::Load(Tag<T>) const {                           \
        std::lock_guard<std::mutex> lk(p_->lock);            \
        return FromBytes<T>(p_->data);                       \
    }                                                        \
    void EEPROM::Store(const std::vector<T>& v) {            \
        std::vector<uint8_t> bytes = VectorBytes(v);         \
        std::lock_guard<std::mutex> lk(p_->lock);            \
        p_->data = std::move(bytes);                         \
    }                                                        \
    std::vector<T> EEPROM::Load(Tag<std::vector<T>>) const { \
        std::lock_guard<std::mutex> lk(p_->lock);            \
        return VectorFrom<T>(p_->data);                      \
    }

NYX_EEPROM_SCALAR(signed char)
NYX_EEPROM_SCALAR(char)
NYX_EEPROM_SCALAR(unsigned char)
NYX_EEPROM_SCALAR(short)
NYX_EEPROM_SCALAR(unsigned short)
NYX_EEPROM_SCALAR(int)
NYX_EEPROM_SCALAR(unsigned int)
NYX_EEPROM_SCALAR(float)
NYX_EEPROM_SCALAR(double)

#undef NYX_EEPROM_SCALAR

void EEPROM::Store(const std::string& v) {
    // A C string: what follows an embedded zero is not stored.
    std::vector<uint8_t> bytes(v.c_str(), v.c_str() + std::strlen(v.c_str()));
    bytes.push_back(0);
    std::lock_guard<std::mutex> lk(p_->lock);
    p_->data = std::move(bytes);
}

std::string EEPROM::Load(Tag<std::string>) const {
    std::lock_guard<std::mutex> lk(p_->lock);
    const auto& d = p_->data;
    std::size_t n = 0;
    while (n < d.size() && d[n] != 0) ++n;
    if (n < d.size()) ++n;  // the zero belongs to the string
    return std::string(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(n));
}

EEPROMSupervisor::EEPROMSupervisor() = default;
EEPROMSupervisor::~EEPROMSupervisor() = default;

bool EEPROMSupervisor::IsBusy() const {
    return busy_.load(std::memory_order_seq_cst);
}
bool EEPROMSupervisor::HasFailed() const {
    return error_.load(std::memory_order_seq_cst);
}

void EEPROMSupervisor::Reset() {
    busy_.store(true, std::memory_order_seq_cst);
    error_.store(false, std::memory_order_seq_cst);
}

void EEPROMSupervisor::EventAction(void* /*sender*/, const int event, const int /*param*/) {
    switch (event) {
        case EEPROMEvent::ReadDone:
        case EEPROMEvent::WriteDone:
            busy_.store(false, std::memory_order_seq_cst);
            break;
        case EEPROMEvent::Error:
            error_.store(true, std::memory_order_seq_cst);
            busy_.store(false, std::memory_order_seq_cst);
            break;
        default:
            break;
    }
}

}  // namespace Nyx
