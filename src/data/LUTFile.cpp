/*
 * Encodes and decodes look-up-table files and resamples their entries onto the cells of a
 * compensation table. ReadLUTHeader opens a file, measures it and has DecodeLUTHeader check the
 * header against that size; ReadLUTCells runs this check first and relies on it for its offsets
 * and buffer size. It then walks the entries and the cells forward together in a single pass, so
 * both must be in rising order of frequency. A rejected header is logged and leaves the cells as
 * they were.
 */
#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "data/LUTFileFormat.h"
#include "messages/privateutil.h"
#include "nyx/data/CompensationTable.h"
#include "nyx/data/LUTFileHeader.h"
#include "nyx/types/ByteHelpers.h"

namespace Nyx {
namespace detail {

namespace {

void PutDouble(std::uint8_t* p, double value) {
    std::uint64_t bits = 0;
    // The bit pattern goes through an integer so that the byte order is fixed by ToLEBytes and not
    // by the machine; memcpy avoids an aliasing violation.
    std::memcpy(&bits, &value, sizeof bits);
    ToLEBytes<std::uint64_t>(p, bits);
}

double GetDouble(const std::uint8_t* p) {
    const std::uint64_t bits = FromLEBytes<std::uint64_t>(p);
    double value = 0.0;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

}  // namespace

std::array<std::uint8_t, kLUTHeaderSize> EncodeLUTHeader(const LUTFileHeader& header) {
    // Zeroed first: this supplies the NUL after the magic and the unused bytes from 32 to 63.
    std::array<std::uint8_t, kLUTHeaderSize> bytes{};
    // Magic: up to 7 characters and a NUL in the 8 bytes.
    std::memcpy(bytes.data(), header.magic.data(), std::min<std::size_t>(header.magic.size(), 7));
    ToLEBytes<std::uint16_t>(&bytes[8], header.version);
    ToLEBytes<std::uint16_t>(&bytes[10], header.entries);
    PutDouble(&bytes[12], header.lower);
    PutDouble(&bytes[20], header.upper);
    ToLEBytes<std::uint16_t>(&bytes[28], header.entry_size);
    ToLEBytes<std::uint16_t>(&bytes[30], header.tables);
    return bytes;
}

bool DecodeLUTHeader(const std::uint8_t* bytes, std::uint64_t file_size, LUTFileHeader& header) {
    // Exactly 7 bytes are taken, embedded NULs included, so a shorter magic can't compare equal.
    // The fields are written before any check, so after a false return the header holds whatever
    // was decoded.
    header.magic.assign(reinterpret_cast<const char*>(bytes), 7);
    header.version = FromLEBytes<std::uint16_t>(&bytes[8]);
    header.entries = FromLEBytes<std::uint16_t>(&bytes[10]);
    header.lower = GetDouble(&bytes[12]);
    header.upper = GetDouble(&bytes[20]);
    header.entry_size = FromLEBytes<std::uint16_t>(&bytes[28]);
    // Version 2 files hold one table and leave these bytes undefined.
    header.tables = header.version >= 3 ? FromLEBytes<std::uint16_t>(&bytes[30]) : 1;

    if (header.magic != kLUTMagic || header.version < 2) return false;
    // A table needs two entries to span a range, and an entry must hold a whole cell.
    if (header.tables == 0 || header.entries < 2 || header.entry_size < kLUTEntrySize) return false;
    // At most 65535^3 bytes: no overflow in 64 bits.
    const std::uint64_t expected =
        kLUTHeaderSize + static_cast<std::uint64_t>(header.tables) * header.entries *
                             static_cast<std::uint64_t>(header.entry_size);
    // The size must match exactly, so a truncated file and one with trailing bytes both fail. One
    // table of 100 entries of 28 bytes needs 64 + 2800 = 2864 bytes.
    return file_size == expected;
}

void EncodeLUTEntry(const CompensationPoint& point, std::uint8_t* out) {
    PutDouble(out, static_cast<double>(point.GetAmplitude()));
    PutDouble(out + 8, static_cast<double>(point.GetPhase()));
    ToLEBytes<std::uint32_t>(out + 16, point.GetSyncDig());
    PutDouble(out + 20, point.GetSyncAnlg());
}

LUTEntry DecodeLUTEntry(const std::uint8_t* bytes) {
    LUTEntry entry;
    entry.amplitude = GetDouble(bytes);
    entry.phase = GetDouble(bytes + 8);
    entry.sync_dig = FromLEBytes<std::uint32_t>(bytes + 16);
    entry.sync_anlg = GetDouble(bytes + 20);
    return entry;
}

void ReadLUTCells(CompensationTable& table, const std::string& file, const RFChannel& channel) {
    LUTFileHeader header;
    if (!ReadLUTHeader(header, file)) return;
    const double lower = static_cast<double>(table.GetLowerFrequency());
    const double upper = static_cast<double>(table.GetUpperFrequency());
    // Ranges that don't overlap leave the table untouched; ranges that merely touch at one
    // frequency go on.
    if (header.lower > upper || lower > header.upper) return;

    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("Unable to open look-up-table file " + file);

    const int wanted = channel.IsAll() ? 1 : static_cast<int>(channel);
    // A file with fewer tables than the wanted channel falls back to its first one. Channel 3 of a
    // four-table file gives t = 2, and with 100 entries of 28 bytes the read starts at 64 + 2 *
    // 100 * 28 = 5664.
    const std::uint64_t t = wanted <= header.tables ? static_cast<std::uint64_t>(wanted - 1) : 0;
    const std::uint64_t start = kLUTHeaderSize + t * header.entries * header.entry_size;
    in.seekg(static_cast<std::streamoff>(start));

    const unsigned int count = header.entries;
    // Sized by the file's own entry size, which may exceed 28: the surplus bytes are read to stay
    // in step and then ignored. The header check ruled out anything smaller, which the decoder
    // would overrun.
    std::vector<std::uint8_t> buffer(header.entry_size);
    unsigned int next = 0;  // index of the next unread entry
    // The file was checked moments ago; should it have shrunk since, the entries that are gone
    // count as not there and the cells hold what was read last.
    auto read_entry = [&](LUTEntry& entry) {
        if (!in.read(reinterpret_cast<char*>(buffer.data()),
                     static_cast<std::streamsize>(buffer.size()))) {
            // Ends both loops below, as each runs only while next < count.
            next = count;
            return false;
        }
        ++next;
        entry = DecodeLUTEntry(buffer.data());
        return true;
    };
    auto entry_frequency = [&](unsigned int j) {
        return static_cast<double>(LUTIndexToFrequency(header.upper, header.lower, j, count));
    };

    const std::size_t cells = table.Size();
    // FrequencyAt(0) and the first store need a cell to exist.
    if (cells == 0) return;

    // Entries below the table's first cell are skipped, their digital bits with them.
    LUTEntry held;
    bool have = false;
    const double f0 = static_cast<double>(table.FrequencyAt(0));
    while (next < count) {
        const double f = entry_frequency(next);
        LUTEntry entry;
        if (!read_entry(entry)) break;
        held = entry;
        have = true;
        // Checked after the read, so the entry that ends the loop is the one held. With entries at
        // 10, 20 and 30 and a first cell at 15, the cell gets the entry at 20; if all lie below,
        // it gets the last.
        if (f >= f0) break;
    }
    if (!have) return;

    auto store = [&table](std::size_t r, const LUTEntry& values, std::uint32_t dig) {
        CompensationPoint& cell = table[r];
        cell.SetAmplitude(Percent(values.amplitude));
        cell.SetPhase(Degrees(values.phase));
        cell.SetSyncAnlg(values.sync_anlg);
        cell.SetSyncDig(dig);
    };
    store(0, held, held.sync_dig);

    // Zero-order hold: each cell keeps the last entry at or below its frequency, and every entry's
    // digital bits are events that reach exactly one cell.
    for (std::size_t r = 1; r < cells; ++r) {
        const double fr = static_cast<double>(table.FrequencyAt(static_cast<unsigned int>(r)));
        // Starts from zero for each cell, so a cell that no new entry reaches repeats the held
        // amplitude, phase and analogue value but no digital bits. Two entries with bits 1 and 4
        // falling to one cell give it 5.
        std::uint32_t dig = 0;
        while (next < count && entry_frequency(next) <= fr) {
            LUTEntry entry;
            if (!read_entry(entry)) break;
            held = entry;
            dig |= entry.sync_dig;
        }
        store(r, held, dig);
    }
}

}  // namespace detail

bool ReadLUTHeader(LUTFileHeader& header, const std::string& file) {
    const auto fail = [&file](const char* why) {
        NYX_LOG(error) << "Look-up-table file " << file << " not read: " << why;
        return false;
    };
    // Opened at the end so that tellg gives the file size; the seek back to 0 is then needed
    // before the header is read. A failed tellg gives -1 and is caught by the length check.
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    if (!in) return fail("it could not be opened");
    const std::streamoff end = in.tellg();
    if (end < static_cast<std::streamoff>(detail::kLUTHeaderSize))
        return fail("it is shorter than a header");
    in.seekg(0);
    std::array<std::uint8_t, detail::kLUTHeaderSize> bytes{};
    if (!in.read(reinterpret_cast<char*>(bytes.data()), bytes.size()))
        return fail("its header could not be read");
    if (!detail::DecodeLUTHeader(bytes.data(), static_cast<std::uint64_t>(end), header))
        return fail("its header is not a look-up-table header that fits the file");
    return true;
}

}  // namespace Nyx
