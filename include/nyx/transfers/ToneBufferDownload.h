// Download of a tone buffer into the synthesiser's tone registers, and its storage as a file.
#pragma once

#include <memory>
#include <string>

#include "nyx/Export.h"
#include "nyx/data/ToneBuffer.h"
#include "nyx/data/IBulkTransfer.h"
#include "nyx/transfers/ToneBufferEvent.h"

namespace Nyx {

class IEventHandler;
class NyxSystem;

/// Writes entries of a tone buffer into the synthesiser: per entry, register 32 takes the
/// entry's bytes and register 25 the entry's index in the buffer, which commits it there.
///
/// Per entry, the index goes out once the unit has taken the entry's bytes (a commit after bytes
/// it refused would commit what register 32 held before); pairs go 5 ms apart, and after every
/// 32 entries the download waits until the unit has answered everything sent. The outcome
/// arrives as one `ToneBufferEvent` on the download's own thread: `DownloadFinished` once the
/// unit has answered every request of the range, or `DownloadError` with the message id of the
/// first request that failed (a write the unit refused or flagged with its error bit, one whose
/// reply came back corrupted or not at all, or -1 for one the connection would not queue), after
/// which nothing more of the range is sent and no other event of it comes. Every start that
/// returns true ends with exactly one of the two; for an empty range `DownloadFinished` follows at
/// once. A start that cannot run (no open connection, no identified synthesiser, a range not of
/// this buffer, a pass still sending) returns false and logs one line saying why.
///
/// Handlers run on the download's own event thread, never on a connection's thread. A handler
/// may call the kit, blocking calls included, and may start this download again (a pass is free
/// once its last request is sent or it has ended, before its end is raised). It may subscribe
/// and unsubscribe as `IEventTrigger` says, and may destroy the download: the event thread then
/// ends on its own once the handler returns, and no handler is called after the destructor has
/// returned.
///
/// There is no read-back: `StartVerify` is always false (and logs so) and `GetVerifyError`
/// always -1.
///
/// The system and the buffer are borrowed and must outlive the download; the entries of a range
/// are converted when its download starts, so later changes of the buffer do not reach it.
class NYX_API ToneBufferDownload : public IBulkTransfer {
  public:
    /// A download of the buffer to the system's synthesiser; nothing is sent until a start.
    ToneBufferDownload(NyxSystem& system, ToneBuffer& buffer);
    /// Stops the download, leaving the rest of a running pass unsent; no handler of this
    /// download is called once it returns.
    ~ToneBufferDownload() override;
    ToneBufferDownload(const ToneBufferDownload&) = delete;
    ToneBufferDownload& operator=(const ToneBufferDownload&) = delete;

    /// The whole buffer, entries 0 to 255.
    bool StartDownload() override;
    /// The entries in [first, last) of the buffer the download was built on. False without an
    /// identified synthesiser, while a pass is still sending, or for iterators of another
    /// buffer or a reversed range.
    bool StartDownload(ToneBuffer::const_iterator first, ToneBuffer::const_iterator last);
    /// That one entry.
    bool StartDownload(ToneBuffer::const_iterator entry);
    /// A tone buffer is not read back: always false, with a warning logged.
    bool StartVerify() override;
    /// Always -1.
    int GetVerifyError() override;

    /// Adds or removes a handler of a `ToneBufferEvent`; as `IEventTrigger`.
    void Subscribe(int event, IEventHandler* handler);
    void Unsubscribe(int event, IEventHandler* handler);

    /// Writes the whole buffer as a tone-buffer file (type 2) on the synthesiser: the slot of
    /// the new file, or -1 when there is no room or the write failed. Raises no event.
    int Store(const std::string& name, bool isDefault);

  private:
    struct NYX_LOCAL Impl;
    std::unique_ptr<Impl> p_;
};

}  // namespace Nyx
