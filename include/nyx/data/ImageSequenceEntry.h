// The sequence step that plays one image from the controller's image table.
#pragma once

#include <memory>

#include "nyx/Export.h"
#include "nyx/data/SequenceEntry.h"

namespace Nyx {

class Image;
class ImageTableEntry;

/// A step playing an image: the base fields plus the repeat type (kept and compared, never sent
/// to the controller), the clock the image is played with (internal oscillator rate and external
/// clock divide) and the image delay.
///
/// The UUID and the clock settings are taken from the image or table entry when the step is
/// built; later changes of that image do not reach the step.
struct NYX_API ImageSequenceEntry : public SequenceEntry {
    /// Nil UUID, no repeats, repeat type 0, 1 kHz, clock divide 1, zero delays.
    ImageSequenceEntry();
    /// The image's present UUID (renewed first if the image has changed since it was last
    /// asked), its internal oscillator and its clock divide.
    ImageSequenceEntry(const Image& image, const int& repeatType, int repeats);
    /// The table entry's UUID played from the internal oscillator at intOsc, clock divide 1.
    ImageSequenceEntry(const ImageTableEntry& entry, const Frequency& intOsc, const int& repeatType,
                       int repeats);
    /// The table entry's UUID played from an external clock divided by clockDivide, 1 kHz.
    /// (A plain double selects this overload: pass a Frequency, kHz or MHz for a rate.)
    ImageSequenceEntry(const ImageTableEntry& entry, int clockDivide, const int& repeatType,
                       int repeats);
    /// The base fields of any entry; the image fields too when it is an image entry, otherwise
    /// their defaults.
    explicit ImageSequenceEntry(const SequenceEntry& other);
    /// Copies every field.
    ImageSequenceEntry(const ImageSequenceEntry& other);
    ImageSequenceEntry& operator=(const ImageSequenceEntry& other);
    ~ImageSequenceEntry() override;

    /// False for any other kind of entry; otherwise every field but none left out: offsets,
    /// clock divide, image delay, internal oscillator, repeats, repeat type, sync delay, UUID.
    bool operator==(const SequenceEntry& other) const override;

    /// Delay before the image plays.
    Duration& GetImgDelay();
    const Duration& GetImgDelay() const;
    /// Divider of the external clock.
    int& GetClkDiv();
    const int& GetClkDiv() const;
    /// Point rate on the internal oscillator.
    Frequency& GetIntOsc();
    const Frequency& GetIntOsc() const;
    /// The repeat type (kept and compared, not sent).
    int& GetRptType();
    const int& GetRptType() const;

  private:
    struct NYX_LOCAL Impl;
    std::unique_ptr<Impl> p_;
};

}  // namespace Nyx
