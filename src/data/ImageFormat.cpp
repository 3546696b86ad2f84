/*
 * Works out which image layout a system reads and packs the choice into an integer code. Building
 * from a system settles the legacy question first, then the channel count. Code() later combines
 * that count with the options and selectors, each in its own bits.
 */
#include "nyx/data/ImageFormat.h"

#include <algorithm>
#include <cstdint>

#include "nyx/connection/NyxSystem.h"

namespace Nyx {

namespace {

// Last revision of the "NyxP" controller firmware that reads only the legacy image layout.
constexpr int kLastLegacyRevision = 63;

}  // namespace

ImageFormat::ImageFormat(bool legacy) : legacy_(legacy), channels_(4) {}

ImageFormat::ImageFormat(const NyxSystem& system) : legacy_(false), channels_(4) {
    const NyxController& controller = system.GetController();
    if (controller.GetModel() == "NyxP" &&
        controller.GetVersion().revision <= kLastLegacyRevision) {
        // Returning here skips the synthesiser query, so a legacy format keeps 4 channels.
        legacy_ = true;
        return;
    }
    // The range 1 to 4 matches the two-bit field in Code(), which stores the count less one.
    channels_ = std::clamp(system.GetSynthesiser().GetCapabilities().Channels, 1, 4);
}

int ImageFormat::Channels() const {
    return channels_;
}

bool ImageFormat::IsLegacy() const {
    return legacy_;
}

int ImageFormat::Code() const {
    if (legacy_) return 0;
    // Unsigned arithmetic makes a negative setting wrap in a defined way.
    const auto u = [](int v) { return static_cast<std::uint32_t>(v); };
    // Bit 15 keeps a non-legacy code from ever being 0, the legacy code.
    std::uint32_t code = 1u << 15;
    code |= (option3_ ? 1u : 0u) << 13 | (option2_ ? 1u : 0u) << 12 | (option1_ ? 1u : 0u) << 11;
    code |= (u(selector5_) % 2) << 10;
    code |= (u(selector4_) % 3) << 8;
    // Values 1 to 4 become 0 to 3, and 5 wraps to 0.
    code |= ((u(selector3_) - 1) % 4) << 6;
    // Zero is kept for "not in use", so values 1 to 3 are stored unchanged and 4 wraps to 1.
    code |= (selector2InUse_ ? ((u(selector2_) - 1) % 3) + 1 : 0u) << 4;
    code |= (selector1InUse_ ? ((u(selector1_) - 1) % 3) + 1 : 0u) << 2;
    code |= (u(channels_) - 1) & 3u;
    return static_cast<int>(code);
}

}  // namespace Nyx
