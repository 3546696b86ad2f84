// An option installed on a synthesiser.
#pragma once

#include <memory>
#include <string>

#include "nyx/Export.h"

namespace Nyx {

/// The name of an installed synthesiser option ("FX2" doubles the system clock and the band);
/// an empty name means no option.
class NYX_API NyxOption {
  public:
    /// No option (empty name).
    NyxOption();
    /// The option of that name.
    explicit NyxOption(const std::string& name);
    /// Copies the name.
    NyxOption(const NyxOption& other);
    NyxOption& operator=(const NyxOption& other);
    ~NyxOption();

    /// The option's name; empty for no option.
    const std::string& GetName() const;

  private:
    struct NYX_LOCAL Impl;
    std::unique_ptr<Impl> p_;
};

}  // namespace Nyx
