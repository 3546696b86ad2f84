/*
 * Defines the logger its header only declares; one definition per program.
 */
#include "messages/privateutil.h"

namespace Nyx {

BOOST_LOG_GLOBAL_LOGGER_DEFAULT(lg, boost::log::sources::severity_logger_mt<boost::log::trivial::severity_level>)

}  // namespace Nyx
