// The one face of every long download of a data set into a unit.
#pragma once

namespace Nyx {

/// A download of one data set (an image, a compensation table, a tone buffer) into a connected
/// unit, with a read-back verification. Everything runs on the implementation's own threads:
/// the calls return at once and the outcome arrives as events of the implementation's trigger,
/// which callers subscribe to through the implementation.
///
/// Every start that returns true is followed by exactly one end event; a start that cannot run
/// returns false and logs one line saying why. Events come on the implementation's own threads
/// (an end a start can tell at once may come on the calling thread, before the start returns),
/// never on a connection's thread: a handler may call the kit, blocking calls included, and may
/// start this object's download or verification again as soon as it hears the end, and may
/// subscribe and unsubscribe as `IEventTrigger` says, but must not destroy the object that calls
/// it.
///
/// Calling order: construct on a system and the data set; subscribe; `StartDownload`; wait for
/// the finished or failure event; `StartVerify`; wait for the verify outcome; `GetVerifyError`
/// until -1; unsubscribe; delete (through this interface if wanted: the destructor stops the
/// implementation's workers).
class IBulkTransfer {
  public:
    /// Implementations stop their workers before they are gone (each says how).
    virtual ~IBulkTransfer() = default;

    /// Begins the download. False when nothing was started (no identified board, the unit cannot
    /// take the data now, or this object's previous download still runs); true when it is under
    /// way, or when the unit already holds the data set and the finished event has been raised.
    virtual bool StartDownload() = 0;
    /// Begins the read-back verification; false when the implementation has none or cannot start
    /// one now. Clears the failing addresses of the previous verification first.
    virtual bool StartVerify() = 0;
    /// Removes and returns the oldest failing block address of the last verification, -1 when
    /// none is left. Meant for after the verification's outcome event.
    virtual int GetVerifyError() = 0;

  protected:
    /// For implementations only.
    IBulkTransfer() = default;
    IBulkTransfer(const IBulkTransfer&) = default;
    IBulkTransfer& operator=(const IBulkTransfer&) = default;
};

}  // namespace Nyx
