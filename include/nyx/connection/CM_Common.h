// The part of every connection that does not depend on the transport.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nyx/Export.h"
#include "nyx/connection/IConnectionManager.h"
#include "nyx/messages/EventTriggers.h"
#include "nyx/messages/Message.h"
#include "nyx/messages/TriggerEvents.h"

namespace Nyx {

/// Common base of the four transports: the send queue, the messages in flight, the received
/// bytes, the sender, receiver and parser threads, the message events and the request
/// operations.
///
/// The transport contract. A transport derives from this class and supplies:
/// - `Ident`, `Discover` and `SetTimeouts` defaults in its constructor (`SetTimeouts` here
///   stores the three message time-outs; a transport that uses the discovery time-out overrides
///   it and calls this one);
/// - the link: `OpenLink` and `CloseLink` (called by the common `Connect` and `Disconnect`),
///   `WriteLink` (one frame, bounded by the send time-out) and `ReadLink` (whatever has arrived,
///   bounded by the given wait); a link that carries requests as one byte stream also says so
///   with `JoinsWrites` and writes several frames at once with `WriteLinkJoined`;
/// - its interrupt thread through `StartLinkThreads` and `StopLinkThreads`; it hands every
///   report it reads to `QueueInterruptReport`;
/// - where it has a memory path, the engine that moves a transfer's bytes: `TransferBlockSize`,
///   `CheckTransfer` and `MoveMemory` (and `InterruptMemoryMove` when a step can block). The
///   busy test, the worker thread, the pending request, the closing and the ending events are
///   this class's, the same on every transport;
/// - a destructor that calls `Retire` while the transport is still whole: no thread of the
///   connection may run when this part is destroyed.
/// A transport whose link delivers replies as blocks for one message may replace
/// `ReceiverWorker`, using `WithMessageList` and `NotifyParser`.
///
/// Lock order on one connection: the memory-transfer lock, the send lock, a transport's port
/// lock, the message-list lock. The memory-transfer lock is never held while bytes move, and
/// the send lock never while a request is written: one writer at a time (the sender, or a
/// blocking caller writing its own request when nothing is queued ahead) holds a token taken
/// under it, so that callers queue without waiting for a write. The received-byte lock is never
/// held with another connection lock. Message events are raised with no connection lock held,
/// so a handler may queue requests. A blocking exchange on the parser thread (whose handlers
/// would wait for the replies that thread parses) or on the sender thread is refused at once
/// with one log line; `Disconnect` on one of the connection's threads hands the closing to a
/// thread of its own, and the connection may be destroyed from any of them (see
/// `IConnectionManager`).
class NYX_API CM_Common : public IConnectionManager {
  public:
    /// Closed; time-outs as `ConnectionTimeouts` except discovery's, 0 until set.
    CM_Common();
    /// Waits for a closing started from a handler, then joins any common thread still running
    /// (the transport's destructor has normally disconnected already).
    ~CM_Common() override;
    CM_Common(const CM_Common&) = delete;
    CM_Common& operator=(const CM_Common&) = delete;

    /// Opens the link and starts the sender, receiver, parser and the transport's threads, in
    /// that order. Messages of an earlier connection are dropped. Nothing happens when open.
    void Connect(const std::string& port) override;
    /// Open, and to the unit that `port` names (see `SameUnit`).
    bool IsOpenTo(const std::string& port) const override;
    /// Refuses callers' requests from here on and fails those held out of step; queues the
    /// closing request (function code 25 with a zero mask: the unit stops sending interrupts),
    /// written even while the replies are out of step, but not on a stalled link; waits until
    /// what was queued is written (at most two send time-outs) and no reply is outstanding, at
    /// most one receive time-out from the closing request's write; then joins the threads in
    /// start order and closes the link. Nothing happens when closed.
    void Disconnect() override;
    /// As `IConnectionManager::SetTimeouts`; a negative value counts as 0. Takes effect at once.
    void SetTimeouts(int sendMs, int receiveMs, int freeMs, int discoverMs) override;
    /// The time-outs in force.
    ConnectionTimeouts GetTimeouts() const override;

    /// Queues the request for the sender thread; -1 when closed or the link has failed.
    int SendMsg(const HostReport& request) override;
    /// Once the message has finished, its reply is handed to the caller and the message is
    /// unlisted at once (its id, which the caller never learns, is then unknown to
    /// `GetResponse`); a wait ended by a closing connection returns a copy and leaves it listed.
    DeviceReport SendMsgBlocking(const HostReport& request) override;
    /// As `IConnectionManager::GetResponse`.
    DeviceReport GetResponse(int messageId) override;

    /// Memory transfers, the same on every transport. A transport without a memory path raises
    /// `MessageEvent::TransferUnsupported` and refuses. Otherwise a call is refused (false,
    /// without an event) on a closed or closing connection and when the transport's checks
    /// fail; refused with `MessageEvent::TransferBusy` while another transfer is pending or
    /// running. An accepted download pads the buffer in place to whole blocks of the transport
    /// (an empty buffer becomes one block). The outcome comes on the memory-transfer thread: a
    /// complete transfer raises `MessageEvent::TransferComplete` with the bytes moved (a
    /// download's padded length); one that fails or is stopped raises
    /// `MessageEvent::TransferError` and then `MessageEvent::TransferComplete` with the bytes
    /// really moved. The slot is free, and the outcome recorded for `AwaitTransferEnd`, before
    /// either is raised, so however long a handler takes, the next transfer may start and run;
    /// the end events are raised in order on the connection's transfer-event thread.
    /// `Disconnect` ends a running or pending transfer that way, so no request outlives its
    /// connection.
    bool MemoryDownload(boost::container::deque<uint8_t>& data, uint32_t address, int index,
                        const boost::uuids::uuid& id) override;
    bool MemoryUpload(boost::container::deque<uint8_t>& buffer, uint32_t address, int length,
                      int index, const boost::uuids::uuid& id) override;
    /// Without a memory path of its own: raise `MessageEvent::TransferUnsupported`, -1.
    int MemoryTransferQuery() override;
    /// The transport's block (`TransferBlockSize`) unless the transport says otherwise.
    int MemoryTransferUnit() const override;
    /// As `IConnectionManager::ReleaseMemoryBuffer` and `AwaitTransferSlot`.
    void ReleaseMemoryBuffer(const boost::container::deque<uint8_t>& buffer) override;
    bool AwaitTransferSlot(std::chrono::milliseconds bound) override;
    /// As `IConnectionManager::AwaitTransferEnd` and `HearsTransferEnd`.
    std::optional<TransferEnd> AwaitTransferEnd(const boost::container::deque<uint8_t>& buffer,
                                                std::chrono::milliseconds bound) override;
    bool HearsTransferEnd(const IEventHandler* handler) const override;

    /// As `IConnectionManager::IsOpen`, `MessageEventSubscribe` and `MessageEventUnsubscribe`.
    bool IsOpen() const override;
    void MessageEventSubscribe(int messageEvent, IEventHandler* handler) override;
    void MessageEventUnsubscribe(int messageEvent, IEventHandler* handler) override;

    /// The send, receive and free time-outs in force.
    std::chrono::milliseconds SendTimeout() const;
    std::chrono::milliseconds ReceiveTimeout() const;
    std::chrono::milliseconds FreeTimeout() const;

    /// One memory transfer as the transport's engine sees it.
    struct MemoryTransfer {
        /// The caller's; not owned. The engine works on it only inside `MoveMemory`.
        boost::container::deque<uint8_t>* data = nullptr;
        /// The unit's memory address the transfer starts at.
        uint32_t address = 0;
        /// A download's padded length; the length asked for an upload, which `CheckTransfer`
        /// may round.
        int length = 0;
        /// The index and UUID the caller gave the transfer (a transport may name it by the UUID).
        int index = 0;
        boost::uuids::uuid id{};
        /// True for a download into the unit, false for an upload from it.
        bool download = true;
    };

  protected:
    enum class WriteResult {
        Written,       ///< the whole frame left
        TimedOut,      ///< the write outlasted the send time-out
        Failed,        ///< the link refused it
        FailedQuietly  ///< refused, and the transport reports it by status alone
    };

    /// Opens the link; false leaves the connection closed.
    virtual bool OpenLink(const std::string& port) = 0;
    /// The port string of the unit that `OpenLink` has just opened for `port`: `port` itself
    /// unless the transport completes it (the unit `IsOpenTo` then compares with).
    virtual std::string OpenedUnit(const std::string& port) const { return port; }
    /// Whether `port` names the unit recorded as open (`open`). The same text by default.
    virtual bool SameUnit(const std::string& port, const std::string& open) const {
        return port == open;
    }
    /// For a transport's `Discover`, first: a closing that a handler handed to a thread of its
    /// own, which reports the connection closed before it lets the link go, is finished, so that
    /// discovery can open the unit's device. On one of the connection's own threads (which that
    /// closing may wait for) nothing is waited for.
    void FinishClosing();
    /// Closes the link; called after every thread has been joined.
    virtual void CloseLink() = 0;
    /// Writes one request frame, giving up after the time-out. The message id is for transports
    /// that tie a reply read to its request.
    virtual WriteResult WriteLink(int messageId, const std::vector<uint8_t>& frame,
                                  std::chrono::milliseconds timeout) = 0;
    /// Whether the link carries requests as one byte stream, so that the sender may hand
    /// `WriteLinkJoined` every frame queued when it wakes (false by default: a transport that
    /// ties a reply read to each request writes frames one at a time).
    virtual bool JoinsWrites() const { return false; }
    /// Writes whole frames laid back to back, as one write where the link takes it, giving up
    /// after the time-out; `written` counts the bytes that left. Called only when
    /// `JoinsWrites` is true.
    virtual WriteResult WriteLinkJoined(const std::vector<uint8_t>& frames,
                                        std::chrono::milliseconds timeout, std::size_t& written);
    /// Reads what has arrived into the buffer, waiting at most `wait` for the first byte.
    /// Returns the bytes read, 0 when nothing came, negative when the link failed.
    virtual int ReadLink(uint8_t* buffer, std::size_t capacity, std::chrono::milliseconds wait) = 0;
    /// Starts the transport's interrupt thread, if any; the memory-transfer thread has started.
    virtual void StartLinkThreads() {}
    /// Joins it; the connected flag is clear and the memory-transfer thread has been joined.
    virtual void StopLinkThreads() {}

    /// The memory path. The block size a download is padded to; 0 (the default) for a link
    /// without one.
    virtual int TransferBlockSize() const { return 0; }
    /// The transport's own checks of a request, made on the caller's thread once the request
    /// holds the transfer slot (a transport may exchange a preparing request here). False
    /// refuses it without an event.
    virtual bool CheckTransfer(MemoryTransfer& transfer);
    /// Moves the bytes of one transfer on the memory-transfer thread: true when every byte
    /// moved; `moved` counts the bytes that really moved. It stops early once
    /// `TransferGoesOn` turns false, and leaves the buffer alone once it has returned. An
    /// upload empties the buffer first.
    virtual bool MoveMemory(MemoryTransfer& transfer, int& moved);
    /// Called by `Disconnect` before it joins the memory-transfer thread, for a transport whose
    /// step can block on the link.
    virtual void InterruptMemoryMove() {}
    /// False once the connection is closing or the transfer's caller has given it up: an
    /// engine stops at its next step.
    bool TransferGoesOn() const;

    /// For a transport's destructor, first, while the transport is still whole: `Disconnect`,
    /// then the transfer-event thread stops once the handler running on it (if any) has
    /// returned; end events still queued are dropped. Meanwhile that handler may go on calling
    /// the connection (`IsOpen`, `Ident`, `HasInterruptPath`, `GetResponse`, unsubscribing):
    /// the transport's part is whole until it returns. From here `Connect` is refused with a
    /// log line, so the connection stays closed. Called on one of the connection's threads (the
    /// connection destroyed from a handler there) it closes on that thread and does not wait
    /// for it: the thread ends when that handler returns, and nothing of the connection runs
    /// after it. Returns once no caller is left inside `SendMsgBlocking`.
    void Retire();

    /// Discovery's look at one candidate, the same on every transport: connects by `port`;
    /// once open, `portString` gives the unit's port string (by default `port`; nullopt when
    /// nothing that answers is a unit), under which the unit is identified and kept in `found`
    /// when its controller or its synthesiser is valid; then disconnects.
    void ProbeUnit(const std::string& port, std::vector<NyxSystem>& found,
                   const std::function<std::optional<std::string>()>& portString = nullptr);
    /// How often `Disconnect` looks for outstanding replies.
    virtual std::chrono::milliseconds DisconnectStep() const;

    /// Thread bodies. The defaults drive `WriteLink` and `ReadLink`; the parser is the same on
    /// every transport.
    virtual void SenderWorker();
    virtual void ReceiverWorker();
    virtual void ParserWorker();

    /// Trace dump of a message the parser has dealt with: request frame, then the reply.
    void DumpMessage(const std::shared_ptr<Message>& message);

    /// Appends bytes read from the link to the received-byte queue and wakes the parser. While
    /// the parser has not taken a bounded backlog it waits (until the connection closes), so
    /// that a flood is held back by the link rather than by the process's memory.
    void AppendReceived(const uint8_t* bytes, std::size_t count);
    /// Hands bytes from the unit's interrupt path to the parser. They are framed apart from the
    /// reply stream: each complete report becomes one interrupt message, a partial one waits for
    /// the rest, and bytes that cannot start a report are dropped.
    void QueueInterruptReport(const std::vector<uint8_t>& bytes);
    /// Runs `f` on the list of messages in flight under the message-list lock. `f` may set
    /// statuses and append bytes to messages, but neither adds nor removes messages: the
    /// connection keeps indexes of them beside the list.
    void WithMessageList(const std::function<void(std::list<std::shared_ptr<Message>>&)>& f);
    /// Makes the parser look at the messages' own bytes now rather than at its next turn.
    void NotifyParser();
    /// For a link that can carry no more replies: every request still waiting for one fails now
    /// (TIMEOUT_ON_RXCV, event 4 each, raised with no lock held) rather than after the receive
    /// time-out.
    void FailWaitingMessages();
    /// For a transport whose unit has closed the link: nothing more can pass until the next
    /// Connect, so the link is marked failed as when a worker dies (queued requests fail with
    /// their send events, waiting ones at once, and `SendMsg` refuses with -1).
    void PeerClosedLink();
    /// Raises a message event on the caller's thread, with this connection as the sender.
    void RaiseEvent(int messageEvent, int param);
    /// For `MoveMemory`: raises a message event of the running transfer on the thread that
    /// raises its end events, ahead of them, so that no handler holds up the transfer.
    void RaiseTransferEvent(int messageEvent, int param);
    /// The connection's message-event trigger.
    MessageEventTrigger& Events();
    /// Messages still listed (sent and not yet freed); for tests of the freeing rules.
    std::size_t ListedMessages();
    /// The most received bytes held unparsed at once since `Connect`, and the bound they keep
    /// whatever the unit sends (the default receiver's reads); for tests of floods.
    std::size_t UnparsedBytesPeak() const;
    static std::size_t UnparsedBytesBound();

  private:
    /// Whether the calling thread is one of this connection's sender, receiver, parser or
    /// memory-transfer threads, on which its message events are raised.
    bool OnOwnThread() const;
    /// Waits for a closing started from a handler to finish.
    void JoinCloser();
    /// The closing sequence of `Disconnect`, on the calling thread. On one of the connection's
    /// own threads only from `Retire`: that thread is not waited for.
    void Close();
    /// Stops the transfer-event thread (see `Retire`).
    void StopEventThreads();
    /// A worker thread ended by an exception: the link is marked failed (`FailLink`) and the
    /// events raised.
    void LinkDied();
    /// Marks the link failed: queued requests fail (SEND_ERROR), waiting ones time out; returns
    /// their events, to raise with no lock held.
    std::vector<triggerEvents<int, int>> FailLink();
    /// Every request waiting for its reply times out now; its event is added to `events`.
    void FailWaiting(std::vector<triggerEvents<int, int>>& events);
    /// Raises the events in order, with no lock held; false when a handler destroyed the
    /// connection meanwhile: the caller then returns at once, touching nothing of it.
    bool RaiseChecked(std::vector<triggerEvents<int, int>>& events);
    bool RaiseChecked(std::vector<triggerEvents<int, std::vector<unsigned char>>>& events);

    /// What one turn of writing came to.
    struct Drained {
        bool listed = false;  ///< something was written or failed
        bool failed = false;  ///< a message ended
        /// Out of step: until when the writer holds the queue, and the count of settles to
        /// wait past.
        std::optional<std::chrono::steady_clock::time_point> holdUntil;
        uint64_t settles = 0;
    };
    /// With the write token held (see `writing`): writes the queue in order until it is empty
    /// or the replies are out of step, then gives the token back.
    Drained DrainQueue(std::vector<triggerEvents<int, int>>& events);
    /// Gives the write token back, `held` (a request written out of step) first in the queue;
    /// true when the sender sleeps with requests queued and must be woken.
    bool ReleaseWriting(const std::shared_ptr<Message>& held);
    /// Whether the link is stalled, as the last write's outcome says.
    void NoteWrite(WriteResult result);
    /// With the write token held: checks the time-outs and, in step, lists the request and
    /// writes it, collecting the events to raise once no lock is held (time-outs found by the
    /// check, the write's send event) and setting `failed` when a message ended. False, with
    /// nothing written, while the replies are out of step: the request waits.
    bool WriteAndList(const std::shared_ptr<Message>& message, bool& failed,
                      std::vector<triggerEvents<int, int>>& events);
    /// With the write token held, out of step, with requests queued: fails those that waited
    /// their whole receive time-out and writes a marker when one is due. Returns until when the
    /// sender waits for the replies to come back in step; `settles` is the count to wait past.
    std::chrono::steady_clock::time_point HoldQueued(bool& failed,
                                                     std::vector<triggerEvents<int, int>>& events,
                                                     uint64_t& settles);
    /// The status a failed write gives its message; returns the send event to raise (-1 for
    /// none).
    static int SendFailure(Message& message, WriteResult result);
    /// With the write token held, on a link that joins writes: as `WriteAndList` for the batch
    /// in one write, each message ending with the status its own bytes got. Returns how many
    /// of the batch were written or failed: those behind a frame the write failed on, and all
    /// of them while out of step, were not attempted.
    std::size_t WriteJoinedAndList(const std::vector<std::shared_ptr<Message>>& batch,
                                   bool& failed, std::vector<triggerEvents<int, int>>& events);
    /// With no lock held, after writes: wakes whoever waits for them and raises their events;
    /// false when a handler destroyed the connection meanwhile.
    bool AfterWrites(bool failed, std::vector<triggerEvents<int, int>>& events);
    /// Takes the transfer slot for the request and hands it to the memory-transfer thread;
    /// false when refused (busy raises `TransferBusy`).
    bool StartTransfer(MemoryTransfer transfer);
    /// Raises the end events of the transfer in the slot, then frees the slot.
    void EndTransfer(bool ok, int moved);
    /// The memory-transfer thread's body: moves each request handed over, then ends it.
    void MemoryTransferWorker();
    /// After the memory-transfer thread has been joined: ends a request it never took.
    void EndPendingTransfer();

    struct NYX_LOCAL Impl;
    std::unique_ptr<Impl> p_;
};

}  // namespace Nyx
