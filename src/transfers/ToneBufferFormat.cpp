/*
 * Converts tone-buffer entries to bytes by turning each channel's frequency, amplitude and phase
 * into words for the given system and appending them to one vector. Both public functions go
 * through PutChannelWords, so the register form and the file form differ only in the sync word
 * that ToneEntryBytes puts ahead of each channel's three.
 */
#include "transfers/ToneBufferFormat.h"

#include "nyx/connection/NyxSystem.h"
#include "nyx/data/ImagePoint.h"
#include "nyx/data/ToneBuffer.h"
#include "nyx/types/Conversions.h"

namespace Nyx {

namespace {

// Bits above the low 16 are dropped without an error: 0x12345 is stored as 45 23.
void PutWord(std::vector<uint8_t>& out, uint32_t value) {
    out.push_back(static_cast<uint8_t>(value & 0xFF));
    out.push_back(static_cast<uint8_t>((value >> 8) & 0xFF));
}

void PutChannelWords(const NyxSystem& system, const FAP& fap, std::vector<uint8_t>& out) {
    PutWord(out, FrequencyToWord(system, fap.freq));
    PutWord(out, AmplitudeToWord(system, fap.ampl));
    PutWord(out, PhaseToWord(system, fap.phase));
}

uint32_t SyncMask(const NyxSystem& system) {
    const int bits = system.GetSynthesiser().GetCapabilities().LUTSyncDigBits;
    // Widths a shift cannot take: none keeps no bit, 32 or more keep them all.
    if (bits <= 0) return 0;
    if (bits >= 32) return 0xFFFFFFFFu;
    // The shift is defined here because bits is 1 to 31; 12 bits give 0xFFF.
    return (1u << bits) - 1u;
}

}  // namespace

std::vector<uint8_t> ToneEntryBytes(const NyxSystem& system, const ImagePoint& entry) {
    std::vector<uint8_t> out;
    out.reserve(kToneEntryBytes);
    const uint32_t sync = entry.GetSyncDig() & SyncMask(system);
    // RF channels count from 1, so the loop does too.
    for (int channel = 1; channel <= 4; ++channel) {
        PutWord(out, sync);
        PutChannelWords(system, entry.GetFAP(RFChannel(channel)), out);
    }
    return out;
}

std::vector<uint8_t> ToneBufferFileBytes(const NyxSystem& system, const ToneBuffer& buffer) {
    std::vector<uint8_t> out;
    out.reserve(ToneBuffer::kSize * kToneFileEntryBytes);
    for (const ImagePoint& entry : buffer) {
        for (int channel = 1; channel <= 4; ++channel)
            PutChannelWords(system, entry.GetFAP(RFChannel(channel)), out);
    }
    return out;
}

}  // namespace Nyx
