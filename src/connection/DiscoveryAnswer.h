// What a unit says about itself when it answers the Ethernet discovery broadcast. Kept apart from
// the sockets so that the parsing of this outside input can be tested and fuzzed on its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Nyx {

/// One unit that answered a discovery.
struct InterfaceConnectionDetail {
    std::string sno;               ///< serial number, from the "SNO: " line
    std::array<uint8_t, 6> mac{};  ///< from the "MAC: " line; zero when missing
    std::string ip;                ///< source address of the answer, dotted decimal
    std::string reqIp;             ///< the "ReqIP: " line, as text
};

/// Fills sno, mac and reqIp from an answer datagram (ip is the caller's: it comes from the
/// datagram's source). Lines end at each line feed and text after the last one is ignored; the
/// character before each line feed is taken for the carriage return units send and dropped from
/// the text fields, even when it is not one. Missing or short lines leave fields empty.
void ParseDiscoveryAnswer(const uint8_t* data, std::size_t size, InterfaceConnectionDetail& detail);

/// The port string that names a discovered unit: serial number, ":", address.
std::string DiscoveryPortString(const InterfaceConnectionDetail& detail);

}  // namespace Nyx
