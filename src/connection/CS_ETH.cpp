#include "nyx/connection/CS_ETH.h"

#include <array>
#include <boost/asio/ip/address_v4.hpp>

namespace Nyx {

namespace {

using Address = boost::asio::ip::address_v4;

constexpr std::size_t kBlockSize = 13;

// Throws boost::system::system_error for anything but a dotted-decimal IPv4 address.
Address Parse(const std::string& text) {
    return boost::asio::ip::make_address_v4(text);
}

Address Octets(const std::vector<std::uint8_t>& data, std::size_t offset) {
    return Address(
        Address::bytes_type{data[offset], data[offset + 1], data[offset + 2], data[offset + 3]});
}

}  // namespace

struct CS_ETH::Impl {
    std::vector<std::uint8_t> data;
    bool dhcp = true;
    Address address = Address({192, 168, 1, 10});
    Address netmask = Address({255, 255, 255, 0});
    Address gateway = Address({192, 168, 1, 1});

    void Encode() {
        data.assign(kBlockSize, 0);
        data[0] = dhcp ? 1 : 0;
        const Address* fields[] = {&address, &netmask, &gateway};
        std::size_t offset = 1;
        for (const Address* field : fields) {
            for (std::uint8_t octet : field->to_bytes()) data[offset++] = octet;
        }
    }
};

CS_ETH::CS_ETH() : p_(std::make_unique<Impl>()) {
    p_->Encode();
}

CS_ETH::CS_ETH(bool dhcp, std::string address, std::string netmask, std::string gateway)
    : p_(std::make_unique<Impl>()) {
    p_->dhcp = dhcp;
    p_->address = Parse(address);
    p_->netmask = Parse(netmask);
    p_->gateway = Parse(gateway);
    p_->Encode();
}

CS_ETH::CS_ETH(std::vector<std::uint8_t> data) : p_(std::make_unique<Impl>()) {
    p_->Encode();
    SetData(data);
}

CS_ETH::CS_ETH(const CS_ETH& other) : p_(std::make_unique<Impl>(*other.p_)) {}

CS_ETH& CS_ETH::operator=(const CS_ETH& other) {
    if (this != &other) *p_ = *other.p_;
    return *this;
}

CS_ETH::~CS_ETH() = default;

void CS_ETH::SetDHCP(bool dhcp) {
    p_->dhcp = dhcp;
    p_->Encode();
}

bool CS_ETH::GetDHCP() const {
    return p_->dhcp;
}

// Each setter parses before it stores, so a bad text leaves both the value and the bytes alone.
void CS_ETH::SetAddress(const std::string& address) {
    p_->address = Parse(address);
    p_->Encode();
}

std::string CS_ETH::GetAddress() const {
    return p_->address.to_string();
}

void CS_ETH::SetNetmask(const std::string& netmask) {
    p_->netmask = Parse(netmask);
    p_->Encode();
}

std::string CS_ETH::GetNetmask() const {
    return p_->netmask.to_string();
}

void CS_ETH::SetGateway(const std::string& gateway) {
    p_->gateway = Parse(gateway);
    p_->Encode();
}

std::string CS_ETH::GetGateway() const {
    return p_->gateway.to_string();
}

const std::string& CS_ETH::Ident() const {
    // Made on first use rather than at start-up, so that another object built during static
    // initialisation may already ask for it.
    static const std::string ident = "CS_ETH";
    return ident;
}

const std::vector<std::uint8_t>& CS_ETH::GetData() const {
    return p_->data;
}

void CS_ETH::SetData(const std::vector<std::uint8_t>& data) {
    // A short reply has no complete block to decode; zero-filling it would invent a 0.0.0.0
    // address, so the block keeps what it had.
    if (data.size() < kBlockSize) return;
    // The controller's bytes are kept as read (a DHCP byte of 5 stays 5), so a block read back
    // and written again is the block the controller had.
    p_->data = data;
    p_->dhcp = data[0] != 0;
    p_->address = Octets(data, 1);
    p_->netmask = Octets(data, 5);
    p_->gateway = Octets(data, 9);
}

}  // namespace Nyx
