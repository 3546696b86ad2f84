// The signal-path operations carried out by DDS scripts stored on the synthesiser, with the
// register path kept for models that run no scripts.

#include <string>

#include "connection/exchange/SynthesiserWrites.h"
#include "device/ScriptFiles.h"
#include "device/SignalPathImpl.h"
#include "device/SweepScript.h"
#include "nyx/device/DDSScript.h"
#include "nyx/device/FileSystemManager.h"
#include "nyx/types/EnhancedTone.h"

namespace Nyx {

namespace {

using R = DDSScriptRegister;

// Both phase bits sit in this one register, so the register path uses masked writes: setting one
// bit must leave the other as it was.
constexpr uint16_t kPhaseClearRegister = 71;
constexpr uint16_t kPhaseClearBit = 0x0002;
constexpr uint16_t kAutoClearBit = 0x0001;

const std::string kPhaseClear = "PHSCLR";
const std::string kAutoClearOn = "APHSCLRE";
const std::string kAutoClearOff = "APHSCLRD";
const std::string kAllChannels = "alwaowwr";
// Seven characters; one more completes the name, so channel 2 gives "alwaoww2" and kAllChannels,
// ending in "r", falls under the same prefix. Stopping all channels relies on this to remove every
// tone script at once. kStop must stay outside the family.
const std::string kToneFamily = "alwaoww";  // + channel digit, or the all-channel name
const std::string kStop = "stoplsm";
constexpr std::size_t kFullName = 8;

std::string ChannelScript(const RFChannel& channel) {
    return kToneFamily + std::to_string(static_cast<int>(channel));
}

// The slot of the named script, stored first when it is missing.
int StoredOrNew(NyxSystem& system, const std::string& name, const DDSScript& script) {
    // A script found by name is reused without comparing its contents. Changing what a fixed
    // script does therefore needs a new name too, or a synthesiser that already holds the old file
    // goes on running it.
    if (ScriptFiles::Exists(system, name)) return ScriptFiles::Find(system, name);
    return DDSScriptDownload(system, script).Store(name, false);
}

// Stores the script as a new file; deletions made before stay, whatever happens.
int StoreScript(NyxSystem& system, const DDSScript& script, const std::string& name) {
    // No look-up by name here: a tone script's contents depend on the call's arguments, so an
    // older file of that name cannot stand in for it.
    return DDSScriptDownload(system, script).Store(name, false);
}

// Why a script call sends nothing, for its one log line. A failure to store or run a script
// is logged where it happens.
constexpr const char* kTooOld = "the synthesiser's firmware runs no scripts";
constexpr const char* kNoScripts = "the synthesiser runs no scripts";
constexpr const char* kBadMode = "a tone's mode is not 0 to 4";
constexpr const char* kNotStarted = "no enhanced tone was started";

}  // namespace

bool SignalPath::ClearPhase() {
    IConnectionManager* c = p_->Ready("ClearPhase");
    if (c == nullptr) return false;
    const NyxSynthesiser& synth = p_->system.GetSynthesiser();
    if (ScriptFiles::Supported(synth)) {
        const DDSScript script = {R(R::FR2, {0x10, 0x00}), R(R::REG64)};
        const int slot = StoredOrNew(p_->system, kPhaseClear, script);
        if (slot < 0 || !ScriptFiles::Run(p_->system, slot)) return false;
        // The first script leaves 0x10 set in the first byte of FR2. The auto-clear-off script
        // writes that byte as 0x00, so this call also ends the clear, and ClearPhase succeeds only
        // if both scripts run. Automatic clearing is off afterwards, even if it was on before.
        return SetAutoPhaseClear(false);
    }
    // A model meant for scripts never falls through to the register write below, even when its
    // firmware cannot run them.
    if (ScriptFiles::ScriptModel(synth)) return Impl::Refuse("ClearPhase", kTooOld);
    // Mask and value are the same, so the bit is set and not toggled. Refuse returns false, which
    // makes the whole expression false after logging.
    return PostMaskedRegister(c, kPhaseClearRegister, kPhaseClearBit, kPhaseClearBit) ||
           Impl::Refuse("ClearPhase", Impl::kNotUpdated);
}

bool SignalPath::SetAutoPhaseClear(bool on) {
    IConnectionManager* c = p_->Ready("SetAutoPhaseClear");
    if (c == nullptr) return false;
    const NyxSynthesiser& synth = p_->system.GetSynthesiser();
    if (ScriptFiles::Supported(synth)) {
        // On and off are separate files, so once both are stored, switching back and forth only
        // runs them and writes no new file.
        const std::string& name = on ? kAutoClearOn : kAutoClearOff;
        const DDSScript script = {R(R::FR2, {static_cast<uint8_t>(on ? 0x20 : 0x00), 0x00}),
                                  R(R::REG64)};
        return ScriptFiles::Run(p_->system, StoredOrNew(p_->system, name, script));
    }
    if (ScriptFiles::ScriptModel(synth)) return Impl::Refuse("SetAutoPhaseClear", kTooOld);
    return PostMaskedRegister(c, kPhaseClearRegister, kAutoClearBit, on ? kAutoClearBit : 0) ||
           Impl::Refuse("SetAutoPhaseClear", Impl::kNotUpdated);
}

bool SignalPath::StartEnhancedTone(const EnhancedTone& channel1, const EnhancedTone& channel2,
                                   const EnhancedTone& channel3, const EnhancedTone& channel4) {
    constexpr const char* kCall = "StartEnhancedTone";
    if (p_->Ready(kCall) == nullptr) return false;
    if (!ScriptFiles::Supported(p_->system.GetSynthesiser())) return Impl::Refuse(kCall, kNoScripts);
    DDSScript script;
    const EnhancedTone* tones[4] = {&channel1, &channel2, &channel3, &channel4};
    // Channels count from 1 and the array from 0: channel 3 takes tones[2]. All four are built
    // before any stored file is touched, so a bad mode leaves the previous tone script in place.
    for (int ch = 1; ch <= 4; ++ch)
        if (!BuildSweepScript(p_->system, script, *tones[ch - 1], RFChannel(ch)))
            return Impl::Refuse(kCall, kBadMode);
    script.emplace_back(R::REG64);
    // The stored file also marks the tone as started, which StopEnhancedTone tests. If storing
    // fails after this deletion, the mark is gone as well.
    if (ScriptFiles::Exists(p_->system, kAllChannels))
        ScriptFiles::DeleteMatching(p_->system, kAllChannels, kFullName);
    const int slot = StoreScript(p_->system, script, kAllChannels);
    return slot >= 0 && ScriptFiles::Run(p_->system, slot);
}

bool SignalPath::StartEnhancedTone(const RFChannel& channel, const EnhancedTone& tone) {
    constexpr const char* kCall = "StartEnhancedTone";
    if (p_->Ready(kCall) == nullptr) return false;
    if (!ScriptFiles::Supported(p_->system.GetSynthesiser())) return Impl::Refuse(kCall, kNoScripts);
    // Must come before ChannelScript: the tone then goes under kAllChannels, the one name that
    // stopping all channels looks for.
    if (channel.IsAll()) return StartEnhancedTone(tone, tone, tone, tone);
    DDSScript script;
    if (!BuildSweepScript(p_->system, script, tone, channel)) return Impl::Refuse(kCall, kBadMode);
    script.emplace_back(R::REG64);
    const std::string name = ChannelScript(channel);
    if (ScriptFiles::Exists(p_->system, name))
        ScriptFiles::DeleteMatching(p_->system, name, kFullName);
    const int slot = StoreScript(p_->system, script, name);
    return slot >= 0 && ScriptFiles::Run(p_->system, slot);
}

bool SignalPath::StopEnhancedTone() {
    constexpr const char* kCall = "StopEnhancedTone";
    if (!ScriptFiles::Supported(p_->system.GetSynthesiser())) return Impl::Refuse(kCall, kNoScripts);
    // The mark is a file on the synthesiser and not a member of this object. Only the all-channel
    // file counts: tones started one channel at a time are refused here and have to be stopped by
    // channel.
    if (!ScriptFiles::Exists(p_->system, kAllChannels)) return Impl::Refuse(kCall, kNotStarted);
    DDSScript script;
    // Stopping is done by running a sweep script built from a default-constructed tone on each
    // channel.
    const EnhancedTone still;
    for (int ch = 1; ch <= 4; ++ch) BuildSweepScript(p_->system, script, still, RFChannel(ch));
    script.emplace_back(R::REG64);
    const int slot = StoreScript(p_->system, script, kStop);
    // Leaving here keeps the tone files, so the stop can be tried again.
    if (slot < 0) return false;
    // The result is held back until the end so that the files are removed whether or not the run
    // succeeded.
    const bool ran = ScriptFiles::Run(p_->system, slot);
    // Matching on the seven-character prefix removes the all-channel file and any single-channel
    // ones. The stop script lies outside that prefix and is deleted by its slot.
    ScriptFiles::DeleteMatching(p_->system, kToneFamily, kToneFamily.size());
    FileSystemManager(p_->system).Delete(slot);
    return ran;
}

bool SignalPath::StopEnhancedTone(const RFChannel& channel) {
    constexpr const char* kCall = "StopEnhancedTone";
    if (!ScriptFiles::Supported(p_->system.GetSynthesiser())) return Impl::Refuse(kCall, kNoScripts);
    if (channel.IsAll()) return StopEnhancedTone();
    const std::string name = ChannelScript(channel);
    if (!ScriptFiles::Exists(p_->system, name)) return Impl::Refuse(kCall, kNotStarted);
    DDSScript script;
    BuildSweepScript(p_->system, script, EnhancedTone(), channel);
    script.emplace_back(R::REG64);
    const int slot = StoreScript(p_->system, script, kStop);
    if (slot < 0) return false;
    const bool ran = ScriptFiles::Run(p_->system, slot);
    FileSystemManager(p_->system).Delete(slot);
    // The full eight characters are matched here: stopping channel 2 removes "alwaoww2" and leaves
    // "alwaoww3". The shorter prefix would also drop the marks of channels still running.
    ScriptFiles::DeleteMatching(p_->system, name, kFullName);
    return ran;
}

}  // namespace Nyx
