#pragma once
// Serial front end: the unit served on the master side of a pseudo-terminal, so that the kit's
// RS-422 transport opens the slave path as it would open a real serial port.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "unitsim/Codec.h"
#include "unitsim/Fd.h"
#include "unitsim/Unit.h"

namespace Nyx::Sim {

class StreamServer;

// A pseudo-terminal pair with its slave in raw mode. The pair keeps a descriptor of the slave
// open for its whole life: the master would otherwise read an error each time the kit closes
// its end, and a scan opens and closes a port several times. Nothing reads that descriptor, so
// every byte the master writes goes to whoever opened the slave path.
class Pty {
  public:
    Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    // False when the system has no pseudo-terminal to give.
    bool Valid() const { return master_.Valid() && slave_.Valid(); }
    // The slave's path, e.g. /dev/pts/7.
    const std::string& DevicePath() const { return path_; }
    // The master, for a front that serves it; the pair no longer holds it afterwards.
    Fd TakeMaster() { return std::move(master_); }
    int Master() const { return master_.Get(); }
    // Suspends (or resumes) what the slave sends to the master, as a line whose far end stops
    // taking bytes: writes to the slave path wait meanwhile.
    bool SuspendSlaveOutput(bool suspend);

  private:
    Fd master_;
    Fd slave_;
    std::string path_;
};

// The unit behind a pseudo-terminal, served from construction until destruction or HangUp. The
// serial line has no interrupt path: reports the unit raises are dropped. The front borrows the
// unit, which must outlive it.
class PtyFront {
  public:
    explicit PtyFront(Unit& unit);
    ~PtyFront();
    PtyFront(const PtyFront&) = delete;
    PtyFront& operator=(const PtyFront&) = delete;

    bool Valid() const;
    const std::string& DevicePath() const { return pty_.DevicePath(); }

    // Raw bytes into the reply stream, after the replies already due; false once hung up.
    bool InjectIntoStream(Bytes bytes);
    // The unit goes away: the master closes and the kit's reads of the slave fail from then on.
    void HangUp();
    // While held, the line takes no byte from the kit: its writes wait (a stalled link);
    // releasing lets them through.
    void HoldHostWrites(bool hold);
    bool Serving() const;
    std::size_t SkippedBytes() const;
    std::size_t BadFrames() const;

  private:
    Pty pty_;
    std::unique_ptr<StreamServer> server_;
};

}  // namespace Nyx::Sim
