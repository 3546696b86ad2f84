// A block of settings that the controller keeps for one of its own host interfaces.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nyx/Export.h"

namespace Nyx {

/// A settings block known by a fixed ident, held both as typed values and as the exact bytes
/// the controller stores. `NyxSystem::ApplySettings` writes the bytes;
/// `NyxSystem::RetrieveSettings` hands the bytes it reads back to SetData.
class NYX_API IConnectionSettings {
  public:
    /// Destroys the block.
    virtual ~IConnectionSettings() = default;

    /// The block's ident ("CS_ETH", "CS_RS422"), the same for every object of a class.
    virtual const std::string& Ident() const = 0;
    /// The block's bytes as the controller stores them.
    virtual const std::vector<std::uint8_t>& GetData() const = 0;
    /// Decodes bytes read from the controller into the typed values.
    virtual void SetData(const std::vector<std::uint8_t>& data) = 0;

  protected:
    /// Only whole blocks are copied; copying through the interface would slice.
    IConnectionSettings() = default;
    IConnectionSettings(const IConnectionSettings&) = default;
    IConnectionSettings& operator=(const IConnectionSettings&) = default;
};

}  // namespace Nyx
