/*
 * Builds requests for synthesiser registers and the control word and passes them to the
 * connection. The writes all end in Post, so a true result means the request was queued, not that
 * the unit has carried it out. The reads go through FetchWord and give an empty optional when no
 * usable word comes back. UpdateRegister joins the two paths: its write depends on the value just
 * read.
 */
#include "connection/exchange/SynthesiserWrites.h"

#include "connection/exchange/Exchange.h"
#include "nyx/messages/FunctionCodes.h"
#include "connection/exchange/Request.h"

namespace Nyx {

bool Post(IConnectionManager* connection, const HostReport& request) {
    return connection != nullptr && connection->SendMsg(request) != -1;
}

HostReport SynthesiserRegisterWrite(std::uint16_t reg, const std::vector<std::uint16_t>& words) {
    std::vector<std::uint8_t> payload;
    payload.reserve(2 * words.size());
    for (std::uint16_t w : words) {
        // The value 0x1234 goes out as 0x34, then 0x12.
        payload.push_back(static_cast<std::uint8_t>(w & 0xFF));
        payload.push_back(static_cast<std::uint8_t>(w >> 8));
    }
    return WriteRequest(FunctionCode::SynthesiserRegisters, reg, payload);
}

bool PostRegister(IConnectionManager* connection, std::uint16_t reg, std::uint16_t value) {
    return Post(connection, SynthesiserRegisterWrite(reg, {value}));
}

bool PostRegisterWords(IConnectionManager* connection, std::uint16_t reg,
                       const std::vector<std::uint16_t>& words) {
    return Post(connection, SynthesiserRegisterWrite(reg, words));
}

bool PostMaskedRegister(IConnectionManager* connection, std::uint16_t reg, std::uint16_t mask,
                        std::uint16_t value) {
    return PostRegister(connection, SynthesiserRegister::WriteMask, mask) &&
           PostRegister(connection, reg, value);
}

bool PostControlBits(IConnectionManager* connection, std::uint16_t mask, std::uint16_t bits) {
    // With mask 0x0004 and bits 0x0004 the address is 4 and the payload 04 00; with bits 0 the
    // same address clears that bit.
    return Post(connection,
                WriteRequest(FunctionCode::ControlWord, mask,
                             {static_cast<std::uint8_t>(bits & 0xFF),
                              static_cast<std::uint8_t>(bits >> 8)}));
}

std::optional<std::uint16_t> ReadControlWord(IConnectionManager* connection) {
    return FetchWord(connection, ReadRequest(FunctionCode::ControlWord, ControlWordAddress::Whole, 2));
}

std::optional<std::uint16_t> ReadSynthesiserRegister(IConnectionManager* connection,
                                                     std::uint16_t reg) {
    return FetchWord(connection, ReadRequest(FunctionCode::SynthesiserRegisters, reg, 2));
}

bool UpdateRegister(IConnectionManager* connection, std::uint16_t reg, std::uint16_t keep,
                    std::uint16_t bits) {
    const std::optional<std::uint16_t> old = ReadSynthesiserRegister(connection, reg);
    if (!old) return false;
    // An old value of 0x12F4 with keep 0xFF00 and bits 0x0034 becomes 0x1200 | 0x34 = 0x1234. Bits
    // outside both keep and bits end up zero, and a bit given in both is set whatever it was. The
    // cast is needed because the operators promote to int.
    return PostRegister(connection, reg, static_cast<std::uint16_t>((*old & keep) | bits));
}

}  // namespace Nyx
