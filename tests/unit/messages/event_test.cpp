/*
 * Checks that event triggers call the right handlers, in the right order and with unchanged
 * arguments. Typically a test subscribes small handlers by event number, raises events with
 * Trigger and compares what the handlers stored with the expected calls. Recorders write into a
 * log owned by the test, so calls of different handlers form one sequence. The later tests change
 * or destroy a trigger from inside a handler, and raise events that were first queued in vectors.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "nyx/messages/EventTriggers.h"
#include "nyx/messages/MessageEventTrigger.h"
#include "nyx/messages/TriggerEvents.h"

namespace Nyx {
namespace {

using Bytes = std::vector<uint8_t>;

// Records every call as text, in order, in a log shared by several handlers.
class Recorder : public IEventHandler {
  public:
    // The log is held by reference, so it has to outlive the recorder, and a copied Recorder
    // writes to the same log.
    Recorder(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {}
    void EventAction(void*, const int event, const int param) override {
        log_.push_back(name_ + ":" + std::to_string(event) + "(" + std::to_string(param) + ")");
    }
    void EventAction(void*, const int event, const int p, const int p2) override {
        log_.push_back(name_ + ":" + std::to_string(event) + "(" + std::to_string(p) + "," +
                       std::to_string(p2) + ")");
    }
    void EventAction(void*, const int event, const int p, Bytes bytes) override {
        log_.push_back(name_ + ":" + std::to_string(event) + "(" + std::to_string(p) + ",[" +
                       std::to_string(bytes.size()) + "]" + ")");
        bytes.assign(bytes.size(), 0);  // must not reach the next handler
        lastBytes = bytes;
    }
    Bytes lastBytes;

  private:
    std::string name_;
    std::vector<std::string>& log_;
};

// Overrides just the one-int form. The trigger calls through IEventHandler, so the double, two-int
// and bytes forms go to the base class and leave calls at 0.
class OneIntOnly : public IEventHandler {
  public:
    void EventAction(void*, const int, const int) override { ++calls; }
    int calls = 0;
};

class BytesSeen : public IEventHandler {
  public:
    void EventAction(void*, const int, const int, Bytes bytes) override { seen = bytes; }
    Bytes seen;
};

class ThreeEvents : public IEventTrigger {
  public:
    ThreeEvents() { InitialiseEvents(3); }
};

TEST(EventTrigger, EventNumbersOutsideTheRangeAreIgnored) {
    ThreeEvents t;
    std::vector<std::string> log;
    Recorder a("A", log);
    // One below the range, the first number past it and one further out; subscribing and
    // unsubscribing must tolerate them as well as raising.
    for (int e : {-1, 3, 7}) {
        t.Subscribe(e, &a);
        t.Trigger(nullptr, e, 1);
        t.Trigger(nullptr, e, 1, 2);
        t.Trigger(nullptr, e, 1, Bytes{1});
        t.Trigger(nullptr, e, 1.5);
        t.Unsubscribe(e, &a);
        EXPECT_EQ(t.HasEvent(e), 0) << e;
    }
    EXPECT_TRUE(log.empty());
    for (int e : {0, 1, 2}) EXPECT_EQ(t.HasEvent(e), 1) << e;
}

TEST(EventTrigger, CallsInSubscriptionOrderAndUnsubscribesById) {
    ThreeEvents t;
    std::vector<std::string> log;
    Recorder a("A", log);
    Recorder b("B", log);
    t.Subscribe(1, &a);
    t.Subscribe(1, &b);
    // Entries for the same handler are not merged, so A is called once per entry, here first and
    // third.
    t.Subscribe(1, &a);
    t.Subscribe(2, &a);
    t.Trigger(nullptr, 1, 5);
    EXPECT_EQ(log, (std::vector<std::string>{"A:1(5)", "B:1(5)", "A:1(5)"}));

    // A copy of A has A's id and so removes both of A's entries, on that event only.
    log.clear();
    Recorder copyOfA(a);
    EXPECT_TRUE(copyOfA == a);
    EXPECT_FALSE(b == a);
    t.Unsubscribe(1, &copyOfA);
    t.Unsubscribe(1, &copyOfA);  // not subscribed any more: no change
    // Null is accepted by both calls and adds no entry, so the next raise has nothing extra to
    // call.
    t.Unsubscribe(1, nullptr);
    t.Subscribe(1, nullptr);
    t.Trigger(nullptr, 1, 6);
    t.Trigger(nullptr, 2, 7);
    EXPECT_EQ(log, (std::vector<std::string>{"B:1(6)", "A:2(7)"}));
}

TEST(EventTrigger, EachFormReachesItsOwnOverride) {
    ThreeEvents t;
    OneIntOnly one;
    t.Subscribe(0, &one);
    // The argument types pick the form: 1.0 selects the double one and is not narrowed to int, so
    // calls is still 0 after these three raises.
    t.Trigger(nullptr, 0, 1.0);
    t.Trigger(nullptr, 0, 1, 2);
    t.Trigger(nullptr, 0, 1, Bytes{1, 2});
    EXPECT_EQ(one.calls, 0);
    t.Trigger(nullptr, 0, 1);
    EXPECT_EQ(one.calls, 1);

    // Each handler gets its own copy of the bytes.
    std::vector<std::string> log;
    Recorder changer("R", log);
    BytesSeen after;
    // The order matters: the handler that overwrites its bytes must run before the one that shows
    // what the next handler gets.
    t.Subscribe(2, &changer);
    t.Subscribe(2, &after);
    const Bytes sent = {9, 8, 7};
    t.Trigger(nullptr, 2, 0, sent);
    EXPECT_EQ(changer.lastBytes, (Bytes{0, 0, 0}));
    EXPECT_EQ(after.seen, sent);
}

TEST(EventTrigger, SenderIsPassedThrough) {
    struct SenderSeen : IEventHandler {
        void EventAction(void* s, const int, const int) override { sender = s; }
        void* sender = nullptr;
    } h;
    MessageEventTrigger t;
    int owner = 0;
    t.Subscribe(MessageEvent::ResponseOk, &h);
    t.Trigger(&owner, MessageEvent::ResponseOk, 12);
    EXPECT_EQ(h.sender, &owner);
}

// Probes both sides of each count: with 15 message events, number 14 has to exist and 15 must not.
// Adding an event to a trigger means changing its row.
TEST(EventTrigger, KitTriggersHaveTheirEventCounts) {
    struct Case {
        const char* name;
        IEventTrigger* trigger;
        int count;
    };
    MessageEventTrigger message;
    AuxiliaryEventTrigger aux;
    BulkVerifierEventTrigger verifier;
    CompensationEventTrigger comp;
    DiagnosticsEventTrigger diag;
    EEPROMEventTrigger eeprom;
    FirmwareUpgradeEventTrigger upgrade;
    ImageDownloadEventTrigger image;
    ImagePlayerEventTrigger player;
    SequenceDownloadEventTrigger seqDownload;
    SequenceEventTrigger sequence;
    SignalPathEventTrigger signalPath;
    SystemFuncEventTrigger sysFunc;
    ToneBufferEventTrigger tone;
    const Case cases[] = {
        {"Message", &message, 15},         {"Auxiliary", &aux, 2},
        {"BulkVerifier", &verifier, 2},    {"Compensation", &comp, 5},
        {"Diagnostics", &diag, 8},         {"EEPROM", &eeprom, 3},
        {"FirmwareUpgrade", &upgrade, 10}, {"ImageDownload", &image, 7},
        {"ImagePlayer", &player, 3},       {"SequenceDownload", &seqDownload, 7},
        {"Sequence", &sequence, 5},        {"SignalPath", &signalPath, 3},
        {"SystemFunc", &sysFunc, 6},       {"ToneBuffer", &tone, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.trigger->HasEvent(c.count - 1), 1);
        EXPECT_EQ(c.trigger->HasEvent(c.count), 0);
    }
    // Pins both ends and one value between, so an insertion that shifts the numbers shows up here.
    // TransferError at 14 is the last of the 15.
    EXPECT_EQ(MessageEvent::TransferSocketError, 0);
    EXPECT_EQ(MessageEvent::Reserved, 6);
    EXPECT_EQ(MessageEvent::TransferError, 14);
}

// A handler that acts on the trigger calling it: the trigger's lock is not held while handlers
// run, so none of these deadlocks, and the raise goes on with the list as the handler left it.
TEST(EventTrigger, HandlersMayChangeTheTriggerThatCallsThem) {
    struct Acting : IEventHandler {
        std::function<void()> act;
        std::vector<std::string>* log = nullptr;
        void EventAction(void*, const int event, const int param) override {
            log->push_back("H:" + std::to_string(event) + "(" + std::to_string(param) + ")");
            // act is emptied before the old function runs, so it fires once: the next raise just
            // logs, and an action raising the same event would not recurse. Logging comes first,
            // so H's entry precedes whatever the action causes.
            if (act) std::exchange(act, nullptr)();
        }
    };
    struct Case {
        const char* name;
        // What the first handler does during the raise of event 1 (B and C follow it).
        std::function<void(IEventTrigger&, Acting& self, Recorder& b, Recorder& c)> act;
        std::vector<std::string> first;   // calls of the raise it acts in
        std::vector<std::string> second;  // calls of the next raise
    };
    // Each row is raised twice, with parameters 1 and 2. A handler removed before its turn is
    // skipped at once, while an added one waits for the next raise, where B then appears twice. A
    // nested raise completes before the outer one continues, so C:2(9) comes before B:1(1).
    const Case cases[] = {
        {"unsubscribes itself",
         [](IEventTrigger& t, Acting& self, Recorder&, Recorder&) { t.Unsubscribe(1, &self); },
         {"H:1(1)", "B:1(1)", "C:1(1)"},
         {"B:1(2)", "C:1(2)"}},
        {"unsubscribes a handler after it",
         [](IEventTrigger& t, Acting&, Recorder& b, Recorder&) { t.Unsubscribe(1, &b); },
         {"H:1(1)", "C:1(1)"},
         {"H:1(2)", "C:1(2)"}},
        {"subscribes a new one, called from the next raise",
         [](IEventTrigger& t, Acting&, Recorder& b, Recorder&) { t.Subscribe(1, &b); },
         {"H:1(1)", "B:1(1)", "C:1(1)"},
         {"H:1(2)", "B:1(2)", "C:1(2)", "B:1(2)"}},
        {"raises another event, at once",
         [](IEventTrigger& t, Acting&, Recorder&, Recorder&) { t.Trigger(nullptr, 2, 9); },
         {"H:1(1)", "C:2(9)", "B:1(1)", "C:1(1)"},
         {"H:1(2)", "B:1(2)", "C:1(2)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ThreeEvents t;
        std::vector<std::string> log;
        Acting h;
        h.log = &log;
        Recorder b("B", log);
        Recorder cr("C", log);
        t.Subscribe(1, &h);
        t.Subscribe(1, &b);
        t.Subscribe(1, &cr);
        t.Subscribe(2, &cr);
        h.act = [&] { c.act(t, h, b, cr); };
        t.Trigger(nullptr, 1, 1);
        EXPECT_EQ(log, c.first);
        log.clear();
        t.Trigger(nullptr, 1, 2);
        EXPECT_EQ(log, c.second);
    }

    // A handler that destroys the trigger's owner: no other handler is called, nothing of the
    // trigger is touched after it returns (the sanitizers watch), and the raise returns.
    std::vector<std::string> log;
    // Only the trigger belongs to owned; the handlers and the log are locals, so they survive the
    // reset made during the raise.
    auto owned = std::make_unique<ThreeEvents>();
    Acting h;
    h.log = &log;
    Recorder b("B", log);
    owned->Subscribe(0, &h);
    owned->Subscribe(0, &b);
    h.act = [&] { owned.reset(); };
    IEventTrigger* raw = owned.get();
    raw->Trigger(nullptr, 0, 3);
    EXPECT_EQ(log, std::vector<std::string>{"H:0(3)"});
    EXPECT_EQ(owned, nullptr);
}

TEST(DeferredEvents, RaisedInRecordedOrderThroughTheirForms) {
    MessageEventTrigger t;
    std::vector<std::string> log;
    Recorder r("R", log);
    for (int e = 0; e < 15; ++e) t.Subscribe(e, &r);

    // nParams counts the values after the event number and tells the one-int form from the two-int
    // form. An omitted second value is stored as 0, so param2 alone could not separate (e, p) from
    // (e, p, 0).
    std::vector<triggerEvents<int, int>> ints;
    ints.emplace_back(MessageEvent::UnexpectedByte, -1);
    ints.emplace_back(MessageEvent::ControllerInterrupt, 0x10001, 5);
    ints.emplace_back(MessageEvent::ResponseOk, 42);
    std::vector<triggerEvents<int, std::vector<unsigned char>>> bytes;
    bytes.emplace_back(MessageEvent::ControllerInterrupt, 0x20000, Bytes{1, 2, 3, 4, 5});
    EXPECT_EQ(ints[0].nParams, 1);
    EXPECT_EQ(ints[0].param2, 0);
    EXPECT_EQ(ints[1].nParams, 2);
    EXPECT_EQ(bytes[0].nParams, 2);

    // The log shows events 9, 10, 3: recorded order, not numeric order. The values 0x10001 and
    // 0x20000 print as 65537 and 131072, both beyond 16 bits, so a narrowed parameter would be
    // caught. Raising also empties the vector, so a second call would not repeat the events.
    RaiseDeferred(t, nullptr, ints);
    RaiseDeferred(t, nullptr, bytes);
    EXPECT_TRUE(ints.empty());
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(
        log, (std::vector<std::string>{"R:9(-1)", "R:10(65537,5)", "R:3(42)", "R:10(131072,[5])"}));
}

}  // namespace
}  // namespace Nyx
