/*
 * Writes compensation tables to look-up-table files and reads them back. The exporter keeps its
 * own copies of the tables it is given, checks that they fit the format, and builds the whole file
 * in memory before writing it. The importer reads just the header when constructed; the cells are
 * read when a table is retrieved, so the file must still be in place then. A file holds either one
 * global table or one table per channel, and the header's table count is what tells them apart.
 */
#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/AtomicFile.h"
#include "data/LUTFileFormat.h"
#include "messages/privateutil.h"
#include "nyx/connection/NyxSystem.h"
#include "nyx/data/CompensationTableExporter.h"
#include "nyx/data/CompensationTableImporter.h"

namespace Nyx {

namespace {

// The entries field is 16 bits, and a table needs two entries to span its range.
bool Exportable(const CompensationTable& table) {
    // A depth of 15 gives 32768 cells and fits; a depth of 16 gives 65536, one more than the field
    // can hold.
    return table.Size() >= 2 && table.Size() <= 0xFFFF;
}

// Needs at least one table, and all of them must share the size and range of the first, since the
// header and the buffer size are taken from that one. Both callers see to this before calling.
bool WriteLUTFile(const std::string& file, const std::vector<const CompensationTable*>& tables) {
    const CompensationTable& first = *tables.front();
    LUTFileHeader header(detail::kLUTMagic);
    header.version = detail::kLUTVersion;
    header.entries = static_cast<std::uint16_t>(first.Size());
    header.lower = static_cast<double>(first.GetLowerFrequency());
    header.upper = static_cast<double>(first.GetUpperFrequency());
    header.entry_size = detail::kLUTEntrySize;
    header.tables = static_cast<std::uint16_t>(tables.size());

    std::vector<std::uint8_t> bytes(detail::kLUTHeaderSize +
                                    tables.size() * first.Size() * detail::kLUTEntrySize);
    const auto head = detail::EncodeLUTHeader(header);
    std::copy(head.begin(), head.end(), bytes.begin());
    std::uint8_t* out = bytes.data() + detail::kLUTHeaderSize;
    for (const CompensationTable* table : tables) {
        const CompensationTable& t = *table;  // const: reading cells must not mark the table
        // The output pointer carries on from one table to the next, so the entries lie back to
        // back, table by table, right after the header.
        for (std::size_t j = 0; j < t.Size(); ++j, out += detail::kLUTEntrySize)
            detail::EncodeLUTEntry(t[j], out);
    }
    if (!detail::ReplaceFileContents(file, bytes.data(), bytes.size())) {
        NYX_LOG(error) << "Unable to write look-up-table file " << file;
        return false;
    }
    return true;
}

}  // namespace

// A null pointer means that the table was not provided. The channel count is taken as given here
// and checked against the four slots only when channel tables are exported.
struct CompensationTableExporter::Impl {
    explicit Impl(int count) : channels(count) {}
    std::shared_ptr<CompensationTable> global;
    std::shared_ptr<CompensationTable> channel[4];
    int channels;
    std::string file;
};

CompensationTableExporter::CompensationTableExporter(const NyxSystem& system)
    : p_(std::make_unique<Impl>(system.GetSynthesiser().GetCapabilities().Channels)) {}

CompensationTableExporter::CompensationTableExporter(int channels)
    : p_(std::make_unique<Impl>(channels)) {}

CompensationTableExporter::CompensationTableExporter() : p_(std::make_unique<Impl>(1)) {}

CompensationTableExporter::CompensationTableExporter(const CompensationTable& global)
    : p_(std::make_unique<Impl>(1)) {
    // Copied, so later changes to the caller's table do not affect the export.
    p_->global = std::make_shared<CompensationTable>(global);
}

CompensationTableExporter::~CompensationTableExporter() = default;

void CompensationTableExporter::ProvideGlobalLUT(const CompensationTable& table) {
    p_->global = std::make_shared<CompensationTable>(table);
}

void CompensationTableExporter::ProvideChannelLUT(const RFChannel& channel,
                                                  const CompensationTable& table) {
    // The all-channels value has no slot of its own and stands for the global table. Single
    // channels count from 1 and slots from 0, hence the subtraction below.
    if (channel.IsAll()) {
        p_->global = std::make_shared<CompensationTable>(table);
    } else {
        p_->channel[static_cast<int>(channel) - 1] = std::make_shared<CompensationTable>(table);
    }
}

bool CompensationTableExporter::ExportGlobalLUT(const std::string& file) {
    p_->file = file;
    if (!p_->global) {
        NYX_LOG(error) << "No global look-up table to export";
        return false;
    }
    if (!Exportable(*p_->global)) {
        NYX_LOG(error) << "Look-up table of " << p_->global->Size() << " cells cannot be exported";
        return false;
    }
    // A file with one table is what the importer reports as global, so the export of a one-channel
    // device is reported the same way.
    return WriteLUTFile(file, {p_->global.get()});
}

bool CompensationTableExporter::ExportChannelLUT(const std::string& file) {
    p_->file = file;
    // Must come before the loop, which uses the count to index the four-slot array.
    if (p_->channels < 1 || p_->channels > 4) {
        NYX_LOG(error) << "No look-up-table slots for " << p_->channels << " channels";
        return false;
    }
    std::vector<const CompensationTable*> tables;
    // Every channel up to the count needs a table, and nothing is written if one is missing.
    // Tables provided for channels beyond the count are ignored: with a count of 2, a table for
    // channel 3 is left out.
    for (int c = 0; c < p_->channels; ++c) {
        const CompensationTable* t = p_->channel[c].get();
        if (t == nullptr) {
            NYX_LOG(error) << "No look-up table for channel " << c + 1 << " to export";
            return false;
        }
        // The header holds one size and one range for every table in the file.
        const CompensationTable* first = tables.empty() ? t : tables.front();
        // The first table is compared with itself, and the later ones with it. Limits must be
        // exactly equal, because the file stores just one pair.
        const bool matches = t->Size() == first->Size() &&
                             static_cast<double>(t->GetLowerFrequency()) ==
                                 static_cast<double>(first->GetLowerFrequency()) &&
                             static_cast<double>(t->GetUpperFrequency()) ==
                                 static_cast<double>(first->GetUpperFrequency());
        if (!Exportable(*t) || !matches) {
            NYX_LOG(error) << "Look-up table for channel " << c + 1 << " does not fit the file";
            return false;
        }
        tables.push_back(t);
    }
    return WriteLUTFile(file, tables);
}

struct CompensationTableImporter::Impl {
    std::string file;
    bool valid = false;
    LUTFileHeader header;

    // Entry counts are cell counts, never depths: 16 entries make a 16-cell table, not 2^16.
    int Depth() const {
        int depth = 0;
        // 1024 entries are halved ten times and give depth 10. A 16-bit count never gives more
        // than 15, so the table constructor takes the result as a depth and not as a cell count.
        for (unsigned int v = header.entries; v > 1; v >>= 1) ++depth;
        return depth;
    }
};

CompensationTableImporter::CompensationTableImporter(const std::string& file)
    : p_(std::make_unique<Impl>()) {
    p_->file = file;
    // A failed read does not throw; it shows in IsValid and makes the retrieve methods return a
    // default table.
    p_->valid = ReadLUTHeader(p_->header, file);
}

CompensationTableImporter::~CompensationTableImporter() = default;

bool CompensationTableImporter::IsValid() const {
    return p_->valid;
}
bool CompensationTableImporter::IsGlobal() const {
    return p_->header.tables == 1;
}
int CompensationTableImporter::Channels() const {
    return p_->header.tables;
}
int CompensationTableImporter::Size() const {
    return p_->header.entries;
}
MHz CompensationTableImporter::GetLowerFrequency() const {
    return MHz(p_->header.lower);
}
MHz CompensationTableImporter::GetUpperFrequency() const {
    return MHz(p_->header.upper);
}

CompensationTable CompensationTableImporter::RetrieveGlobalLUT() const {
    // A default table takes its size and range from a default NyxSystem, so callers need IsValid
    // to tell it from the file's contents.
    if (!p_->valid) return CompensationTable();
    return CompensationTable(p_->Depth(), MHz(p_->header.lower), MHz(p_->header.upper), p_->file,
                             RFChannel());
}

CompensationTable CompensationTableImporter::RetrieveChannelLUT(const RFChannel& channel) const {
    // All channels counts as table 1 for the check below. Asking for channel 3 of a file with two
    // tables gives a default table, not an error.
    const int c = channel.IsAll() ? 1 : static_cast<int>(channel);
    if (!p_->valid || c > p_->header.tables) return CompensationTable();
    return CompensationTable(p_->Depth(), MHz(p_->header.lower), MHz(p_->header.upper), p_->file,
                             channel);
}

}  // namespace Nyx
