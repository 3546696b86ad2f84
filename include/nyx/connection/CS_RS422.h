// The controller's RS-422 serial settings: its baud rate.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nyx/Export.h"
#include "nyx/connection/IConnectionSettings.h"

namespace Nyx {

/// The 4-byte serial settings block: the baud rate, 32-bit little-endian.
/// Copies are deep: a copy never shares its state with the original. Moving copies too, so a
/// moved-from block stays whole.
class NYX_API CS_RS422 : public IConnectionSettings {
  public:
    /// 115200 baud.
    CS_RS422();
    /// The given baud rate.
    explicit CS_RS422(int baudRate);
    /// Same as SetData with the bytes.
    explicit CS_RS422(std::vector<std::uint8_t> data);
    /// Copies value and bytes.
    CS_RS422(const CS_RS422& other);
    CS_RS422& operator=(const CS_RS422& other);
    ~CS_RS422() override;

    /// The baud rate, stored as given (not checked); setting it re-encodes the bytes.
    void SetBaudRate(const int& baudRate);
    int GetBaudRate() const;

    /// "CS_RS422".
    const std::string& Ident() const override;
    /// The four bytes of the baud rate, little-endian.
    const std::vector<std::uint8_t>& GetData() const override;
    /// Takes a block of any length: cut or padded with zero bytes to four, then decoded.
    void SetData(const std::vector<std::uint8_t>& data) override;

  private:
    struct NYX_LOCAL Impl;
    std::unique_ptr<Impl> p_;
};

}  // namespace Nyx
