// The controller's Ethernet settings: DHCP or a static IPv4 address, netmask and gateway.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nyx/Export.h"
#include "nyx/connection/IConnectionSettings.h"

namespace Nyx {

/// The 13-byte Ethernet settings block: a DHCP flag, then address, netmask and gateway, four
/// octets each in dotted order. Addresses are given and returned as dotted-decimal text; a text
/// that is not one throws `boost::system::system_error` and changes nothing.
/// Copies are deep: a copy never shares its state with the original. Moving copies too, so a
/// moved-from block stays whole.
class NYX_API CS_ETH : public IConnectionSettings {
  public:
    /// DHCP on, 192.168.1.10, 255.255.255.0, gateway 192.168.1.1.
    CS_ETH();
    CS_ETH(bool dhcp, std::string address, std::string netmask, std::string gateway);
    /// Same as SetData with the bytes on a default block (so too short a block gives the
    /// defaults).
    explicit CS_ETH(std::vector<std::uint8_t> data);
    CS_ETH(const CS_ETH& other);
    CS_ETH& operator=(const CS_ETH& other);
    ~CS_ETH() override;

    void SetDHCP(bool dhcp);
    bool GetDHCP() const;
    void SetAddress(const std::string& address);
    std::string GetAddress() const;
    void SetNetmask(const std::string& netmask);
    std::string GetNetmask() const;
    void SetGateway(const std::string& gateway);
    std::string GetGateway() const;

    const std::string& Ident() const override;
    const std::vector<std::uint8_t>& GetData() const override;
    /// Keeps the bytes exactly as given (not re-encoded) and decodes the first 13. A block
    /// shorter than 13 bytes (a short reply) is refused: the object keeps its previous bytes
    /// and values.
    void SetData(const std::vector<std::uint8_t>& data) override;

  private:
    struct NYX_LOCAL Impl;
    std::unique_ptr<Impl> p_;
};

}  // namespace Nyx
