// The names of what a unit understands: function codes, register numbers and the sub-operations
// (CONTEXT or address) of the codes that carry several. Every request the kit builds takes its
// numbers from here.
#pragma once

#include <cstdint>

namespace Nyx {

/// Direction flag of a request's HDR.
namespace Access {
constexpr uint8_t Write = 0x00;  ///< the request carries data to the unit
constexpr uint8_t Read = 0x80;   ///< the request asks for `LEN` bytes back
}  // namespace Access

/// Function codes. Codes with bit 0x10 go to the controller, the others to the synthesiser;
/// bit 0x20 selects the second page of a board's codes (sent as CONTEXT 1).
namespace FunctionCode {
// Synthesiser.
constexpr uint8_t SystemClock = 0;      ///< reference clock readback and setting
constexpr uint8_t Amplitude = 1;        ///< DDS power (ADDR 0) and RF amplitudes
constexpr uint8_t Eeprom0 = 2;          ///< EEPROM target 0 (file system)
constexpr uint8_t AnalogueOutput = 3;   ///< analogue output level
constexpr uint8_t AuxiliaryInputs = 4;  ///< auxiliary inputs: set-up write, 16-byte sample read
constexpr uint8_t ControlWord = 5;      ///< ADDR = mask of the bits to change
constexpr uint8_t Compensation = 6;     ///< compensation table cells
constexpr uint8_t SynthesiserRegisters = 7;  ///< synthesiser registers (`SynthesiserRegister`)
constexpr uint8_t SensorA = 8;               ///< first sensor, 2-byte read
constexpr uint8_t Eeprom1 = 9;               ///< EEPROM target 1
constexpr uint8_t DiagnosticsA = 10;    ///< first block of diagnostic measurements, 16-byte read
constexpr uint8_t DiagnosticsB = 11;    ///< second block of diagnostic measurements
constexpr uint8_t SensorB = 12;         ///< second sensor, 2-byte read
constexpr uint8_t Eeprom2 = 13;         ///< EEPROM target 2
constexpr uint8_t RunFile = 14;         ///< ADDR = file-table slot
constexpr uint8_t SystemReadback = 15;  ///< signed 16-bit readbacks (ADDR 0 and 1)
// Controller.
constexpr uint8_t ControllerRegisters = 17;  ///< controller registers (`ControllerRegister`)
constexpr uint8_t ImageBlocks = 18;          ///< record-path blocks and 64-byte transfer blocks
constexpr uint8_t SettingsBlocks = 19;       ///< unit name and connection settings
constexpr uint8_t TransferAnnounce = 20;     ///< announces a bulk memory transfer
constexpr uint8_t ImageTable = 21;           ///< the controller's image table (`ImageTableContext`)
constexpr uint8_t ImagePlayback = 22;        ///< start and stop of a stored image (`PlaybackOp`)
constexpr uint8_t Sequences = 23;            ///< the sequence queue (`SequenceContext`)
constexpr uint8_t SequencePlayback = 24;     ///< sequence start, stop, pause (`SequencePlayOp`)
constexpr uint8_t InterruptMask = 25;        ///< which interrupt reports the unit sends
// Second page.
constexpr uint8_t SynthesiserUpgrade = 32;  ///< synthesiser firmware upgrade (`UpgradeRegister`)
constexpr uint8_t WaveShaping = 33;         ///< per-channel wave-shaping words
constexpr uint8_t ControllerUpgrade = 48;   ///< controller firmware upgrade (`UpgradeRegister`)
}  // namespace FunctionCode

/// The function code of an EEPROM target; 0 for a target that does not exist.
constexpr uint8_t EepromFunctionCode(int target) {
    return target == 0   ? FunctionCode::Eeprom0
           : target == 1 ? FunctionCode::Eeprom1
           : target == 2 ? FunctionCode::Eeprom2
                         : 0;
}

/// Registers both boards share the meaning of.
namespace BoardRegister {
constexpr uint16_t Magic = 0;          ///< magic number, 2 bytes
constexpr uint16_t Firmware = 5;       ///< four firmware words, 8 bytes, read at once
constexpr uint16_t MagicBytes = 2;     ///< bytes of a magic-number read
constexpr uint16_t FirmwareBytes = 8;  ///< bytes of a firmware read
}  // namespace BoardRegister

/// Registers of the controller (function code 17), 2 bytes unless stated.
namespace ControllerRegister {
constexpr uint16_t ImageLength = 48;      ///< points - 1 of the single image (no FastTransfer)
constexpr uint16_t ClockDivider = 49;     ///< playback clock divider (no FastTransfer)
constexpr uint16_t PlaybackDelay = 50;    ///< trigger delay, in 100 µs units
constexpr uint16_t PlaybackMode = 51;     ///< clock source, trigger mode, repeat mode and count
constexpr uint16_t Polarity = 52;         ///< bit 0 polarity A, bit 1 polarity B
constexpr uint16_t PlaybackControl = 53;  ///< 4 or 8 play, 1 stop now, 2 stop at the end
constexpr uint16_t Status = 54;           ///< bit 0 playing, bit 1 downloading; also clock speed
constexpr uint16_t Progress = 55;         ///< playback progress (no FastTransfer)
constexpr uint16_t ImageUuid = 56;        ///< 16 bytes (no FastTransfer)
constexpr uint16_t ImagePoints = 64;      ///< points to play, 4 bytes (FastTransfer)
constexpr uint16_t FastProgress = 66;     ///< playback progress, 4 bytes (FastTransfer)
constexpr uint16_t ExternalDivider = 69;  ///< external clock divider (FastTransfer)
constexpr uint16_t RepeatHigh = 70;       ///< bits 8-15 of the repeat count
constexpr uint16_t ClockControl = 71;     ///< clock output mode and trigger
constexpr uint16_t ClockDuty = 72;        ///< clock output duty, as a share of the divider
constexpr uint16_t ClockPhase = 73;       ///< clock output phase, as a share of the divider
}  // namespace ControllerRegister

/// Registers of the synthesiser (function code 7) that the kit names.
namespace SynthesiserRegister {
constexpr uint16_t ToneIndex = 25;         ///< commits the staged tone entry to this index
constexpr uint16_t WriteMask = 31;         ///< mask of the next register write
constexpr uint16_t ToneEntry = 32;         ///< stages one tone entry, 32 bytes
constexpr uint16_t CompensationMode = 69;  ///< bits 0-3 per-channel mode; 0x100 supported
/// Bit of register 69 that the synthesiser sets when it keeps a table per channel.
constexpr uint16_t ChannelCompensationSupport = 0x100;
constexpr uint16_t PlaybackSetup = 72;  ///< 32-bit, written before image or sequence playback
constexpr uint16_t StartupBlock = 192;  ///< the start-up settings block, 32 bytes
}  // namespace SynthesiserRegister

/// Addresses of function code 5: a write's ADDR is the mask of the bits it changes.
namespace ControlWordAddress {
constexpr uint16_t Whole = 0xFFFF;        ///< a read of the whole word
constexpr uint16_t Diagnostics = 0x8000;  ///< set to measure; the unit clears it when done
constexpr uint16_t Auxiliary = 0x4000;    ///< set to sample the inputs; cleared when done
}  // namespace ControlWordAddress

/// Registers of the upgrade interface both boards offer (function codes 32 and 48).
namespace UpgradeRegister {
constexpr uint16_t Command = 0;         ///< one-byte commands; reads back the status
constexpr uint16_t Data = 1;            ///< data blocks; reads back the free space
constexpr uint16_t ImageSize = 2;       ///< size of the image the board expects
constexpr uint16_t StatusBytes = 4;     ///< bytes of a `Command` read
constexpr uint16_t FreeSpaceBytes = 2;  ///< bytes of a `Data` read
constexpr uint16_t ImageSizeBytes = 4;  ///< bytes of an `ImageSize` read
}  // namespace UpgradeRegister

/// Addresses of function code 19: the unit's settings blocks and their sizes.
namespace SettingsBlock {
constexpr uint16_t UnitName = 0;        ///< the unit's name
constexpr uint16_t UnitNameBytes = 16;  ///< its leading letters and digits are the name
/// The RS-422 serial link's block (not a serial number): its baud rate, unsigned 32-bit
/// (115200 unless set otherwise; see `CS_RS422`).
constexpr uint16_t Serial = 16;
constexpr uint16_t SerialBytes = 4;  ///< the RS-422 block's size
/// The Ethernet block: DHCP flag, address, netmask and gateway (see `CS_ETH`).
constexpr uint16_t Ethernet = 32;
constexpr uint16_t EthernetBytes = 13;  ///< the Ethernet block's size
}  // namespace SettingsBlock

/// CONTEXT of function code 21.
namespace ImageTableContext {
constexpr uint8_t Add = 0;        ///< adds an entry; the reply's ADDR is its index
constexpr uint8_t Erase = 1;      ///< erases the entry at ADDR
constexpr uint8_t ReadEntry = 2;  ///< also sets up an upload on the block-transfer links
constexpr uint8_t Find = 3;       ///< the index of the entry with the UUID sent; refused if none
constexpr uint8_t Count = 4;      ///< reads the number of entries
constexpr uint8_t Clear = 5;      ///< erases every entry
}  // namespace ImageTableContext

/// Addresses of function code 20.
namespace TransferDirection {
constexpr uint16_t Download = 0;  ///< host to unit
constexpr uint16_t Upload = 1;    ///< unit to host
}  // namespace TransferDirection

/// Addresses of function codes 22 and 24: start (a FastTransfer image by UUID, a sequence) and
/// stop.
namespace PlaybackOp {
constexpr uint16_t Start = 0;  ///< start playback
constexpr uint16_t Stop = 2;   ///< stop playback
}  // namespace PlaybackOp

/// CONTEXT of function code 23. Writes in CONTEXT 1, 6 and 7 carry a sequence entry of that
/// type (address = the entry's index); CONTEXT 0 reads the status and writes the create.
namespace SequenceContext {
constexpr uint8_t Status = 0;          ///< read: queue count, and whether fast download is offered
constexpr uint8_t Create = 0;          ///< write: creates a sequence (UUID, entry count, ...)
constexpr uint8_t QueueEntry = 1;      ///< write: an entry; read: the UUID at a queue index
constexpr uint8_t Commit = 2;          ///< ends a download, with the sequence's termination
constexpr uint8_t Termination = 3;     ///< changes the termination of a queued sequence
constexpr uint8_t Request4 = 4;        ///< carries one sequence's UUID
constexpr uint8_t ClearQueue = 5;      ///< empties the queue
constexpr uint8_t Record = 8;          ///< read: a 21-byte record (a 32-bit value and a UUID)
constexpr uint8_t Request9 = 9;        ///< carries two sequences' UUIDs
constexpr uint8_t Request10 = 10;      ///< carries one sequence's UUID
constexpr uint16_t kStatusBytes = 3;   ///< bytes of a `Status` read
constexpr uint16_t kRecordBytes = 21;  ///< bytes of a `Record` read
}  // namespace SequenceContext

/// Addresses of function code 24.
namespace SequencePlayOp {
constexpr uint16_t Start = 0;     ///< start playing the queue, with clock and trigger settings
constexpr uint16_t Request1 = 1;  ///< sent without payload
constexpr uint16_t Stop = 2;      ///< stop: force, graceful or at the end
constexpr uint16_t Pause = 3;     ///< pause: at once or after the current entry
constexpr uint16_t Resume = 4;    ///< resume after a pause
}  // namespace SequencePlayOp

/// Addresses of function code 25: set the payload's 1-bits, or keep only them.
namespace InterruptMaskOp {
constexpr uint16_t Keep = 0;  ///< mask &= payload
constexpr uint16_t Set = 1;   ///< mask |= payload
}  // namespace InterruptMaskOp

/// Bytes of one image-table record (function code 21, CONTEXT 2).
constexpr uint16_t kImageRecordBytes = 49;
/// Bytes of a UUID as the unit stores it.
constexpr uint16_t kUuidBytes = 16;

}  // namespace Nyx
