#include <atomic>

#include "nyx/messages/IEventHandler.h"
#include "nyx/messages/IEventTrigger.h"
#include "nyx/messages/TriggerEvents.h"

namespace Nyx {

namespace {

// Handlers are made on several threads.
std::atomic<int> nextHandlerId{1};

}  // namespace

IEventHandler::IEventHandler() : id_(nextHandlerId.fetch_add(1)) {}
IEventHandler::IEventHandler(const IEventHandler& other) = default;
IEventHandler& IEventHandler::operator=(const IEventHandler& other) = default;
IEventHandler::~IEventHandler() = default;

void IEventHandler::EventAction(void*, const int, const int, std::vector<uint8_t>) {}
void IEventHandler::EventAction(void*, const int, const double) {}
void IEventHandler::EventAction(void*, const int, const int, const int) {}
void IEventHandler::EventAction(void*, const int, const int) {}

IEventTrigger::IEventTrigger() = default;

IEventTrigger::~IEventTrigger() {
    std::lock_guard<std::mutex> lock(mutex_);
    ReleaseLists();
}

void IEventTrigger::ReleaseLists() {
    for (auto& entry : handlers_) delete entry.second;
    handlers_.clear();
}

void IEventTrigger::InitialiseEvents(int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    ReleaseLists();
    count_ = count < 0 ? 0 : count;
    for (int e = 0; e < count_; ++e) handlers_[e] = new std::vector<IEventHandler*>();
}

void IEventTrigger::Subscribe(int event, IEventHandler* handler) {
    // A null handler would only fail later, on the raising thread.
    if (handler == nullptr) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (event < 0 || event >= count_) return;
    handlers_.at(event)->push_back(handler);
}

void IEventTrigger::Unsubscribe(int event, IEventHandler* handler) {
    if (handler == nullptr) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (event < 0 || event >= count_) return;
    std::vector<IEventHandler*>& list = *handlers_.at(event);
    for (auto it = list.begin(); it != list.end();) {
        it = (**it == *handler) ? list.erase(it) : it + 1;
    }
}

int IEventTrigger::HasEvent(int event) {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(handlers_.count(event));
}

void IEventTrigger::Trigger(void* sender, int event, int param) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (event < 0 || event >= count_) return;
    for (IEventHandler* h : *handlers_.at(event)) h->EventAction(sender, event, param);
}

void IEventTrigger::Trigger(void* sender, int event, int param, int param2) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (event < 0 || event >= count_) return;
    for (IEventHandler* h : *handlers_.at(event)) h->EventAction(sender, event, param, param2);
}

void IEventTrigger::Trigger(void* sender, int event, int param, std::vector<uint8_t> bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (event < 0 || event >= count_) return;
    for (IEventHandler* h : *handlers_.at(event)) h->EventAction(sender, event, param, bytes);
}

void IEventTrigger::Trigger(void* sender, int event, double value) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (event < 0 || event >= count_) return;
    for (IEventHandler* h : *handlers_.at(event)) h->EventAction(sender, event, value);
}

void RaiseDeferred(IEventTrigger& trigger, void* sender,
                   std::vector<triggerEvents<int, int>>& events) {
    for (const auto& e : events) {
        if (e.nParams == 2) {
            trigger.Trigger(sender, e.event, e.param, e.param2);
        } else {
            trigger.Trigger(sender, e.event, e.param);
        }
    }
    events.clear();
}

void RaiseDeferred(IEventTrigger& trigger, void* sender,
                   std::vector<triggerEvents<int, std::vector<unsigned char>>>& events) {
    for (const auto& e : events) trigger.Trigger(sender, e.event, e.param, e.param2);
    events.clear();
}

}  // namespace Nyx
