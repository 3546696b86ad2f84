// One read-back request in flight and the bytes its reply must carry.
#pragma once

#include <cstdint>
#include <vector>

#include "nyx/Export.h"

namespace Nyx {

/// The record of one block read queued for verification: the read's message id (-1 when the
/// request was not queued), the bytes the block must hold and the block's address as it went
/// into the read's ADDR field. Shared between its producer and the verifier through a
/// std::shared_ptr; never copied.
class NYX_API VerifyChunk {
  public:
    /// The read's message id, the bytes expected and the address sent.
    VerifyChunk(int messageId, std::vector<uint8_t> expected, int address);
    /// Not copyable: shared through std::shared_ptr.
    VerifyChunk(const VerifyChunk&) = delete;
    VerifyChunk& operator=(const VerifyChunk&) = delete;

    /// The id of the read's message; -1 when it was not queued.
    int GetMessageId() const { return messageId_; }
    /// The block's address, as sent in the read's ADDR.
    int GetAddress() const { return address_; }
    /// True when the reply's payload is exactly the expected bytes: a reply of another length
    /// never matches, even when the bytes it has agree.
    bool Matches(std::vector<uint8_t> reply) const;

  private:
    const int messageId_;
    const std::vector<uint8_t> expected_;
    const int address_;
};

}  // namespace Nyx
