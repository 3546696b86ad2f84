// The kit's private utility header: the one global logger every component writes through.
#pragma once

#include <boost/log/sources/global_logger_storage.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_logger.hpp>
#include <boost/log/trivial.hpp>

namespace Nyx {

// One multi-threaded severity logger per process, created on first use from any thread.
BOOST_LOG_GLOBAL_LOGGER(lg, boost::log::sources::severity_logger_mt<boost::log::trivial::severity_level>)

/// Runs one logging statement and drops whatever it throws (memory running out while the record
/// is built, a sink of the program's own that fails): for catch blocks on worker threads, where
/// a second exception would end the process.
///     LogNoThrow([&] { NYX_LOG(error) << "Memory transfer stopped: " << e.what(); });
template <typename Statement>
void LogNoThrow(Statement&& statement) noexcept {
    try {
        statement();
    } catch (...) {
    }
}

}  // namespace Nyx

// One statement gives one record: NYX_LOG(info) << "text";
#define NYX_LOG(sev) BOOST_LOG_SEV(::Nyx::lg::get(), ::boost::log::trivial::sev)
