#include <algorithm>
#include <iomanip>
#include <iterator>
#include <optional>
#include <ostream>

#include "connection/exchange/Exchange.h"
#include "connection/exchange/OpenUnit.h"
#include "connection/exchange/ReadingThread.h"
#include "connection/exchange/Request.h"
#include "messages/privateutil.h"
#include "nyx/connection/IConnectionManager.h"
#include "nyx/connection/NyxSystem.h"
#include "nyx/transfers/ImageTableReader.h"
#include "nyx/transfers/ImageTableViewer.h"
#include "nyx/types/LibraryInfo.h"
#include "transfers/ImageTableRequests.h"

namespace Nyx {

namespace {

// Bytes per point of the single image as the record download stores it.
constexpr uint32_t kSoloBytesPerPoint = 20;
// Far more images than a controller's memory holds at any useful size: a larger count is taken
// as a fault, not a table, since reading it would cost one request per entry.
constexpr uint16_t kMaxTableEntries = 4096;

// The system's connection, borrowed for one exchange.
bool Exchange(NyxSystem& system, const HostReport& request) {
    return Exchanged(system.GetConnection(), request);
}

// The first `expected` bytes of a good reply that carries at least that many.
std::optional<std::vector<uint8_t>> Fetch(NyxSystem& system, const HostReport& request,
                                          std::size_t expected) {
    auto bytes = FetchPayloadAtLeast(system.GetConnection(), request, expected);
    if (bytes) bytes->resize(expected);
    return bytes;
}

uint16_t Word(const std::vector<uint8_t>& bytes) {
    return static_cast<uint16_t>(bytes.at(0) | (bytes.at(1) << 8));
}

}  // namespace

// ---------------------------------------------------------------------------------------------

ImageTableReader::ImageTableReader(NyxSystem& system) : system_(system) {}

ImageTableReader::~ImageTableReader() = default;

ImageTable ImageTableReader::Read() {
    ImageTable table;
    const NyxController& controller = system_.GetController();
    if (!controller.IsValid()) return table;
    if (RefusedForAnotherUnit(system_, "Image table")) return table;

    if (controller.GetCapabilities().FastTransfer) {
        const auto count = Fetch(
            system_, ReadRequest(FunctionCode::ImageTable, 0, 2, ImageTableContext::Count), 2);
        if (!count) return table;
        const uint16_t n = Word(*count);
        if (n > kMaxTableEntries) {
            NYX_LOG(error) << "Image table: controller reports " << n
                           << " entries, more than it can hold; table not read";
            return table;
        }
        IConnectionManager* connection = system_.GetConnection();
        if (connection == nullptr) return table;
        for (uint16_t i = 0; i < n; ++i) {
            const DeviceReport reply = connection->SendMsgBlocking(ReadRequest(
                FunctionCode::ImageTable, i, kImageRecordBytes, ImageTableContext::ReadEntry));
            // A controller that stops answering would cost a receive time-out per entry: the
            // entries read so far are what the table holds.
            if (!reply.Done()) {
                NYX_LOG(warning) << "Image table: entry " << i << " of " << n
                                 << " unanswered; reading stopped";
                break;
            }
            // An entry that did not come back whole is left out; the rest keep their ids.
            auto record = reply.GetPayload<std::vector<uint8_t>>();
            if (IsGoodReply(reply) && record.size() == ImageTableEntry::kRecordSize)
                table.emplace_back(i, record);
        }
        return table;
    }

    const auto length = Fetch(
        system_, ReadRequest(FunctionCode::ControllerRegisters, ControllerRegister::ImageLength, 2),
        2);
    if (!length) return table;
    const auto uuidBytes = Fetch(
        system_,
        ReadRequest(FunctionCode::ControllerRegisters, ControllerRegister::ImageUuid, kUuidBytes),
        kUuidBytes);
    if (!uuidBytes) return table;
    // The register holds the point count minus one, as the download wrote it; the entry keeps
    // the register's value so that it matches what the controller plays.
    const uint32_t points = Word(*length);
    std::array<uint8_t, 16> uuid{};
    std::copy(uuidBytes->begin(), uuidBytes->end(), uuid.begin());
    table.emplace_back(0, 0, points, points * kSoloBytesPerPoint, 0, uuid, "solo_img");
    return table;
}

// ---------------------------------------------------------------------------------------------

struct ImageTableViewer::Impl {
    explicit Impl(NyxSystem& s) : system(s) {}
    NyxSystem& system;

    const ImageTable& Table() const { return system.GetController().GetImageTable(); }

    // `call` names the change in the line that says why it cannot be made.
    bool CanChange(const char* call) const {
        const NyxController& c = system.GetController();
        if (!c.IsValid()) {
            NYX_LOG(error) << call << " failed: no identified controller";
            return false;
        }
        if (!c.GetCapabilities().FastTransfer) {
            NYX_LOG(error) << call << " failed: the controller holds a single image, not a table";
            return false;
        }
        // There the clear or the erase's find would fail unsent, and the clear's fallback would
        // take that for a controller that cannot clear in one go.
        return !RefusedForAnotherUnit(system, call) &&
               !RefusedOnReadingThread(system.GetConnection(), call);
    }

    void Install(const ImageTable& table) {
        const NyxController& c = system.GetController();
        system.SetController(NyxController(c.GetModel(), c.GetDescription(), c.GetCapabilities(),
                                           c.GetVersion(), table));
    }
};

ImageTableViewer::ImageTableViewer(NyxSystem& system) : p_(std::make_unique<Impl>(system)) {}

ImageTableViewer::~ImageTableViewer() = default;

int ImageTableViewer::Size() const {
    return static_cast<int>(p_->Table().size());
}

ImageTableEntry ImageTableViewer::operator[](unsigned index) const {
    const ImageTable& table = p_->Table();
    if (index >= table.size()) return ImageTableEntry();
    return *std::next(table.begin(), index);
}

ImageTable::const_iterator ImageTableViewer::begin() const {
    return p_->Table().cbegin();
}

ImageTable::const_iterator ImageTableViewer::end() const {
    return p_->Table().cend();
}

bool ImageTableViewer::Erase(unsigned index) {
    if (!p_->CanChange("Image table erase")) return false;
    if (index >= p_->Table().size()) {
        NYX_LOG(warning) << "Erase of image index " << index
                         << " failed. Index not found in Image Table";
        return false;
    }
    const ImageTableEntry entry = (*this)[index];

    // The controller's own index of the image may differ from the host's position: ask for it.
    const std::optional<uint16_t> found = ImageTableRequests::Find(p_->system.GetConnection(),
                                                                   entry.GetUUID());
    if (!found) {
        NYX_LOG(error) << "Erase of image index " << index << " [" << entry.GetName()
                       << "] requested but no matching UUID found on Controller.";
        return false;
    }
    if (!ImageTableRequests::Erase(p_->system.GetConnection(), *found)) {
        NYX_LOG(error) << "Erase of image index " << index << " [" << entry.GetName()
                       << "] failed. Image Upload / Download in progress.";
        return false;
    }

    ImageTable table = p_->Table();
    table.erase(std::next(table.begin(), index));
    p_->Install(table);
    return true;
}

bool ImageTableViewer::Erase(ImageTableEntry entry) {
    const ImageTable& table = p_->Table();
    unsigned i = 0;
    for (auto it = table.begin(); it != table.end(); ++it, ++i) {
        if (it->GetUUID() == entry.GetUUID()) return Erase(i);
    }
    NYX_LOG(warning) << "Erase of image [" << entry.GetName()
                     << "] failed. UUID not found in Image Table";
    return false;
}

bool ImageTableViewer::Erase(ImageTable::const_iterator position) {
    return Erase(static_cast<unsigned>(std::distance(begin(), position)));
}

bool ImageTableViewer::Clear() {
    if (!p_->CanChange("Image table clear")) return false;
    if (!Exchange(p_->system,
                  WriteRequest(FunctionCode::ImageTable, 0, {}, ImageTableContext::Clear))) {
        // Firmware that cannot clear in one go still erases single images.
        const int n = Size();
        for (int i = 0; i < n; ++i) {
            if (!Erase((*this)[0])) {
                NYX_LOG(error) << "Unable to Clear Image Table";
                return false;
            }
        }
    }
    NYX_LOG(info) << "Image Table Cleared";
    p_->Install(ImageTable());
    return true;
}

std::ostream& operator<<(std::ostream& os, const ImageTableViewer& viewer) {
    for (int i = 0; i < viewer.Size(); ++i) {
        const ImageTableEntry entry = viewer[static_cast<unsigned>(i)];
        os << "Image[" << std::dec << i << "] id:" << entry.GetId();
        os << " Addr: 0x" << std::hex << std::setfill('0') << std::setw(8) << entry.GetAddress();
        os << std::dec << " Points: " << entry.GetPoints()
           << " ByteLength: " << entry.GetByteLength();
        os << " Format Code: " << std::hex << entry.GetFormatCode();
        os << " UUID: " << UuidToString(entry.GetUUID());
        os << " Name: " << entry.GetName() << std::dec << std::endl;
    }
    return os;
}

}  // namespace Nyx
