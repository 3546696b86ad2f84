// Download of a compensation table into the synthesiser, its read-back, and its storage as a
// file.
#pragma once

#include <memory>
#include <string>

#include "nyx/Export.h"
#include "nyx/transfers/CompensationEvent.h"
#include "nyx/data/IBulkTransfer.h"
#include "nyx/types/ValueTypes.h"

namespace Nyx {

class CompensationTable;
class IEventHandler;
class NyxSystem;

/// Puts a compensation table into a connected synthesiser: for all RF channels at once (the
/// global table) or for one channel, whose table has a quarter of the cells and lies beside the
/// other channels' in the synthesiser's memory.
///
/// The table is first prepared for the synthesiser (copied, or resampled onto its depth and
/// frequency range), once per object, on the thread of the first start or `Store`. A download
/// first writes the compensation mode (register 69; for one channel under the channel's mask,
/// register 31), each write followed to its answer before the next, then the table 64 bytes
/// (global) or one 8-byte cell (one channel) a request, with at most 512 bytes unanswered; a
/// verification reads it back and compares block by block. Outcomes arrive as
/// `CompensationEvent`s: a download ends with `DownloadFinished` once the synthesiser took
/// every mode and table write, or with one `DownloadError` (the message id of the first write
/// that failed, -1 for one the connection would not queue) and nothing after it; no write is
/// sent once a failure is seen, so only writes already on their way may follow it. A
/// verification ends with `VerifySucceeded` or `VerifyFailed` with the count of differing
/// blocks. A write counts as answered only when the synthesiser took it: one it refused or
/// answered with its error flag fails like one that was never answered.
///
/// Threads: the download's events come on a thread of the download, the verification's on
/// another, never on a connection's thread, and with no lock of this object held; the two
/// threads' events may come at the same time. A handler may make blocking kit calls and may
/// start the download or the verification again: each is free for the next start before its
/// end event is raised. A handler may also destroy this object, on either thread: the threads
/// then end on their own once the handler returns, and no handler is called after the
/// destructor has returned.
///
/// The system and the table are borrowed and must outlive the download.
class NYX_API CompensationTableDownload : public IBulkTransfer {
  public:
    /// A download of the table for all RF channels (the default `RFChannel`: the global table) or
    /// for the one channel given. Nothing is sent, and the table is not prepared, until the first
    /// start or `Store`.
    CompensationTableDownload(NyxSystem& system, const CompensationTable& table,
                              const RFChannel& channel = RFChannel());
    /// Stops the workers (from a handler, without waiting for the thread it runs on); no handler
    /// of this download is called once it has begun.
    ~CompensationTableDownload() override;
    CompensationTableDownload(const CompensationTableDownload&) = delete;
    CompensationTableDownload& operator=(const CompensationTableDownload&) = delete;

    /// False, with nothing sent and one log line saying why, without an open connection or an
    /// identified synthesiser, for a table deeper than the synthesiser's compensation memory
    /// can be addressed, or while a download is running; for one channel also when the
    /// synthesiser does not report per-channel compensation (register 69, bit 0x100).
    bool StartDownload() override;
    /// Reads the table back. False, with nothing sent and one log line saying why, for the
    /// connection, synthesiser and table checks of `StartDownload` or while a verification is
    /// running.
    bool StartVerify() override;
    /// The next failing block address of the last verification, -1 when none is left.
    int GetVerifyError() override;

    /// Adds or removes a handler of a `CompensationEvent`; as `IEventTrigger`.
    void Subscribe(int event, IEventHandler* handler);
    void Unsubscribe(int event, IEventHandler* handler);

    /// Writes the prepared table as a compensation-table file (type 1) on the synthesiser: the
    /// slot of the new file, or -1 when it cannot be prepared, there is no room, or the write
    /// failed. Raises no event.
    int Store(bool isDefault, const std::string& name);

  private:
    struct NYX_LOCAL Impl;
    std::unique_ptr<Impl> p_;
};

}  // namespace Nyx
