// The sequence step that plays one entry of a tone buffer.
#pragma once

#include <memory>

#include "nyx/Export.h"
#include "nyx/data/SequenceEntry.h"

namespace Nyx {

class ToneBuffer;

/// A step playing entry `index` (0 to 255) of the tone buffer whose UUID the entry holds, in a
/// tone mode. The sequence buffer carries the mode in the step's control word, beside the
/// index in its low byte: mode 0 as 0x100, 1 as 0x300, 2 as 0x500, any other mode as mode 0.
/// What each mode does to the tone is the synthesiser's; the kit only encodes the number.
struct NYX_API ToneSequenceEntry : public SequenceEntry {
    /// Nil UUID, no repeats, zero sync delay, mode 0, index 0.
    ToneSequenceEntry();
    /// The buffer's present UUID (renewed first if the buffer has changed), no repeats.
    ToneSequenceEntry(const ToneBuffer& buffer, int mode, int index);
    /// The base fields of any entry; mode and index too when it is a tone entry, else 0.
    explicit ToneSequenceEntry(const SequenceEntry& other);
    /// Copies every field.
    ToneSequenceEntry(const ToneSequenceEntry& other);
    ToneSequenceEntry& operator=(const ToneSequenceEntry& other);
    ~ToneSequenceEntry() override;

    /// False for any other kind of entry; otherwise offsets, index, mode, sync delay and UUID.
    /// The repeat count takes no part.
    bool operator==(const SequenceEntry& other) const override;

    /// The tone mode, as given (an unknown one is kept here and sent as 0).
    int GetMode() const;
    /// The tone buffer entry played, as given.
    int GetIndex() const;

  private:
    struct NYX_LOCAL Impl;
    std::unique_ptr<Impl> p_;
};

}  // namespace Nyx
