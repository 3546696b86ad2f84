#include "transfers/SequenceBufferFormat.h"

#include <climits>

#include "nyx/connection/NyxSystem.h"
#include "nyx/data/ImageSequence.h"
#include "nyx/data/ImageSequenceEntry.h"
#include "nyx/data/ToneSequenceEntry.h"
#include "nyx/types/ByteHelpers.h"
#include "nyx/types/Conversions.h"
#include "types/DurationTicks.h"
#include "types/BufferClear.h"

namespace Nyx {

namespace {

// From controller firmware major version 2 on, entries carry the repeat count in 24 bits and
// close with five synthesiser register writes, and tone entries exist.
constexpr int kExtendedMajor = 2;
// From this controller revision on the clock word counts the 100 MHz clock.
constexpr int kFastClockRevision = 38;
// From this synthesiser revision on the step's control word has a register of its own;
// before, it shares register 26 and needs bits 0x1800 set there.
constexpr int kOwnControlRegisterRevision = 90;

constexpr std::uint16_t kFirstOffsetRegister = 74;
constexpr std::uint16_t kControlRegister = 78;
constexpr std::uint16_t kSharedControlRegister = 26;
constexpr std::uint16_t kSharedControlBits = 0x1800;
// Where the extended layout keeps the repeat count, the byte at offset 16 holds this.
constexpr std::uint8_t kExtendedMarker = 5;

template <typename Buffer>
void AppendU16(Buffer& out, std::uint16_t value) {
    const std::vector<std::uint8_t> bytes = ToBytes<unsigned short>(value);
    out.insert(out.end(), bytes.begin(), bytes.end());
}

template <typename Buffer>
void AppendU32(Buffer& out, std::uint32_t value) {
    const std::vector<std::uint8_t> bytes = ToBytes<unsigned int>(value);
    out.insert(out.end(), bytes.begin(), bytes.end());
}

std::uint16_t OffsetWord(const NyxSystem& system, const SequenceEntry& entry, int channel) {
    const double f = entry.GetFrequencyOffset(RFChannel(channel));
    const int word = f < 0.0 ? FrequencyOffsetToWord(system, MHz(-f), 1)
                             : FrequencyOffsetToWord(system, MHz(f), 0);
    return static_cast<std::uint16_t>(word & 0xFFFF);
}

std::uint16_t ToneControlWord(const ToneSequenceEntry& tone) {
    std::uint16_t mode = 0x100;
    switch (tone.GetMode()) {
        case 1: mode = 0x300; break;
        case 2: mode = 0x500; break;
        default: break;
    }
    return static_cast<std::uint16_t>(mode | (static_cast<unsigned>(tone.GetIndex()) & 0xFFu));
}

}  // namespace

std::uint8_t FormatSequenceEntry(const std::shared_ptr<SequenceEntry>& entry,
                                 const NyxSystem& system, std::vector<std::uint8_t>& payload) {
    if (!entry) return SequenceEntryType::None;
    const bool extended = system.GetController().GetVersion().major >= kExtendedMajor;

    // The tone test comes first: a tone entry is never formatted as an image entry.
    const auto* tone = dynamic_cast<const ToneSequenceEntry*>(entry.get());
    const auto* image = dynamic_cast<const ImageSequenceEntry*>(entry.get());
    std::uint8_t type = SequenceEntryType::None;
    if (tone != nullptr) {
        if (!extended) return SequenceEntryType::None;
        type = SequenceEntryType::Tone;
    } else if (image != nullptr) {
        type = extended ? SequenceEntryType::ImageExtended : SequenceEntryType::Image;
    } else {
        return SequenceEntryType::None;
    }

    payload.clear();
    payload.reserve(extended ? kSequencePayloadExtendedSize : kSequencePayloadSize);
    const auto& uuid = entry->GetUUID();
    payload.insert(payload.end(), uuid.begin(), uuid.end());
    const auto repeats = static_cast<std::uint32_t>(entry->GetRepeats());
    payload.push_back(extended ? kExtendedMarker : static_cast<std::uint8_t>(repeats & 0xFFu));
    // The unit keeps 16 bits of 100 ns ticks: longer delays wrap.
    AppendU16(payload,
              static_cast<std::uint16_t>(DurationToTicks(entry->GetSyncDelay(), kTicks100ns)));

    if (image != nullptr) {
        const bool fast = system.GetController().GetVersion().revision >= kFastClockRevision;
        AppendU32(payload, FrequencyToClockDivider(system, image->GetIntOsc(), fast));
        AppendU16(payload, static_cast<std::uint16_t>(image->GetClkDiv()));
        AppendU32(payload, DurationToTicks(image->GetImgDelay(), kTicks100us));
    } else {
        payload.push_back(static_cast<std::uint8_t>(tone->GetIndex()));
        payload.insert(payload.end(), 9, 0);
    }

    if (extended) {
        payload.push_back(static_cast<std::uint8_t>(repeats));
        payload.push_back(static_cast<std::uint8_t>(repeats >> 8));
        payload.push_back(static_cast<std::uint8_t>(repeats >> 16));
        for (int channel = 1; channel <= 4; ++channel) {
            AppendU16(payload, static_cast<std::uint16_t>((kFirstOffsetRegister + channel - 1) * 4));
            AppendU16(payload, OffsetWord(system, *entry, channel));
        }
        std::uint16_t control = tone != nullptr ? ToneControlWord(*tone) : 0;
        std::uint16_t reg = kControlRegister;
        if (system.GetSynthesiser().GetVersion().revision < kOwnControlRegisterRevision) {
            reg = kSharedControlRegister;
            control |= kSharedControlBits;
        }
        AppendU16(payload, static_cast<std::uint16_t>(reg * 4));
        AppendU16(payload, control);
    }
    return type;
}

int FormatSequenceBuffer(const ImageSequence& sequence, const NyxSystem& system,
                         boost::container::deque<std::uint8_t>& buffer) {
    static const char kShortMarker[8] = {'N', 'y', 'x', '_', 'S', 'E', 'Q', '\0'};
    static const char kLongMarker[8] = {'N', 'y', 'x', '_', 'S', 'Q', '2', '\0'};

    ClearBuffer(buffer);
    const std::size_t count = sequence.size();
    if (count <= kSequenceShortCountLimit) {
        buffer.insert(buffer.end(), kShortMarker, kShortMarker + 8);
        AppendU16(buffer, static_cast<std::uint16_t>(count));
    } else {
        buffer.insert(buffer.end(), kLongMarker, kLongMarker + 8);
        AppendU32(buffer, static_cast<std::uint32_t>(count));
    }

    std::vector<std::uint8_t> payload;
    for (const auto& entry : sequence) {
        const std::uint8_t type = FormatSequenceEntry(entry, system, payload);
        if (type == SequenceEntryType::None) return 0;
        buffer.push_back(type);
        buffer.push_back(static_cast<std::uint8_t>(payload.size()));
        buffer.insert(buffer.end(), payload.begin(), payload.end());
    }
    // The size travels as an int; a buffer beyond that cannot be described to the controller.
    if (buffer.size() > static_cast<std::size_t>(INT_MAX)) return 0;
    return static_cast<int>(buffer.size());
}

}  // namespace Nyx
