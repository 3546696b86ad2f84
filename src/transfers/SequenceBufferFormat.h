// The controller's bytes for a sequence: one payload per entry, and the whole sequence buffer.
#pragma once

#include <boost/container/deque.hpp>
#include <cstdint>
#include <memory>
#include <vector>

namespace Nyx {

class ImageSequence;
class NyxSystem;
struct SequenceEntry;

/// Entry types of the sequence buffer.
namespace SequenceEntryType {
/// An entry that cannot be formatted for the unit.
constexpr std::uint8_t None = 0;
/// An image entry for controller firmware before major version 2 (29-byte payload).
constexpr std::uint8_t Image = 1;
/// An image entry from major version 2 on (52-byte payload).
constexpr std::uint8_t ImageExtended = 6;
/// A tone entry, major version 2 on only (52-byte payload).
constexpr std::uint8_t Tone = 7;
}  // namespace SequenceEntryType

/// Payload bytes of an image entry before major version 2, and of every entry from it on.
constexpr std::size_t kSequencePayloadSize = 29;
constexpr std::size_t kSequencePayloadExtendedSize = 52;

/// Sequences with more entries than this get the 32-bit count header.
constexpr std::size_t kSequenceShortCountLimit = 0xFFFF;

/// The entry's type and payload for the system's controller and synthesiser firmware. Returns
/// SequenceEntryType::None, leaving payload as it was, for a tone entry on a controller before
/// major version 2, for any other kind of entry and for an empty pointer; otherwise payload is
/// replaced by the entry's bytes. Talks to no unit.
std::uint8_t FormatSequenceEntry(const std::shared_ptr<SequenceEntry>& entry,
                                 const NyxSystem& system, std::vector<std::uint8_t>& payload);

/// The whole sequence buffer: marker and entry count, then type, payload length and payload of
/// every entry in order. Returns the buffer's size, or 0 when an entry cannot be formatted (the
/// buffer then holds what came before that entry).
int FormatSequenceBuffer(const ImageSequence& sequence, const NyxSystem& system,
                         boost::container::deque<std::uint8_t>& buffer);

}  // namespace Nyx
