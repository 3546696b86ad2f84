/*
 * Moves bytes between a Unit and its host descriptors on one background thread. Serve polls, hands
 * what it reads to the framer and passes each request to the unit; Enqueue turns the returned plan
 * into timed entries on two queues, which FlushQueue writes out. Other threads only change queues
 * and flags under mu_ and then write to the wake descriptor, so that poll returns and the change
 * is noticed. However Serve ends, Run closes both channels before it sets closed_.
 */
#include "StreamServer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

namespace Nyx::Sim {

namespace {

void SetNonBlocking(int fd) {
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// send() with MSG_NOSIGNAL where the descriptor is a socket: a host that hung up must end the
// session, not kill the test process with SIGPIPE.
ssize_t WriteSome(int fd, const uint8_t* p, std::size_t n) {
    ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    // A pseudo-terminal is not a socket, so send fails there with ENOTSOCK and write takes over.
    // write has no MSG_DONTWAIT, which is why the constructor also makes the descriptors
    // non-blocking.
    if (r < 0 && errno == ENOTSOCK) r = ::write(fd, p, n);
    return r;
}

}  // namespace

StreamServer::StreamServer(Unit& unit, Fd messages, Fd interrupts)
    : unit_(unit), msg_(std::move(messages)), irq_(std::move(interrupts)) {
    wake_.Reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (msg_.Valid()) SetNonBlocking(msg_.Get());
    if (irq_.Valid()) SetNonBlocking(irq_.Get());
    irqOpen_ = irq_.Valid();
    if (!wake_.Valid() || !msg_.Valid()) {
        // Without a wake-up descriptor the session could not be stopped: hang up at once so
        // the host sees end of stream instead of waiting for replies.
        msg_.Reset();
        irq_.Reset();
        irqOpen_ = false;
        closed_ = true;
        return;
    }
    // Started last, because Run uses the descriptors and irqOpen_ at once.
    thread_ = std::thread([this] { Run(); });
}

// Close only asks the thread to stop; the join keeps the members alive until Run has finished with
// them. No thread exists if the constructor hung up early.
StreamServer::~StreamServer() {
    Close();
    if (thread_.joinable()) thread_.join();
}

// Called after mu_ is released, so the woken thread does not run straight into the lock. The
// eventfd adds writes up, so several wake-ups before the next read count as one.
void StreamServer::Wake() {
    if (!wake_.Valid()) return;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(wake_.Get(), &one, sizeof one);
}

bool StreamServer::PostMessages(Bytes bytes) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (closed_ || stop_) return false;
        // Never earlier than the last planned reply, which keeps the queue in due order: with a
        // reply due in 50 ms, bytes posted now also wait 50 ms.
        const auto due = std::max(Clock::now(), lastMainDue_);
        lastMainDue_ = due;
        mainQ_.push_back({due, std::move(bytes), 0, nullptr});
    }
    Wake();
    return true;
}

bool StreamServer::PostInterrupt(Bytes frame) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        // stop_ counts as closed too: between Close and the end of the thread closed_ is still
        // false, but a queued report would be discarded.
        if (closed_ || stop_ || !irqOpen_ || dropIrq_) return false;
        const auto due = std::max(Clock::now(), lastIrqDue_);
        lastIrqDue_ = due;
        irqQ_.push_back({due, std::move(frame), 0, nullptr});
    }
    Wake();
    return true;
}

// Only sets the flag. The server thread resets irq_ itself, as it may be polling or writing that
// descriptor at this moment.
void StreamServer::DropInterrupts() {
    {
        std::lock_guard<std::mutex> lk(mu_);
        dropIrq_ = true;
    }
    Wake();
}

void StreamServer::Close() {
    {
        std::lock_guard<std::mutex> lk(mu_);
        stop_ = true;
    }
    Wake();
}

bool StreamServer::Running() const {
    std::lock_guard<std::mutex> lk(mu_);
    return !closed_;
}

// False means the timeout passed first. The predicate also covers a session that closed before the
// call.
bool StreamServer::WaitClosed(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lk(mu_);
    return closedCv_.wait_for(lk, timeout, [&] { return closed_; });
}

std::size_t StreamServer::SkippedBytes() const {
    std::lock_guard<std::mutex> lk(mu_);
    return skipped_;
}

std::size_t StreamServer::BadFrames() const {
    std::lock_guard<std::mutex> lk(mu_);
    return badFrames_;
}

void StreamServer::Run() {
    // Nothing may escape the thread; a failure ends the session like a hang-up.
    try {
        Serve();
    } catch (...) {
    }
    // The descriptors are closed here, so the host reads end of stream on both channels.
    msg_.Reset();
    irq_.Reset();
    {
        std::lock_guard<std::mutex> lk(mu_);
        // Set after the resets above, so a caller returning from WaitClosed finds both channels
        // already hung up.
        closed_ = true;
        irqOpen_ = false;
        mainQ_.clear();
        irqQ_.clear();
    }
    closedCv_.notify_all();
}

void StreamServer::Enqueue(Plan plan) {
    std::lock_guard<std::mutex> lk(mu_);
    // Chunk delays add up from here: latency 20 ms with chunk delays 0 and 30 ms gives due times
    // of 20 and 50 ms, or later if an earlier reply is still ahead.
    auto due = std::max(Clock::now() + plan.latency, lastMainDue_);
    if (plan.mergeWithNext) {
        // A merged plan queues nothing. Its bytes stay in held_ until a later unmerged plan has a
        // first chunk to put them in front of, so both leave as one entry.
        for (auto& c : plan.chunks) held_.insert(held_.end(), c.bytes.begin(), c.bytes.end());
    } else {
        for (std::size_t i = 0; i < plan.chunks.size(); ++i) {
            Bytes bytes = std::move(plan.chunks[i].bytes);
            if (i == 0 && !held_.empty()) {
                bytes.insert(bytes.begin(), held_.begin(), held_.end());
                held_.clear();
            }
            due += plan.chunks[i].delay;
            mainQ_.push_back({due, std::move(bytes), 0, plan.stall});
        }
    }
    lastMainDue_ = due;
    if (irqOpen_ && !dropIrq_) {
        for (auto& f : plan.interrupts) {
            // A report is due no earlier than the last chunk of its reply, and Serve flushes the
            // main queue first.
            lastIrqDue_ = std::max(due, lastIrqDue_);
            irqQ_.push_back({lastIrqDue_, std::move(f), 0, plan.stall});
        }
    }
}

// Writes entries in order and stops at the first that is not due, so a stalled front entry also
// holds back all behind it. Blocked leaves the entry in place for a later pass.
StreamServer::Flush StreamServer::FlushQueue(int fd, std::deque<Pending>& q,
                                             Clock::time_point now) {
    for (;;) {
        Pending* head = nullptr;
        {
            std::lock_guard<std::mutex> lk(mu_);
            if (q.empty() || !q.front().Due(now)) return Flush::Idle;
            head = &q.front();
        }
        // Only this thread pops, so head stays valid while the lock is released; other threads
        // only push to the back of a deque, which keeps references to the front.
        const ssize_t r =
            WriteSome(fd, head->bytes.data() + head->sent, head->bytes.size() - head->sent);
        if (r < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return Flush::Blocked;
            return Flush::Failed;
        }
        std::lock_guard<std::mutex> lk(mu_);
        // A short write only moves the offset: after 4 of 10 bytes the loop goes on at byte 4.
        head->sent += static_cast<std::size_t>(r);
        if (head->sent >= head->bytes.size()) q.pop_front();
    }
}

void StreamServer::Serve() {
    bool mainBlocked = false;
    bool irqBlocked = false;
    for (;;) {
        Clock::time_point next = Clock::time_point::max();
        {
            std::lock_guard<std::mutex> lk(mu_);
            if (stop_) return;
            if (dropIrq_ && irq_.Valid()) {
                irq_.Reset();
                irqOpen_ = false;
                irqQ_.clear();
            }
            // A stall's release is looked for every few milliseconds.
            const auto look = [&](const Pending& p) {
                return p.stall && !p.stall->Released()
                           ? std::max(p.due, Clock::now() + std::chrono::milliseconds(5))
                           : p.due;
            };
            if (!mainQ_.empty()) next = std::min(next, look(mainQ_.front()));
            if (!irqQ_.empty()) next = std::min(next, look(irqQ_.front()));
        }
        // Every wait is bounded so that a lost wake-up costs at most one period.
        int timeout = 100;
        if (next != Clock::time_point::max()) {
            // Rounded up, since 0.3 ms cut to 0 would make poll spin until the entry is due.
            // Overdue entries give a negative value, raised to 0.
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
            timeout = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(left, 100)));
        }
        // POLLOUT is asked for only after a blocked write, as an idle descriptor is nearly always
        // writable. The interrupt entry may ask for nothing, yet poll still reports a hang-up on
        // it.
        pollfd fds[3] = {{wake_.Get(), POLLIN, 0},
                         {msg_.Get(), static_cast<short>(POLLIN | (mainBlocked ? POLLOUT : 0)), 0},
                         {irq_.Get(), static_cast<short>(irqBlocked ? POLLOUT : 0), 0}};
        const nfds_t nfds = irq_.Valid() ? 3 : 2;
        const int pr = ::poll(fds, nfds, timeout);
        if (pr < 0 && errno != EINTR) return;
        if (pr > 0 && (fds[0].revents & POLLIN)) {
            uint64_t v = 0;
            // Resets the counter to zero; otherwise poll would return at once on every pass.
            [[maybe_unused]] ssize_t r = ::read(wake_.Get(), &v, sizeof v);
        }
        if (pr > 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            uint8_t buf[4096];
            const ssize_t n = ::read(msg_.Get(), buf, sizeof buf);
            if (n == 0) return;  // the host hung up
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
            if (n > 0) {
                for (auto& req : framer_.Push(buf, static_cast<std::size_t>(n))) {
                    // The reply is queued before the request is recorded.
                    Enqueue(unit_.Respond(req));
                    unit_.Record(req);
                }
                std::lock_guard<std::mutex> lk(mu_);
                skipped_ = framer_.SkippedBytes();
                badFrames_ = framer_.BadFrames();
            }
        }
        if (nfds == 3 && pr > 0 && (fds[2].revents & (POLLHUP | POLLERR))) {
            std::lock_guard<std::mutex> lk(mu_);
            dropIrq_ = true;
        }
        // Taken after the requests were handled, so a reply without latency is already due in this
        // same pass.
        const auto now = Clock::now();
        const Flush mf = FlushQueue(msg_.Get(), mainQ_, now);
        if (mf == Flush::Failed) return;
        mainBlocked = mf == Flush::Blocked;
        irqBlocked = false;
        if (irq_.Valid()) {
            const Flush f = FlushQueue(irq_.Get(), irqQ_, now);
            irqBlocked = f == Flush::Blocked;
            // A failed interrupt channel is only dropped, while a failed message channel ends the
            // session.
            if (f == Flush::Failed) {
                std::lock_guard<std::mutex> lk(mu_);
                dropIrq_ = true;
            }
        }
    }
}

}  // namespace Nyx::Sim
