// The kit's entry object: the connection modules, their settings, and the scan for units.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "nyx/Export.h"
#include "nyx/connection/IConnectionManager.h"
#include "nyx/connection/NyxSystem.h"
#include "nyx/types/TrackedList.h"

namespace Nyx {

/// Owns the connection modules for the life of the program. Constructing it starts logging
/// and prepares the settings folder, reads "connection.xml", creates the modules (FTDI USB,
/// Cypress USB, RS-422, Ethernet), hands each its time-outs and writes "connection.xml" back;
/// destroying it destroys the modules and stops logging. Create one per process: logging is
/// process-wide. The log (by default errors only, in $TMPDIR or /tmp as "nyxlog_00000.log", ...)
/// says why a kit call returned false; `StartLogging` in "nyx/connection/SettingsFolder.h" says
/// where it goes and how to log more.
///
/// Systems returned by `Scan` borrow this list's modules and are usable only while it exists.
/// A connection list is used by one thread at a time.
class NYX_API ConnectionList {
  public:
    /// How one module takes part in scans. A change applies to later scans only and is not
    /// written to "connection.xml".
    struct ConnectionConfig {
        /// Included in scans, with an empty port mask.
        ConnectionConfig();
        /// Included in scans or not, with an empty port mask.
        explicit ConnectionConfig(bool includeInScan);
        /// Included in scans, with the given port mask.
        explicit ConnectionConfig(const TrackedList<std::string>& portMask);
        /// Copies both fields.
        ConnectionConfig(const ConnectionConfig& other);
        ConnectionConfig& operator=(const ConnectionConfig& other);

        /// Whether `Scan` asks this module for units; a module left out is skipped and logged.
        bool IncludeInScan;
        /// Handed unchanged to the module's `Discover`.
        TrackedList<std::string> PortMask;
    };

    /// One way of making a connection module. `className` names it in the warning logged when
    /// `make` throws.
    struct ModuleMaker {
        /// The module's class name, used only in the log.
        std::string className;
        /// Creates the module; may return null (the module is then left out) or throw (the
        /// module is left out and a warning logged).
        std::function<std::unique_ptr<IConnectionManager>()> make;
    };

    /// The kit's own modules. Throws std::filesystem::filesystem_error when the settings folder
    /// or "settings.ini" cannot be handled.
    ConnectionList();
    /// The given modules instead of the kit's own, made in the order given: for tests and for
    /// transports of the caller's own.
    explicit ConnectionList(std::vector<ModuleMaker> makers);
    /// Destroys the modules in creation order (each closes its own connection) and stops
    /// logging. Systems from `Scan` must no longer be used after this.
    ~ConnectionList();
    /// Not copyable: the list owns its modules.
    ConnectionList(const ConnectionList&) = delete;
    ConnectionList& operator=(const ConnectionList&) = delete;

    /// The idents of the modules that were created, in creation order.
    TrackedList<std::string>& Modules();

    /// Asks every module that takes part in scans, in creation order and on this thread, to
    /// find its units; the systems come back identified (`NyxSystem::Initialise` has run on each
    /// while its connection was briefly open: boards, capabilities, image and file tables) and
    /// disconnected, module after module. Only units whose controller or synthesiser answered
    /// are returned. The systems of one module share its connection, which is open to one unit
    /// at a time (see `NyxSystem`).
    std::vector<NyxSystem> Scan();

    /// The scan settings of a module; an ident not seen before gets (and keeps) the defaults.
    ConnectionConfig& Config(const std::string& ident);

  private:
    struct NYX_LOCAL Impl;
    std::unique_ptr<Impl> p_;
};

}  // namespace Nyx
