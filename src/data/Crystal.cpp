/*
 * Looks up a crystal material's properties in the hardware database and derives refractive index
 * and Bragg angle from them. The material's name is the query key; the rows found supply a name,
 * an acoustic velocity and the points of a spline of index over wavelength. Changing the material
 * only marks the data as stale, and the next getter that needs the data loads it, which is why
 * those getters are not const.
 */
#include "nyx/data/Crystal.h"

#include <cmath>
#include <map>
#include <sstream>
#include <vector>

#include "data/DatabaseAccess.h"
#include "data/spline.h"

namespace Nyx {

namespace {

// The order must follow the values of Crystal::Material, since the enum value is the index here
// and ParseMaterial turns the index back into the enum. The texts also serve as the Type key in
// the database query.
constexpr const char* kMaterialTexts[] = {"PbMoO4",      "TeO2",           "TeO2(S)", "a-Quartz",
                                          "FusedSilica", "FusedSilica(S)", "Ge"};
constexpr std::size_t kMaterialCount = sizeof(kMaterialTexts) / sizeof(kMaterialTexts[0]);

std::string MaterialText(Crystal::Material material) {
    std::ostringstream os;
    os << material;
    return os.str();
}

// Radians to degrees.
constexpr double kDegreesPerRadian = 57.29577951308232;

}  // namespace

std::ostream& operator<<(std::ostream& os, Crystal::Material material) {
    const auto index = static_cast<std::size_t>(material);
    if (index < kMaterialCount) return os << kMaterialTexts[index];
    // A value outside the list prints as its number; without the cast this operator would call
    // itself.
    return os << static_cast<unsigned int>(material);
}

// The match is exact, including case. Unknown text gives TEO2, so the caller cannot tell it from a
// real match.
Crystal::Material ParseMaterial(const std::string& text) {
    for (std::size_t i = 0; i < kMaterialCount; ++i) {
        if (text == kMaterialTexts[i]) return static_cast<Crystal::Material>(i);
    }
    return Crystal::TEO2;
}

struct Crystal::Impl {
    explicit Impl(Crystal* o, Material m) : owner(o), material(m) {}

    // Loads the material's rows. On any failure the crystal is left without data and stays marked
    // for reload, so it never answers with another material's numbers and tries again next time.
    void Load() {
        Clear();
        // Set before the first early return and cleared only at the end, so every failure in
        // between leaves the crystal marked for another try.
        reload = true;
        detail::DatabaseHandle db = detail::OpenDatabase();
        if (!db) return;

        // Rows are gathered here first, so a query that fails halfway leaves nothing in the
        // crystal's fields.
        std::vector<CrystalData> rows;
        const bool ok =
            detail::QueryText(db.get(),
                              "SELECT Type, Name, Wavelength, RefractiveIndex, AcousticVelocity "
                              "FROM xtalparam WHERE Type = ?1",
                              {MaterialText(material)}, [&rows](const detail::TextRow& row) {
                                  CrystalData data;
                                  // A NULL or unreadable column leaves that field of the row at
                                  // its default; the row is still kept.
                                  if (row.size() >= 5) {
                                      if (row[1].has_value) data.Name = row[1].text;
                                      if (row[2].has_value)
                                          detail::ParseDouble(row[2].text, data.Wavelength);
                                      if (row[3].has_value)
                                          detail::ParseDouble(row[3].text, data.RefractiveIndex);
                                      if (row[4].has_value)
                                          detail::ParseDouble(row[4].text, data.AcousticVelocity);
                                  }
                                  rows.push_back(data);
                              });
        if (!ok) return;

        std::map<double, double> indices;
        for (const CrystalData& row : rows) {
            // A NaN key would break the map's ordering; such a row has no usable wavelength anyway.
            if (!std::isnan(row.Wavelength)) indices.emplace(row.Wavelength, row.RefractiveIndex);
            // The last row decides velocity and name, whereas emplace keeps the first index given
            // for a wavelength.
            velocity = row.AcousticVelocity;
            name = row.Name;
        }
        if (!indices.empty()) {
            std::vector<double> x;
            std::vector<double> y;
            // The map yields the wavelengths in ascending order without duplicates, so no two
            // spline points share an x value.
            for (const auto& kv : indices) {
                x.push_back(kv.first);
                y.push_back(kv.second);
            }
            spline = cubic_spline();
            spline.fit(x, y, true);
        }
        // A query that finds no rows also gets here: the crystal stays empty, and it is not
        // queried again until the material is touched.
        reload = false;
    }

    void Clear() {
        velocity = 0.0;
        name.clear();
        spline = cubic_spline();
    }

    void LoadIfStale() {
        if (reload) Load();
    }

    Crystal* owner;
    Material material;
    bool reload = true;
    double velocity = 0.0;
    std::string name;
    cubic_spline spline;
};

Crystal::Crystal(Material material) : p_(std::make_unique<Impl>(this, material)) {
    p_->Load();
}

// Copies the material alone. The new Impl starts out stale, so the copy runs its own query at the
// first getter that needs data, unlike the constructor above, which loads at once.
Crystal::Crystal(const Crystal& other) : p_(std::make_unique<Impl>(this, other.p_->material)) {}

Crystal& Crystal::operator=(const Crystal& other) {
    if (this != &other) {
        p_->material = other.p_->material;
        p_->reload = true;
    }
    return *this;
}

Crystal::~Crystal() = default;

// The caller may change the material through the reference, which cannot be observed here, so the
// data is marked stale in advance. Assign through it before calling the next getter, since that
// getter reloads and clears the mark.
Crystal::Material& Crystal::Type() {
    p_->reload = true;
    return p_->material;
}

const Crystal::Material& Crystal::Type() const {
    return p_->material;
}

std::string Crystal::Name() {
    p_->LoadIfStale();
    return p_->name;
}

double Crystal::AcousticVelocity() {
    p_->LoadIfStale();
    return p_->velocity;
}

double Crystal::RefractiveIndex(const Wavelength& wavelength) {
    p_->LoadIfStale();
    return p_->spline(static_cast<double>(wavelength));
}

Degrees Crystal::BraggAngle(const Wavelength& wavelength, const MHz& frequency) {
    const double n = RefractiveIndex(wavelength);
    const double v = AcousticVelocity();
    // um * MHz / (mm/us) gives radians once the factor 1000 is in; a crystal without data has
    // no angle rather than an infinite one.
    const double angle = static_cast<double>(wavelength) * static_cast<double>(frequency) *
                         kDegreesPerRadian / (n * 2.0 * v * 1000.0);
    return Degrees(std::isfinite(angle) ? angle : 0.0);
}

}  // namespace Nyx
