// The transport-independent face of a connection to a unit.
#pragma once

#include <boost/container/deque.hpp>
#include <boost/uuid/uuid.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nyx/Export.h"
#include "nyx/messages/DeviceReport.h"
#include "nyx/messages/HostReport.h"
#include "nyx/messages/MessageEventTrigger.h"
#include "nyx/types/TrackedList.h"

// Last: the system includes this header, and Discover hands out systems whole.
#include "nyx/connection/NyxSystem.h"

namespace Nyx {

class IEventHandler;

/// The time-outs a connection works with, as `IConnectionManager::SetTimeouts` sets them. The
/// defaults are the slowest the kit's transports start with.
struct ConnectionTimeouts {
    /// Bound of one request's write.
    std::chrono::milliseconds send{1000};
    /// Bound of the wait for a written request's reply.
    std::chrono::milliseconds receive{10000};
    /// How long a finished message stays listed for `GetResponse` before it is freed.
    std::chrono::milliseconds free{30000};
    /// Bound of discovery's wait for a unit's answer.
    std::chrono::milliseconds discover{2500};
};

/// How a memory transfer ended, as the connection recorded it before raising its end events.
struct TransferEnd {
    /// The transfer moved everything it was asked to.
    bool ok = false;
    /// The bytes it moved (a download's padded length when complete).
    int moved = 0;
};

/// What every operation of the kit talks to, whichever of the four transports carries the
/// exchange. Requests are queued with `SendMsg` and answered in request order by the unit; the
/// reply is fetched by message id with `GetResponse`, or waited for with `SendMsgBlocking`.
///
/// A reply carries no request number, so a time-out leaves open which of the replies still to
/// come are late. Time-outs are checked by the parser and before every write; a write that
/// times out counts as one, since its bytes may still reach the unit. After one, every
/// request written and not answered fails, the replies that come are dropped, and only markers
/// are written (reads of registers that never change, as identification makes them); requests
/// sent meanwhile wait unwritten, in order, and one that waits its whole receive time-out fails
/// as timed out. Only the reply of the last marker written brings the exchange back in step
/// (an earlier marker's, late, is dropped), and the waiting requests are then written.
///
/// Two faults that no matcher can tell without request numbers are not guessed around:
///  1. A reply never sent inside a run of requests that share a reply form, written faster
///     than the receive time-out, gives each later request of the run the next one's reply
///     until the run's last request times out.
///  2. A copy of a reply, sent after the next request of its reply form was written, is taken
///     as that request's.
///
/// A reply form is all a reply tells of its request: the function code's low four bits and
/// ADDR. Requests to one register share one, and so do requests to one ADDR with function
/// codes that agree in their low four bits, on either board: 0, 32 and 48; 1, 17 and 33; and
/// n and 16 + n for n from 2 to 9 (7 and 23, for instance). The image-table add (function 21,
/// CONTEXT 0), whose reply names the new entry in ADDR, shares a form with every request of
/// function 5 or 21. Requests of different forms are never handed each other's replies.
///
/// Message events (`MessageEventSubscribe`) come on the connection's own threads: replies,
/// reply time-outs, unexpected bytes, interlock alarms and controller interrupts on its parser
/// thread; send time-outs and errors, and the reply time-outs found before a write or of
/// requests that waited unwritten, on the thread that writes (the sender, or the caller of
/// `SendMsgBlocking`); memory-transfer ends on the connection's transfer-event thread, after the
/// transfer has given its slot back (as is `TransferSocketError`, ahead of its end); and
/// `TransferBusy` and `TransferUnsupported` on the thread that asked. Events raised on one
/// thread come in the order raised; handlers on different threads run side by side (a handler
/// that keeps state across events of two threads guards it), and no handler waits for one
/// running on another thread, so the parser reads on while a handler elsewhere waits.
///
/// What a handler may call depends on its thread. On the parser thread no reply of the
/// connection is read while it runs: it records and signals, or queues requests with `SendMsg`;
/// it may also read replies (`GetResponse`), subscribe and unsubscribe, and call `Disconnect`
/// (see there). It must not wait on the thread it runs on: `SendMsgBlocking`, and every kit call
/// that waits for a reply, fails at once on the parser or sender thread (an empty report, and
/// one error log line saying why); the starts of the kit's operations refuse there, and on the
/// receiver thread, before they send anything. On the transfer-event thread, on a thread told
/// `TransferBusy` or `TransferUnsupported`, and on the caller of `SendMsgBlocking` told
/// `SendError` or `SendTimeout`, a handler may call the kit freely, blocking exchanges and the
/// starts of the kit's operations included; it may take as long as it likes: the transfer it
/// hears of has already ended, its outcome is decided, and the next transfer may run meanwhile
/// (only later end events wait for it). A connection destroyed while such a handler runs waits
/// for it to return before any of its parts goes, so the handler may go on calling it (`IsOpen`,
/// `Ident`, `HasInterruptPath`, unsubscribing) meanwhile; end events not yet raised are dropped.
/// The kit's operations raise their own events on threads of their own (each operation says
/// which), never on these, so their handlers may call the kit freely.
///
/// A handler on any of these threads (parser, sender, receiver, memory transfer, transfer
/// events, or a `SendMsgBlocking` caller's) may destroy the connection, as its last use of it.
/// The closing then runs on that thread, waiting for every other thread of the connection and
/// for the other callers inside `SendMsgBlocking`, but not for itself: once the handler returns
/// that thread ends (a caller's `SendMsgBlocking` returns an empty report), touching nothing of
/// the connection. What that thread would have ended meanwhile ends without its events, which
/// would otherwise call handlers back on the thread that is destroying the connection: the
/// sender writes what is queued (the closing request included) with its send events dropped,
/// and replies still owed fail by status alone when the parser or receiver is destroying it. A handler must not destroy a connection that is already being destroyed. No
/// event is raised on the thread that closes for a handler's `Disconnect`.
///
/// A connection manager is owned by the connection list; systems and operations borrow it.
class NYX_API IConnectionManager {
  public:
    virtual ~IConnectionManager() = default;

    /// The module ident ("CM_USBLITE", "CM_USBSS", "CM_SERIAL", "CM_ETH"); it never changes.
    virtual const std::string& Ident() const = 0;
    /// Finds the units on this link (connecting to each briefly, so call it while closed) and
    /// returns them identified and disconnected, in discovery order.
    virtual std::vector<NyxSystem> Discover(const TrackedList<std::string>& portMask) = 0;
    /// Opens the link named by the port string; test `IsOpen` for the outcome. Nothing happens
    /// while it is open, whichever unit it is open to: `Disconnect` first to open another.
    virtual void Connect(const std::string& port) = 0;
    /// Disables the unit's interrupts, lets outstanding replies arrive (or time out), then closes.
    /// From the moment it begins, requests fail as on a closed connection (`SendMsg` gives -1,
    /// `SendMsgBlocking` returns at once), and those held unwritten while the replies are out of
    /// step fail (those queued in step are written first, within two send time-outs: what a
    /// slower link has not taken by then fails); the wait for replies ends at the latest one
    /// receive time-out after the closing request was written, and no caller of
    /// `SendMsgBlocking` is still inside it when this returns. On a stalled link (its last write
    /// timed out) the closing request is not written, and this returns, every blocking caller
    /// with it, within two of the longer of the send and receive time-outs and a second.
    /// Called from a message-event handler, on a thread of this connection that the closing has
    /// to wait for, it starts the closing and returns at once: the connection closes once the
    /// handler has returned (the handler must not wait for that). A later `Disconnect` or
    /// `Connect` from another thread waits until that closing is done.
    virtual void Disconnect() = 0;
    /// Send, receive and free time-outs of the message exchange, and the discovery time-out,
    /// all in milliseconds.
    virtual void SetTimeouts(int sendMs, int receiveMs, int freeMs, int discoverMs) = 0;
    /// The time-outs in force, so that an operation can bound its own waits by them. A
    /// connection that does not say gives the defaults of `ConnectionTimeouts`.
    virtual ConnectionTimeouts GetTimeouts() const { return {}; }

    /// Queues the request and returns its message id, or -1 when the connection is not open.
    /// It never waits for a write, however slow the link: requests are written in the order
    /// they were queued.
    virtual int SendMsg(const HostReport& request) = 0;
    /// Sends the request and waits until its message has reached a final status; the returned
    /// reply tells success (`IsGoodReply`) from failure. An empty report when nothing could be
    /// sent, and at once, with an error logged, when called on the connection's parser or
    /// sender thread (from a message-event handler), which would wait for itself.
    virtual DeviceReport SendMsgBlocking(const HostReport& request) = 0;
    /// A copy of the reply of a listed message as it stands; an empty report for an id that is
    /// not (or no longer) listed.
    virtual DeviceReport GetResponse(int messageId) = 0;

    /// Bulk transfers into and out of the controller's memory. They return at once; the outcome
    /// arrives as message events. The buffer must stay alive and untouched until then, or until
    /// `ReleaseMemoryBuffer` has returned.
    virtual bool MemoryDownload(boost::container::deque<uint8_t>& data, uint32_t address, int index,
                                const boost::uuids::uuid& id) = 0;
    /// Reads `length` bytes from the address into the buffer.
    virtual bool MemoryUpload(boost::container::deque<uint8_t>& buffer, uint32_t address,
                              int length, int index, const boost::uuids::uuid& id) = 0;
    /// Whether the connection has a memory path: positive where it has; -1, after raising
    /// `MessageEvent::TransferUnsupported`, where it has not.
    virtual int MemoryTransferQuery() = 0;
    /// The unit a memory download moves in: the transport pads a download to whole units, so
    /// one of a multiple of it arrives as it is. 1 where any length arrives as it is; 0 without
    /// a memory path.
    virtual int MemoryTransferUnit() const { return 0; }
    /// For a caller that stops waiting for its transfer: returns once no transfer of this
    /// connection works on `buffer` any more. A transfer still waiting to start is dropped and a
    /// running one is stopped at its next step; either ends as failed, its end recorded (and its
    /// end events queued) before this returns. Nothing happens when no transfer uses the buffer.
    virtual void ReleaseMemoryBuffer(const boost::container::deque<uint8_t>& buffer) {
        (void)buffer;
    }
    /// For a caller that has heard its transfer end and hands the connection on to another:
    /// returns once the slot of that transfer is free, so that the next caller's transfer is not
    /// told busy; at once when no transfer is ending (a connection frees the slot before it
    /// raises the end events). False when the bound passed first.
    virtual bool AwaitTransferSlot(std::chrono::milliseconds bound) {
        (void)bound;
        return true;
    }
    /// For the caller that started a transfer of `buffer`: waits, up to the bound, until that
    /// transfer (the last one started on the buffer) has ended, and says how, whatever the
    /// handlers of the end events are doing meanwhile. Collected once: nothing when the bound
    /// passed first, when no transfer of the buffer is known, or on a connection that keeps no
    /// record (then only the end events tell).
    virtual std::optional<TransferEnd> AwaitTransferEnd(
        const boost::container::deque<uint8_t>& buffer, std::chrono::milliseconds bound) {
        (void)buffer;
        (void)bound;
        return std::nullopt;
    }
    /// Called by a handler of the end events while it runs: whether the end being raised is of
    /// a transfer started after the handler subscribed to them. The slot is free before the end
    /// events come, so a supervisor subscribed for the next transfer may hear the one before.
    virtual bool HearsTransferEnd(const IEventHandler* handler) const {
        (void)handler;
        return true;
    }

    /// Whether the unit's controller interrupts (message event 10) can reach this connection
    /// now. False while closed, and on links that have no path for them: an operation that
    /// would end on an interrupt polls the unit's status instead.
    virtual bool HasInterruptPath() const { return false; }

    /// The connected flag. A value, not a reference: the flag is shared with the connection's
    /// threads and is read atomically.
    virtual bool IsOpen() const = 0;
    /// Whether the connection is open to the unit that the port string names. A connection
    /// talks to one unit at a time, the one its `Connect` named (or, during `Discover`, the one
    /// being identified); a system of another unit on it is not open. A connection that cannot
    /// tell its units apart counts every port as the open one.
    virtual bool IsOpenTo(const std::string& port) const {
        (void)port;
        return IsOpen();
    }

    /// Subscriptions survive disconnects and reconnects. Handlers are not owned. Once
    /// `MessageEventUnsubscribe` has returned the handler is not called any more (unless it was
    /// called from that handler, which then finishes its run).
    virtual void MessageEventSubscribe(int messageEvent, IEventHandler* handler) = 0;
    virtual void MessageEventUnsubscribe(int messageEvent, IEventHandler* handler) = 0;
};

}  // namespace Nyx
