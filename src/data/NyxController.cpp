/*
 * Describes one controller: its model, description, capabilities, firmware version and image
 * table, all held in a private Impl. A default-constructed object is marked invalid, while the
 * constructors that take values mark it valid without examining them. Each Impl builds its own
 * list of two interface idents, and copying carries over everything except that list.
 */
#include "nyx/connection/NyxController.h"

#include "nyx/connection/CS_ETH.h"
#include "nyx/connection/CS_RS422.h"
#include "nyx/data/ImageTable.h"

namespace Nyx {

namespace {

// Every controller keeps both settings blocks; the idents are fixed, so look them up once.
const std::string& RS422Ident() {
    // A local static is built on the first call, so the temporary settings object is needed once
    // and no work depends on the order of static initialisation between source files.
    static const std::string ident = CS_RS422().Ident();
    return ident;
}

const std::string& EthIdent() {
    static const std::string ident = CS_ETH().Ident();
    return ident;
}

}  // namespace

struct NyxController::Impl {
    Impl() {
        interfaces.push_back(RS422Ident());
        interfaces.push_back(EthIdent());
    }
    // The interface list is rebuilt by every Impl, never copied.
    void CopyFrom(const Impl& o) {
        // The fields are copied one by one, so a field added to Impl must be added here too, or
        // copies and assignments will silently lack it.
        caps = o.caps;
        description = o.description;
        model = o.model;
        version = o.version;
        valid = o.valid;
        table = o.table;
        tableValid = o.tableValid;
    }

    Capabilities caps;
    std::string description = "Invalid";
    std::string model = "Null";
    FWVersion version;
    bool valid = false;
    ImageTable table;
    bool tableValid = false;
    TrackedList<std::string> interfaces;
};

NyxController::NyxController() : p_(std::make_unique<Impl>()) {}

NyxController::NyxController(const std::string& model, const std::string& description,
                             const Capabilities& caps, const FWVersion& version,
                             const ImageTable& table)
    : NyxController(model, description, caps, version, table, true) {}

NyxController::NyxController(const std::string& model, const std::string& description,
                             const Capabilities& caps, const FWVersion& version,
                             const ImageTable& table, bool tableValid)
    : p_(std::make_unique<Impl>()) {
    p_->caps = caps;
    p_->description = description;
    p_->model = model;
    p_->version = version;
    // Says only that the object was built from values; whether the image table can be relied on is
    // tracked apart, in tableValid.
    p_->valid = true;
    p_->table = table;
    p_->tableValid = tableValid;
}

NyxController::NyxController(const NyxController& other) : p_(std::make_unique<Impl>()) {
    // The new Impl has already filled its interface list, so only the other fields remain to be
    // taken over.
    p_->CopyFrom(*other.p_);
}

NyxController& NyxController::operator=(const NyxController& other) {
    // The Impl is kept and overwritten, so references handed out earlier by the getters stay bound
    // to this object and show the new values.
    if (this != &other) p_->CopyFrom(*other.p_);
    return *this;
}

NyxController::~NyxController() = default;

NyxController::Capabilities NyxController::GetCapabilities() const {
    return p_->caps;
}
const std::string& NyxController::GetDescription() const {
    return p_->description;
}
const std::string& NyxController::GetModel() const {
    return p_->model;
}
const FWVersion& NyxController::GetVersion() const {
    return p_->version;
}
const ImageTable& NyxController::GetImageTable() const {
    return p_->table;
}
bool NyxController::IsImageTableValid() const {
    return p_->tableValid;
}
bool NyxController::IsValid() const {
    return p_->valid;
}
const TrackedList<std::string>& NyxController::GetInterfaces() const {
    return p_->interfaces;
}

}  // namespace Nyx
