// One step of a sequence: which stored item the controller plays, how often, and with which
// sync delay and frequency offsets.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "nyx/Export.h"
#include "nyx/types/ValueTypes.h"

namespace Nyx {

/// Base of the steps of an image sequence: the UUID of the item played (an image or a tone
/// buffer), the repeat count, the sync delay and one frequency offset per RF channel.
///
/// Entries are held through std::shared_ptr by sequences, and a sequence that is copied shares
/// its entries with the original. An entry built without a UUID or delays starts with the nil
/// UUID and zero delays.
struct NYX_API SequenceEntry {
    /// The 16 bytes of a UUID.
    using UUID = std::array<std::uint8_t, 16>;

    /// Abstract: only the concrete kinds of entry are made.
    virtual ~SequenceEntry() = 0;

    /// Equal when the other entry is of the same kind and every field that kind compares is
    /// exactly equal.
    virtual bool operator==(const SequenceEntry& other) const = 0;
    /// Not `==`.
    bool operator!=(const SequenceEntry& other) const { return !(*this == other); }

    /// Delay of the sync outputs for this step.
    Duration& GetSyncDelay();
    const Duration& GetSyncDelay() const;

    /// All channels sets the four offsets.
    void SetFrequencyOffset(const MHz& offset, const RFChannel& channel);
    /// All channels reads channel 1's offset.
    const MHz& GetFrequencyOffset(const RFChannel& channel) const;

    /// The UUID of the image or tone buffer played.
    const UUID& GetUUID() const;
    /// How many times the step repeats.
    int& GetRepeats();
    const int& GetRepeats() const;

  protected:
    /// Nil UUID, no repeats, zero delay and offsets.
    SequenceEntry();
    /// The UUID and repeat count, zero delay and offsets.
    SequenceEntry(const UUID& uuid, int repeats);
    /// Copies every base field. Copies belong to the concrete entries: assigning through base
    /// references would mix the fields of two kinds of entry.
    SequenceEntry(const SequenceEntry& other);
    SequenceEntry& operator=(const SequenceEntry& other);

    /// The fields every kind of entry compares: UUID, sync delay and the four offsets.
    bool BaseFieldsEqual(const SequenceEntry& other) const;

  private:
    struct NYX_LOCAL Impl;
    std::unique_ptr<Impl> p_;
};

}  // namespace Nyx
