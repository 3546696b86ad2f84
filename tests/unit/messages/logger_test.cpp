/*
 * Captures what the process-wide logger writes in a string stream and compares it as exact text,
 * severity word and streamed message together.
 */
#include <gtest/gtest.h>

#include <boost/core/null_deleter.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <sstream>

#include "messages/privateutil.h"

namespace Nyx {
namespace {

TEST(GlobalLogger, OneLoggerCarryingTheSeverity) {
    EXPECT_EQ(&lg::get(), &lg::get());

    namespace logging = boost::log;
    auto stream = boost::make_shared<std::ostringstream>();
    auto backend = boost::make_shared<logging::sinks::text_ostream_backend>();
    backend->add_stream(stream);
    auto sink =
        boost::make_shared<logging::sinks::synchronous_sink<logging::sinks::text_ostream_backend>>(
            backend);
    // The backend ends a record with a newline itself, so the format needs just the severity, a
    // space and the message.
    sink->set_formatter(logging::expressions::stream << logging::trivial::severity << " "
                                                     << logging::expressions::smessage);
    auto core = logging::core::get();
    core->add_sink(sink);
    core->set_logging_enabled(true);

    NYX_LOG(warning) << "Msg (" << 7 << "): text";
    NYX_LOG(trace) << "ctor";

    // The core is shared by the whole process; a sink left in it would go on receiving the records
    // of later tests.
    core->remove_sink(sink);
    core->set_logging_enabled(false);
    EXPECT_EQ(stream->str(), "warning Msg (7): text\ntrace ctor\n");
}

}  // namespace
}  // namespace Nyx
