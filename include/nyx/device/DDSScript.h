// DDS scripts: lists of register writes to the synthesiser's DDS, stored as files (type 3) that
// the synthesiser carries out when they are run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "nyx/Export.h"

namespace Nyx {

class NyxSystem;

/// One register write of a DDS script: the register and the data bytes the DDS receives, in
/// order (multi-byte values most significant byte first).
class NYX_API DDSScriptRegister {
  public:
    /// The DDS registers by number, and one pseudo-register: a write of `REG64` carries no data
    /// and ends the scripts that need the DDS to take the writes before it at once.
    enum Name : std::uint8_t {
        CSR = 0,    ///< channel select, 1 byte
        FR1 = 1,    ///< function register 1, 3 bytes
        FR2 = 2,    ///< function register 2, 2 bytes
        CFR = 3,    ///< channel function (sweep mode, DAC current), 3 bytes
        CFTW0 = 4,  ///< channel frequency tuning word, 4 bytes
        CPOW0 = 5,  ///< channel phase offset word, 2 bytes
        ACR = 6,    ///< amplitude control, 3 bytes
        LSRR = 7,   ///< linear sweep ramp rates (falling, then rising), 2 bytes
        RDW = 8,    ///< rising sweep delta word, 4 bytes
        FDW = 9,    ///< falling sweep delta word, 4 bytes
        /// Channel words CW1 to CW15, 4 bytes each; CW1 holds a sweep's end value.
        CW1 = 10,
        CW2,
        CW3,
        CW4,
        CW5,
        CW6,
        CW7,
        CW8,
        CW9,
        CW10,
        CW11,
        CW12,
        CW13,
        CW14,
        CW15 = 24,
        REG64 = 64  ///< the pseudo-register above, no data
    };

    /// The number of data bytes a write of the register carries; -1 for a number that names no
    /// register (it has no place in a script). The table is fixed and shared by the process.
    static int Width(Name name);

    /// A write of the register with no data bytes yet (see `Append`).
    explicit DDSScriptRegister(Name name);
    /// A write of the register with the data bytes, in the order the DDS receives them.
    DDSScriptRegister(Name name, std::initializer_list<std::uint8_t> data);
    DDSScriptRegister(Name name, const std::deque<std::uint8_t>& data);
    /// Copies register and data.
    DDSScriptRegister(const DDSScriptRegister& other);
    DDSScriptRegister& operator=(const DDSScriptRegister& other);
    ~DDSScriptRegister();

    /// Appends a data byte; returns the number of data bytes now held.
    std::size_t Append(std::uint8_t value);

    /// The write as the script file holds it: the register number, then the data cut to the
    /// register's width or followed by zero bytes up to it. Empty for a register with no width.
    std::vector<std::uint8_t> GetBytes() const;

    /// The register written.
    Name GetName() const;
    /// The data bytes as given (not cut or padded to the register's width).
    const std::deque<std::uint8_t>& GetData() const;

  private:
    struct NYX_LOCAL Impl;
    std::unique_ptr<Impl> p_;
};

/// The writes of one script, carried out in list order.
using DDSScript = std::vector<DDSScriptRegister>;

/// Stores a script on the synthesiser's file system.
class NYX_API DDSScriptDownload {
  public:
    /// The system and the script are borrowed and must outlive the download.
    DDSScriptDownload(NyxSystem& system, const DDSScript& script);
    /// A temporary script would be gone before Store reads it.
    DDSScriptDownload(NyxSystem& system, DDSScript&& script) = delete;
    ~DDSScriptDownload();
    /// Not copyable.
    DDSScriptDownload(const DDSScriptDownload&) = delete;
    DDSScriptDownload& operator=(const DDSScriptDownload&) = delete;

    /// Stores the script as a new file of that name (an existing file of the same name stays:
    /// a caller that replaces a script deletes the old one first). Returns the file's slot, or
    /// -1: a write of a register that does not exist, no room or no free slot, or a failed
    /// write (no valid synthesiser, EEPROM or table failure).
    int Store(const std::string& name, bool isDefault);

  private:
    struct NYX_LOCAL Impl;
    std::unique_ptr<Impl> p_;
};

}  // namespace Nyx
