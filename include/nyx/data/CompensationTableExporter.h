// Writes compensation tables to a look-up-table file: one global table, or one per RF channel.
#pragma once

#include <memory>
#include <string>

#include "nyx/Export.h"
#include "nyx/data/CompensationTable.h"
#include "nyx/types/ValueTypes.h"

namespace Nyx {

class NyxSystem;

/// Collects a global table and up to four channel tables and writes them as look-up-table
/// files.
///
/// An export checks every table first and writes a complete new file beside the old one before
/// putting it in its place, so a refused or failed export leaves an existing file as it was.
/// Tables must have 2 to 65535 cells (a power of two, so up to 32768); the channel tables of one
/// file must match the first channel's size and range, which the header records once.
class NYX_API CompensationTableExporter {
  public:
    /// One slot per channel of the system's synthesiser.
    explicit CompensationTableExporter(const NyxSystem& system);
    /// The given number of channel slots (an export needs 1 to 4).
    explicit CompensationTableExporter(int channels);
    /// One channel.
    CompensationTableExporter();
    /// One channel, with a copy of the table as the global table.
    explicit CompensationTableExporter(const CompensationTable& global);
    /// Not copyable.
    CompensationTableExporter(const CompensationTableExporter&) = delete;
    CompensationTableExporter& operator=(const CompensationTableExporter&) = delete;
    ~CompensationTableExporter();

    /// Keeps a copy of the table as the global table.
    void ProvideGlobalLUT(const CompensationTable& table);
    /// Channel 1 to 4 fills that channel's slot; all channels replaces the global table.
    void ProvideChannelLUT(const RFChannel& channel, const CompensationTable& table);

    /// Writes the global table as a one-table file; false when there is none, it cannot be
    /// written, or the file cannot be replaced.
    bool ExportGlobalLUT(const std::string& file);
    /// Writes channels 1 to the channel count as one file; false when a slot is empty, the count
    /// is outside 1 to 4, the tables do not match, or the file cannot be replaced.
    bool ExportChannelLUT(const std::string& file);

  private:
    struct NYX_LOCAL Impl;
    std::unique_ptr<Impl> p_;
};

}  // namespace Nyx
