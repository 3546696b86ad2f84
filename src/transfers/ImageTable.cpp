#include <algorithm>
#include <iomanip>
#include <iterator>
#include <optional>
#include <ostream>

#include "messages/privateutil.h"
#include "nyx/connection/IConnectionManager.h"
#include "nyx/connection/NyxSystem.h"
#include "nyx/transfers/ImageTableReader.h"
#include "nyx/transfers/ImageTableViewer.h"

namespace Nyx {

namespace {

constexpr uint8_t kImageTableFc = 21;
constexpr uint8_t kControllerRegisters = 17;
constexpr uint8_t kRead = 0x80;
constexpr uint8_t kWrite = 0x00;

// The CONTEXT of a function code 21 request names the operation; 0 adds an entry, which only an
// image download does.
namespace ImageTableContext {
constexpr uint8_t Erase = 1;
constexpr uint8_t ReadEntry = 2;
constexpr uint8_t Find = 3;
constexpr uint8_t Count = 4;
constexpr uint8_t Clear = 5;
}  // namespace ImageTableContext

// A controller without FastTransfer keeps its one image's length word (points - 1) at register
// 48 and its UUID at registers 56-63.
constexpr uint16_t kLengthRegister = 48;
constexpr uint16_t kUuidRegister = 56;
constexpr std::size_t kUuidSize = 16;
// Bytes per point of the single image as the record download stores it.
constexpr uint32_t kSoloBytesPerPoint = 20;

HostReport TableRequest(uint8_t readFlag, uint8_t context, uint16_t address, uint16_t length) {
    HostReport request(kImageTableFc, readFlag, address);
    ReportHeader header = request.GetHeader();
    header.CONTEXT = context;
    header.LEN = length;
    request.SetHeader(header);
    return request;
}

HostReport RegisterRead(uint16_t reg, uint16_t length) {
    HostReport request(kControllerRegisters, kRead, reg);
    ReportHeader header = request.GetHeader();
    header.LEN = length;
    request.SetHeader(header);
    return request;
}

// Whether the controller carried out the request. Only a good reply counts: a refused,
// error-flagged or corrupted one does not.
bool Exchange(NyxSystem& system, const HostReport& request) {
    IConnectionManager* connection = system.GetConnection();
    return connection != nullptr && IsGoodReply(connection->SendMsgBlocking(request));
}

// The payload of a good reply that carries exactly the bytes expected; nothing otherwise, so a
// short or padded answer is never read as a table value.
std::optional<std::vector<uint8_t>> Fetch(NyxSystem& system, const HostReport& request,
                                          std::size_t expected) {
    IConnectionManager* connection = system.GetConnection();
    if (connection == nullptr) return std::nullopt;
    const DeviceReport reply = connection->SendMsgBlocking(request);
    if (!IsGoodReply(reply)) return std::nullopt;
    auto payload = reply.GetPayload<std::vector<uint8_t>>();
    if (payload.size() != expected) return std::nullopt;
    return payload;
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

    if (controller.GetCapabilities().FastTransfer) {
        const auto count = Fetch(system_, TableRequest(kRead, ImageTableContext::Count, 0, 2), 2);
        if (!count) return table;
        const uint16_t n = Word(*count);
        for (uint16_t i = 0; i < n; ++i) {
            const auto record =
                Fetch(system_, TableRequest(kRead, ImageTableContext::ReadEntry, i, 49),
                      ImageTableEntry::kRecordSize);
            // An entry that did not come back whole is left out; the rest keep their ids.
            if (record) table.emplace_back(i, *record);
        }
        return table;
    }

    const auto length = Fetch(system_, RegisterRead(kLengthRegister, 2), 2);
    if (!length) return table;
    const auto uuidBytes = Fetch(system_, RegisterRead(kUuidRegister, kUuidSize), kUuidSize);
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

    bool CanChange() const {
        const NyxController& c = system.GetController();
        return c.IsValid() && c.GetCapabilities().FastTransfer;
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
    if (!p_->CanChange()) return false;
    if (index >= p_->Table().size()) {
        NYX_LOG(warning) << "Erase of image index " << index
                         << " failed. Index not found in Image Table";
        return false;
    }
    const ImageTableEntry entry = (*this)[index];

    // The controller's own index of the image may differ from the host's position: ask for it.
    HostReport find = TableRequest(kWrite, ImageTableContext::Find, 0, kUuidSize);
    const auto& uuid = entry.GetUUID();
    find.SetPayload(std::vector<uint8_t>(uuid.begin(), uuid.end()));
    const auto found = Fetch(p_->system, find, 2);
    if (!found) {
        NYX_LOG(error) << "Erase of image index " << index << " [" << entry.GetName()
                       << "] requested but no matching UUID found on Controller.";
        return false;
    }
    if (!Exchange(p_->system, TableRequest(kWrite, ImageTableContext::Erase, Word(*found), 0))) {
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
    return false;
}

bool ImageTableViewer::Erase(ImageTable::const_iterator position) {
    return Erase(static_cast<unsigned>(std::distance(begin(), position)));
}

bool ImageTableViewer::Clear() {
    if (!p_->CanChange()) return false;
    if (!Exchange(p_->system, TableRequest(kWrite, ImageTableContext::Clear, 0, 0))) {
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
        os << " UUID: ";
        const auto& uuid = entry.GetUUID();
        for (std::size_t b = 0; b < uuid.size(); ++b) {
            os << std::setw(2) << static_cast<unsigned>(uuid[b]);
            if (b == 3 || b == 5 || b == 7 || b == 9) os << '-';
        }
        os << " Name: " << entry.GetName() << std::dec << std::endl;
    }
    return os;
}

}  // namespace Nyx
