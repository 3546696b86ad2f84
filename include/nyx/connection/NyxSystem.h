// One unit found on a connection: the connection it is reached through and its two boards.
#pragma once

#include <memory>
#include <string>

#include "nyx/Export.h"
#include "nyx/connection/NyxController.h"
#include "nyx/connection/NyxSynthesiser.h"

namespace Nyx {

// Declared before the include below, which defines the connection that hands out systems.
class IConnectionManager;
class IConnectionSettings;
class NyxSystem;

}  // namespace Nyx

// GetConnection hands out the connection whole.
#include "nyx/connection/IConnectionManager.h"

namespace Nyx {

/// One unit: the connection manager it was found on, the port string that names it on that
/// transport, and the descriptions of its controller and synthesiser.
///
/// Systems are values: scan results and the application's chosen system are copies, and each
/// copy holds its own descriptions. The connection manager is borrowed, never owned: the
/// connection list that created it owns it and outlives every system that points at it, and
/// destroying a system neither disconnects nor deletes it. All copies of one system share it.
/// A system takes no lock; it and its descriptions are used from one thread at a time.
///
/// A connection manager talks to one unit at a time. Every system that one scan found on a
/// transport shares that transport's connection manager, and while it is open to one of them
/// the others are not open (`IsOpen` is false for them): their `Connect` is refused with an
/// error in the log, and every operation started with them returns false (or its failure
/// value) with one log line and sends nothing, so that no request meant for one unit reaches
/// another. To switch units, `Disconnect` the first system, then `Connect` the second.
///
/// The systems a scan returns are identified already (`ConnectionList::Scan` runs `Initialise`
/// on each one while its connection is briefly open): connect the one you want and use it.
/// `Initialise` is needed only for a system built by hand from a connection and a port, or to
/// read the boards again after they were changed outside this kit (new firmware, another
/// program's image table or file table).
class NYX_API NyxSystem {
  public:
    /// No connection manager and an empty port: a placeholder to assign a real system to.
    NyxSystem();
    /// A unit reached through the (borrowed) connection manager on the named port, with both
    /// boards not yet identified.
    NyxSystem(IConnectionManager* connection, const std::string& port);
    /// Copies the connection pointer, the port and both board descriptions; the copy shares the
    /// connection manager with the original.
    NyxSystem(const NyxSystem& other);
    NyxSystem& operator=(const NyxSystem& other);
    /// Leaves the connection manager open and alive: it belongs to the connection list.
    ~NyxSystem();

    /// Identifies both boards over the open connection: magic numbers and firmware versions,
    /// models and capabilities from the hardware list, the controller's image table and the
    /// synthesiser's file table (with its installed option), and removes device scripts left
    /// behind by an earlier session. A board that does not answer in good order stays not valid.
    /// False only when the hardware list cannot be read (or there is no connection, or it is
    /// open to another unit); the descriptions then keep what was identified up to that point.
    /// The connection must be open to this unit (`Connect` first).
    bool Initialise();
    /// Opens the connection on this system's port; test `IsOpen` for the outcome. Nothing
    /// happens when it is open to this unit already. Refused, with an error in the log and
    /// nothing changed, while it is open to another unit: `Disconnect` that one first. Without
    /// a connection this does nothing.
    void Connect();
    /// Closes the connection, whichever unit it is open to (every system sharing it sees it
    /// closed). Without a connection this does nothing.
    void Disconnect();
    /// Send, receive, free and discovery time-outs of the connection, in milliseconds. Without
    /// a connection this does nothing.
    void SetTimeouts(int sendMs, int receiveMs, int freeMs, int discoverMs);
    /// Whether the connection is open to this system's unit; false while it is closed, open to
    /// another unit, and without a connection.
    bool IsOpen() const;

    /// Writes a settings block to the controller. False on a closed connection, for a block the
    /// controller does not keep, a block whose size is not the controller's, or a request the
    /// controller does not carry out.
    bool ApplySettings(const IConnectionSettings& settings);
    /// Reads a settings block from the controller into the given block. False, leaving the block
    /// alone, unless the controller answers in good order with exactly the block's bytes.
    bool RetrieveSettings(IConnectionSettings& settings);

    /// The connection every operation on this unit sends through; null for a default system.
    IConnectionManager* GetConnection() const;
    /// The controller board's description, as identified by `Initialise` or last set.
    const NyxController& GetController() const;
    /// The synthesiser board's description, as identified by `Initialise` or last set.
    const NyxSynthesiser& GetSynthesiser() const;
    /// Replace a board description; copies of this system taken earlier keep the old one.
    void SetController(const NyxController& controller);
    void SetSynthesiser(const NyxSynthesiser& synthesiser);
    /// The port string that names this unit on its transport; empty for a default system.
    const std::string& GetPort() const;

    /// Two systems are the same unit when their port strings are equal.
    bool operator==(const NyxSystem& other) const;

  private:
    /// Fills the descriptions from the hardware-list rows of the magic number.
    bool QueryHardwareDb(int magic);

    struct NYX_LOCAL Impl;
    std::unique_ptr<Impl> p_;
};

}  // namespace Nyx
