/*
 * Converts IPv4 addresses between text and host-order integers, and lists interfaces either from
 * the kernel's address list or from a fixed set given at construction. Both listers replace the
 * caller's vector.
 */
#include "platform/NetworkInterfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <memory>

namespace Nyx {

std::string Ipv4ToText(uint32_t address) {
    return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) +
           "." + std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

bool TextToIpv4(const std::string& text, uint32_t& address) {
    in_addr a{};
    // inet_pton wants all four decimal parts, so "10.1" is refused; the output is untouched on
    // failure.
    if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    address = ntohl(a.s_addr);
    return true;
}

bool SystemNetworkInterfaceLister::List(std::vector<NetworkInterface>& interfaces) {
    // Cleared before the query, so a failed listing leaves no stale entries.
    interfaces.clear();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    // Frees the whole list on every exit, including an exception from the string or vector work
    // below.
    std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> guard(list, ::freeifaddrs);
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
        const unsigned flags = a->ifa_flags;
        // The broadcast flag must be tested before ifa_broadaddr is read, because on Linux that
        // field shares storage with the point-to-point peer address.
        if (!(flags & IFF_UP) || !(flags & IFF_BROADCAST) || (flags & IFF_LOOPBACK)) continue;
        // Discovery sends to the broadcast address the interface reports; one without it
        // cannot be used.
        if (a->ifa_broadaddr == nullptr || a->ifa_broadaddr->sa_family != AF_INET) continue;
        NetworkInterface ni;
        ni.name = a->ifa_name ? a->ifa_name : "";
        ni.address = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
        // Without an IPv4 mask the netmask stays 0 and the interface is still listed.
        if (a->ifa_netmask != nullptr && a->ifa_netmask->sa_family == AF_INET)
            ni.netmask =
                ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
        ni.broadcast =
            ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_broadaddr)->sin_addr.s_addr);
        if (ni.broadcast == 0) continue;
        interfaces.push_back(std::move(ni));
    }
    return true;
}

FixedNetworkInterfaceLister::FixedNetworkInterfaceLister(std::vector<NetworkInterface> interfaces)
    : interfaces_(std::move(interfaces)) {}

bool FixedNetworkInterfaceLister::List(std::vector<NetworkInterface>& interfaces) {
    interfaces = interfaces_;
    return true;
}

}  // namespace Nyx
