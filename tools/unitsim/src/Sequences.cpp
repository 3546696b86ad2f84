/*
 * Models how a unit's controller receives, stores and plays sequences. A create request opens a
 * build, which is filled either by one request per entry or by chunks transferred into the unit's
 * memory; a commit turns the finished build into a stored sequence and queues it. Play requests
 * then work through the queue with one timeline step per entry, raising interrupts as sequences
 * start and end. The handlers, hooks and timeline steps share one State and hold it weakly, so a
 * call that arrives after the model is gone finds nothing to act on.
 */
#include "unitsim/Sequences.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "unitsim/ControllerMemory.h"
#include "unitsim/Memory.h"

namespace Nyx::Sim {

namespace {

using namespace Sequences;

constexpr std::size_t kUuid = 16;
constexpr std::size_t kShortCreate = 18;
constexpr std::size_t kBufferCreate = 23;
constexpr std::size_t kLongBufferCreate = 27;
constexpr std::size_t kCommit = 5;
constexpr std::size_t kCommitWithTarget = 21;
constexpr std::size_t kTerminationValue = 21;
constexpr std::size_t kTerminationTarget = 37;
constexpr std::size_t kStartedPayload = 21;
constexpr uint32_t kDefaultChunk = 0x1000000;
constexpr std::size_t kBlock = 64;  // function code 18 block
// Firmware from this revision on raises the download interrupts the buffer path ends on.
constexpr uint16_t kFirstInterruptRevision = 47;
// The controller's status register: bit 0 is set while it plays, an image or a sequence.
constexpr int kControllerRegisters = Fc::ControllerRegisters;
constexpr uint16_t kStatusRegister = 54;
constexpr uint16_t kPlayingBit = 0x1;

namespace Play {
constexpr uint16_t Start = 0;
constexpr uint16_t Stop = 2;
constexpr uint16_t Pause = 3;
constexpr uint16_t Resume = 4;
}  // namespace Play

// Each known record type has one fixed payload length. An unknown type gives nullopt, which makes
// both the buffer parser and the entry requests refuse it.
std::optional<std::size_t> PayloadSize(uint8_t type) {
    switch (type) {
        case 1:
            return 29;
        case 6:
        case 7:
            return 52;
        default:
            return std::nullopt;
    }
}

// The caller must have checked that 16 bytes follow `at`; the handlers do so by comparing the
// payload size first.
Uuid UuidAt(const Bytes& b, std::size_t at) {
    Uuid u{};
    std::copy(b.begin() + static_cast<std::ptrdiff_t>(at),
              b.begin() + static_cast<std::ptrdiff_t>(at + kUuid), u.begin());
    return u;
}

void RaiseIfEnabled(UnitState& s, uint16_t type, Bytes payload = {}) {
    if (s.InterruptEnabled(type)) s.Raise(type, std::move(payload));
}

// Changes one bit and keeps the rest of the register. It stores the word directly instead of
// through a register write, whose hooks would call this function again.
void SetPlayingBit(UnitState& s, bool on) {
    RegisterSpace& regs = s.Space(kControllerRegisters);
    const uint16_t w = regs.Word(kStatusRegister);
    regs.SetWord(kStatusRegister,
                 static_cast<uint16_t>(on ? (w | kPlayingBit) : (w & ~kPlayingBit)));
}

}  // namespace

// Accepts the whole buffer or nothing. After the header each record is a type byte, a length byte
// and the payload. A short-form buffer with one type 1 and one type 6 record has 10 + 31 + 54 = 95
// bytes.
std::optional<std::vector<SequenceRecord>> ParseSequenceBuffer(const Bytes& buffer) {
    static const char kShort[8] = {'N', 'y', 'x', '_', 'S', 'E', 'Q', 0};
    static const char kLong[8] = {'N', 'y', 'x', '_', 'S', 'Q', '2', 0};
    // Ten bytes cover the tag and the 16-bit count; the long form has a 32-bit count and so needs
    // the further check for twelve.
    if (buffer.size() < 10) return std::nullopt;
    std::size_t at = 0;
    uint32_t count = 0;
    if (std::memcmp(buffer.data(), kShort, 8) == 0) {
        count = ReadLe(buffer, 8, 2);
        at = 10;
    } else if (std::memcmp(buffer.data(), kLong, 8) == 0 && buffer.size() >= 12) {
        count = ReadLe(buffer, 8, 4);
        at = 12;
    } else {
        return std::nullopt;
    }
    std::vector<SequenceRecord> records;
    while (at < buffer.size()) {
        // A single byte left over cannot hold a record header.
        if (buffer.size() - at < 2) return std::nullopt;
        const uint8_t type = buffer[at];
        const std::size_t length = buffer[at + 1];
        const auto expected = PayloadSize(type);
        // At least two bytes remain here, so the subtraction cannot wrap below zero.
        if (!expected || *expected != length || buffer.size() - at - 2 < length) {
            return std::nullopt;
        }
        const auto from = buffer.begin() + static_cast<std::ptrdiff_t>(at + 2);
        records.push_back({type, Bytes(from, from + static_cast<std::ptrdiff_t>(length))});
        at += 2 + length;
    }
    // The header's count must match exactly; a bare header with count 0 is valid and gives an
    // empty list, not nullopt.
    if (records.size() != count) return std::nullopt;
    return records;
}

// Touched only under the unit's lock: by the handlers, hooks and timeline actions, which run
// with it held, and by the model's own operations through Unit::WithState.
struct SequenceModel::State : std::enable_shared_from_this<State> {
    // The sequence being created, until its commit.
    struct Build {
        Uuid uuid{};
        uint32_t count = 0;
        bool buffer = false;
        // Entries of the request path, by index.
        std::map<uint32_t, SequenceRecord> entries;
        // The buffer path.
        uint32_t size = 0;
        // Copied from the model's setting at create, so a later SetChunkSize leaves a running
        // download alone.
        uint32_t chunk = kDefaultChunk;
        Bytes received;
        // How far the current chunk is filled, counted from the buffer's start.
        std::size_t chunkFill = 0;
        // Counts from zero; it selects the chunk that fails and the file name expected next.
        uint8_t chunkNumber = 0;
        // Once set, further transfers are ignored and the commit is refused until a new create.
        bool failed = false;
        // Holds a value only after all bytes have arrived and parsed with the announced count.
        std::optional<std::vector<SequenceRecord>> parsed;
    };

    uint32_t bufferAddress = DefaultBufferAddress;
    // With nullopt the create reply leaves the chunk size out and the default applies.
    std::optional<uint32_t> chunkSize = kDefaultChunk;
    UnitTime entryDuration = std::chrono::milliseconds(1);
    std::optional<int> failChunk;
    bool refuseCommits = false;
    uint16_t failCode = 0;
    bool showPlaying = true;

    std::optional<Build> build;
    std::vector<std::size_t> chunks;
    // Outlives the build, so ReceivedBuffer can still answer after the commit.
    Bytes lastBuffer;
    std::map<Uuid, StoredSequence> stored;
    // Holds UUIDs only; one UUID may stand in it several times.
    std::vector<Uuid> queue;

    // Playback.
    bool playing = false;
    bool paused = false;
    Uuid current{};
    // A copy taken when the sequence starts, so committing the same UUID again does not change
    // what is playing.
    std::vector<SequenceRecord> entries;
    std::size_t index = 0;
    bool stopAfterEntry = false;
    bool stopAtEnd = false;
    bool pauseAfterEntry = false;
    std::optional<Timeline::Id> step;
    // Raised whenever a sequence begins or playback goes idle; a step carrying an older number
    // does nothing.
    uint64_t generation = 0;

    bool FastDownload(const UnitState& s) const {
        return s.HasInterruptPath() &&
               s.config.controllerFirmware.revision >= kFirstInterruptRevision;
    }

    Answer Handle(UnitState& s, const Request& r) {
        switch (r.context) {
            case Context::Create:
                return r.read ? Status(s) : Create(s, r);
            case Context::QueueEntry:
                // The same context lists the queue on a read and adds an entry on a write. For
                // writes the context is also the record type, which is why 6 and 7 lead to Entry
                // as well.
                return r.read ? QueueEntry(r) : Entry(r);
            case 6:
            case 7:
                return r.read ? Answer::Refuse() : Entry(r);
            case Context::Commit:
                return r.read ? Answer::Refuse() : Commit(r);
            case Context::Termination:
                return r.read ? Answer::Refuse() : Termination(r);
            case Context::Requeue:
                return r.read ? Answer::Refuse() : Requeue(r);
            case Context::ClearQueue:
                if (r.read) return Answer::Refuse();
                queue.clear();
                return Answer::Ack();
            case Context::Record:
                return r.read ? Record() : Answer::Refuse();
            case 9:
            case 10:
                return Answer::Ack();
            default:
                return Answer::Refuse();
        }
    }

    Answer Status(const UnitState& s) const {
        // The length is capped to fit the 16-bit field; the byte after it tells whether the buffer
        // path's interrupts are available.
        Bytes b = Le16(static_cast<uint16_t>(std::min<std::size_t>(queue.size(), 0xFFFF)));
        b.push_back(FastDownload(s) ? 1 : 0);
        return Answer::Ack(b);
    }

    // The payload size selects the form. 18 bytes are a UUID and a 16-bit count for the request
    // path; 23 add the buffer's size at offset 19; 27 add a 32-bit count at offset 23. A
    // successful create replaces an unfinished build, while a refused one leaves it in place.
    Answer Create(UnitState& s, const Request& r) {
        const Bytes& p = r.payload;
        if (p.size() == kShortCreate) {
            Build b;
            b.uuid = UuidAt(p, 0);
            b.count = ReadLe(p, 16, 2);
            build = std::move(b);
            return Answer::Ack();
        }
        if (p.size() != kBufferCreate && p.size() != kLongBufferCreate) return Answer::Refuse();
        Build b;
        b.uuid = UuidAt(p, 0);
        b.buffer = true;
        b.count = ReadLe(p, 16, 2);
        b.size = ReadLe(p, 19, 4);
        if (p.size() == kLongBufferCreate) {
            // The long form carries its count at the end, so the 16-bit field must be zero.
            if (b.count != 0) return Answer::Refuse();
            b.count = ReadLe(p, 23, 4);
        }
        if (b.size == 0 || !ControllerMemory::Fits(bufferAddress, b.size)) return Answer::Refuse();
        b.chunk = chunkSize.value_or(kDefaultChunk);
        // The build must be in place before the window opens, since OpenChunkWindow reads its
        // sizes from there.
        build = std::move(b);
        chunks.clear();
        OpenChunkWindow(s);
        Bytes reply = Le32(bufferAddress);
        if (chunkSize) {
            const Bytes c = Le32(*chunkSize);
            reply.insert(reply.end(), c.begin(), c.end());
        }
        return Answer::Ack(reply);
    }

    Answer Entry(const Request& r) {
        const uint8_t type = r.context;
        // Entries may come in any order, and sending an index again replaces the earlier record. A
        // buffer build takes none of them.
        if (!build || build->buffer || r.addr >= build->count) return Answer::Refuse();
        const auto size = PayloadSize(type);
        if (!size || r.payload.size() != *size) return Answer::Refuse();
        build->entries[r.addr] = {type, r.payload};
        return Answer::Ack();
    }

    Answer Commit(const Request& r) {
        const Bytes& p = r.payload;
        // A refusal here or below leaves the build open, so the host can supply what is lacking
        // and commit again.
        if (refuseCommits || !build || (p.size() != kCommit && p.size() != kCommitWithTarget)) {
            return Answer::Refuse();
        }
        StoredSequence seq;
        seq.uuid = build->uuid;
        if (build->buffer) {
            if (build->failed || !build->parsed) return Answer::Refuse();
            seq.entries = *build->parsed;
        } else {
            // The indexes are distinct and below the count, so equal sizes mean there is no gap;
            // the map then yields them in index order.
            if (build->entries.size() != build->count) return Answer::Refuse();
            for (auto& [i, e] : build->entries) seq.entries.push_back(e);
        }
        // One action byte and a 32-bit value, followed in the longer form by a target UUID.
        seq.action = p[0];
        seq.value = ReadLe(p, 1, 4);
        if (p.size() == kCommitWithTarget) seq.target = UuidAt(p, 5);
        // Committing a known UUID replaces the stored sequence but still adds a new place to the
        // queue.
        queue.push_back(seq.uuid);
        stored[seq.uuid] = std::move(seq);
        build.reset();
        return Answer::Ack();
    }

    Answer QueueEntry(const Request& r) const {
        if (r.addr >= queue.size()) return Answer::Refuse();
        const Uuid& u = queue[r.addr];
        return Answer::Ack(Bytes(u.begin(), u.end()));
    }

    Answer Termination(const Request& r) {
        const Bytes& p = r.payload;
        if (p.size() != kTerminationValue && p.size() != kTerminationTarget) {
            return Answer::Refuse();
        }
        auto it = stored.find(UuidAt(p, 0));
        if (it == stored.end()) return Answer::Refuse();
        it->second.action = p[16];
        it->second.value = ReadLe(p, 17, 4);
        // The shorter form removes a target set earlier instead of keeping it.
        it->second.target.reset();
        if (p.size() == kTerminationTarget) it->second.target = UuidAt(p, 21);
        return Answer::Ack();
    }

    Answer Requeue(const Request& r) {
        if (r.payload.size() != kUuid) return Answer::Refuse();
        const Uuid u = UuidAt(r.payload, 0);
        // Only a stored sequence can be queued again; its entries are not sent anew.
        if (stored.count(u) == 0) return Answer::Refuse();
        queue.push_back(u);
        return Answer::Ack();
    }

    Answer Record() const {
        // The reply has 1 + 4 + 16 = 21 bytes. Index and UUID keep their last values once playback
        // has ended.
        Bytes b{0};
        const Bytes i = Le32(static_cast<uint32_t>(index));
        b.insert(b.end(), i.begin(), i.end());
        b.insert(b.end(), current.begin(), current.end());
        return Answer::Ack(b);
    }

    // A buffer chunk has landed (or part of one: the bulk path reports each announced piece).
    void OnTransferEnd(UnitState& s, const TransferEnd& e) {
        // Uploads and transfers that come after a failure or a complete parse do not touch the
        // build.
        if (e.upload || !build || !build->buffer || build->failed || build->parsed) return;
        Build& b = *build;
        // The lower bound is tested first, so the unsigned subtraction cannot wrap.
        if (e.address < bufferAddress || e.address - bufferAddress >= b.chunk) return;
        // Keeps the furthest end reached, so a repeated piece is not counted twice.
        b.chunkFill = std::max<std::size_t>(b.chunkFill, e.address - bufferAddress + e.bytes);
        // The last chunk may be shorter: a size of 2500 with chunks of 1000 expects 1000, 1000 and
        // then 500 bytes.
        const std::size_t expected =
            std::min<std::size_t>(b.chunk, b.size - static_cast<uint32_t>(b.received.size()));
        if (b.chunkFill < expected) return;
        // The transports pad a chunk to their block size; only the sequence's bytes count.
        const Bytes got = s.memory.Read(bufferAddress, expected);
        b.received.insert(b.received.end(), got.begin(), got.end());
        chunks.push_back(expected);
        b.chunkFill = 0;
        // Tested after the chunk was taken in, so a chunk made to fail still shows in the received
        // bytes and in the list of chunks.
        if (failChunk && *failChunk == b.chunkNumber) {
            b.failed = true;
            RaiseIfEnabled(s, Interrupt::DownloadError, Le16(failCode));
            return;
        }
        // The number rises and the next window opens before the interrupt, so a host that reacts
        // at once finds both ready.
        ++b.chunkNumber;
        if (b.received.size() < b.size) {
            OpenChunkWindow(s);
            RaiseIfEnabled(s, Interrupt::BufferProcessed);
            return;
        }
        lastBuffer = b.received;
        b.parsed = ParseSequenceBuffer(b.received);
        // The create request and the buffer's own header must agree on the number of records.
        if (!b.parsed || b.parsed->size() != b.count) {
            b.parsed.reset();
            b.failed = true;
            RaiseIfEnabled(s, Interrupt::DownloadError, Le16(DownloadError::Malformed));
            return;
        }
        RaiseIfEnabled(s, Interrupt::DownloadComplete);
    }

    // Function code 18 blocks of the next chunk land from the buffer's address again; the
    // window ends after the chunk's bytes, padded to whole blocks as the serial links send them.
    void OpenChunkWindow(UnitState& s) {
        const Build& b = *build;
        std::size_t expected =
            std::min<std::size_t>(b.chunk, b.size - static_cast<uint32_t>(b.received.size()));
        // An expected 500 bytes become (500 + 63) / 64 = 8 blocks, so the window spans 512.
        expected = (expected + kBlock - 1) / kBlock * kBlock;
        s.memory.OpenWindow(bufferAddress, expected, false);
    }

    // TFTP names each chunk by the sequence UUID with byte 0 raised by the chunk's number.
    std::optional<Region> Resolve(const std::string& name, bool write) const {
        if (!write || !build || !build->buffer) return std::nullopt;
        Uuid expected = build->uuid;
        // Only byte 0 changes and it wraps without a carry: 0xFF becomes 0x01 for chunk 2.
        expected[0] = static_cast<uint8_t>(expected[0] + build->chunkNumber);
        if (name != FileName(expected)) return std::nullopt;
        return Region{bufferAddress, build->chunk};
    }

    Answer PlayRequest(UnitState& s, const Request& r) {
        if (r.read) return Answer::Refuse();
        // An absent argument becomes -1: Stop then does nothing, while Pause waits for the end of
        // the entry.
        const int arg = r.payload.empty() ? -1 : r.payload[0];
        switch (r.addr) {
            case Play::Start:
                if (playing) break;
                // The request is still acknowledged; the host learns of the empty queue only
                // through the error interrupt.
                if (queue.empty()) {
                    RaiseIfEnabled(s, Interrupt::Error, Le16(1));
                    break;
                }
                stopAtEnd = false;
                BeginSequence(s);
                break;
            case Play::Stop:
                if (!playing) break;
                // Argument 0 stops now, 1 after the current entry and 2 after the sequence. A
                // paused player has no step pending that would act on the flag, so 1 stops it at
                // once too.
                if (arg == 0 || (arg == 1 && paused)) {
                    Finish(s);
                } else if (arg == 1) {
                    stopAfterEntry = true;
                } else if (arg == 2) {
                    stopAtEnd = true;
                }
                break;
            case Play::Pause:
                if (!playing || paused) break;
                if (arg == 0) {
                    // The index stays, so Resume starts the interrupted entry again with its full
                    // duration. A pause at the entry's end comes after the index has moved, so
                    // Resume goes on with the next one.
                    CancelStep(s);
                    paused = true;
                } else {
                    pauseAfterEntry = true;
                }
                break;
            case Play::Resume:
                if (!playing || !paused) break;
                paused = false;
                EnterEntry(s);
                break;
            default:
                break;
        }
        // Unknown commands and those that do not suit the current state are acknowledged as well.
        return Answer::Ack();
    }

    void BeginSequence(UnitState& s) {
        // The queue must not be empty; both callers check that first.
        current = queue.front();
        auto it = stored.find(current);
        // A queued UUID with nothing stored plays as an empty sequence: it starts and finishes at
        // once.
        entries = it == stored.end() ? std::vector<SequenceRecord>{} : it->second.entries;
        index = 0;
        playing = true;
        // Paused or not, a sequence under way keeps the controller playing.
        if (showPlaying) SetPlayingBit(s, true);
        paused = stopAfterEntry = pauseAfterEntry = false;
        ++generation;
        // A zero byte, the entry count and the UUID make up the 21 bytes.
        Bytes started{0};
        const Bytes n = Le32(static_cast<uint32_t>(entries.size()));
        started.insert(started.end(), n.begin(), n.end());
        started.insert(started.end(), current.begin(), current.end());
        started.resize(kStartedPayload, 0);
        RaiseIfEnabled(s, Interrupt::Started, started);
        EnterEntry(s);
    }

    void EnterEntry(UnitState& s) {
        // Also reached on Resume after a pause that followed the last entry, which then ends the
        // sequence.
        if (index >= entries.size()) {
            EndSequence(s);
            return;
        }
        const SequenceRecord& e = entries[index];
        if (e.type == 7 && e.payload.size() > 19) RaiseIfEnabled(s, Interrupt::Tone, Le16(e.payload[19]));
        std::weak_ptr<State> self = weak_from_this();
        const uint64_t gen = generation;
        // The step holds the state weakly and remembers its generation, so it has no effect once
        // the model is gone or another run has begun.
        step = s.timeline.After(entryDuration, [self, gen](UnitState& st) {
            auto me = self.lock();
            if (me && me->generation == gen) me->EntryDone(st);
        });
    }

    void EntryDone(UnitState& s) {
        // The step has fired, so its id is dropped before anything can try to cancel it.
        step.reset();
        // Raised before the flags are looked at, so the Finished interrupt counts the entry just
        // played. If a stop and a pause are both waiting, the stop wins.
        ++index;
        if (stopAfterEntry) {
            Finish(s);
        } else if (pauseAfterEntry) {
            pauseAfterEntry = false;
            paused = true;
        } else {
            EnterEntry(s);
        }
    }

    void EndSequence(UnitState& s) {
        RaiseIfEnabled(s, Interrupt::Finished, Le16(static_cast<uint16_t>(index)));
        // The host or SetQueue may have changed the queue during play, so the front is removed
        // only if it is still this sequence.
        if (!queue.empty() && queue.front() == current) queue.erase(queue.begin());
        if (stopAtEnd || queue.empty()) {
            Idle(s);
            return;
        }
        // Empty sequences end inside this call, so a row of them nests one level for each.
        BeginSequence(s);
    }

    void Finish(UnitState& s) {
        // Unlike EndSequence this leaves the queue alone, so a stopped sequence still at the front
        // plays from its first entry on the next Start.
        RaiseIfEnabled(s, Interrupt::Finished, Le16(static_cast<uint16_t>(index)));
        Idle(s);
    }

    void Idle(UnitState& s) {
        CancelStep(s);
        // When nothing was playing the bit is left as found.
        if (playing) SetPlayingBit(s, false);
        playing = paused = false;
        stopAfterEntry = stopAtEnd = pauseAfterEntry = false;
        ++generation;
    }

    void CancelStep(UnitState& s) {
        if (step) s.timeline.Cancel(*step);
        step.reset();
    }
};

SequenceModel::SequenceModel(Unit& unit) : unit_(unit), state_(std::make_shared<State>()) {
    // The callbacks get a weak pointer; a shared one would keep the state alive for as long as the
    // unit holds them.
    std::weak_ptr<State> weak = state_;
    unit_.SetBuiltin(Sequences::Fc, [weak](UnitState& s, const Request& r) {
        auto st = weak.lock();
        return st ? st->Handle(s, r) : Answer::Refuse();
    });
    unit_.SetBuiltin(Sequences::PlayFc, [weak](UnitState& s, const Request& r) {
        auto st = weak.lock();
        return st ? st->PlayRequest(s, r) : Answer::Refuse();
    });
    unit_.WithState([&](UnitState& s) {
        hook_ = s.memory.AddHook([weak](UnitState& st, const TransferEnd& e) {
            if (auto me = weak.lock()) me->OnTransferEnd(st, e);
        });
        resolver_ = s.memory.AddResolver(
            [weak](UnitState&, const std::string& name, bool write) -> std::optional<Region> {
                auto me = weak.lock();
                return me ? me->Resolve(name, write) : std::nullopt;
            });
        // The host writes the status register's other bits (downloads, the fast clock); the
        // playing bit stays the controller's.
        s.registerHooks.emplace(std::make_pair(kControllerRegisters, uint32_t{kStatusRegister}),
                                [weak](UnitState& st, uint32_t, uint16_t) {
                                    // Runs after the host's word has been stored and puts the
                                    // playing bit back to the model's value.
                                    auto me = weak.lock();
                                    if (me) SetPlayingBit(st, me->playing && me->showPlaying);
                                });
    });
}

SequenceModel::~SequenceModel() {
    unit_.WithState([this](UnitState& s) {
        // Going idle first cancels the pending step and clears the playing bit while the state
        // still exists. The hook on the status register remains, but its weak pointer then yields
        // nothing.
        state_->Idle(s);
        s.memory.Remove(hook_);
        s.memory.Remove(resolver_);
    });
    unit_.SetBuiltin(Sequences::Fc, {});
    unit_.SetBuiltin(Sequences::PlayFc, {});
}

void SequenceModel::SetBufferAddress(uint32_t address) {
    // The address is read afresh for each window and transfer, so set it before a download starts;
    // an open window stays where it is.
    unit_.WithState([&](UnitState&) { state_->bufferAddress = address; });
}

void SequenceModel::SetChunkSize(std::optional<uint32_t> bytes) {
    // Takes effect with the next buffer create.
    unit_.WithState([&](UnitState&) { state_->chunkSize = bytes; });
}

void SequenceModel::FailChunk(std::optional<int> chunk, uint16_t code) {
    unit_.WithState([&](UnitState&) {
        // The chunk number counts from zero and nullopt turns the failure off; the code travels
        // with the DownloadError interrupt.
        state_->failChunk = chunk;
        state_->failCode = code;
    });
}

void SequenceModel::RefuseCommits(bool refuse) {
    unit_.WithState([&](UnitState&) { state_->refuseCommits = refuse; });
}

void SequenceModel::SetEntryDuration(UnitTime duration) {
    // A step already planned keeps its old duration; the next entry uses the new one.
    unit_.WithState([&](UnitState&) { state_->entryDuration = duration; });
}

void SequenceModel::ShowPlayingBit(bool show) {
    unit_.WithState([&](UnitState& s) {
        state_->showPlaying = show;
        // The register follows at once, without waiting for the next start or stop.
        SetPlayingBit(s, state_->playing && show);
    });
}

std::optional<StoredSequence> SequenceModel::Stored(const Uuid& uuid) const {
    return unit_.WithState([&](UnitState&) -> std::optional<StoredSequence> {
        auto it = state_->stored.find(uuid);
        if (it == state_->stored.end()) return std::nullopt;
        return it->second;
    });
}

std::vector<Uuid> SequenceModel::Queue() const {
    return unit_.WithState([&](UnitState&) { return state_->queue; });
}

void SequenceModel::SetQueue(const std::vector<Uuid>& queue) {
    // The UUIDs are not checked against the stored sequences.
    unit_.WithState([&](UnitState&) { state_->queue = queue; });
}

std::vector<std::size_t> SequenceModel::Chunks() const {
    return unit_.WithState([&](UnitState&) { return state_->chunks; });
}

Bytes SequenceModel::ReceivedBuffer() const {
    return unit_.WithState([&](UnitState&) {
        // An open build comes first, even if it has received nothing yet; otherwise this is the
        // last buffer that arrived in full.
        return state_->build ? state_->build->received : state_->lastBuffer;
    });
}

bool SequenceModel::Playing() const {
    // Stays true during a pause.
    return unit_.WithState([&](UnitState&) { return state_->playing; });
}

bool SequenceModel::Paused() const {
    return unit_.WithState([&](UnitState&) { return state_->paused; });
}

std::optional<Uuid> SequenceModel::PlayingSequence() const {
    return unit_.WithState([&](UnitState&) -> std::optional<Uuid> {
        // The last UUID is kept after playback ends, so the flag decides whether it counts.
        if (!state_->playing) return std::nullopt;
        return state_->current;
    });
}

}  // namespace Nyx::Sim
