// The part of every connection that does not depend on the transport.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "nyx/Export.h"
#include "nyx/connection/IConnectionManager.h"

namespace Nyx {

class Message;
class MessageEventTrigger;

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
///   bounded by the given wait);
/// - its own threads (memory transfer, then interrupt) through `StartLinkThreads` and
///   `StopLinkThreads`; an interrupt thread hands every report it reads to
///   `QueueInterruptReport`;
/// - its memory transfers, overriding `MemoryDownload`, `MemoryUpload` (and
///   `MemoryTransferQuery` where it has one), raising the transfer events with `RaiseEvent`;
/// - a destructor that calls `Disconnect` while the transport is still whole: no thread of the
///   connection may run when this part is destroyed.
/// A transport whose link delivers replies as blocks for one message may replace
/// `ReceiverWorker`, using `WithMessageList` and `NotifyParser`.
///
/// Lock order on one connection: a transport's memory-transfer lock, the send lock, a
/// transport's port lock, the message-list lock. The received-byte lock is never held with
/// another connection lock. Message events are raised with no connection lock held, so a handler
/// may queue requests; handlers of the parser's events must not wait for a reply on the same
/// connection, since replies are parsed on the thread that runs them.
class NYX_API CM_Common : public IConnectionManager {
  public:
    CM_Common();
    ~CM_Common() override;
    CM_Common(const CM_Common&) = delete;
    CM_Common& operator=(const CM_Common&) = delete;

    /// Opens the link and starts the sender, receiver, parser and the transport's threads, in
    /// that order. Messages of an earlier connection are dropped. Nothing happens when open.
    void Connect(const std::string& port) override;
    /// Queues the closing request (function code 25 with a zero mask: the unit stops sending
    /// interrupts), waits until it is written and no reply is outstanding, then joins the
    /// threads in start order and closes the link. Nothing happens when closed.
    void Disconnect() override;
    void SetTimeouts(int sendMs, int receiveMs, int freeMs, int discoverMs) override;
    ConnectionTimeouts GetTimeouts() const override;

    int SendMsg(const HostReport& request) override;
    DeviceReport SendMsgBlocking(const HostReport& request) override;
    DeviceReport GetResponse(int messageId) override;

    /// Without a memory path: raise `MessageEvent::TransferUnsupported` and fail.
    bool MemoryDownload(boost::container::deque<uint8_t>& data, uint32_t address, int index,
                        const boost::uuids::uuid& id) override;
    bool MemoryUpload(boost::container::deque<uint8_t>& buffer, uint32_t address, int length,
                      int index, const boost::uuids::uuid& id) override;
    int MemoryTransferQuery() override;

    bool IsOpen() const override;
    void MessageEventSubscribe(int messageEvent, IEventHandler* handler) override;
    void MessageEventUnsubscribe(int messageEvent, IEventHandler* handler) override;

    std::chrono::milliseconds SendTimeout() const;
    std::chrono::milliseconds ReceiveTimeout() const;
    std::chrono::milliseconds FreeTimeout() const;

  protected:
    enum class WriteResult {
        Written,       ///< the whole frame left
        TimedOut,      ///< the write outlasted the send time-out
        Failed,        ///< the link refused it
        FailedQuietly  ///< refused, and the transport reports it by status alone
    };

    /// Opens the link; false leaves the connection closed.
    virtual bool OpenLink(const std::string& port) = 0;
    /// Closes the link; called after every thread has been joined.
    virtual void CloseLink() = 0;
    /// Writes one request frame, giving up after the time-out. The message id is for transports
    /// that tie a reply read to its request.
    virtual WriteResult WriteLink(int messageId, const std::vector<uint8_t>& frame,
                                  std::chrono::milliseconds timeout) = 0;
    /// Reads what has arrived into the buffer, waiting at most `wait` for the first byte.
    /// Returns the bytes read, 0 when nothing came, negative when the link failed.
    virtual int ReadLink(uint8_t* buffer, std::size_t capacity, std::chrono::milliseconds wait) = 0;
    /// Starts the memory-transfer and interrupt threads (in that order), if any.
    virtual void StartLinkThreads() {}
    /// Joins them, memory transfer first; the connected flag is already clear.
    virtual void StopLinkThreads() {}
    /// How often `Disconnect` looks for outstanding replies.
    virtual std::chrono::milliseconds DisconnectStep() const;

    /// Thread bodies. The defaults drive `WriteLink` and `ReadLink`; the parser is the same on
    /// every transport.
    virtual void SenderWorker();
    virtual void ReceiverWorker();
    virtual void ParserWorker();

    /// Trace dump of a message the parser has dealt with: request frame, then the reply.
    void DumpMessage(const std::shared_ptr<Message>& message);

    /// Appends bytes read from the link to the received-byte queue and wakes the parser.
    void AppendReceived(const uint8_t* bytes, std::size_t count);
    /// Hands bytes from the unit's interrupt path to the parser. They are framed apart from the
    /// reply stream: each complete report becomes one interrupt message, a partial one waits for
    /// the rest, and bytes that cannot start a report are dropped.
    void QueueInterruptReport(const std::vector<uint8_t>& bytes);
    /// Runs `f` on the list of messages in flight under the message-list lock.
    void WithMessageList(const std::function<void(std::list<std::shared_ptr<Message>>&)>& f);
    /// Makes the parser look at the messages' own bytes now rather than at its next turn.
    void NotifyParser();
    /// For a link that can carry no more replies: every request still waiting for one fails now
    /// (TIMEOUT_ON_RXCV, event 4 each, raised with no lock held) rather than after the receive
    /// time-out.
    void FailWaitingMessages();
    /// Raises a message event on the caller's thread, with this connection as the sender.
    void RaiseEvent(int messageEvent, int param);
    MessageEventTrigger& Events();
    /// Messages still listed (sent and not yet freed); for tests of the freeing rules.
    std::size_t ListedMessages();

  private:
    /// A worker thread ended by an exception: the link is marked failed.
    void LinkDied();

    struct NYX_LOCAL Impl;
    std::unique_ptr<Impl> p_;
};

}  // namespace Nyx
