// Private helpers of the settings folder and logging set-up.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace Nyx {
namespace detail {

extern const unsigned char kDefaultLoggingIni[];
extern const std::size_t kDefaultLoggingIniSize;

/// $TMPDIR when set and not empty, else /tmp.
std::filesystem::path TempFolder();

/// The settings folder, created; `fallback` tells whether it had to go below the temporary
/// folder. Logs nothing, so that it can run before the logging core is set up.
std::filesystem::path PrepareSettingsFolder(bool& fallback);

/// Where a log file named in "logging.ini" goes: a name with no folder part (neither '/' nor
/// '\\') is put into the temporary folder; anything else is used as it stands.
std::string LogFileLocation(const std::string& fileName);

}  // namespace detail
}  // namespace Nyx
