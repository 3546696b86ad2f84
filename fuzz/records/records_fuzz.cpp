// Records a unit hands the kit: the file-system table, image-table records, firmware words and
// the connection-settings blocks. Whatever their bytes, reading them stays within them and what
// is read back is consistent.
#include <fuzzer/FuzzedDataProvider.h>

#include <boost/log/core.hpp>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <vector>

#include "nyx/connection/CS_ETH.h"
#include "nyx/connection/CS_RS422.h"
#include "nyx/connection/FWVersion.h"
#include "nyx/data/ImageTableEntry.h"
#include "nyx/device/FileSystemTable.h"

namespace {

// The comma expression switches logging off during static initialisation, before the fuzzer passes
// in its first input; the constant exists only to make that call happen.
const bool kLogOff = (boost::log::core::get()->set_logging_enabled(false), true);

// Aborting makes the fuzzer keep the input as a crash, and unlike assert it still works when
// NDEBUG is defined.
void Check(bool ok) {
    if (!ok) std::abort();
}

void FuzzFileTable(const std::vector<uint8_t>& bytes) {
    Nyx::FileSystemTable table;
    if (!table.Parse(bytes)) {
        // Refused: no slot was filled.
        Check(!table.IsValid());
        for (unsigned i = 0; i < Nyx::FileSystemTable::kSlots; ++i) Check(table[i].GetType() == 0);
        return;
    }
    Check(table.GetCount() <= Nyx::FileSystemTable::kSlots);
    // The bound is inclusive on purpose: the last turn asks for index kSlots, one past the final
    // slot, and the entry returned must still be readable.
    for (unsigned i = 0; i <= Nyx::FileSystemTable::kSlots; ++i) {
        const Nyx::FileSystemTableEntry& e = table[i];
        (void)table.Fits(e);
        (void)table.FindByName(e.GetName());
    }
    uint32_t address = 0;
    if (table.FindSpace(address, 64)) {
        Check(address >= Nyx::FileSystemTable::kFirstFileAddress);
        // The range is inclusive, so a 64-byte file at address A ends at A + 63, which may equal
        // the last file address but not pass it.
        Check(address + 64 - 1 <= Nyx::FileSystemTable::kLastFileAddress);
    }
    (void)table.FirstFreeSlot();
    table.Recount();
}

void FuzzImageRecord(const std::vector<uint8_t>& bytes) {
    const Nyx::ImageTableEntry entry(7, bytes);
    Check(entry.GetId() == 7);
    // A record shorter than its fixed part must leave the points at 0 and the name empty.
    // Returning here also keeps the unsigned subtraction below from wrapping.
    if (bytes.size() < Nyx::ImageTableEntry::kRecordFixedSize) {
        Check(entry.GetPoints() == 0 && entry.GetName().empty());
        return;
    }
    // Everything after the fixed part is the name, zero bytes included: five extra bytes give a
    // name of size 5.
    Check(entry.GetName().size() == bytes.size() - Nyx::ImageTableEntry::kRecordFixedSize);
    const Nyx::ImageTableEntry copy = entry;
    Check(copy.GetUUID() == entry.GetUUID() && copy.GetAddress() == entry.GetAddress());
}

void FuzzFirmwareWords(const std::vector<uint8_t>& bytes) {
    std::vector<uint16_t> words;
    // Words are low byte first, so 0x34 0x12 becomes 0x1234. An odd last byte is dropped, and
    // fewer than two bytes give an empty list.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        words.push_back(static_cast<uint16_t>(bytes[i] | bytes[i + 1] << 8));
    const Nyx::FWVersion version(words);
    const std::tm& d = version.build_date;
    // Months count from 0 but days from 1, so an all-zero date fails here, even for an empty word
    // list.
    Check(d.tm_mon >= 0 && d.tm_mon <= 11 && d.tm_mday >= 1 && d.tm_mday <= 31);
    Check(d.tm_hour >= 0 && d.tm_hour <= 23 && d.tm_min >= 0 && d.tm_min <= 59);
    std::ostringstream text;
    text << version;
}

void FuzzSettingsBlocks(const std::vector<uint8_t>& bytes) {
    Nyx::CS_ETH eth;
    eth.SetData(bytes);
    (void)eth.GetDHCP();
    const std::string address = eth.GetAddress();
    const std::string netmask = eth.GetNetmask();
    const std::string gateway = eth.GetGateway();
    // What a block shows is what it then holds.
    Nyx::CS_ETH again;
    // The second object is fed the first one's block, not the raw input, which can have any
    // length.
    again.SetData(eth.GetData());
    Check(again.GetData() == eth.GetData());
    Check(again.GetAddress() == address && again.GetNetmask() == netmask &&
          again.GetGateway() == gateway);

    Nyx::CS_RS422 serial;
    serial.SetData(bytes);
    const int baud = serial.GetBaudRate();
    Nyx::CS_RS422 serialAgain;
    serialAgain.SetData(serial.GetData());
    Check(serialAgain.GetBaudRate() == baud);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    // The provider takes integers from the end of the input, so the record starts at its first
    // byte. A last byte of 6 gives 6 % 4 = 2, the firmware words; an empty input gives 0.
    const int which = in.ConsumeIntegralInRange(0, 3);
    const std::vector<uint8_t> bytes = in.ConsumeRemainingBytes<uint8_t>();
    switch (which) {
        case 0:
            FuzzFileTable(bytes);
            break;
        case 1:
            FuzzImageRecord(bytes);
            break;
        case 2:
            FuzzFirmwareWords(bytes);
            break;
        default:
            FuzzSettingsBlocks(bytes);
            break;
    }
    return 0;
}
