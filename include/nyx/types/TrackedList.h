// A named std::list whose UUID changes whenever its contents do.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <list>
#include <memory>
#include <string>

#include "nyx/types/TrackedIdentity.h"

namespace Nyx {

/// A std::list<T> with a name, a modified time and a UUID that identifies the contents.
///
/// The same identity rules as TrackedDeque<T>: changes mark the collection and stamp the time,
/// GetUUID renews a stale UUID once, renaming and iterating leave everything as it was, and
/// copies are deep and carry UUID, name and time but not the modified flag.
template <typename T>
class TrackedList {
  public:
    /// The standard container names.
    using container_type = std::list<T>;
    using value_type = T;
    using reference = T&;
    using const_reference = const T&;
    using iterator = typename container_type::iterator;
    using const_iterator = typename container_type::const_iterator;
    using size_type = std::size_t;

    /// Empty, with a fresh random UUID. Any constructor throws boost::uuids::entropy_error when
    /// the operating system's random source fails.
    explicit TrackedList(const std::string& name = "[no name]",
                         std::time_t modified = std::time(nullptr));
    /// Deep copy carrying the source's UUID, name and time; the copy is unmodified.
    TrackedList(const TrackedList& other);
    /// As the copy, but the target keeps its own modified flag.
    TrackedList& operator=(const TrackedList& other);
    ~TrackedList();

    /// True when this collection is unmodified and its UUID equals the other's stored UUID.
    bool operator==(const TrackedList& other) const;

    /// The identity of the present contents (renewed first when the contents changed). Not
    /// thread-safe, though const: it may draw a new UUID.
    std::array<std::uint8_t, 16> GetUUID() const;
    /// When the contents last changed (or the time given at construction).
    const std::time_t& GetModifiedTime() const;
    /// The modified time as local time, "%c %Z"; empty when it cannot be converted.
    std::string GetModifiedTimeText() const;

    /// The collection's name; changing it does not mark the collection.
    std::string& Name();
    const std::string& Name() const;

    /// Iteration, size and emptiness, as std::list; iterating, even mutably, does not mark the
    /// collection.
    iterator begin() { return p_->items.begin(); }
    iterator end() { return p_->items.end(); }
    const_iterator begin() const { return p_->items.cbegin(); }
    const_iterator end() const { return p_->items.cend(); }
    const_iterator cbegin() const { return p_->items.cbegin(); }
    const_iterator cend() const { return p_->items.cend(); }
    std::size_t size() const { return p_->items.size(); }
    bool empty() const { return p_->items.empty(); }

    /// As std::list; each marks the collection modified and stamps the time.
    void clear();
    iterator erase(iterator pos);
    iterator erase(iterator first, iterator last);
    iterator insert(iterator pos, const T& value);
    iterator insert(iterator pos, const_iterator first, const_iterator last);
    void push_back(const T& value);
    void push_front(const T& value);
    void pop_back();
    void pop_front();
    void assign(std::size_t count, const T& value);
    /// Marks the collection only when the size actually changes.
    void resize(std::size_t count);

  private:
    struct Impl;
    std::unique_ptr<Impl> p_;
};

template <typename T>
struct TrackedList<T>::Impl {
    mutable detail::TrackedIdentity id;
    container_type items;
};

template <typename T>
TrackedList<T>::TrackedList(const std::string& name, std::time_t modified)
    : p_(std::make_unique<Impl>()) {
    p_->id.name = name;
    p_->id.modified_time = modified;
}

template <typename T>
TrackedList<T>::TrackedList(const TrackedList& other) : p_(std::make_unique<Impl>()) {
    p_->items = other.p_->items;
    p_->id.name = other.p_->id.name;
    p_->id.uuid = other.p_->id.uuid;
    p_->id.modified_time = other.p_->id.modified_time;
}

template <typename T>
TrackedList<T>& TrackedList<T>::operator=(const TrackedList& other) {
    if (this != &other) {
        // The target's modified flag stays: a target that had changed still renews its UUID next.
        p_->items = other.p_->items;
        p_->id.name = other.p_->id.name;
        p_->id.uuid = other.p_->id.uuid;
        p_->id.modified_time = other.p_->id.modified_time;
    }
    return *this;
}

template <typename T>
TrackedList<T>::~TrackedList() = default;

template <typename T>
bool TrackedList<T>::operator==(const TrackedList& other) const {
    return !p_->id.modified && p_->id.uuid == other.p_->id.uuid;
}

template <typename T>
std::array<std::uint8_t, 16> TrackedList<T>::GetUUID() const {
    p_->id.RefreshUuid();
    return p_->id.UuidBytes();
}

template <typename T>
const std::time_t& TrackedList<T>::GetModifiedTime() const {
    return p_->id.modified_time;
}

template <typename T>
std::string TrackedList<T>::GetModifiedTimeText() const {
    return p_->id.ModifiedTimeText();
}

template <typename T>
std::string& TrackedList<T>::Name() {
    return p_->id.name;
}

template <typename T>
const std::string& TrackedList<T>::Name() const {
    return p_->id.name;
}

template <typename T>
void TrackedList<T>::clear() {
    p_->id.Touch();
    p_->items.clear();
}

template <typename T>
typename TrackedList<T>::iterator TrackedList<T>::erase(iterator pos) {
    p_->id.Touch();
    return p_->items.erase(pos);
}

template <typename T>
typename TrackedList<T>::iterator TrackedList<T>::erase(iterator first, iterator last) {
    p_->id.Touch();
    return p_->items.erase(first, last);
}

template <typename T>
typename TrackedList<T>::iterator TrackedList<T>::insert(iterator pos, const T& value) {
    p_->id.Touch();
    return p_->items.insert(pos, value);
}

template <typename T>
typename TrackedList<T>::iterator TrackedList<T>::insert(iterator pos, const_iterator first,
                                                         const_iterator last) {
    p_->id.Touch();
    return p_->items.insert(pos, first, last);
}

// Adding and removing at the ends change the list first and mark it afterwards, so a failed
// allocation leaves an unchanged list unmarked.
template <typename T>
void TrackedList<T>::push_back(const T& value) {
    p_->items.push_back(value);
    p_->id.Touch();
}

template <typename T>
void TrackedList<T>::push_front(const T& value) {
    p_->items.push_front(value);
    p_->id.Touch();
}

template <typename T>
void TrackedList<T>::pop_back() {
    p_->items.pop_back();
    p_->id.Touch();
}

template <typename T>
void TrackedList<T>::pop_front() {
    p_->items.pop_front();
    p_->id.Touch();
}

template <typename T>
void TrackedList<T>::assign(std::size_t count, const T& value) {
    p_->items.assign(count, value);
    p_->id.Touch();
}

template <typename T>
void TrackedList<T>::resize(std::size_t count) {
    if (count != p_->items.size()) {
        p_->id.Touch();
    }
    p_->items.resize(count);
}

}  // namespace Nyx
