#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "nyx/messages/Message.h"
#include "nyx/messages/MessageEventTrigger.h"

namespace Nyx {
namespace {

constexpr int kThreads = 8;
constexpr int kPerThread = 500;

// Ids taken on several threads at once: all distinct and, since nothing else takes ids here,
// one unbroken run.
template <typename Make>
void ExpectDistinctRun(Make make) {
    std::vector<std::vector<int>> ids(kThreads);
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kPerThread; ++i) ids[t].push_back(make());
            });
        }
        for (auto& th : threads) th.join();
    }
    std::set<int> all;
    for (const auto& v : ids) all.insert(v.begin(), v.end());
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
    EXPECT_EQ(*all.rbegin() - *all.begin() + 1, kThreads * kPerThread);
    EXPECT_GE(*all.begin(), 1);
}

TEST(ProcessWideIds, MessagesAcrossThreads) {
    ExpectDistinctRun([] { return std::make_shared<Message>(HostReport(17, 0x80))->GetId(); });
}

TEST(ProcessWideIds, HandlersAcrossThreads) {
    ExpectDistinctRun([] { return IEventHandler().GetId(); });
}

class Counter : public IEventHandler {
  public:
    void EventAction(void*, const int, const int) override { calls.fetch_add(1); }
    std::atomic<int> calls{0};
};

// Subscriptions change while another thread raises: no call is lost for a handler that stays
// subscribed, and none reaches a handler after its unsubscription has returned.
TEST(EventTriggerThreads, SubscribeWhileRaising) {
    MessageEventTrigger trigger;
    Counter steady;
    trigger.Subscribe(MessageEvent::ResponseOk, &steady);
    std::atomic<bool> running{true};
    std::atomic<int> raised{0};
    std::thread raiser([&] {
        while (running.load()) {
            trigger.Trigger(nullptr, MessageEvent::ResponseOk, 1);
            raised.fetch_add(1);
        }
    });
    for (int i = 0; i < 200; ++i) {
        Counter transient;
        trigger.Subscribe(MessageEvent::ResponseOk, &transient);
        std::this_thread::yield();
        trigger.Unsubscribe(MessageEvent::ResponseOk, &transient);
        const int after = transient.calls.load();
        std::this_thread::yield();
        EXPECT_EQ(transient.calls.load(), after);
    }
    running.store(false);
    raiser.join();
    EXPECT_EQ(steady.calls.load(), raised.load());
}


// Calls a function on its event; the function may wait.
class Calling : public IEventHandler {
  public:
    explicit Calling(std::function<void()> f) : f_(std::move(f)) {}
    void EventAction(void*, const int, const int) override { f_(); }

  private:
    std::function<void()> f_;
};

// A handler that waits on one thread does not hold up raises on another: the one it waits for
// comes, and removing a handler of an event that no raise is calling waits for nothing.
// Removing the waiting one returns only once its raise has ended.
TEST(EventTriggerThreads, RaisesOnTwoThreadsRunSideBySide) {
    MessageEventTrigger trigger;
    std::promise<void> enteredP, otherP;
    std::shared_future<void> other = otherP.get_future().share();
    std::atomic<bool> sawOther{false}, returned{false};
    Calling waiting([&] {
        enteredP.set_value();
        sawOther = other.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        returned = true;
    });
    Calling signalling([&] { otherP.set_value(); });
    Counter idle;
    trigger.Subscribe(MessageEvent::ResponseOk, &waiting);
    trigger.Subscribe(MessageEvent::SendError, &idle);
    trigger.Subscribe(MessageEvent::TransferComplete, &signalling);
    std::thread first([&] { trigger.Trigger(nullptr, MessageEvent::ResponseOk, 1); });
    ASSERT_EQ(enteredP.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    trigger.Unsubscribe(MessageEvent::SendError, &idle);
    std::thread second([&] { trigger.Trigger(nullptr, MessageEvent::TransferComplete, 2); });
    trigger.Unsubscribe(MessageEvent::ResponseOk, &waiting);
    EXPECT_TRUE(returned.load()) << "the removal returned while the handler still ran";
    first.join();
    second.join();
    EXPECT_TRUE(sawOther) << "a raise on one thread waited for a handler on another";
}

}  // namespace
}  // namespace Nyx
