// Reads compensation tables from a look-up-table file.
#pragma once

#include <memory>
#include <string>

#include "nyx/Export.h"
#include "nyx/data/CompensationTable.h"
#include "nyx/data/LUTFileHeader.h"
#include "nyx/types/ValueTypes.h"

namespace Nyx {

/// Checks a look-up-table file's header once, at construction, and builds tables from the file
/// on request, reading it again each time.
///
/// A table is built with 2^floor(log2(entries)) cells over the file's range, so a file of
/// 1000 entries gives 512 cells, each holding the entry at or just below its frequency.
class NYX_API CompensationTableImporter {
  public:
    /// Reads and checks the file's header (`ReadLUTHeader`); never throws for a bad file.
    explicit CompensationTableImporter(const std::string& file);
    /// Not copyable.
    CompensationTableImporter(const CompensationTableImporter&) = delete;
    CompensationTableImporter& operator=(const CompensationTableImporter&) = delete;
    ~CompensationTableImporter();

    /// Whether the header passed its check; the other getters mean little when not.
    bool IsValid() const;
    /// The file holds one table.
    bool IsGlobal() const;
    /// The number of tables in the file.
    int Channels() const;
    /// Entries per table in the file.
    int Size() const;
    /// Frequency of the first entry of each table.
    MHz GetLowerFrequency() const;
    /// Frequency of the last entry of each table.
    MHz GetUpperFrequency() const;

    /// The file's first table; a default table when the file is not valid.
    CompensationTable RetrieveGlobalLUT() const;
    /// The channel's table (all channels reads as channel 1); a default table when the file is not
    /// valid or has no table for the channel.
    CompensationTable RetrieveChannelLUT(const RFChannel& channel) const;

  private:
    struct NYX_LOCAL Impl;
    std::unique_ptr<Impl> p_;
};

}  // namespace Nyx
