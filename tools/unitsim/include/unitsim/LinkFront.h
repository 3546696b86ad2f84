#pragma once
// In-process front end: the unit served over socketpairs, for the connection core's tests.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "unitsim/Codec.h"
#include "unitsim/Fd.h"
#include "unitsim/Unit.h"

namespace Nyx::Sim {

class StreamServer;

// The host's ends of one link. Requests go out and replies come back on `messages`; the unit's
// interrupt reports arrive on `interrupts`, their own stream, one report per write (as on the
// Ethernet link's separate connection). The caller owns both and closes them to hang up.
struct KitEnds {
    Fd messages;
    Fd interrupts;
};

// Serves a Unit over an in-process byte link. Each Connect opens a fresh link (ending the one
// before, like a unit that accepts a new connection), so a transport can disconnect and
// reconnect. The link has an interrupt path: reports the unit raises on its own go out on the
// interrupt stream of the open link. The front borrows the unit, which must outlive it.
class LinkFront {
  public:
    explicit LinkFront(Unit& unit);
    ~LinkFront();  // hangs up and joins the server thread
    LinkFront(const LinkFront&) = delete;
    LinkFront& operator=(const LinkFront&) = delete;

    // Opens a new link; both ends are invalid when the system refuses the sockets.
    KitEnds Connect();

    // An interrupt report on the interrupt stream, sent whatever the unit's mask says; false
    // when no link is open or its interrupt stream was dropped.
    bool SendInterrupt(uint16_t type, const Bytes& payload = {});
    bool SendInterruptFrame(Bytes frame);
    // Raw bytes into the reply stream, after the replies already due (an unsolicited frame,
    // noise); false when no link is open.
    bool InjectIntoStream(Bytes bytes);
    // Hangs up the interrupt stream only.
    void DropInterruptLink();
    // The unit hangs up: the host reads end of stream on both channels.
    void Close();

    bool Serving() const;
    // Waits until the current link has ended (either side hung up); true at once without one.
    bool WaitUntilClosed(std::chrono::milliseconds timeout) const;
    // Bytes the unit skipped looking for a request start, and frames it dropped as invalid.
    std::size_t SkippedBytes() const;
    std::size_t BadFrames() const;

  private:
    Unit& unit_;
    int sink_ = 0;
    mutable std::mutex m_;  // guards server_; taken before the server's own lock
    std::unique_ptr<StreamServer> server_;
};

}  // namespace Nyx::Sim
