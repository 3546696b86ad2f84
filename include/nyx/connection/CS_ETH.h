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
    /// The given values; throws (see above) for an address text that is not dotted-decimal.
    CS_ETH(bool dhcp, std::string address, std::string netmask, std::string gateway);
    /// Same as SetData with the bytes on a default block (so too short a block gives the
    /// defaults).
    explicit CS_ETH(std::vector<std::uint8_t> data);
    /// Copies values and bytes.
    CS_ETH(const CS_ETH& other);
    CS_ETH& operator=(const CS_ETH& other);
    ~CS_ETH() override;

    /// Whether the controller takes its address by DHCP; a setter re-encodes the bytes.
    void SetDHCP(bool dhcp);
    bool GetDHCP() const;
    /// The static IPv4 address, as dotted-decimal text.
    void SetAddress(const std::string& address);
    std::string GetAddress() const;
    /// The netmask, as dotted-decimal text.
    void SetNetmask(const std::string& netmask);
    std::string GetNetmask() const;
    /// The gateway, as dotted-decimal text.
    void SetGateway(const std::string& gateway);
    std::string GetGateway() const;

    /// "CS_ETH".
    const std::string& Ident() const override;
    /// The block's bytes: the 13 encoded from the values by the last setter, or exactly those
    /// given to SetData when that came last.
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
