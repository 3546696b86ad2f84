#pragma once
// A unit on the in-process link and a system built on that connection, as a scan builds it,
// not yet identified.

#include <algorithm>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/trivial.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "common/UnitOnLink.h"
#include "nyx/connection/NyxSystem.h"
#include "unitsim/Eeprom.h"
#include "unitsim/ImageTable.h"
#include "unitsim/SettingsBlocks.h"

namespace Nyx::Testing {

class IdentificationWorld : public UnitOnLink {
  protected:
    // Before the system below is built, so that its constructor logs nothing either.
    IdentificationWorld() { boost::log::core::get()->set_logging_enabled(false); }

    void SetModels(uint16_t controller, uint16_t synthesiser) {
        unit.SetMagic(Sim::Board::Controller, controller);
        unit.SetMagic(Sim::Board::Synthesiser, synthesiser);
        // The file table begins with the synthesiser's magic number.
        Sim::WriteFileTable(unit, {});
    }

    std::vector<Sim::Request> Sent(int fc) const { return unit.Log().Matching(fc); }
    std::vector<Sim::Request> TableRequests(uint8_t context) const {
        std::vector<Sim::Request> out;
        for (const auto& r : Sent(Sim::Images::Fc))
            if (r.context == context) out.push_back(r);
        return out;
    }

    NyxSystem sys{&cm, "link"};
};

// Records "severity message" lines while it lives; the connection's own threads may log too,
// so tests look for their lines among the others.
class LogCapture {
  public:
    LogCapture() {
        namespace logging = boost::log;
        auto backend = boost::make_shared<logging::sinks::text_ostream_backend>();
        backend->add_stream(stream_);
        sink_ = boost::make_shared<Sink>(backend);
        sink_->set_formatter(logging::expressions::stream << logging::trivial::severity << " "
                                                          << logging::expressions::smessage);
        logging::core::get()->add_sink(sink_);
        logging::core::get()->set_logging_enabled(true);
    }
    ~LogCapture() {
        boost::log::core::get()->set_logging_enabled(false);
        boost::log::core::get()->remove_sink(sink_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> Lines() {
        // The backend's lock keeps the kit's threads from writing while the text is copied.
        auto backend = sink_->locked_backend();
        backend->flush();
        std::vector<std::string> out;
        std::istringstream in(stream_->str());
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    bool Has(const std::string& line) {
        const auto lines = Lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

  private:
    using Sink = boost::log::sinks::synchronous_sink<boost::log::sinks::text_ostream_backend>;
    // Shared with the backend: a record already on its way when the sink is removed still
    // finds its stream.
    boost::shared_ptr<std::ostringstream> stream_ = boost::make_shared<std::ostringstream>();
    boost::shared_ptr<Sink> sink_;
};

inline Sim::Uuid UuidOf(uint8_t seed) {
    Sim::Uuid u{};
    for (std::size_t i = 0; i < u.size(); ++i) u[i] = static_cast<uint8_t>(seed * 16 + i);
    return u;
}

// A table of n images as a FastTransfer controller holds them.
inline std::vector<Sim::TableEntry> StoredImages(unsigned n) {
    std::vector<Sim::TableEntry> out;
    for (unsigned i = 0; i < n; ++i) {
        Sim::TableEntry e;
        e.uuid = UuidOf(static_cast<uint8_t>(i + 1));
        e.points = 100 + i;
        e.byteLength = 2000 + 20 * i;
        e.formatCode = 0x8667;
        e.address = 0x1000 + 0x1000 * i;
        e.name = "img" + std::to_string(i);
        out.push_back(e);
    }
    return out;
}

}  // namespace Nyx::Testing
