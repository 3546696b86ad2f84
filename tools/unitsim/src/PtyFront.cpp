/*
 * Offers a simulated unit on a pseudo-terminal, so that a host can open a path like a serial port.
 * Pty opens both ends and puts the line in raw mode, and PtyFront hands the master end to a
 * StreamServer. The slave end stays open here, where it also serves to hold back output.
 */
#include "unitsim/PtyFront.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>

#include "StreamServer.h"

namespace Nyx::Sim {

Pty::Pty() {
    Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master.Valid() || ::grantpt(master.Get()) != 0 || ::unlockpt(master.Get()) != 0) return;
    char name[128] = {};
    if (::ptsname_r(master.Get(), name, sizeof name) != 0) return;
    Fd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave.Valid()) return;
    // The line discipline would echo, translate CR and LF and act on flow-control bytes, all of
    // which occur in frames.
    termios tio{};
    if (::tcgetattr(slave.Get(), &tio) != 0) return;
    ::cfmakeraw(&tio);
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    if (::tcsetattr(slave.Get(), TCSANOW, &tio) != 0) return;
    // The members are set last, so a failure at an earlier step leaves them unset.
    master_ = std::move(master);
    slave_ = std::move(slave);
    path_ = name;
}

bool Pty::SuspendSlaveOutput(bool suspend) {
    // TCOOFF suspends what is written to the slave end until TCOON restarts it.
    return slave_.Valid() && ::tcflow(slave_.Get(), suspend ? TCOOFF : TCOON) == 0;
}

PtyFront::PtyFront(Unit& unit) {
    if (!pty_.Valid()) return;
    server_ = std::make_unique<StreamServer>(unit, pty_.TakeMaster(), Fd());
}

PtyFront::~PtyFront() {
    server_.reset();
}

bool PtyFront::Valid() const {
    // Without a server the other calls do nothing or answer false or zero.
    return server_ != nullptr;
}

bool PtyFront::InjectIntoStream(Bytes bytes) {
    return server_ && server_->PostMessages(std::move(bytes));
}

void PtyFront::HangUp() {
    if (!server_) return;
    server_->Close();
    server_->WaitClosed(std::chrono::seconds(2));
}

void PtyFront::HoldHostWrites(bool hold) {
    pty_.SuspendSlaveOutput(hold);
}

bool PtyFront::Serving() const {
    return server_ && server_->Running();
}

std::size_t PtyFront::SkippedBytes() const {
    return server_ ? server_->SkippedBytes() : 0;
}

std::size_t PtyFront::BadFrames() const {
    return server_ ? server_->BadFrames() : 0;
}

}  // namespace Nyx::Sim
