// The host's IPv4 interfaces that an Ethernet discovery may broadcast on. Listing only: nothing
// here sends anything.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Nyx {

/// Addresses are in host byte order (10.77.0.1 is 0x0A4D0001).
struct NetworkInterface {
    std::string name;
    uint32_t address = 0;
    uint32_t netmask = 0;
    uint32_t broadcast = 0;
};

/// Dotted-quad text of a host-order address.
std::string Ipv4ToText(uint32_t address);
/// The host-order address of a dotted-quad text; false when the text is not one.
bool TextToIpv4(const std::string& text, uint32_t& address);

class INetworkInterfaceLister {
  public:
    virtual ~INetworkInterfaceLister() = default;
    /// Replaces `interfaces` with the usable ones; false when they cannot be listed.
    virtual bool List(std::vector<NetworkInterface>& interfaces) = 0;
};

/// getifaddrs: every IPv4 address of an interface that is up, broadcast-capable and not
/// loopback, and that has a broadcast address. An interface with several addresses is listed
/// once per address.
class SystemNetworkInterfaceLister : public INetworkInterfaceLister {
  public:
    bool List(std::vector<NetworkInterface>& interfaces) override;
};

class FixedNetworkInterfaceLister : public INetworkInterfaceLister {
  public:
    explicit FixedNetworkInterfaceLister(std::vector<NetworkInterface> interfaces);
    bool List(std::vector<NetworkInterface>& interfaces) override;

  private:
    std::vector<NetworkInterface> interfaces_;
};

}  // namespace Nyx
