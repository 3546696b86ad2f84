// Writes of the synthesiser's registers and control word as the device operations make them:
// handed to the connection without waiting for the reply, masked where only some bits change,
// and read-modify-write only from a reply that can be trusted.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "nyx/connection/IConnectionManager.h"
#include "nyx/messages/HostReport.h"

namespace Nyx {

/// Hands the request to the connection without waiting for its reply. False without a
/// connection or when the connection refused to queue it (id -1).
bool Post(IConnectionManager* connection, const HostReport& request);

/// Synthesiser register write (function code 7) of 16-bit words, low byte first, from `reg` on:
/// LEN is twice the word count.
HostReport SynthesiserRegisterWrite(std::uint16_t reg, const std::vector<std::uint16_t>& words);

/// Posts one 16-bit value to a synthesiser register.
bool PostRegister(IConnectionManager* connection, std::uint16_t reg, std::uint16_t value);

/// Posts consecutive 16-bit words from a synthesiser register on, in one request.
bool PostRegisterWords(IConnectionManager* connection, std::uint16_t reg,
                       const std::vector<std::uint16_t>& words);

/// Changes only the bits of `mask` in a synthesiser register: register 31 takes the mask, and
/// the synthesiser applies it to the register write that follows. The two requests go out back
/// to back; when the mask is refused the register write is not sent, since it would then change
/// every bit.
bool PostMaskedRegister(IConnectionManager* connection, std::uint16_t reg, std::uint16_t mask,
                        std::uint16_t value);

/// Sets the control word's bits of `mask` to those of `bits` (function code 5: ADDR carries the
/// mask, the payload the new values); the other bits keep theirs.
bool PostControlBits(IConnectionManager* connection, std::uint16_t mask, std::uint16_t bits);

/// The whole control word (a read at 0xFFFF), from a good two-byte reply only.
std::optional<std::uint16_t> ReadControlWord(IConnectionManager* connection);

/// A synthesiser register's value, from a good two-byte reply only.
std::optional<std::uint16_t> ReadSynthesiserRegister(IConnectionManager* connection,
                                                     std::uint16_t reg);

/// Reads a synthesiser register, keeps its bits of `keep`, ORs in `bits` and posts the result.
/// When the read's reply is not good nothing is written: a value built from a refused or
/// corrupted reply would overwrite the fields meant to be kept.
bool UpdateRegister(IConnectionManager* connection, std::uint16_t reg, std::uint16_t keep,
                    std::uint16_t bits);

}  // namespace Nyx
