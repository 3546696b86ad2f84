/*
 * Converts image points to device words and lays them out in one of two forms. FormatImageBuffer
 * packs points back to back, with field widths taken from the synthesiser's capabilities;
 * BuildRecordImage cuts fixed five-byte records into addressed blocks and leaves out the sync
 * values. Both walk the points in order and share no state, so the result depends only on the
 * image, the system and the limits passed in.
 */
#include "transfers/ImageBytes.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "nyx/connection/NyxSynthesiser.h"
#include "nyx/connection/NyxSystem.h"
#include "nyx/data/Image.h"
#include "nyx/types/Conversions.h"

namespace Nyx {

namespace ImageBytes {

namespace {

int ClampBits(int bits) {
    return std::clamp(bits, 0, 32);
}

// Full width is a case of its own because shifting a 32-bit value by 32 is undefined.
uint32_t Mask(int bits) {
    bits = ClampBits(bits);
    return bits >= 32 ? 0xFFFFFFFFu : ((uint32_t{1} << bits) - 1u);
}

template <typename Out>
void AppendField(Out& out, uint32_t word, int bits) {
    const int n = FieldBytes(bits);
    for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(word >> (8 * i)));
}

// The amplitude gets a single byte, so just its low eight bits are kept; frequency and phase keep
// sixteen.
void AppendRecord(std::vector<uint8_t>& out, uint32_t freq, uint32_t ampl, uint32_t phase) {
    out.push_back(static_cast<uint8_t>(freq));
    out.push_back(static_cast<uint8_t>(freq >> 8));
    out.push_back(static_cast<uint8_t>(ampl));
    out.push_back(static_cast<uint8_t>(phase));
    out.push_back(static_cast<uint8_t>(phase >> 8));
}

// One differing point makes the whole image full. An image without points counts as compact.
bool IsCompact(const Image& image) {
    for (auto it = image.cbegin(); it != image.cend(); ++it) {
        const ImagePoint& p = *it;
        if (p.GetFAP(RFChannel(2)) != p.GetFAP(RFChannel(1)) ||
            p.GetFAP(RFChannel(3)) != p.GetFAP(RFChannel(2)) ||
            p.GetFAP(RFChannel(4)) != p.GetFAP(RFChannel(3))) {
            return false;
        }
    }
    return true;
}

}  // namespace

int FieldBytes(int bits) {
    // Integer division truncates towards zero, so 0 bits gives -1 / 8 + 1 = 1; 12 bits gives 11 /
    // 8 + 1 = 2.
    return (ClampBits(bits) - 1) / 8 + 1;
}

uint32_t AnalogueSyncWord(float value, int bits) {
    bits = ClampBits(bits);
    // The limit follows the field's bytes, not its bits: at 12 bits a value of 1.0 stays 4096,
    // while at 8 bits 256 is cut to 255.
    const uint64_t fieldMax =
        FieldBytes(bits) >= 4 ? 0xFFFFFFFFull : (uint64_t{1} << (8 * FieldBytes(bits))) - 1;
    const float scaled = std::ldexp(1.0f, bits) * value;
    if (!(scaled > 0.0f)) return 0;  // also NaN
    // For four bytes the limit rounds up to 2^32 as a float, so anything below it fits the cast
    // that follows.
    if (scaled >= static_cast<float>(fieldMax)) return static_cast<uint32_t>(fieldMax);
    return static_cast<uint32_t>(scaled);
}

RecordImage BuildRecordImage(const Image& image, const NyxSystem& system, int maxImageSize) {
    RecordImage out;
    out.compact = IsCompact(image);
    const std::size_t limit = static_cast<std::size_t>(std::max(0, maxImageSize));
    out.count = std::min(image.size(), limit);
    // A full point takes four records: a limit of 1000 stores 250 points. Points beyond the limit
    // are dropped.
    if (!out.compact) out.count = std::min(out.count, limit / 4);

    // Twelve compact points or three full ones fill a block, so a point is never split between
    // blocks.
    const std::size_t perBlock = kBlockBytes / (out.compact ? kRecordBytes : 4 * kRecordBytes);
    std::size_t i = 0;
    auto it = image.cbegin();
    while (i < out.count) {
        RecordBlock block;
        // The second block starts at address 12 in both layouts: point 12 when compact, 4 * 3 when
        // full.
        block.address = static_cast<uint16_t>(out.compact ? i : 4 * i);
        block.bytes.reserve(kBlockBytes);
        for (std::size_t k = 0; k < perBlock && i < out.count; ++k, ++i, ++it) {
            const ImagePoint& p = *it;
            if (out.compact) {
                const FAP& f = p.GetFAP(RFChannel(1));
                // This layout has no room for the phase.
                AppendRecord(block.bytes, FrequencyToWord(system, f.freq),
                             AmplitudeToWord(system, f.ampl), 0);
            } else {
                for (int c = 1; c <= 4; ++c) {
                    const FAP& f = p.GetFAP(RFChannel(c));
                    AppendRecord(block.bytes, FrequencyToWord(system, f.freq),
                                 AmplitudeToWord(system, f.ampl), PhaseToWord(system, f.phase));
                }
            }
        }
        out.blocks.push_back(std::move(block));
    }
    return out;
}

}  // namespace ImageBytes

int FormatImageBuffer(const Image& image, NyxSystem& system, ByteDeque& buffer,
                      ImageFormat format) {
    using namespace ImageBytes;
    const NyxSynthesiser::Capabilities caps = system.GetSynthesiser().GetCapabilities();
    const int channels = std::clamp(format.Channels(), 1, 4);
    const uint32_t digitalMask = Mask(caps.LUTSyncDigBits);
    // The buffer may already hold bytes, so the size of a point is measured from here.
    const std::size_t before = buffer.size();
    int pointBytes = 0;
    for (auto it = image.cbegin(); it != image.cend(); ++it) {
        const ImagePoint& p = *it;
        for (int c = 1; c <= channels; ++c) {
            const FAP& f = p.GetFAP(RFChannel(c));
            AppendField(buffer, FrequencyToWord(system, f.freq), caps.FreqBits);
            AppendField(buffer, AmplitudeToWord(system, f.ampl), caps.AmplBits);
            AppendField(buffer, PhaseToWord(system, f.phase), caps.PhsBits);
        }
        AppendField(buffer, p.GetSyncDig() & digitalMask, caps.LUTSyncDigBits);
        AppendField(buffer, AnalogueSyncWord(p.GetSyncAnlg(0), caps.LUTSyncAnlgBits),
                    caps.LUTSyncAnlgBits);
        AppendField(buffer, AnalogueSyncWord(p.GetSyncAnlg(1), caps.LUTSyncAnlgBits),
                    caps.LUTSyncAnlgBits);
        // Every point has the same field widths, so measuring the first is enough.
        if (pointBytes == 0) pointBytes = static_cast<int>(buffer.size() - before);
    }
    return pointBytes;
}

}  // namespace Nyx
