// Acousto-optic crystal materials: acoustic velocity and refractive index over wavelength, from
// the kit's built-in hardware database.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "nyx/Export.h"
#include "nyx/types/ValueTypes.h"

namespace Nyx {

/// An optical wavelength in micrometres.
class NYX_API Wavelength {
  public:
    /// Implicit from a number of micrometres (1.0 by default).
    Wavelength(double micrometres = 1.0) : um_(micrometres) {}
    /// Sets the wavelength in micrometres.
    Wavelength& operator=(double micrometres) {
        um_ = micrometres;
        return *this;
    }
    /// The wavelength in micrometres.
    operator double() const { return um_; }

  private:
    double um_;
};

/// One row of the crystal parameter table.
struct NYX_API CrystalData {
    /// The material's database text.
    std::string Name;
    double Wavelength = 0.0;  ///< micrometres
    /// Refractive index at that wavelength.
    double RefractiveIndex = 0.0;
    double AcousticVelocity = 0.0;  ///< mm/us
};

/// An acousto-optic crystal material.
///
/// The material's data is loaded from the hardware database when the crystal is made; changing
/// the material (the writable Type, or assignment) marks it stale and the next query loads it
/// again, so queries may modify the object: use one crystal from one thread at a time. When the
/// database cannot be read, the crystal has no data (velocity, index and angles read 0) and
/// tries again at its next query.
class NYX_API Crystal {
  public:
    /// The materials of the hardware database, with their database texts.
    enum Material : std::uint16_t {
        PBMOO4 = 0,          ///< "PbMoO4", lead molybdate
        TEO2 = 1,            ///< "TeO2", tellurium dioxide
        TEO2_S = 2,          ///< "TeO2(S)", tellurium dioxide in shear mode
        A_QUARTZ = 3,        ///< "a-Quartz", alpha quartz
        FUSED_SILICA = 4,    ///< "FusedSilica", fused silica
        FUSED_SILICA_S = 5,  ///< "FusedSilica(S)", fused silica in shear mode
        GE = 6               ///< "Ge", germanium
    };

    /// The material, its data loaded from the hardware database.
    Crystal(Material material = TEO2);
    /// Takes the other's material; the data is loaded at the next query.
    Crystal(const Crystal& other);
    Crystal& operator=(const Crystal& other);
    ~Crystal();

    /// The material; writing through the reference takes effect at the next query.
    Material& Type();
    const Material& Type() const;

    /// The material's long name.
    std::string Name();
    /// Acoustic velocity in mm/us.
    double AcousticVelocity();
    /// Refractive index at the wavelength, interpolated between the tabulated wavelengths and
    /// continued linearly outside them.
    double RefractiveIndex(const Wavelength& wavelength);
    /// Bragg angle at the wavelength and RF frequency.
    Degrees BraggAngle(const Wavelength& wavelength, const MHz& frequency);

  private:
    struct NYX_LOCAL Impl;
    std::unique_ptr<Impl> p_;
};

/// Writes the material's database text ("TeO2", ...), or its number when it is none of them.
NYX_API std::ostream& operator<<(std::ostream& os, Crystal::Material material);

/// The material with exactly this text; any other text gives TEO2.
NYX_API Crystal::Material ParseMaterial(const std::string& text);

}  // namespace Nyx
