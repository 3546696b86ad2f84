#include <algorithm>
#include <iomanip>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>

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

// The first `expected` bytes of a good reply that carries at least that many; without them,
// what was wrong with the reply.
FetchedReply Fetch(NyxSystem& system, const HostReport& request, std::size_t expected) {
    FetchedReply reply = FetchReply(system.GetConnection(), request, expected);
    if (reply.payload) reply.payload->resize(expected);
    return reply;
}

uint16_t Word(const std::vector<uint8_t>& bytes) {
    return static_cast<uint16_t>(bytes.at(0) | (bytes.at(1) << 8));
}

// A name as a log line shows it: the controller pads names with NULs.
std::string Printable(const std::string& name) {
    return name.substr(0, name.find('\0'));
}

// Why a table read gives no table: one line, and the table marked as not read.
ImageTableRequests::TableRead NotRead(const char* what, const char* fault) {
    NYX_LOG(error) << "Image table: not read, " << what << " gives no answer, its reply " << fault;
    return {};
}

}  // namespace

ImageTableRequests::TableRead ImageTableRequests::ReadTable(NyxSystem& system) {
    TableRead out;
    const NyxController& controller = system.GetController();
    if (!controller.IsValid()) return out;
    if (RefusedForAnotherUnit(system, "Image table")) return out;

    if (controller.GetCapabilities().FastTransfer) {
        const FetchedReply count =
            Fetch(system, ReadRequest(FunctionCode::ImageTable, 0, 2, ImageTableContext::Count), 2);
        if (!count.payload) return NotRead("the controller's entry count", count.fault);
        const uint16_t n = Word(*count.payload);
        if (n > kMaxTableEntries) {
            NYX_LOG(error) << "Image table: controller reports " << n
                           << " entries, more than it can hold; table not read";
            return out;
        }
        IConnectionManager* connection = system.GetConnection();
        if (connection == nullptr) return out;
        out.whole = true;
        for (uint16_t i = 0; i < n; ++i) {
            const DeviceReport reply = connection->SendMsgBlocking(ReadRequest(
                FunctionCode::ImageTable, i, kImageRecordBytes, ImageTableContext::ReadEntry));
            // A controller that stops answering would cost a receive time-out per entry: the
            // entries read so far are what the table holds.
            if (!reply.Done()) {
                NYX_LOG(error) << "Image table: entry " << i << " of " << n
                               << " unanswered; reading stopped, the table is not whole";
                out.whole = false;
                break;
            }
            // An entry that did not come back whole is left out; the rest keep their ids.
            const auto record = reply.GetPayload<std::vector<uint8_t>>();
            if (IsGoodReply(reply) && record.size() == ImageTableEntry::kRecordSize) {
                out.table.emplace_back(i, record);
                continue;
            }
            out.whole = false;
            NYX_LOG(error) << "Image table: entry " << i << " of " << n << " left out, its reply "
                           << (IsGoodReply(reply) ? "carried " + std::to_string(record.size()) +
                                                        " bytes, not a whole record"
                                                  : std::string(ReplyFault(reply)));
        }
        return out;
    }

    const auto length = Fetch(
        system, ReadRequest(FunctionCode::ControllerRegisters, ControllerRegister::ImageLength, 2),
        2);
    if (!length.payload) return NotRead("the controller's image length", length.fault);
    const auto uuidBytes = Fetch(
        system,
        ReadRequest(FunctionCode::ControllerRegisters, ControllerRegister::ImageUuid, kUuidBytes),
        kUuidBytes);
    if (!uuidBytes.payload) return NotRead("the controller's image UUID", uuidBytes.fault);
    // The register holds the point count minus one, as the download wrote it; the entry keeps
    // the register's value so that it matches what the controller plays.
    const uint32_t points = Word(*length.payload);
    std::array<uint8_t, 16> uuid{};
    std::copy(uuidBytes.payload->begin(), uuidBytes.payload->end(), uuid.begin());
    out.table.emplace_back(0, 0, points, points * kSoloBytesPerPoint, 0, uuid, "solo_img");
    out.whole = true;
    return out;
}

// ---------------------------------------------------------------------------------------------

ImageTableReader::ImageTableReader(NyxSystem& system) : system_(system) {}

ImageTableReader::~ImageTableReader() = default;

ImageTable ImageTableReader::Read() {
    return ImageTableRequests::ReadTable(system_).table;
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

    void Install(const ImageTable& table, bool valid) {
        const NyxController& c = system.GetController();
        system.SetController(NyxController(c.GetModel(), c.GetDescription(), c.GetCapabilities(),
                                           c.GetVersion(), table, valid));
    }

    // Erases the entry at the position (which must be below the size) from the controller and
    // from the description; nothing when done, else the line that says why it was not.
    std::optional<std::string> EraseAt(unsigned index) {
        const ImageTableEntry entry = *std::next(Table().begin(), index);
        const std::string named = "Erase of image index " + std::to_string(index) + " [" +
                                  Printable(entry.GetName()) + "]";
        // The controller's own index of the image may differ from the host's position: ask for it.
        const std::optional<uint16_t> found =
            ImageTableRequests::Find(system.GetConnection(), entry.GetUUID());
        if (!found) return named + " requested but no matching UUID found on Controller.";
        if (!ImageTableRequests::Erase(system.GetConnection(), *found))
            return named + " failed. Image Upload / Download in progress.";
        ImageTable table = Table();
        table.erase(std::next(table.begin(), index));
        Install(table, system.GetController().IsImageTableValid());
        return std::nullopt;
    }
};

ImageTableViewer::ImageTableViewer(NyxSystem& system) : p_(std::make_unique<Impl>(system)) {}

ImageTableViewer::~ImageTableViewer() = default;

bool ImageTableViewer::IsValid() const {
    return p_->system.GetController().IsImageTableValid();
}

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
    if (const std::optional<std::string> why = p_->EraseAt(index)) {
        NYX_LOG(error) << *why;
        return false;
    }
    return true;
}

bool ImageTableViewer::Erase(ImageTableEntry entry) {
    const ImageTable& table = p_->Table();
    unsigned i = 0;
    for (auto it = table.begin(); it != table.end(); ++it, ++i) {
        if (it->GetUUID() == entry.GetUUID()) return Erase(i);
    }
    NYX_LOG(warning) << "Erase of image [" << Printable(entry.GetName())
                     << "] failed. UUID not found in Image Table";
    return false;
}

bool ImageTableViewer::Erase(ImageTable::const_iterator position) {
    return Erase(static_cast<unsigned>(std::distance(begin(), position)));
}

bool ImageTableViewer::Clear() {
    if (!p_->CanChange("Image table clear")) return false;
    IConnectionManager* connection = p_->system.GetConnection();
    const DeviceReport reply = connection != nullptr
                                   ? connection->SendMsgBlocking(WriteRequest(
                                         FunctionCode::ImageTable, 0, {}, ImageTableContext::Clear))
                                   : DeviceReport();
    if (!IsGoodReply(reply)) {
        // Firmware that cannot clear in one go still erases single images, but only those the
        // description knows of.
        if (!p_->system.GetController().IsImageTableValid()) {
            NYX_LOG(error) << "Unable to Clear Image Table: the clear's reply " << ReplyFault(reply)
                           << ", and the table was not read whole to erase image by image";
            return false;
        }
        while (!p_->Table().empty()) {
            if (const std::optional<std::string> why = p_->EraseAt(0)) {
                NYX_LOG(error) << "Unable to Clear Image Table: " << *why;
                return false;
            }
        }
    }
    NYX_LOG(info) << "Image Table Cleared";
    p_->Install(ImageTable(), true);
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
