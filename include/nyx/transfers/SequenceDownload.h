// Storing one sequence in the controller.
#pragma once

#include <memory>

#include "nyx/Export.h"

namespace Nyx {

class IEventHandler;
class ImageSequence;
class NyxSystem;

/// Event numbers of a sequence download; each comes in the int form of
/// `IEventHandler::EventAction`.
namespace SequenceDownloadEvent {
enum Event : int {
    /// int: the bytes of the sequence buffer moved; the sequence was committed. Raised only on
    /// the fast (memory-transfer) road: the synchronous road raises nothing when it succeeds,
    /// its `Download` returning true says so.
    DownloadComplete = 0,
    DownloadError = 1,     ///< 0, the failed entry's index, or the controller's error code
    NotCommitted = 5,      ///< 0: the commit was refused, or nothing was transferred
};
}  // namespace SequenceDownloadEvent

/// Stores a sequence in the controller, where the sequence manager plays it by its UUID.
///
/// Two roads: the synchronous one sends the sequence entry by entry on the caller's thread and
/// commits it; the fast one, taken when asked for and the controller can take it (its status
/// says so, its firmware raises the download interrupts, the connection carries them and the
/// unit took their interrupt-mask bits, which the download asks for when it is built: a request
/// refused, flagged or left unanswered leaves the entry road), moves
/// the whole sequence buffer into the controller by memory transfer on the download's own
/// worker thread and reports the outcome as an event.
///
/// Either road holds the connection's turn at memory transfers from its create to its commit,
/// so downloads on one connection (of this or other objects, images included) follow one
/// another and never mix their requests. Without an open connection or an identified controller
/// `Download` returns false and logs one line saying why.
///
/// The sequence is borrowed, not copied: keep it alive and unchanged until the download has
/// ended. The system is borrowed and must outlive the download; what the download needs of its
/// descriptions is read once, at construction.
///
/// Events are never raised on a connection's thread: the fast
/// road's on the download's worker thread, the entry road's failure on the thread calling
/// `Download`, before it returns false (on the worker, once the handler has returned, when that
/// call is made from a handler of this download). A handler may call the kit, blocking calls
/// included, and may call `Download` again (the download is free before its end is raised). It
/// may subscribe and unsubscribe as `IEventTrigger` says, and may destroy the download: the
/// worker then ends on its own once the handler returns, and no handler is called after the
/// destructor has returned.
class NYX_API SequenceDownload {
  public:
    /// A download of the sequence to the system's controller; nothing is sent until `Download`.
    SequenceDownload(NyxSystem& system, const ImageSequence& sequence);
    /// Waits for a download in progress to end, raising nothing more; from a handler of the
    /// download it returns at once.
    ~SequenceDownload();
    SequenceDownload(const SequenceDownload&) = delete;
    SequenceDownload& operator=(const SequenceDownload&) = delete;

    /// Synchronous road: true when the sequence was created, every entry accepted and the
    /// commit accepted; a failure raises its event (`DownloadError` or `NotCommitted`) and
    /// returns false. Fast road: true when the worker took the request; the
    /// outcome follows as `DownloadComplete`, `DownloadError` or `NotCommitted` (nothing of the
    /// buffer was moved). False while the worker is busy with an earlier request, and, asked for
    /// the fast road, when the controller's status read gives no good answer and no earlier one
    /// offered that road (one log line; nothing more is sent).
    bool Download(bool fast = false);
    /// True while a fast-road outcome is still to come: from a `Download` that took that road
    /// until the worker has raised its outcome (the download is free to start again already
    /// while it is raised). Always false after the synchronous road, which has ended when
    /// `Download` returns: a caller asking for the fast road learns here whether an outcome is
    /// still to come.
    bool IsBusy() const;

    /// Adds or removes a handler; as `IEventTrigger`.
    void Subscribe(int event, IEventHandler* handler);
    void Unsubscribe(int event, IEventHandler* handler);

  private:
    struct NYX_LOCAL Impl;
    std::unique_ptr<Impl> p_;
};

}  // namespace Nyx
