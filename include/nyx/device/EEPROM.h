// Access to a unit's three non-volatile memories.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nyx/Export.h"
#include "nyx/messages/IEventHandler.h"

namespace Nyx {

class NyxSystem;

/// Events of an `EEPROM` object; each carries the message id of the operation's final chunk
/// (int form of `IEventHandler::EventAction`).
namespace EEPROMEvent {
enum Event : int {
    ReadDone = 0,   ///< every chunk of a read answered
    WriteDone = 1,  ///< every chunk of a write answered
    Error = 2,      ///< the read or write ended and some chunk of it failed (was not queued,
                    ///< refused, flagged or not answered, or a read's reply was short)
};
}  // namespace EEPROMEvent

/// Reads and writes EEPROM targets 0, 1 and 2 of a unit (24-bit byte addresses).
///
/// A transfer is cut into chunks of at most 64 bytes that never cross a 1024-byte page, and all
/// chunks are queued at once: `Read` and `Write` return as soon as they are queued and the end
/// of the operation is announced by an `EEPROMEvent`. One operation at a time per object: wait
/// for its end event before the next; starting one forgets the one before, whose end then no
/// longer comes.
///
/// Threads: an end decided by the unit's answers is raised on a thread of the object, never on
/// a connection's thread; an end decided while `Read` or `Write` queues the chunks (nothing to
/// transfer, a chunk refused, every chunk answered before the last was queued) is raised on the
/// calling thread before the call returns. No lock of the object is held but the one that keeps
/// the ends of operations in order. A handler may make blocking kit calls and may start the next
/// read or write at once (the data of a read are in place before its end is raised), and may
/// destroy the object, on whichever thread it runs: no handler is called after the destructor
/// has returned.
///
/// Nothing to transfer (a read of length 0, a write of an empty buffer) sends nothing and raises
/// the done event at once with parameter 0. On a closed connection nothing starts: the call
/// logs why in one line and no event follows. A chunk that cannot be queued (the connection
/// closed while the chunks were queued) ends the operation at once with `EEPROMEvent::Error`
/// and parameter -1.
class NYX_API EEPROM {
  public:
    /// Subscribes to the system's connection; sends nothing. The system must outlive the object.
    explicit EEPROM(NyxSystem& system);
    /// Stops taking the connection's chunk replies, then stops raising events.
    ~EEPROM();
    EEPROM(const EEPROM&) = delete;
    EEPROM& operator=(const EEPROM&) = delete;

    /// Queues the read of `length` bytes of the target from the address on. Returns the message
    /// id of the final chunk (an end event follows). 0 has two meanings: without a valid
    /// synthesiser nothing is sent and no event follows; for a length of 0 nothing is sent and
    /// `EEPROMEvent::ReadDone` follows, with parameter 0. -1 on a closed connection (one log
    /// line), for a target other than 0, 1, 2 or a range beyond 24 bits, all with no event; and
    /// for a chunk the connection refused, when `EEPROMEvent::Error` follows.
    int Read(int target, std::uint32_t address, std::uint32_t length);
    /// Queues the write of the whole data buffer (`SetData`) from the address on. Write chunks
    /// that end at a page boundary are sent 50 ms late, on the calling thread, so that the
    /// memory has finished its page. False when the connection is closed (one log line), the
    /// system has no valid synthesiser, the target is not 0, 1 or 2 or the range goes beyond 24
    /// bits (no event follows), or a chunk was refused (`EEPROMEvent::Error` follows).
    bool Write(int target, std::uint32_t address);

    /// Events 0, 1 and 2 (`EEPROMEvent`).
    void Subscribe(int event, IEventHandler* handler);
    void Unsubscribe(int event, IEventHandler* handler);

    /// Replaces the data buffer with the value's little-endian bytes: scalars (signed char, char,
    /// unsigned char, short, unsigned short, int, unsigned int, float, double), vectors of them
    /// (element after element) and strings (the characters up to the first zero, then a zero).
    template <typename T>
    void SetData(const T& value) {
        Store(value);
    }
    /// Decodes the data buffer: a scalar from its first bytes (0 when the buffer is too short), a
    /// vector from consecutive elements (a trailing partial element is dropped), a string from
    /// the bytes up to and including the first zero (the whole buffer without one).
    template <typename T>
    T GetData() const {
        return Load(Tag<T>{});
    }
    /// The bytes of the data buffer, e.g. those collected by the last read, in address order.
    void GetData(std::vector<std::uint8_t>& out) const;

  private:
    friend class EepromSession;
    /// Forgets the operation in progress: its late chunk outcomes and its end no longer count.
    void Abandon();

    template <typename T>
    struct Tag {};

    /// `SetData` and `GetData` for each type: the encoding and decoding they describe.
    void Store(const signed char& v);
    void Store(const char& v);
    void Store(const unsigned char& v);
    void Store(const short& v);
    void Store(const unsigned short& v);
    void Store(const int& v);
    void Store(const unsigned int& v);
    void Store(const float& v);
    void Store(const double& v);
    void Store(const std::vector<signed char>& v);
    void Store(const std::vector<char>& v);
    void Store(const std::vector<unsigned char>& v);
    void Store(const std::vector<short>& v);
    void Store(const std::vector<unsigned short>& v);
    void Store(const std::vector<int>& v);
    void Store(const std::vector<unsigned int>& v);
    void Store(const std::vector<float>& v);
    void Store(const std::vector<double>& v);
    void Store(const std::string& v);
    signed char Load(Tag<signed char>) const;
    char Load(Tag<char>) const;
    unsigned char Load(Tag<unsigned char>) const;
    short Load(Tag<short>) const;
    unsigned short Load(Tag<unsigned short>) const;
    int Load(Tag<int>) const;
    unsigned int Load(Tag<unsigned int>) const;
    float Load(Tag<float>) const;
    double Load(Tag<double>) const;
    std::vector<signed char> Load(Tag<std::vector<signed char>>) const;
    std::vector<char> Load(Tag<std::vector<char>>) const;
    std::vector<unsigned char> Load(Tag<std::vector<unsigned char>>) const;
    std::vector<short> Load(Tag<std::vector<short>>) const;
    std::vector<unsigned short> Load(Tag<std::vector<unsigned short>>) const;
    std::vector<int> Load(Tag<std::vector<int>>) const;
    std::vector<unsigned int> Load(Tag<std::vector<unsigned int>>) const;
    std::vector<float> Load(Tag<std::vector<float>>) const;
    std::vector<double> Load(Tag<std::vector<double>>) const;
    std::string Load(Tag<std::string>) const;

    struct NYX_LOCAL Impl;
    std::unique_ptr<Impl> p_;
    NyxSystem& system_;
};

/// Ready-made handler of an `EEPROM`'s events: subscribe it to events 1, 0 and 2, `Reset` it
/// before each operation and poll `IsBusy` until it is false; `HasFailed` then tells the
/// outcome. The error flag is stored before busy clears, so a caller that sees busy false
/// reads the final error value.
class NYX_API EEPROMSupervisor : public IEventHandler {
  public:
    /// Busy and not failed until its first end event.
    EEPROMSupervisor();
    ~EEPROMSupervisor() override;

    /// True from construction or `Reset` until a done or error event.
    bool IsBusy() const;
    /// True when an error event came since construction or `Reset`.
    bool HasFailed() const;
    /// busy := true, then error := false.
    void Reset();

    using IEventHandler::EventAction;
    /// Records the event: done (0, 1) clears busy; error (2) sets the error flag, then clears busy.
    void EventAction(void* sender, const int event, const int param) override;

  private:
    std::atomic<bool> busy_{true};
    std::atomic<bool> error_{false};
};

}  // namespace Nyx
