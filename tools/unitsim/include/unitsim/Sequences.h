#pragma once
// Sequences as the controller keeps and plays them (function codes 23 and 24), on the unit's
// clock:
//
// - function code 23 read CONTEXT 0 is the status: the queue's length (16-bit), then 1 when the
//   unit can take a sequence buffer by memory transfer, which it can only while its reports
//   reach the host (UnitState::HasInterruptPath) and its firmware raises them (revision > 46);
// - a create (write CONTEXT 0) of 18 bytes starts a sequence whose entries follow one request
//   each (CONTEXT = entry type, ADDR = index); one of 23 or 27 bytes announces a sequence
//   buffer and answers with the buffer's address and the chunk size. The buffer then arrives in
//   chunks, all at that address (a TFTP chunk is named by the sequence UUID with byte 0 raised
//   by the chunk's number); after each chunk the unit raises interrupt 8 (buffer processed),
//   after the last 7 (complete), or 6 with a code when the buffer does not parse;
// - a commit (CONTEXT 2, 5 or 21 bytes) stores the sequence with its termination and puts it
//   at the end of the queue; an incomplete or malformed sequence is refused;
// - CONTEXT 1 read gives the queue entry at ADDR, 3 changes a stored sequence's termination, 4
//   queues a stored sequence again, 5 clears the queue, 8 reads the play record (byte 0, the
//   entry being played, the sequence's UUID), 9 and 10 are accepted;
// - function code 24 plays the queue: ADDR 0 starts, 2 stops (payload 0 at once, 1 after the
//   entry playing, 2 at the end of the sequence), 3 pauses (0 at once, 1 after the entry), 4
//   resumes, 1 is accepted. Each entry plays for a fixed time; the unit raises 1 (21 bytes:
//   0, entry count, UUID) when a sequence starts, 5 (the tone index) when a tone entry starts, 2
//   (entries played) when a sequence ends and 3 (code 1) for a start with nothing queued.
//   While a sequence is under way (paused included), bit 0 of the controller's status register
//   54 is set, as while an image plays, unless the model plays a controller that leaves it
//   clear during sequence playback (ShowPlayingBit).
//
// Every interrupt is raised only while its bit of the interrupt mask is set, so that a report
// of an earlier download or playback never reaches a later listener.
//
// Installed on demand, as the built-in behaviour of function codes 23 and 24.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "unitsim/Codec.h"
#include "unitsim/ImageTable.h"
#include "unitsim/Timeline.h"
#include "unitsim/Unit.h"

namespace Nyx::Sim {

namespace Sequences {
constexpr int Fc = 23;
constexpr int PlayFc = 24;
namespace Context {
constexpr uint8_t Create = 0;  // also the status read
constexpr uint8_t QueueEntry = 1;
constexpr uint8_t Commit = 2;
constexpr uint8_t Termination = 3;
constexpr uint8_t Requeue = 4;
constexpr uint8_t ClearQueue = 5;
constexpr uint8_t Record = 8;
}  // namespace Context
namespace Interrupt {
constexpr uint16_t Started = 1;
constexpr uint16_t Finished = 2;
constexpr uint16_t Error = 3;
constexpr uint16_t Tone = 5;
constexpr uint16_t DownloadError = 6;
constexpr uint16_t DownloadComplete = 7;
constexpr uint16_t BufferProcessed = 8;
}  // namespace Interrupt
// Codes of interrupt 6.
namespace DownloadError {
constexpr uint16_t Malformed = 1;
constexpr uint16_t TooLong = 2;
}  // namespace DownloadError
constexpr uint32_t DefaultBufferAddress = 0x00100000;
}  // namespace Sequences

struct SequenceRecord {
    uint8_t type = 0;
    Bytes payload;
    bool operator==(const SequenceRecord& o) const {
        return type == o.type && payload == o.payload;
    }
};

// A sequence as the controller stores it.
struct StoredSequence {
    Uuid uuid{};
    std::vector<SequenceRecord> entries;
    uint8_t action = 0;
    uint32_t value = 0;
    std::optional<Uuid> target;
};

// The entries of a sequence buffer (marker, count, then type, length and payload of each), or
// nothing when it is malformed: unknown marker, a count that disagrees with the records, a
// payload length that is not the type's, or bytes left over.
std::optional<std::vector<SequenceRecord>> ParseSequenceBuffer(const Bytes& buffer);

class SequenceModel {
  public:
    // Installs the model on the unit, which must outlive it.
    explicit SequenceModel(Unit& unit);
    // Restores the plain behaviour of function codes 23 and 24; a playback is forgotten.
    ~SequenceModel();
    SequenceModel(const SequenceModel&) = delete;
    SequenceModel& operator=(const SequenceModel&) = delete;

    // What the buffer create answers: the address, and the chunk size (none: a 4-byte reply
    // without it).
    void SetBufferAddress(uint32_t address);
    void SetChunkSize(std::optional<uint32_t> bytes);
    // The chunk of that number (from 0) of every later buffer is answered by interrupt 6 with
    // the code, as a controller that could not take it; none: every chunk is taken.
    void FailChunk(std::optional<int> chunk, uint16_t code = 0);
    // Every later commit is refused, as by a controller out of sequence memory.
    void RefuseCommits(bool refuse);
    // How long one entry plays.
    void SetEntryDuration(UnitTime duration);
    // False: a controller that never sets the status register's playing bit while a sequence
    // plays (nothing obliges it to).
    void ShowPlayingBit(bool show);

    std::optional<StoredSequence> Stored(const Uuid& uuid) const;
    std::vector<Uuid> Queue() const;
    void SetQueue(const std::vector<Uuid>& queue);
    // Byte counts of the buffer chunks taken so far, and the bytes of the buffer received.
    std::vector<std::size_t> Chunks() const;
    Bytes ReceivedBuffer() const;

    bool Playing() const;
    bool Paused() const;
    std::optional<Uuid> PlayingSequence() const;

  private:
    struct State;
    Unit& unit_;
    std::shared_ptr<State> state_;
    int hook_ = 0;
    int resolver_ = 0;
};

}  // namespace Nyx::Sim
