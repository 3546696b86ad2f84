// Handlers of message events on the threads that raise them outside the parser (the memory
// transfer's, the one told busy, the one whose write failed): what they call waits for the
// parser, which must go on reading meanwhile.

#include <boost/uuid/nil_generator.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "common/TransferBuffers.h"
#include "common/UnitOnLink.h"
#include "nyx/messages/DeviceReport.h"
#include "unitsim/MemoryBlocks.h"

namespace Nyx::Testing {
namespace {

using namespace std::chrono_literals;
using Sim::Fault;

// On the first event of its number, runs `first` and then two blocking reads, on the raising
// thread, and notes whether each was answered in good order.
class ReadingHandler : public IEventHandler {
  public:
    ReadingHandler(IConnectionManager& cm, int event, std::function<void()> first)
        : cm_(cm), event_(event), first_(std::move(first)) {}
    using IEventHandler::EventAction;
    void EventAction(void*, const int event, const int) override {
        if (event != event_ || called_.exchange(true)) return;
        if (first_) first_();
        const bool a = IsGoodReply(cm_.SendMsgBlocking(HostReport(17, 0x80, 0)));
        const bool b = IsGoodReply(cm_.SendMsgBlocking(HostReport(17, 0x80, 2)));
        done_.set_value({a, b});
    }
    // Both reads' outcomes, once the handler has made them.
    std::future<std::pair<bool, bool>> Outcome() { return done_.get_future(); }

  private:
    IConnectionManager& cm_;
    const int event_;
    const std::function<void()> first_;
    std::atomic<bool> called_{false};
    std::promise<std::pair<bool, bool>> done_;
};

class HandlerThreads : public UnitOnLink {
  public:
    Sim::Unit& Unit() { return unit; }

  protected:
    void SetUp() override {
        Sim::InstallMemoryBlocks(unit);
        UnitOnLink::SetUp();
    }
    TransferBuffer first = Pattern(128);
    TransferBuffer second = Pattern(64, 9);
    const boost::uuids::uuid id = boost::uuids::nil_uuid();
};

struct ThreadCase {
    const char* name;
    int event;
    // Makes the event come, on whichever thread raises it.
    void (*provoke)(HandlerThreads&, Sim::LinkConnection&, TransferBuffer&, TransferBuffer&);
    // What the handler does before its reads (undoes the fault that raised the event).
    void (*prelude)(Sim::LinkConnection&);
};

void PrintTo(const ThreadCase& c, std::ostream* os) {
    *os << c.name;
}

class HandlerReads : public HandlerThreads, public ::testing::WithParamInterface<ThreadCase> {};

// Both reads are answered as soon as the unit answers: the parser raises the first reply's
// outcome without waiting for the handler still running on the other thread.
TEST_P(HandlerReads, TwoBlockingReadsAreBothAnswered) {
    const auto& c = GetParam();
    ReadingHandler h(cm, c.event, [&] {
        if (c.prelude) c.prelude(cm);
    });
    cm.MessageEventSubscribe(c.event, &h);
    auto outcome = h.Outcome();
    std::thread provoker([&] { c.provoke(*this, cm, first, second); });
    const bool ended = outcome.wait_for(20s) == std::future_status::ready;
    provoker.join();
    cm.MessageEventUnsubscribe(c.event, &h);
    ASSERT_TRUE(ended) << "the handler's reads never ended";
    const auto [a, b] = outcome.get();
    EXPECT_TRUE(a);
    EXPECT_TRUE(b) << "the second read was not answered in good order";
    EXPECT_EQ(unit.Log().Matching(17, 2).size(), 1u);
}

const ThreadCase kThreadCases[] = {
    {"TransferComplete", MessageEvent::TransferComplete,
     [](HandlerThreads&, Sim::LinkConnection& cm, TransferBuffer& a, TransferBuffer&) {
         EXPECT_TRUE(cm.MemoryDownload(a, 0, 0, boost::uuids::nil_uuid()));
     },
     nullptr},
    {"TransferBusy", MessageEvent::TransferBusy,
     [](HandlerThreads& t, Sim::LinkConnection& cm, TransferBuffer& a, TransferBuffer& b) {
         t.Unit().Inject(Fault::Late(200ms).On(Sim::Blocks::Fc));
         EXPECT_TRUE(cm.MemoryDownload(a, 0, 0, boost::uuids::nil_uuid()));
         EXPECT_FALSE(cm.MemoryDownload(b, 0, 0, boost::uuids::nil_uuid()));
     },
     nullptr},
    {"SendError", MessageEvent::SendError,
     [](HandlerThreads&, Sim::LinkConnection& cm, TransferBuffer&, TransferBuffer&) {
         cm.FailWrites(true);
         EXPECT_FALSE(cm.SendMsgBlocking(HostReport(17, 0x80, 4)).Done());
     },
     [](Sim::LinkConnection& cm) { cm.FailWrites(false); }},
};

INSTANTIATE_TEST_SUITE_P(Threads, HandlerReads, ::testing::ValuesIn(kThreadCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Nyx::Testing
