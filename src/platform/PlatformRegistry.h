// The process-wide registry of platform backends. Each connection module takes its backends
// from here when it is constructed; by default they are the real Linux implementations, and a
// test installs others (a fixed port list, the fake USB buses wired to the simulated unit)
// before it creates the connection list. Programs set the USB ids through the public
// nyx/platform/UsbIds.h, which reaches the same entries.
#pragma once

#include <memory>
#include <vector>

#include "platform/FtdiAccess.h"
#include "platform/NetworkInterfaces.h"
#include "platform/SerialPorts.h"
#include "platform/Socket.h"
#include "platform/UsbAccess.h"
#include "platform/UsbIds.h"

namespace Nyx {

class PlatformRegistry {
  public:
    /// The FTDI bridge's factory ids: FT232R/FT245R, FT2232, FT4232, FT232H and FT-X parts.
    static std::vector<UsbId> DefaultFtdiIds();
    /// The USB bridge's factory ids as it enumerates with its vendor's stock firmware.
    static std::vector<UsbId> DefaultCypressIds();

    /// Every getter returns the installed backend, creating the default on first use; it never
    /// returns null. Setting null puts the default back. All calls are thread-safe; a module
    /// keeps the shared_ptr it took, so replacing an entry affects only modules made later.
    static std::shared_ptr<ISerialPortLister> SerialPortLister();
    static void SetSerialPortLister(std::shared_ptr<ISerialPortLister> lister);

    static std::shared_ptr<IFtdiAccess> FtdiAccess();
    static void SetFtdiAccess(std::shared_ptr<IFtdiAccess> access);

    static std::shared_ptr<IUsbAccess> UsbAccess();
    static void SetUsbAccess(std::shared_ptr<IUsbAccess> access);

    static std::shared_ptr<INetworkInterfaceLister> NetworkInterfaceLister();
    static void SetNetworkInterfaceLister(std::shared_ptr<INetworkInterfaceLister> lister);

    static std::shared_ptr<ISocketFactory> Sockets();
    static void SetSockets(std::shared_ptr<ISocketFactory> factory);

    /// Ids the real FTDI and USB backends look for; read at every listing, so a change holds
    /// from the next scan on. An empty list finds no devices.
    static std::vector<UsbId> FtdiIds();
    static void SetFtdiIds(std::vector<UsbId> ids);
    static std::vector<UsbId> CypressIds();
    static void SetCypressIds(std::vector<UsbId> ids);

    /// Puts every entry back to its default.
    static void RestoreDefaults();

    /// Remembers every entry on construction and puts them back on destruction, so that a test
    /// that installs fakes leaves the process as it found it.
    class Scope {
      public:
        Scope();
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

      private:
        struct Saved;
        std::unique_ptr<Saved> saved_;
    };
};

}  // namespace Nyx
