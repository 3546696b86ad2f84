/*
 * Keeps the parameters of an acousto-optic device and derives its Bragg angle and a phase
 * compensation curve from them. The parameters come either from the caller or from a database row
 * chosen by model name, and stay open to change through the references the getters return. The
 * calculations read them afresh on each call, so an edit takes effect at the next one.
 * AODeviceList supplies the model names found in the same table.
 */
#include "nyx/data/AODevice.h"

#include <cmath>
#include <ctime>
#include <vector>

#include "data/DatabaseAccess.h"

namespace Nyx {

namespace {
constexpr double kDegreesPerRadian = 57.29577951308232;
}  // namespace

// These defaults stand wherever a constructor sets nothing: a device built from explicit
// parameters keeps wavelength 1.0 and the model "Custom".
struct AODevice::Impl {
    Crystal crystal{Crystal::TEO2};
    double geom_constant = 0.1;
    MHz centre{100.0};
    MHz sweep_bw{60.0};
    Wavelength wavelength{1.0};
    std::string model{"Custom"};
};

AODevice::AODevice(const Crystal& crystal, double geom_constant, const MHz& centre,
                   const MHz& sweep_bw)
    : p_(std::make_unique<Impl>()) {
    p_->crystal = crystal;
    p_->geom_constant = geom_constant;
    p_->centre = centre;
    p_->sweep_bw = sweep_bw;
}

// When the database does not open, the query fails or no row matches, the device keeps the Impl
// defaults. Its model then reads "Custom", not the name asked for.
AODevice::AODevice(const std::string& model) : p_(std::make_unique<Impl>()) {
    detail::DatabaseHandle db = detail::OpenDatabase();
    if (!db) return;
    std::vector<AODeviceData> rows;
    const bool ok =
        detail::QueryText(db.get(),
                          "SELECT Model, Crystal, CentreFrequency, GeomConstant, SweepBW, "
                          "Wavelength FROM aodevice WHERE Model = ?1",
                          {model}, [&rows](const detail::TextRow& row) {
                              AODeviceData data;
                              // Null columns, and rows with fewer than six, leave the defaults of
                              // AODeviceData in place, not those of Impl.
                              if (row.size() >= 6) {
                                  if (row[0].has_value) data.Model = row[0].text;
                                  if (row[1].has_value)
                                      data.Crystal.Type() = ParseMaterial(row[1].text);
                                  double value = 0.0;
                                  if (row[2].has_value && detail::ParseDouble(row[2].text, value))
                                      data.CentreFrequency = MHz(value);
                                  if (row[3].has_value)
                                      detail::ParseDouble(row[3].text, data.GeomConstant);
                                  if (row[4].has_value && detail::ParseDouble(row[4].text, value))
                                      data.SweepBW = MHz(value);
                                  if (row[5].has_value && detail::ParseDouble(row[5].text, value))
                                      data.Wavelength = value;
                              }
                              rows.push_back(data);
                          });
    if (!ok || rows.empty()) return;
    // If several rows share the model name, the first one returned is used.
    const AODeviceData& row = rows.front();
    p_->crystal = row.Crystal;
    p_->centre = row.CentreFrequency;
    p_->sweep_bw = row.SweepBW;
    p_->geom_constant = row.GeomConstant;
    p_->wavelength = row.Wavelength;
    p_->model = row.Model;
}

AODevice::AODevice(const AODevice& other) : p_(std::make_unique<Impl>(*other.p_)) {}

AODevice& AODevice::operator=(const AODevice& other) {
    // Assigns into the existing Impl instead of replacing it, so references obtained earlier from
    // this device's getters stay valid and show the new values.
    if (this != &other) *p_ = *other.p_;
    return *this;
}

AODevice::~AODevice() = default;

// This and the getters below return references into Impl: writing through them changes the device,
// and they must not outlive it.
Crystal& AODevice::GetCrystal() {
    return p_->crystal;
}
double& AODevice::GetGeomConstant() {
    return p_->geom_constant;
}
MHz& AODevice::GetCentreFrequency() {
    return p_->centre;
}
MHz& AODevice::GetSweepBW() {
    return p_->sweep_bw;
}
Wavelength& AODevice::GetWavelength() {
    return p_->wavelength;
}
std::string& AODevice::GetModel() {
    return p_->model;
}

Degrees AODevice::BraggAngle() {
    return BraggAngle(p_->wavelength);
}

Degrees AODevice::BraggAngle(const Wavelength& wavelength) {
    const double v = p_->crystal.AcousticVelocity();
    // Small-angle form, with no arcsine: half of wavelength times frequency over velocity, turned
    // from radians into degrees. Wavelength 1.0, centre 100 and velocity 4.2 give 100 * 57.296 /
    // 8400, about 0.68 degrees.
    const double angle = static_cast<double>(wavelength) * static_cast<double>(p_->centre) *
                         kDegreesPerRadian / (v * 2.0 * 1000.0);
    // A zero velocity would give infinity or NaN; it is reported as 0 degrees.
    return Degrees(std::isfinite(angle) ? angle : 0.0);
}

CompensationFunction AODevice::PhaseCompensation() {
    return PhaseCompensation(p_->wavelength);
}

CompensationFunction AODevice::PhaseCompensation(const Wavelength& wavelength) {
    CompensationFunction function;
    function.SetStyle(CompensationFeature::PHASE, CompensationFunction::LINEXTEND);

    const double g = p_->geom_constant;
    const double fc = static_cast<double>(p_->centre);
    // The curve covers one and a half times the sweep bandwidth. Centre 100 and bandwidth 60 give
    // a span of 90, from 55 to 145 in steps of 4.5.
    const double span = 1.5 * static_cast<double>(p_->sweep_bw);
    const double f_lo = fc - span / 2.0;
    const double f_hi = fc + span / 2.0;
    const double step = (f_hi - f_lo) / 20.0;
    const double bragg_c = static_cast<double>(p_->crystal.BraggAngle(wavelength, MHz(fc)));
    // The phase is the Bragg angle's departure from its centre value, scaled by the geometry
    // constant and the frequency, so it is zero at the centre.
    auto phase_at = [&](double f) {
        return (bragg_c - static_cast<double>(p_->crystal.BraggAngle(wavelength, MHz(f)))) * g * f;
    };

    // The frequency accumulates step by step, as the sweep points have always been placed.
    double f = f_lo;
    // Twenty steps need 21 points to include both edges; the eleventh falls on the centre.
    for (int i = 0; i < 21; ++i) {
        function.push_back(CompensationPointSpecification(
            CompensationPoint(Percent(50.0), Degrees(phase_at(f)), 0, 0.0), MHz(f)));
        f += step;
    }
    // Silent end points at half and twice the centre repeat the edge phases, so the phase stays
    // flat outside the sweep instead of running on with the edge slope.
    function.push_front(CompensationPointSpecification(
        CompensationPoint(Percent(0.0), Degrees(phase_at(f_lo)), 0, 0.0), MHz(fc / 2.0)));
    // For centre 100 the end points sit at 50 and 200, outside the 55 to 145 sweep. The list runs
    // in rising frequency as long as the bandwidth is below two thirds of the centre, since only
    // then is the lower edge above half the centre.
    function.push_back(CompensationPointSpecification(
        CompensationPoint(Percent(0.0), Degrees(phase_at(f_hi)), 0, 0.0), MHz(2.0 * fc)));
    return function;
}

const TrackedList<std::string>& AODeviceList::Models() {
    // The query runs once, on the first call, and the result is kept for the life of the program:
    // later changes to the table do not show, and a database that failed to open then leaves the
    // list empty.
    static const TrackedList<std::string> models = [] {
        TrackedList<std::string> list("[no name]", std::time(nullptr));
        detail::DatabaseHandle db = detail::OpenDatabase();
        if (db) {
            detail::QueryText(db.get(), "SELECT Model FROM aodevice", {},
                              [&list](const detail::TextRow& row) {
                                  if (!row.empty()) list.push_back(row[0].text);
                              });
        }
        return list;
    }();
    return models;
}

}  // namespace Nyx
