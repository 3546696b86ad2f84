// Sending new firmware, given as Intel HEX text, to one of a unit's boards.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>

#include "nyx/Export.h"
#include "nyx/messages/IEventHandler.h"

namespace Nyx {

class NyxSystem;

/// Events of a `FirmwareUpgrade`, raised on its worker thread with the upgrade object as sender
/// and parameter 0 (int form of `IEventHandler::EventAction`). The events of the status read
/// that ends a run, and the kit's own `Failed`, come after the run is free and the board has
/// been told to leave upgrade mode.
namespace FirmwareUpgradeEvent {
enum Event : int {
    Failed = 0,  ///< the run failed: the board reported it, or the kit gave the run up
    Done = 1,    ///< the board reported the image complete
    StatusBit0Changed = 2,
    StatusBit1Changed = 3,
    StatusBit2Changed = 4,
    StatusBit3Changed = 5,
    StatusBit4Changed = 6,  ///< bit 4: the board accepts data (unless bit 5 is set)
    StatusBit5Changed = 7,  ///< bit 5: the board is busy
    StatusBit6Changed = 8,
    StatusBit7Changed = 9,
};
}  // namespace FirmwareUpgradeEvent

/// The status bits a board last reported during an upgrade.
class FirmwareUpgradeStatus {
  public:
    /// The status byte as the board reported it.
    explicit FirmwareUpgradeStatus(uint8_t bits = 0) : bits_(bits) {}
    /// The whole byte.
    uint8_t Bits() const { return bits_; }
    /// Each bit of the byte (see `FirmwareUpgradeEvent` for the meaning of bits 4 and 5).
    bool Bit0() const { return Get(0); }
    bool Bit1() const { return Get(1); }
    bool Bit2() const { return Get(2); }
    bool Bit3() const { return Get(3); }
    bool Bit4() const { return Get(4); }
    bool Bit5() const { return Get(5); }
    bool Bit6() const { return Get(6); }
    bool Bit7() const { return Get(7); }

  private:
    bool Get(int bit) const { return (bits_ >> bit) & 1u; }
    uint8_t bits_;
};

/// The error bits a board last reported; bit 0 is also set by the kit when the image text could
/// not be read or failed its checks. Bits 1 and 2 carry nothing.
class FirmwareUpgradeErrors {
  public:
    /// The error byte as the board reported it, or as the kit set it.
    explicit FirmwareUpgradeErrors(uint8_t bits = 0) : bits_(bits) {}
    /// The whole byte.
    uint8_t Bits() const { return bits_; }
    /// Each bit of the byte that carries something.
    bool Bit0() const { return Get(0); }
    bool Bit3() const { return Get(3); }
    bool Bit4() const { return Get(4); }
    bool Bit5() const { return Get(5); }
    bool Bit6() const { return Get(6); }
    bool Bit7() const { return Get(7); }

  private:
    bool Get(int bit) const { return (bits_ >> bit) & 1u; }
    uint8_t bits_;
};

/// Why a run ended other than with the board's done; read with `FirmwareUpgrade::GetFailure`.
/// Each is logged once, at error severity.
enum class FirmwareUpgradeFailure : int {
    None = 0,           ///< no failure: never started, running, or done
    BoardFailed,        ///< the board reported the run failed (its error bits say more)
    FileUnreadable,     ///< the image stream could not be read
    FileNotIntelHex,    ///< the text holds lines but not one Intel HEX record
    FileBadRecord,      ///< a record with a bad digit, length, checksum or type
    FileNoData,         ///< the text holds no data
    FileNoEnd,          ///< the text has no end-of-file record (it was cut)
    FileNotContiguous,  ///< the data records leave a gap or overlap
    FileDataAfterEnd,   ///< records follow the end-of-file record
    ImageTooLarge,      ///< the image is larger than the board's
    BlockRefused,       ///< the board did not take a data block in good order
    LinkLost,           ///< the connection closed (opened again since or not)
    Stalled,            ///< the board answered but took no data for too long
    NoAnswer,           ///< the board stopped answering on an open connection
    Aborted,            ///< the run was cut short on the kit's side (an event handler threw)
    BeginRefused,       ///< the board refused or flagged the command that begins the run
};

/// Sends a firmware image to the synthesiser (target 0) or the controller (any other target).
///
/// A worker thread runs each upgrade. It first reads the whole text from the stream and checks
/// it; a text that is not whole, contiguous Intel HEX no larger than the board's image is
/// refused before the board hears anything (failed and done set, error bit 0). Lines that do
/// not begin with ':' (comments, an end-of-file mark, NUL padding) carry no data and are passed
/// over. Then it puts the
/// board into upgrade mode and, once the board has taken the command that begins the run in good
/// order, whenever the board accepts data, writes the image in blocks of 16 to 64 bytes that
/// fit the board's free space, polling the status every 25 ms while the board is not ready.
/// After the image the worker sends zero blocks while the board still takes data, up to the
/// image size the board asked for. A run ends when the board reports done or failed, or when
/// the kit gives it up: a begin command the board refused, flagged or did not answer (no data is
/// sent then), a data block the board does not take in good order, a lost link, a board that
/// stops answering for a few of the connection's time-outs, or one that answers (any complete
/// reply counts, a refused or flagged one too) but takes no data for a bound derived from the
/// image size. Every end but done raises `FirmwareUpgradeEvent::Failed` after setting the reason
/// `GetFailure` returns, so a caller waiting for event 0 or 1 always hears one. Every run ends
/// by telling the board to leave upgrade mode; when the board does not take that command in
/// good order one error line says that it may still be in its upgrade mode (the events stay as
/// the board's status gave them).
///
/// Threads: every event is raised on the worker thread, never on a connection's thread, with no
/// lock of this object held. A handler may make blocking kit calls; a handler of the end (`Done`
/// or `Failed`) may call `Start` or `Resume` at once, since the run is free before its end is
/// raised, and the new run begins when the handler returns. A handler may destroy this object:
/// the destructor then has the board leave upgrade mode at once, the worker ends the run on its
/// own once the handler returns, sending nothing more, and no handler is called after the
/// destructor has returned.
class NYX_API FirmwareUpgrade {
  public:
    /// Image size assumed while the board has not told its own.
    static constexpr uint32_t kDefaultImageSize = 0x220000;

    /// Starts the worker, which waits for a start; sends nothing. The system and the stream are
    /// borrowed and must outlive the object; the stream is read forward only.
    FirmwareUpgrade(NyxSystem& system, std::istream& image);
    /// Ends a run in progress (leaving the board's upgrade mode) and joins the worker, raising
    /// nothing more; from a handler it returns at once.
    ~FirmwareUpgrade();
    FirmwareUpgrade(const FirmwareUpgrade&) = delete;
    FirmwareUpgrade& operator=(const FirmwareUpgrade&) = delete;

    /// Begins a run with the text from the stream's current position to its end, after reading
    /// the image size the board expects. False, sending nothing and logging why in one line,
    /// without an open connection, without a valid controller, without a valid synthesiser
    /// (target 0), when the target board cannot be upgraded remotely, or while a run is in
    /// progress; no event follows.
    bool Start(int target);
    /// As `Start`, but tells the board to go on with the image it has (after a failed run) and
    /// keeps the byte count; the image size is the one read by the last `Start`. The image the
    /// last accepted run read goes on from where that run stopped taking it; without one the
    /// stream is read as for `Start`.
    bool Resume(int target);

    /// True once the last run failed, as the board reported or the kit gave it up; cleared by the
    /// next accepted `Start` or `Resume`.
    bool HasFailed() const;
    /// Why the last run failed; `FirmwareUpgradeFailure::None` unless it has.
    FirmwareUpgradeFailure GetFailure() const;
    /// True once the board reported the last run complete, or the image text was refused (with
    /// failed set); cleared by the next accepted `Start` or `Resume`.
    bool IsDone() const;
    /// The status and error bits the board last reported in this run; zero at its start.
    FirmwareUpgradeStatus GetStatus() const;
    FirmwareUpgradeErrors GetErrors() const;
    /// Bytes of the image written to the board (zero blocks after it do not count).
    uint32_t GetBytesSent() const;
    /// The image size the board reported, or `kDefaultImageSize` before one was read.
    uint32_t GetImageSize() const;

    /// Events 0 to 9 (`FirmwareUpgradeEvent`).
    void Subscribe(int event, IEventHandler* handler);
    void Unsubscribe(int event, IEventHandler* handler);

  private:
    struct NYX_LOCAL Impl;
    std::unique_ptr<Impl> p_;
};

}  // namespace Nyx
