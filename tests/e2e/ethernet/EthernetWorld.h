#pragma once
// The world "units in network namespaces": the test process runs in a host namespace of its own
// (main() re-runs it under scripts/netns-run), and each simulated unit serves its Ethernet front
// from its own namespace on the bridge, so the kit's broadcasts reach these units and nothing
// else. Without root or `ip netns` every test skips.

#include <gtest/gtest.h>

#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/trivial.hpp>
#include <boost/uuid/uuid.hpp>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/UnitOnLink.h"
#include "e2e/common/Netns.h"
#include "nyx/connection/CM_ENET.h"
#include "nyx/connection/NyxSystem.h"
#include "unitsim/Unit.h"
#include "unitsim/ethernet/EthernetFront.h"

namespace Nyx::Testing {

// The Ethernet transport with the common base's flood diagnostics in view.
class EthernetConnection : public CM_ENET {
  public:
    // Closed while this class is still whole: the connection's threads call its virtual
    // functions until they are joined.
    ~EthernetConnection() override { Disconnect(); }
    using CM_ENET::UnparsedBytesBound;
    using CM_ENET::UnparsedBytesPeak;
};

class EthernetWorld : public ::testing::Test {
  protected:
    static constexpr int kSendMs = 200;
    static constexpr int kReceiveMs = 500;
    static constexpr int kFreeMs = 5000;
    static constexpr int kDiscoverMs = 300;

    void SetUp() override {
        boost::log::core::get()->set_logging_enabled(false);
        if (!NetnsSkipReason().empty()) GTEST_SKIP() << NetnsSkipReason();
        NetnsLayout layout;
        if (!layout.Read()) GTEST_SKIP() << "no unit namespaces in the environment";
        namespaces_ = std::move(layout.namespaces);
        addresses_ = std::move(layout.addresses);
        cm = std::make_unique<EthernetConnection>();
        cm->SetTimeouts(kSendMs, kReceiveMs, kFreeMs, kDiscoverMs);
    }

    void TearDown() override {
        cm.reset();
        units.clear();
    }

    // Starts unit k (0-based) in namespace k; serial "NyxE<k+1>" unless given.
    SimUnit& StartUnit(std::size_t k, Sim::EthernetConfig config = {}, std::string serial = {}) {
        if (k >= namespaces_.size()) throw std::runtime_error("not enough unit namespaces");
        if (serial.empty()) serial = "NyxE" + std::to_string(k + 1);
        units.push_back(std::make_unique<SimUnit>(namespaces_[k], addresses_[k], serial, config));
        SimUnit& u = *units.back();
        if (!u.front->Ok()) throw std::runtime_error("unit front: " + u.front->Error());
        return u;
    }

    const std::string& Address(std::size_t k) const { return addresses_.at(k); }
    std::size_t Namespaces() const { return namespaces_.size(); }
    std::string NamespacePath(std::size_t k) const { return "/var/run/netns/" + namespaces_.at(k); }

    // Discovery first, so that Connect knows where the serial number lives.
    void ConnectTo(const std::string& port) {
        cm->Discover(TrackedList<std::string>());
        cm->Connect(port);
    }

    std::unique_ptr<EthernetConnection> cm;
    std::vector<std::unique_ptr<SimUnit>> units;

  private:
    std::vector<std::string> namespaces_;
    std::vector<std::string> addresses_;
};

// Collects the kit's info-and-above log lines while it lives.
class LogCapture {
  public:
    LogCapture() {
        namespace logging = boost::log;
        auto backend = boost::make_shared<logging::sinks::text_ostream_backend>();
        backend->add_stream(stream_);
        backend->auto_flush(true);
        sink_ = boost::make_shared<Sink>(backend);
        sink_->set_formatter(logging::expressions::stream << logging::expressions::smessage);
        sink_->set_filter(logging::trivial::severity >= logging::trivial::debug);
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
        std::vector<std::string> out;
        std::istringstream in(stream_->str());
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    bool Has(const std::string& prefix) {
        for (const auto& l : Lines())
            if (l.compare(0, prefix.size(), prefix) == 0) return true;
        return false;
    }

  private:
    using Sink = boost::log::sinks::synchronous_sink<boost::log::sinks::text_ostream_backend>;
    // Shared with the backend: a record already on its way when the sink is removed still
    // finds its stream.
    boost::shared_ptr<std::ostringstream> stream_ = boost::make_shared<std::ostringstream>();
    boost::shared_ptr<Sink> sink_;
};

inline boost::uuids::uuid MakeUuid(uint8_t first) {
    boost::uuids::uuid id{};
    for (std::size_t i = 0; i < id.size(); ++i) id.data[i] = static_cast<uint8_t>(first + i * 17);
    return id;
}

}  // namespace Nyx::Testing
