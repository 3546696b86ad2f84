// The kit's settings folder, and the start and stop of its logging.
#pragma once

#include <filesystem>

#include "nyx/Export.h"

namespace Nyx {

/// The folder that holds "logging.ini" and "connection.xml": $XDG_DATA_HOME (or, without it,
/// $HOME/.local/share) followed by "Orvane/Nyx_SDK", each missing level created. When neither
/// names a usable folder, the settings live below the temporary folder instead, in folders
/// this user owns, and a warning is logged.
/// Throws std::filesystem::filesystem_error when a folder cannot be created.
NYX_API std::filesystem::path GetSettingsPath();

/// Removes a stale "settings.ini", writes the built-in "logging.ini" when there is none, and
/// starts the logging core from "logging.ini". A folder or "settings.ini" that cannot be
/// handled throws std::filesystem::filesystem_error; a logging set-up that fails leaves logging
/// switched off for the run and the kit working on without it. `ConnectionList`'s constructor
/// calls this (and its destructor `StopLogging`): a program that creates one has the kit's log.
/// A program that creates none (one that only saves and loads projects, say) calls both itself
/// for the same log; without them the kit's lines go to standard error.
///
/// Where the log goes: a kit call that returns false (or its failure value) says why there. The
/// built-in "logging.ini" writes the files "nyxlog_00000.log", "nyxlog_00001.log", ... into
/// $TMPDIR (else /tmp); a `FileName` with a folder in "logging.ini" puts them there instead.
/// By default only errors are logged, and no file appears until something is. To log more, set `Filter="%Severity% >= warning"` (or `info`, `debug`, `trace`) in the `[Core]`
/// section of "logging.ini" in the settings folder (`GetSettingsPath`); the file is read each
/// time logging starts, and deleting it brings the built-in defaults back.
NYX_API void StartLogging();

/// Logs the stop line, then switches logging off and flushes and removes every sink, so that
/// every record logged so far, the stop line included, reaches its file.
NYX_API void StopLogging();

}  // namespace Nyx
