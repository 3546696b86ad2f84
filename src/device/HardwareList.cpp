/*
 * Looks up a device in the hardware database by its magic number and turns the matching row into a
 * controller or synthesiser description stored in the system. Query opens the database and runs
 * the text from LookupQuery; SQLite then hands each row to RowCallback, which picks the builder by
 * the row's type. The builders match columns by name, so column order matters only for the leading
 * type. The firmware version comes from the object already in the system, so it has to be set
 * there before the query runs.
 */
#include "device/HardwareList.h"

#include <sqlite3.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "messages/privateutil.h"
#include "nyx/connection/NyxSystem.h"
#include "nyx/data/ImageTable.h"
#include "nyx/device/FileSystemTable.h"
#include "nyx/types/HardwareDatabase.h"

namespace Nyx {
namespace HardwareList {

namespace {

// A C long with automatic base (0x hexadecimal, leading 0 octal), accepted only when strtol
// consumes the whole text; an empty text reads as 0.
std::optional<long> AsInteger(const char* text) {
    char* end = nullptr;
    // strtol never resets errno, so a stale ERANGE would reject a good value. The check is needed
    // because an overflowing number is clamped yet still consumed to its end.
    errno = 0;
    const long value = std::strtol(text, &end, 0);
    if (*end != '\0' || errno == ERANGE) return std::nullopt;
    return value;
}

std::optional<double> AsNumber(const char* text) {
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    // A number with a trailing unit, such as "400MHz", is refused whole rather than read as 400.
    if (*end != '\0') return std::nullopt;
    return value;
}

// The int capability fields take only values that fit them.
void SetInt(int& field, const std::optional<long>& value) {
    // A missing or out-of-range value leaves the field at its default. Where long is 32 bits wide
    // the range test always passes.
    if (value && *value >= INT_MIN && *value <= INT_MAX) field = static_cast<int>(*value);
}

// "TRUE"/"True"/"true" set a flag; a number makes the flag depend on the firmware: the board
// has the feature from that major version on.
bool AsFlag(const char* text, const FWVersion& version) {
    // The number is tried first: "3" gives false on major version 2 and true on 3 or later. "TRUE"
    // stops strtol at its first letter and falls through to the comparisons; other words give
    // false.
    if (const auto value = AsInteger(text)) return version.major >= *value;
    return std::strcmp(text, "TRUE") == 0 || std::strcmp(text, "True") == 0 ||
           std::strcmp(text, "true") == 0;
}

}  // namespace

std::string LookupQuery(std::uint16_t magic) {
    // Type is named ahead of the star so that it is column 0, where RowCallback expects it. It may
    // come again among the starred columns, where the builders ignore it.
    return "SELECT Type, * FROM hwlist WHERE Magic = " + std::to_string(magic);
}

NyxController ControllerFromRow(int columns, char** values, char** names,
                                const FWVersion& version) {
    NyxController::Capabilities caps;
    std::string model;
    std::string description;
    // Column 0 is the type, already used by RowCallback to choose this builder.
    for (int i = 1; i < columns; ++i) {
        const char* text = values[i];
        // SQL NULL arrives as a null pointer; skipping it keeps the capability's default.
        if (text == nullptr || names[i] == nullptr) continue;
        const std::string name = names[i];
        if (name == "ModelNum") {
            model = text;
        } else if (name == "Description") {
            description = text;
        } else if (name == "nSynth") {
            SetInt(caps.nSynth, AsInteger(text));
        } else if (name == "MaxImageSize") {
            SetInt(caps.MaxImageSize, AsInteger(text));
        } else if (name == "FastTransfer") {
            caps.FastTransfer = AsFlag(text, version);
        } else if (name == "SimultaneousPlayback") {
            caps.SimultaneousPlayback = AsFlag(text, version);
        } else if (name == "RemoteUpgrade") {
            caps.RemoteUpgrade = AsFlag(text, version);
        } else if (name == "MaxImageRate") {
            if (const auto hz = AsInteger(text))
                caps.MaxImageRate = Frequency(static_cast<double>(*hz));
        }
    }
    // The table is read once the controller is described.
    return NyxController(model, description, caps, version, ImageTable(), false);
}

NyxSynthesiser SynthesiserFromRow(int columns, char** values, char** names,
                                  const FWVersion& version) {
    NyxSynthesiser::Capabilities caps;
    std::string model;
    std::string description;
    for (int i = 1; i < columns; ++i) {
        const char* text = values[i];
        if (text == nullptr || names[i] == nullptr) continue;
        const std::string name = names[i];
        if (name == "ModelNum") {
            model = text;
        } else if (name == "Description") {
            description = text;
        } else if (name == "MaxImageRate") {
            // Only a whole number is taken: "1000.5" is not fully consumed by AsInteger, so the
            // default rate stays.
            if (const auto hz = AsInteger(text))
                caps.MaxImageRate = Frequency(static_cast<double>(*hz));
        } else if (name == "LowerFreq") {
            if (const auto mhz = AsNumber(text)) caps.LowerFreq = MHz(*mhz);
        } else if (name == "UpperFreq") {
            if (const auto mhz = AsNumber(text)) caps.UpperFreq = MHz(*mhz);
        } else if (name == "FreqBits") {
            SetInt(caps.FreqBits, AsInteger(text));
        } else if (name == "AmplBits") {
            SetInt(caps.AmplBits, AsInteger(text));
        } else if (name == "PhsBits") {
            SetInt(caps.PhsBits, AsInteger(text));
        } else if (name == "LUTDepth") {
            SetInt(caps.LUTDepth, AsInteger(text));
        } else if (name == "LUTAmplBits") {
            SetInt(caps.LUTAmplBits, AsInteger(text));
        } else if (name == "LUTPhaseBits") {
            SetInt(caps.LUTPhaseBits, AsInteger(text));
        } else if (name == "LUTSyncAnlgBits") {
            SetInt(caps.LUTSyncAnlgBits, AsInteger(text));
        } else if (name == "LUTSyncDigBits") {
            SetInt(caps.LUTSyncDigBits, AsInteger(text));
        } else if (name == "Channels") {
            SetInt(caps.Channels, AsInteger(text));
        } else if (name == "SysClock") {
            if (const auto mhz = AsNumber(text)) {
                caps.SysClock = MHz(*mhz);
                // The sync clock has no column of its own here; it is a quarter of the system
                // clock, so 1000 MHz gives 250 MHz.
                caps.SyncClock = MHz(*mhz / 4.0);
            }
        } else if (name == "RemoteUpgrade") {
            caps.RemoteUpgrade = AsFlag(text, version);
        } else if (name == "ChannelComp") {
            // The firmware revision from which the synthesiser compensates each channel.
            if (const auto revision = AsInteger(text))
                caps.ChannelComp = version.revision >= *revision;
        }
    }
    return NyxSynthesiser(model, description, caps, version, FileSystemTable(), nullptr);
}

// Any nonzero return makes sqlite3_exec stop and report SQLITE_ABORT, which Query turns into
// false.
int RowCallback(void* context, int columns, char** values, char** names) {
    // SQLite is C: nothing may leave this function as an exception.
    try {
        auto* system = static_cast<NyxSystem*>(context);
        if (system == nullptr || columns <= 1) return -1;
        const std::string category = names[0] != nullptr ? names[0] : "";
        if (category != "Type") {
            NYX_LOG(warning) << "Unknown category " << category;
            return -1;
        }
        const std::string type = values[0] != nullptr ? values[0] : "";
        if (type == "Controller") {
            // The old controller's version is read before SetController replaces it, so it carries
            // over. If several rows match, the last one of a type wins.
            system->SetController(
                ControllerFromRow(columns, values, names, system->GetController().GetVersion()));
            NYX_LOG(info) << "Added Controller " << system->GetController().GetModel();
        } else if (type == "Synthesiser") {
            system->SetSynthesiser(
                SynthesiserFromRow(columns, values, names, system->GetSynthesiser().GetVersion()));
            NYX_LOG(info) << "Added Synthesiser " << system->GetSynthesiser().GetModel();
        }
        // A row of another type is passed over without stopping the query.
        return 0;
    } catch (...) {
        return -1;
    }
}

// True means the query ran without error, not that a row matched: with no match RowCallback is
// never called and the system keeps what it had.
bool Query(NyxSystem& system, int magic) {
    sqlite3* db = OpenHardwareDatabase();
    if (db == nullptr) {
        NYX_LOG(error) << "nyxhw db = null";
        return false;
    }
    // Only the low 16 bits of magic are looked up, so 65537 searches for 1.
    const std::string query = LookupQuery(static_cast<std::uint16_t>(magic));
    // The system travels as the context pointer that RowCallback casts back. No error text is
    // requested, so there is none to free.
    const int rc = sqlite3_exec(db, query.c_str(), &RowCallback, &system, nullptr);
    // Closed before the result is examined, so the failure path releases the handle too.
    sqlite3_close(db);
    if (rc != SQLITE_OK) {
        NYX_LOG(error) << "nyxhw db err: " << rc;
        return false;
    }
    return true;
}

}  // namespace HardwareList
}  // namespace Nyx
