// Connect, disconnect and reconnect; requests on a closed connection; handlers that send;
// the parser's log lines.
#include <gtest/gtest.h>

#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/trivial.hpp>
#include <boost/uuid/nil_generator.hpp>
#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <regex>
#include <thread>

#include "common/UnitOnLink.h"
#include "connection/exchange/ReadingThread.h"
#include "nyx/messages/HostReport.h"

namespace Nyx::Testing {
namespace {

using namespace std::chrono_literals;
using Sim::Fault;

HostReport ReadController(uint16_t reg) {
    return HostReport(17, 0x80, reg);
}

class Lifecycle : public UnitOnLink {
  protected:
    void TearDown() override {
        UnitOnLink::TearDown();
        rec.Detach();
    }
    EventRecorder rec;
};

TEST_F(Lifecycle, DisconnectSendsTheClosingRequestOnceAndWaitsForTheReply) {
    unit.SetWord(17, 4, 0x4444);
    unit.Inject(Fault::Late(150ms).At(17, 4));
    const int id = cm.SendMsg(ReadController(4));
    cm.Disconnect();
    EXPECT_FALSE(cm.IsOpen());
    // The reply arrived before the connection closed and is still listed.
    const DeviceReport r = cm.GetResponse(id);
    ASSERT_TRUE(r.Done());
    EXPECT_EQ(r.GetPayload<unsigned short>(), 0x4444);

    cm.Disconnect();  // closed: nothing more
    const auto closing = unit.Log().Matching(25);
    ASSERT_EQ(closing.size(), 1u);
    EXPECT_FALSE(closing[0].read);
    EXPECT_EQ(closing[0].addr, 0);
    EXPECT_EQ(closing[0].len, 4);
    EXPECT_EQ(closing[0].payload, (Sim::Bytes{0, 0, 0, 0}));
    EXPECT_EQ(unit.Log().Snapshot().back().fc, 25);
}

TEST_F(Lifecycle, DisconnectEndsOnReceiveTimeOutWhenTheUnitIsSilent) {
    UseShortTimeouts();
    unit.Inject(Fault::NoReply().Always());
    cm.SendMsg(ReadController(1));
    cm.Disconnect();
    EXPECT_FALSE(cm.IsOpen());
}

TEST_F(Lifecycle, ReconnectDropsTheEarlierConnectionsMessages) {
    const DeviceReport first = cm.SendMsgBlocking(ReadController(0));
    ASSERT_TRUE(first.Done());
    const int old = cm.SendMsg(ReadController(0));
    ASSERT_GT(old, 0);
    cm.Disconnect();
    EXPECT_TRUE(cm.GetResponse(old).Done());  // closed: answers from the list as left

    cm.Connect("link");
    ASSERT_TRUE(cm.IsOpen());
    EXPECT_FALSE(cm.GetResponse(old).Done());
    const int fresh = cm.SendMsg(ReadController(0));
    EXPECT_GT(fresh, old);
    cm.Connect("link");  // open: nothing happens, the message stays
    const DeviceReport r = cm.SendMsgBlocking(ReadController(0));
    EXPECT_TRUE(IsGoodReply(r));
    EXPECT_EQ(r.GetPayload<unsigned short>(), unit.Config().controllerMagic);
}

// A worker that dies from an exception fails the link: its messages end as on a lost link,
// Disconnect returns, and the next connection works.
TEST_F(Lifecycle, DeadWorkerFailsTheLinkInsteadOfHangingIt) {
    rec.Attach(cm, {MessageEvent::SendError, MessageEvent::ResponseTimeout});
    cm.ThrowOnNextWrite();
    const DeviceReport r = cm.SendMsgBlocking(ReadController(0));
    EXPECT_FALSE(r.Done());
    EXPECT_EQ(cm.SendMsg(ReadController(0)), -1);
    EXPECT_FALSE(cm.SendMsgBlocking(ReadController(0)).Done());
    cm.Disconnect();
    EXPECT_FALSE(cm.IsOpen());

    ConnectLink();
    EXPECT_TRUE(IsGoodReply(cm.SendMsgBlocking(ReadController(0))));
}

// A message whose send failed is freed after the free time-out like any finished message, so a
// lost link does not keep every later request listed.
TEST(FreeTimeout, FailedSendsAreFreedToo) {
    boost::log::core::get()->set_logging_enabled(false);
    Sim::Unit unit;
    Sim::LinkFront front{unit};
    Sim::LinkConnection cm{front};
    cm.SetTimeouts(100, 300, 50, 0);
    cm.Connect("link");
    ASSERT_TRUE(cm.IsOpen());
    EventRecorder rec;
    rec.Attach(cm, {MessageEvent::SendError, MessageEvent::SendTimeout});
    cm.FailWrites(true);
    const int failed = cm.SendMsg(ReadController(0));
    ASSERT_TRUE(rec.WaitForCount(MessageEvent::SendError, 1, 5000ms));
    cm.FailWrites(false);
    cm.StallWrites(true);
    cm.SendMsg(ReadController(0));
    ASSERT_TRUE(rec.WaitForCount(MessageEvent::SendTimeout, 1, 5000ms));
    cm.StallWrites(false);
    EXPECT_GT(failed, 0);

    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (cm.ListedMessages() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(cm.ListedMessages(), 0u);
    rec.Detach();
    cm.Disconnect();
}

TEST(ClosedConnection, RequestsFailAtOnce) {
    boost::log::core::get()->set_logging_enabled(false);
    Sim::Unit unit;
    Sim::LinkFront front(unit);
    Sim::LinkConnection cm(front);
    EXPECT_FALSE(cm.IsOpen());
    EXPECT_EQ(cm.SendMsg(ReadController(0)), -1);
    const DeviceReport r = cm.SendMsgBlocking(ReadController(0));
    EXPECT_FALSE(r.Done());
    EXPECT_EQ(r.GetPayload<std::vector<unsigned char>>().size(), 0u);
    EXPECT_FALSE(cm.GetResponse(1).Done());
    cm.Disconnect();
    EXPECT_EQ(unit.Log().Size(), 0u);

    cm.SetTimeouts(200, 300, 1000, 0);
    cm.Connect("link");
    ASSERT_TRUE(cm.IsOpen());
    cm.Disconnect();
    EXPECT_EQ(cm.SendMsg(ReadController(0)), -1);
    EXPECT_FALSE(cm.SendMsgBlocking(ReadController(0)).Done());
}

// Without a memory path the common base refuses transfers with event 11; event 6 is never
// raised.
TEST_F(Lifecycle, MemoryTransfersAreUnsupported) {
    cm.Disconnect();
    cm.SetMemoryPath(false);
    ConnectLink();
    rec.Attach(cm, {MessageEvent::Reserved, MessageEvent::TransferUnsupported});
    boost::container::deque<uint8_t> data(64, 0);
    EXPECT_FALSE(cm.MemoryDownload(data, 0, 0, boost::uuids::nil_uuid()));
    EXPECT_FALSE(cm.MemoryUpload(data, 0, 64, 0, boost::uuids::nil_uuid()));
    EXPECT_EQ(cm.MemoryTransferQuery(), -1);
    cm.SendMsgBlocking(ReadController(0));
    const std::vector<RecordedEvent> want(3, {MessageEvent::TransferUnsupported, -1, 0, {}, 1});
    EXPECT_EQ(rec.Events(), want);
}

// A handler queues a request from the thread that raised the event; the connection must carry
// on (send events are raised with no connection lock held, like the parser's).
class SendingHandler : public EventRecorder {
  public:
    SendingHandler(IConnectionManager& cm, int trigger) : cm_(cm), trigger_(trigger) {}
    std::atomic<int> sentId{0};

  protected:
    void OnEvent(const RecordedEvent& e) override {
        if (e.event == trigger_ && sentId == 0) sentId = cm_.SendMsg(HostReport(17, 0x80, 0));
    }

  private:
    IConnectionManager& cm_;
    int trigger_;
};

struct HandlerCase {
    const char* name;
    int event;
    void (*provoke)(Sim::LinkConnection&);
    int followUp;  // what the handler's own request ends with
};

void PrintTo(const HandlerCase& c, std::ostream* os) {
    *os << c.name;
}

class HandlerSends : public UnitOnLink, public ::testing::WithParamInterface<HandlerCase> {};

TEST_P(HandlerSends, FromTheRaisingThreadWithoutDeadlock) {
    const auto& c = GetParam();
    // The stalled writes end on the send time-out; it is short there.
    if (c.event == MessageEvent::SendTimeout) UseShortTimeouts();
    SendingHandler h(cm, c.event);
    h.Attach(cm);
    c.provoke(cm);
    cm.SendMsg(ReadController(0));
    ASSERT_TRUE(h.WaitFor([&](auto&) { return h.sentId > 0; }));
    ASSERT_TRUE(h.WaitFor([&](const std::vector<RecordedEvent>& ev) {
        for (auto& e : ev)
            if (e.event == c.followUp && e.param == h.sentId) return true;
        return false;
    })) << "no outcome for the handler's request";
    cm.FailWrites(false);
    cm.StallWrites(false);
    cm.Disconnect();
    h.Detach();
}

const HandlerCase kHandlers[] = {
    {"SendError", MessageEvent::SendError, [](Sim::LinkConnection& c) { c.FailWrites(true); },
     MessageEvent::SendError},
    // A write that timed out may still reach the unit, so the replies go out of step: the
    // handler's request waits unwritten behind a marker and fails at its receive time-out.
    {"SendTimeout", MessageEvent::SendTimeout, [](Sim::LinkConnection& c) { c.StallWrites(true); },
     MessageEvent::ResponseTimeout},
    {"ResponseOk", MessageEvent::ResponseOk, [](Sim::LinkConnection&) {}, MessageEvent::ResponseOk},
};

INSTANTIATE_TEST_SUITE_P(Events, HandlerSends, ::testing::ValuesIn(kHandlers),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Lifecycle, FailedWriteComesBackEmpty) {
    rec.Attach(cm, {MessageEvent::SendError});
    cm.FailWrites(true);
    const DeviceReport r = cm.SendMsgBlocking(ReadController(0));
    EXPECT_FALSE(r.Done());
    // The caller may return before the sender has raised the event.
    EXPECT_TRUE(rec.WaitForCount(MessageEvent::SendError, 1));
    cm.FailWrites(false);
    EXPECT_EQ(unit.Log().Size(), 0u);
}

// Collects the text of every record at info severity and above.
class LineSink
    : public boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
  public:
    void consume(const boost::log::record_view& rec) {
        auto msg = rec[boost::log::expressions::smessage];
        std::lock_guard<std::mutex> lk(m);
        if (msg) lines.push_back(*msg);
    }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lk(m);
        return lines;
    }
    std::mutex m;
    std::vector<std::string> lines;
};

// Does what a test gives it on the first event it hears, and tells when that returned.
class OnceHandler : public IEventHandler {
  public:
    explicit OnceHandler(std::function<void()> act) : act_(std::move(act)) {}
    using IEventHandler::EventAction;
    void EventAction(void*, const int, const int) override {
        if (called_.exchange(true)) return;
        act_();
        returned.set_value();
    }
    std::promise<void> returned;

  private:
    std::function<void()> act_;
    std::atomic<bool> called_{false};
};

class ParserLog : public UnitOnLink {
  protected:
    void SetUp() override {
        backend = boost::make_shared<LineSink>();
        sink = boost::make_shared<boost::log::sinks::synchronous_sink<LineSink>>(backend);
        sink->set_filter(boost::log::trivial::severity >= boost::log::trivial::info);
        boost::log::core::get()->add_sink(sink);
        UnitOnLink::SetUp();
        boost::log::core::get()->set_logging_enabled(true);
    }
    void TearDown() override {
        UnitOnLink::TearDown();
        boost::log::core::get()->remove_sink(sink);
        boost::log::core::get()->set_logging_enabled(false);
    }
    boost::shared_ptr<LineSink> backend;
    boost::shared_ptr<boost::log::sinks::synchronous_sink<LineSink>> sink;
};

TEST_F(ParserLog, LinesForEachOutcome) {
    UseShortTimeouts();
    unit.Inject(Fault::Interlock().At(17, 1));
    unit.Inject(Fault::Stray({0xFF}).At(17, 2));
    unit.Inject(Fault::Refused().At(17, 3));
    unit.Inject(Fault::BadCrc().At(17, 4));
    unit.Inject(Fault::NoReply().At(17, 5));
    int ids[6];
    for (int reg = 1; reg <= 5; ++reg) ids[reg] = cm.SendMsg(ReadController(reg));
    ASSERT_TRUE(front.SendInterrupt(0x12, {0x34, 0x12, 0x78, 0x56}));
    EventRecorder rec;
    rec.Attach(cm, {MessageEvent::ResponseTimeout});
    ASSERT_TRUE(rec.WaitForCount(MessageEvent::ResponseTimeout, 1));
    rec.Detach();

    const auto id = [&](int reg) { return std::to_string(ids[reg]); };
    const std::vector<std::string> want = {
        "Msg \\(" + id(1) + "\\): >>> INTERLOCK ALARM <<< \\d+ms",
        "Msg \\(" + id(1) + "\\): \\[RX_OK\\] \\d+ms",
        "Unexpected Char \\(" + id(2) + "\\): \\[RX_PARTIAL\\] 0xff",
        "Msg \\(" + id(2) + "\\): \\[RX_OK\\] \\d+ms",
        "Msg \\(" + id(3) + "\\): \\[RX_ERROR_VALID\\] \\d+ms",
        "Msg \\(" + id(4) + "\\): \\[RX_ERROR_INVALID\\] \\d+ms",
        "Processed Interrupt \\(\\d+\\): \\[PROCESSED_INTERRUPT\\] p0:1184308 p1:22136",
        "Msg RX Timeout \\(" + id(5) + "\\): \\[TIMEOUT_ON_RXCV\\] ",
    };
    // The interrupt may be processed at any point among the replies; compare the replies' lines
    // in order and find the interrupt's line anywhere.
    std::vector<std::string> lines;
    for (auto& l : backend->Lines())
        if (l.rfind("Msg", 0) == 0 || l.rfind("Unexpected", 0) == 0 || l.rfind("Processed", 0) == 0)
            lines.push_back(l);
    std::vector<std::string> replies;
    bool sawInterrupt = false;
    for (auto& l : lines) {
        if (std::regex_match(l, std::regex(want[6])))
            sawInterrupt = true;
        else
            replies.push_back(l);
    }
    EXPECT_TRUE(sawInterrupt);
    ASSERT_EQ(replies.size(), want.size() - 1) << ::testing::PrintToString(lines);
    for (std::size_t i = 0, w = 0; i < replies.size(); ++i, ++w) {
        if (w == 6) ++w;
        EXPECT_TRUE(std::regex_match(replies[i], std::regex(want[w]))) << replies[i];
    }
}


// A message event's handler runs on one of the connection's threads. A blocking exchange there
// would wait for that very thread (the parser reads its reply, the sender writes its request):
// it is refused at once, with one line that says why, nothing reaches the unit, and the
// connection carries on. The check that every start of the kit makes refuses there too.
TEST_F(ParserLog, BlockingExchangeFromAHandlerFailsAtOnce) {
    struct Case {
        const char* name;
        int event;
        bool failWrites;
        const char* line;
    };
    const Case cases[] = {
        {"parser thread", MessageEvent::ResponseOk, false,
         "SendMsgBlocking refused on the connection's parser thread: the parser cannot read its "
         "reply while it waits"},
        {"sender thread", MessageEvent::SendError, true,
         "SendMsgBlocking refused on the connection's sender thread: the sender cannot write its "
         "request while it waits"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct Blocking : IEventHandler {
            explicit Blocking(IConnectionManager& cm) : cm_(cm) {}
            using IEventHandler::EventAction;
            void EventAction(void*, const int, const int) override {
                if (called_.exchange(true)) return;
                startRefused = RefusedOnReadingThread(&cm_, "A start");
                done.set_value(cm_.SendMsgBlocking(ReadController(9)));
            }
            std::promise<DeviceReport> done;
            std::atomic<bool> startRefused{false};

          private:
            IConnectionManager& cm_;
            std::atomic<bool> called_{false};
        } h(cm);
        cm.MessageEventSubscribe(c.event, &h);
        cm.FailWrites(c.failWrites);
        std::future<DeviceReport> reply = h.done.get_future();
        cm.SendMsg(ReadController(1));
        ASSERT_EQ(reply.wait_for(10s), std::future_status::ready) << "the handler waits";
        cm.MessageEventUnsubscribe(c.event, &h);
        cm.FailWrites(false);
        EXPECT_FALSE(reply.get().Done());
        EXPECT_TRUE(h.startRefused.load());
        const auto lines = backend->Lines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(c.line)), 1);
        EXPECT_TRUE(IsGoodReply(cm.SendMsgBlocking(ReadController(2))));
        EXPECT_TRUE(unit.Log().Matching(17, 9).empty());
    }
}

// Disconnect from a handler on the parser thread, with another reply still on its way: it
// cannot join the thread it runs on, nor wait there for the reply that thread would read. It
// returns at once, and the closing completes once the handler has returned, as from any other
// thread: the outstanding reply arrives, the closing request goes once, and the connection opens
// again.
TEST_F(ParserLog, DisconnectFromAHandlerClosesOnceTheHandlerReturns) {
    cm.Disconnect();
    ConnectLink({1000, 5000, 10000});
    unit.Log().Clear();
    unit.SetWord(17, 4, 0x4444);
    unit.Inject(Fault::Late(150ms).At(17, 4));
    OnceHandler h([&] { cm.Disconnect(); });
    cm.MessageEventSubscribe(MessageEvent::ResponseOk, &h);
    std::future<void> returned = h.returned.get_future();
    cm.SendMsg(ReadController(1));
    const int late = cm.SendMsg(ReadController(4));
    ASSERT_EQ(returned.wait_for(10s), std::future_status::ready) << "Disconnect hangs";
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (cm.IsOpen() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    ASSERT_FALSE(cm.IsOpen());
    cm.Disconnect();  // waits for the closing the handler started, if it is still under way
    cm.MessageEventUnsubscribe(MessageEvent::ResponseOk, &h);

    const DeviceReport r = cm.GetResponse(late);
    ASSERT_TRUE(r.Done()) << "the closing let the outstanding reply arrive";
    EXPECT_EQ(r.GetPayload<unsigned short>(), 0x4444);
    EXPECT_EQ(unit.Log().Matching(25).size(), 1u);
    for (const auto& line : backend->Lines())
        EXPECT_EQ(line.find("thread stopped"), std::string::npos) << line;

    ConnectLink();
    EXPECT_TRUE(IsGoodReply(cm.SendMsgBlocking(ReadController(2))));
}

// Reopening from such a handler: the closing it started waits for the handler's thread, so
// Connect cannot open the connection again there. It returns at once, says why in one line, and
// the connection ends closed; it opens again from any other thread.
TEST_F(ParserLog, ConnectFromAHandlerThatClosedItSaysWhy) {
    OnceHandler h([&] {
        cm.Disconnect();
        cm.Connect("link");
    });
    cm.MessageEventSubscribe(MessageEvent::ResponseOk, &h);
    std::future<void> returned = h.returned.get_future();
    cm.SendMsg(ReadController(1));
    ASSERT_EQ(returned.wait_for(10s), std::future_status::ready) << "Connect hangs";
    cm.Disconnect();  // waits for the closing the handler started
    cm.MessageEventUnsubscribe(MessageEvent::ResponseOk, &h);
    EXPECT_FALSE(cm.IsOpen());
    const auto lines = backend->Lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                                return l.rfind("Connect refused on one of the connection's own "
                                               "threads while it closes",
                                               0) == 0;
                            }),
              1);

    ConnectLink();
    EXPECT_TRUE(IsGoodReply(cm.SendMsgBlocking(ReadController(2))));
}

}  // namespace
}  // namespace Nyx::Testing
