// Description of a unit's synthesiser board.
#pragma once

#include <memory>
#include <string>

#include "nyx/Export.h"
#include "nyx/connection/FWVersion.h"
#include "nyx/connection/NyxOption.h"
#include "nyx/device/FileSystemTable.h"  // handed out: GetFST
#include "nyx/types/ValueTypes.h"

namespace Nyx {

/// What the kit knows of a unit's synthesiser: model and description from the hardware list,
/// capabilities (the word widths and band every conversion scales by), firmware version, the
/// file-system table kept in its EEPROM and its installed option.
///
/// A description is a value: it is changed only by building a new one and handing it to
/// NyxSystem::SetSynthesiser, so copies taken earlier keep what they held.
class NYX_API NyxSynthesiser {
  public:
    /// Capabilities of a synthesiser model; the field names are the hardware list's columns.
    struct Capabilities {
        /// Highest image point rate, in Hz.
        Frequency MaxImageRate = Frequency(250.0);
        /// Lower and upper end of the RF band.
        MHz LowerFreq = MHz(0.0);
        MHz UpperFreq = MHz(250.0);
        /// Widths in bits of the frequency, amplitude and phase words.
        int FreqBits = 16;
        int AmplBits = 10;
        int PhsBits = 12;
        /// log2 of the points of a compensation table.
        int LUTDepth = 12;
        /// Widths in bits of the compensation table's amplitude, phase and sync words.
        int LUTAmplBits = 12;
        int LUTPhaseBits = 14;
        int LUTSyncAnlgBits = 12;
        int LUTSyncDigBits = 12;
        /// The DDS system clock.
        MHz SysClock = MHz(500.0);
        /// A quarter of SysClock whenever the hardware list gives SysClock.
        MHz SyncClock = MHz(125.0);
        /// RF channels.
        int Channels = 4;
        /// The synthesiser's firmware can be upgraded over the connection.
        bool RemoteUpgrade = false;
        /// The firmware compensates each channel on its own.
        bool ChannelComp = false;
    };

    /// An unidentified synthesiser: model "Null", description "Invalid", not valid.
    NyxSynthesiser();
    /// An identified synthesiser (valid). An empty option pointer means no option.
    NyxSynthesiser(const std::string& model, const std::string& description,
                   const Capabilities& caps, const FWVersion& version, const FileSystemTable& fst,
                   const std::shared_ptr<NyxOption>& option);
    /// Copies every field; the copy is independent of the original.
    NyxSynthesiser(const NyxSynthesiser& other);
    NyxSynthesiser& operator=(const NyxSynthesiser& other);
    ~NyxSynthesiser();

    /// A copy of the installed option; empty when none is installed.
    std::shared_ptr<const NyxOption> GetOption() const;
    /// The model's capabilities (the defaults above for an unidentified synthesiser).
    Capabilities GetCapabilities() const;
    /// The hardware list's description of the model.
    const std::string& GetDescription() const;
    /// The hardware list's model name.
    const std::string& GetModel() const;
    /// The firmware version read from the board.
    const FWVersion& GetVersion() const;
    /// Whether the synthesiser was identified.
    bool IsValid() const;
    /// The file-system table as read when the unit was identified.
    const FileSystemTable& GetFST() const;

  private:
    struct NYX_LOCAL Impl;
    std::unique_ptr<Impl> p_;
};

}  // namespace Nyx
