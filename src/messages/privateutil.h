// The kit's private utility header: the one global logger every component writes through.
#pragma once

#include <boost/log/sources/global_logger_storage.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_logger.hpp>
#include <boost/log/trivial.hpp>

namespace Nyx {

// One multi-threaded severity logger per process, created on first use from any thread.
BOOST_LOG_GLOBAL_LOGGER(lg, boost::log::sources::severity_logger_mt<boost::log::trivial::severity_level>)

}  // namespace Nyx

// One statement gives one record: NYX_LOG(info) << "text";
#define NYX_LOG(sev) BOOST_LOG_SEV(::Nyx::lg::get(), ::boost::log::trivial::sev)
