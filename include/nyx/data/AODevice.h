// Acousto-optic deflectors and modulators: the device parameters, their Bragg angle and the
// phase compensation that steers the beam over a frequency sweep.
#pragma once

#include <memory>
#include <string>

#include "nyx/Export.h"
#include "nyx/data/CompensationFunction.h"
#include "nyx/data/Crystal.h"
#include "nyx/types/TrackedList.h"
#include "nyx/types/ValueTypes.h"

namespace Nyx {

/// One row of the device model table.
struct NYX_API AODeviceData {
    /// The catalogue's model name.
    std::string Model;
    /// The device's crystal material.
    ::Nyx::Crystal Crystal{::Nyx::Crystal::TEO2};
    /// Centre RF frequency.
    MHz CentreFrequency{0.0};
    /// RF sweep bandwidth.
    MHz SweepBW{0.0};
    /// The device's geometry constant.
    double GeomConstant = 0.0;
    /// The optical wavelength the device is made for.
    ::Nyx::Wavelength Wavelength{1.0};
};

/// One acousto-optic device. Defaults: TeO2, geometry constant 0.1, centre 100 MHz, sweep
/// bandwidth 60 MHz, wavelength 1.0 um, model "Custom".
class NYX_API AODevice {
  public:
    /// A custom device at 1.0 um.
    AODevice(const Crystal& crystal, double geom_constant, const MHz& centre, const MHz& sweep_bw);
    /// The catalogue device of that model; the defaults when the catalogue has no such model.
    explicit AODevice(const std::string& model);
    /// Copies every parameter.
    AODevice(const AODevice& other);
    AODevice& operator=(const AODevice& other);
    ~AODevice();

    /// The device's parameters, writable through the references.
    Crystal& GetCrystal();
    double& GetGeomConstant();
    MHz& GetCentreFrequency();
    MHz& GetSweepBW();
    Wavelength& GetWavelength();
    std::string& GetModel();

    /// Bragg angle at the centre frequency (the device's own wavelength without argument).
    Degrees BraggAngle();
    Degrees BraggAngle(const Wavelength& wavelength);

    /// A phase compensation over 1.5 times the sweep bandwidth around the centre: 21 sweep points
    /// at 50 % amplitude plus silent end points at half and twice the centre frequency, phase
    /// interpolated with LINEXTEND.
    CompensationFunction PhaseCompensation();
    /// As above, at the given wavelength.
    CompensationFunction PhaseCompensation(const Wavelength& wavelength);

  private:
    struct NYX_LOCAL Impl;
    std::unique_ptr<Impl> p_;
};

/// The model names of the device catalogue.
class NYX_API AODeviceList {
  public:
    /// Built on first use (once, even when threads race for it) and kept for the process.
    static const TrackedList<std::string>& Models();
};

}  // namespace Nyx
