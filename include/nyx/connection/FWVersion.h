// Firmware version of a controller or synthesiser board, as read from the board's register 5.
#pragma once

#include <cstdint>
#include <ctime>
#include <ostream>
#include <vector>

#include "nyx/Export.h"

namespace Nyx {

/// A board's firmware version: major.minor, the revision that feature gates compare with, and
/// the firmware's build date.
///
/// The board answers with four 16-bit words: word 0 packs major (high byte) and minor (low
/// byte), word 1 is the revision, word 2 packs the build date (day in bits 0-4, month 1-12 in
/// bits 5-8, year - 2000 in bits 9-15) and word 3 the build time (hours high byte, minutes low).
struct NYX_API FWVersion {
    /// An unidentified board: major -1, minor 0, revision 0, build date 1 January 2000 00:00.
    FWVersion();
    /// Decodes the board's words. Anything but exactly four words gives major, minor and revision
    /// -1; the build date is decoded when words 2 and 3 are present and describe a real date and
    /// time, and stays at the default otherwise, so it is always safe to format.
    explicit FWVersion(const std::vector<std::uint16_t>& words);

    /// Major version; -1 for an unidentified board or undecodable words.
    int major;
    /// Minor version; -1 for undecodable words.
    int minor;
    /// Revision, which feature gates compare with; -1 for undecodable words.
    int revision;
    /// The firmware's build date and time.
    std::tm build_date;
};

/// "major.minor.revision" followed by the build date as "  %a %b %d %Y %H:%M %Z".
NYX_API std::ostream& operator<<(std::ostream& os, const FWVersion& version);

}  // namespace Nyx
