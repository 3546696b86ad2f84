/*
 * Carries the common base's requests, replies and interrupt reports over the two descriptors that
 * front_.Connect() hands out in OpenLink. Requests go out through WriteLinkJoined, replies come
 * back through ReadLink, and a thread of its own reads the interrupt descriptor and queues what it
 * hears. The test switches are atomics or guarded by a mutex, since a test sets them while other
 * threads read them. The interrupt thread ends when IsOpen turns false, so that has to happen
 * before StopLinkThreads joins it, and the join has to come before CloseLink.
 */
#include "unitsim/link/LinkConnection.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

#include "connection/SerialTransfer.h"
#include "nyx/connection/NyxSystem.h"

namespace Nyx::Sim {

using namespace std::chrono_literals;

namespace {

// Short polls keep Disconnect quick: the common base joins the receiver after the flag clears.
constexpr auto kPollSlice = 10ms;

// Returns 1 when ready, 0 when the wait ran out and a negative value on error. A hang-up or socket
// error also counts as ready, so that the caller's send or recv meets it and reports the real
// outcome. An interrupted poll is started again rather than taken for a link failure.
int PollFor(int fd, short events, std::chrono::milliseconds wait) {
    pollfd p{fd, events, 0};
    int r;
    do {
        r = ::poll(&p, 1, static_cast<int>(wait.count()));
    } while (r < 0 && errno == EINTR);
    if (r <= 0) return r;
    return (p.revents & (events | POLLHUP | POLLERR)) ? 1 : 0;
}

}  // namespace

LinkConnection::LinkConnection(LinkFront& front) : front_(front) {
    SetTimeouts(500, 5000, 30000, 0);
}

LinkConnection::~LinkConnection() {
    // Called here because in the base's destructor virtual calls no longer reach this class's
    // overrides, and the members they use are already gone.
    Retire();
}

void LinkConnection::StallWrites(bool stall) {
    {
        // Changed under the mutex so that a writer between testing the flag and going to sleep
        // cannot miss the notification.
        std::lock_guard<std::mutex> lk(stallMutex_);
        stallWrites_ = stall;
    }
    stallCv_.notify_all();
}

const std::string& LinkConnection::Ident() const {
    return ident_;
}

std::size_t LinkConnection::Subscriptions() const {
    std::lock_guard<std::mutex> lk(subscriptionsMutex_);
    std::size_t n = 0;
    for (const auto& [key, count] : subscriptions_) n += count;
    return n;
}

void LinkConnection::MessageEventSubscribe(int messageEvent, Nyx::IEventHandler* handler) {
    CM_Common::MessageEventSubscribe(messageEvent, handler);
    // A null handler is still passed to the base but is not counted.
    if (handler == nullptr) return;
    std::lock_guard<std::mutex> lk(subscriptionsMutex_);
    ++subscriptions_[{messageEvent, handler}];
}

void LinkConnection::MessageEventUnsubscribe(int messageEvent, Nyx::IEventHandler* handler) {
    CM_Common::MessageEventUnsubscribe(messageEvent, handler);
    std::lock_guard<std::mutex> lk(subscriptionsMutex_);
    // Drops the whole count: after two subscriptions of one handler to one event, a single call
    // here takes Subscriptions from 2 to 0. An unknown pair changes nothing.
    subscriptions_.erase({messageEvent, handler});
}

std::vector<Nyx::NyxSystem> LinkConnection::Discover(const Nyx::TrackedList<std::string>&) {
    return {};
}

bool LinkConnection::OpenLink(const std::string&) {
    // Latched so that SetMemoryPath during an open connection does not change the block size under
    // a running transfer.
    memoryPathOpen_ = memoryPath_.load();
    ends_ = front_.Connect();
    return ends_.messages.Valid();
}

void LinkConnection::CloseLink() {
    ends_.messages.Reset();
    ends_.interrupts.Reset();
}

CM_Common::WriteResult LinkConnection::WriteLink(int, const std::vector<uint8_t>& frame,
                                                 std::chrono::milliseconds timeout) {
    std::size_t written = 0;
    return WriteLinkJoined(frame, timeout, written);
}

CM_Common::WriteResult LinkConnection::WriteLinkJoined(const std::vector<uint8_t>& frame,
                                                       std::chrono::milliseconds timeout,
                                                       std::size_t& written) {
    // Cleared before the first return, so that a refused or stalled write reports 0 bytes sent.
    // Later failures leave the count of bytes that did go out.
    written = 0;
    ++writes_;
    if (failWrites_) return WriteResult::Failed;
    // The exchange makes the fault fire once. With FailWrites also set, the refusal above returns
    // first and the throw stays pending.
    if (throwOnWrite_.exchange(false)) throw std::runtime_error("link write fault");
    const auto start = std::chrono::steady_clock::now();
    {
        std::unique_lock<std::mutex> lk(stallMutex_);
        // The extra millisecond matches the loop below, where elapsed time is cut to whole
        // milliseconds: with a time-out of 500, left first turns negative at 501. Time spent
        // stalled is not given back, so a stall of 200 ms leaves 300 ms for sending.
        if (!stallCv_.wait_until(lk, start + timeout + 1ms, [this] { return !stallWrites_; }))
            return WriteResult::TimedOut;
    }
    while (written < frame.size()) {
        const auto left = timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start);
        if (left.count() < 0) return WriteResult::TimedOut;
        const int ready = PollFor(ends_.messages.Get(), POLLOUT, left);
        if (ready < 0) return WriteResult::Failed;
        if (ready == 0) continue;
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE, and
        // MSG_DONTWAIT keeps the deadline in force if the socket fills up after the poll. A
        // partial send advances written and the loop sends the rest.
        const ssize_t n = ::send(ends_.messages.Get(), frame.data() + written,
                                 frame.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return WriteResult::Failed;
        }
        written += static_cast<std::size_t>(n);
    }
    return WriteResult::Written;
}

int LinkConnection::ReadLink(uint8_t* buffer, std::size_t capacity,
                             std::chrono::milliseconds wait) {
    // Returns 0 after one slice at the latest even if wait is longer, so 0 means nothing yet and
    // -1 means the link is gone.
    const int ready = PollFor(ends_.messages.Get(), POLLIN, std::min(wait, kPollSlice));
    if (ready <= 0) return ready;
    const ssize_t n = ::recv(ends_.messages.Get(), buffer, capacity, MSG_DONTWAIT);
    if (n < 0) return (errno == EAGAIN || errno == EINTR) ? 0 : -1;
    if (n == 0) return -1;  // the unit hung up
    return static_cast<int>(n);
}

void LinkConnection::StartLinkThreads() {
    interrupt_ = std::thread([this] { InterruptWorker(); });
}

void LinkConnection::StopLinkThreads() {
    if (interrupt_.joinable()) interrupt_.join();
}

std::chrono::milliseconds LinkConnection::DisconnectStep() const {
    return 25ms;
}

int LinkConnection::TransferBlockSize() const {
    // While closed, the answer is what the next Connect would latch.
    const bool path = IsOpen() ? memoryPathOpen_.load() : memoryPath_.load();
    return path ? Nyx::SerialTransfer::BlockSize : 0;
}

bool LinkConnection::CheckTransfer(MemoryTransfer& transfer) {
    return Nyx::SerialTransfer::CheckBlockTransfer(*this, transfer);
}

bool LinkConnection::MoveMemory(MemoryTransfer& transfer, int& moved) {
    // The callback lets the answer be asked afresh during the move instead of being fixed at its
    // start.
    return Nyx::SerialTransfer::MoveBlocks(*this, transfer, moved,
                                           [this] { return TransferGoesOn(); });
}

void LinkConnection::InterruptWorker() {
    const int fd = ends_.interrupts.Get();
    if (fd < 0) return;
    std::vector<uint8_t> buf(256);
    while (IsOpen()) {
        // Nothing to read within a slice leads back to the IsOpen test, which is how the thread
        // notices a disconnect.
        if (PollFor(fd, POLLIN, kPollSlice) <= 0) continue;
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n == 0) return;  // the unit dropped its interrupt connection
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return;
        }
        // A link without an interrupt path hears nothing the unit raises.
        if (interruptPath_)
            QueueInterruptReport(std::vector<uint8_t>(buf.begin(), buf.begin() + n));
    }
}

}  // namespace Nyx::Sim
