/*
 * Pairs a message id and an address with the expected bytes; a reply matches only if length and
 * content agree.
 */
#include "nyx/data/VerifyChunk.h"

#include <utility>

namespace Nyx {

VerifyChunk::VerifyChunk(int messageId, std::vector<uint8_t> expected, int address)
    : messageId_(messageId), expected_(std::move(expected)), address_(address) {}

bool VerifyChunk::Matches(std::vector<uint8_t> reply) const {
    return reply == expected_;
}

}  // namespace Nyx
