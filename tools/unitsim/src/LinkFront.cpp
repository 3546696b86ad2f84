/*
 * Connects a host to the simulated unit through two local socket pairs, one for messages and one
 * for interrupts. Connect returns one end of each and gives the others to a new StreamServer, to
 * which the unit's interrupts are then posted. A mutex guards the server pointer, which is null
 * before the first Connect.
 */
#include "unitsim/LinkFront.h"

#include <sys/socket.h>

#include "StreamServer.h"

namespace Nyx::Sim {

namespace {

// Close-on-exec keeps the descriptors out of programs started by this process. On failure neither
// argument changes.
bool Pair(Fd& a, Fd& b) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
    a.Reset(sv[0]);
    b.Reset(sv[1]);
    return true;
}

}  // namespace

LinkFront::LinkFront(Unit& unit) : unit_(unit) {
    sink_ = unit_.AddInterruptSink([this](const Bytes& frame) { SendInterruptFrame(frame); });
}

LinkFront::~LinkFront() {
    // The sink captures this and locks m_ itself, so it is removed before the lock is taken.
    unit_.RemoveInterruptSink(sink_);
    std::lock_guard<std::mutex> lk(m_);
    server_.reset();
}

KitEnds LinkFront::Connect() {
    std::lock_guard<std::mutex> lk(m_);
    // The old connection ends first, so a failed Connect leaves no server.
    server_.reset();
    KitEnds kit;
    Fd unitMsg, unitIrq;
    if (!Pair(kit.messages, unitMsg) || !Pair(kit.interrupts, unitIrq)) return {};
    server_ = std::make_unique<StreamServer>(unit_, std::move(unitMsg), std::move(unitIrq));
    return kit;
}

bool LinkFront::SendInterrupt(uint16_t type, const Bytes& payload) {
    return SendInterruptFrame(InterruptFrame(type, payload));
}

bool LinkFront::SendInterruptFrame(Bytes frame) {
    std::lock_guard<std::mutex> lk(m_);
    return server_ && server_->PostInterrupt(std::move(frame));
}

bool LinkFront::InjectIntoStream(Bytes bytes) {
    std::lock_guard<std::mutex> lk(m_);
    return server_ && server_->PostMessages(std::move(bytes));
}

void LinkFront::DropInterruptLink() {
    std::lock_guard<std::mutex> lk(m_);
    if (server_) server_->DropInterrupts();
}

void LinkFront::Close() {
    std::lock_guard<std::mutex> lk(m_);
    if (server_) server_->Close();
}

bool LinkFront::Serving() const {
    std::lock_guard<std::mutex> lk(m_);
    return server_ && server_->Running();
}

// With no server the answer is true at once.
bool LinkFront::WaitUntilClosed(std::chrono::milliseconds timeout) const {
    std::lock_guard<std::mutex> lk(m_);
    return !server_ || server_->WaitClosed(timeout);
}

std::size_t LinkFront::SkippedBytes() const {
    std::lock_guard<std::mutex> lk(m_);
    return server_ ? server_->SkippedBytes() : 0;
}

std::size_t LinkFront::BadFrames() const {
    std::lock_guard<std::mutex> lk(m_);
    return server_ ? server_->BadFrames() : 0;
}

}  // namespace Nyx::Sim
