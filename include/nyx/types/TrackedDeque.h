// A named std::deque whose UUID changes whenever its contents do.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <string>

#include "nyx/types/TrackedIdentity.h"

namespace Nyx {

/// A std::deque<T> with a name, a modified time and a UUID that identifies the contents.
///
/// Every operation that adds, removes or replaces elements, and the mutable operator[], marks the
/// collection modified and stamps the time; the UUID is renewed the next time GetUUID is asked
/// after a change, so however many changes happen in between, the contents get one new identity.
/// Renaming and iterating never mark the collection. Copies are deep and carry the source's
/// UUID, name and time but not its modified flag.
template <typename T>
class TrackedDeque {
  public:
    /// The standard container names.
    using container_type = std::deque<T>;
    using value_type = T;
    using reference = T&;
    using const_reference = const T&;
    using iterator = typename container_type::iterator;
    using const_iterator = typename container_type::const_iterator;
    using size_type = std::size_t;

    /// Empty, with a fresh random UUID. Any constructor throws boost::uuids::entropy_error when
    /// the operating system's random source fails.
    explicit TrackedDeque(const std::string& name = "[no name]",
                          std::time_t modified = std::time(nullptr));
    /// `count` copies of the value.
    TrackedDeque(std::size_t count, const T& value, const std::string& name = "[no name]",
                 std::time_t modified = std::time(nullptr));
    /// Copies of the range's elements, in order.
    TrackedDeque(const_iterator first, const_iterator last, const std::string& name = "[no name]",
                 std::time_t modified = std::time(nullptr));
    /// Deep copy carrying the source's UUID, name and time; the copy is unmodified.
    TrackedDeque(const TrackedDeque& other);
    /// As the copy, but the target keeps its own modified flag: a target changed before still
    /// gets a new UUID at its next `GetUUID`.
    TrackedDeque& operator=(const TrackedDeque& other);
    ~TrackedDeque();

    /// True when this collection is unmodified and its UUID equals the other's stored UUID. The
    /// elements are not compared and no UUID is renewed.
    bool operator==(const TrackedDeque& other) const;

    /// Marks the collection modified even when the caller only reads through the reference.
    T& operator[](std::size_t index);
    /// The element at `index`, unchecked; does not mark the collection.
    const T& operator[](std::size_t index) const;

    /// The identity of the present contents (renewed first when the contents changed).
    /// Not thread-safe, though const: it may draw a new UUID.
    std::array<std::uint8_t, 16> GetUUID() const;
    /// When the contents last changed (or the time given at construction).
    const std::time_t& GetModifiedTime() const;
    /// The modified time as local time, "%c %Z"; empty when it cannot be converted.
    std::string GetModifiedTimeText() const;

    /// The collection's name; changing it does not mark the collection.
    std::string& Name();
    const std::string& Name() const;

    /// Iteration and size, as std::deque; iterating, even mutably, does not mark the collection.
    iterator begin() { return p_->items.begin(); }
    iterator end() { return p_->items.end(); }
    const_iterator begin() const { return p_->items.cbegin(); }
    const_iterator end() const { return p_->items.cend(); }
    const_iterator cbegin() const { return p_->items.cbegin(); }
    const_iterator cend() const { return p_->items.cend(); }
    std::size_t size() const { return p_->items.size(); }

    /// As std::deque; each marks the collection modified and stamps the time.
    void clear();
    iterator erase(iterator pos);
    iterator erase(iterator first, iterator last);
    iterator insert(iterator pos, const T& value);
    iterator insert(iterator pos, const_iterator first, const_iterator last);
    iterator insert(iterator pos, std::size_t count, const T& value);
    void push_back(const T& value);
    void push_front(const T& value);
    void pop_back();
    void pop_front();

  private:
    struct Impl;
    std::unique_ptr<Impl> p_;
};

template <typename T>
struct TrackedDeque<T>::Impl {
    // GetUUID is const to its callers but renews a stale identity.
    mutable detail::TrackedIdentity id;
    container_type items;
};

template <typename T>
TrackedDeque<T>::TrackedDeque(const std::string& name, std::time_t modified)
    : p_(std::make_unique<Impl>()) {
    p_->id.name = name;
    p_->id.modified_time = modified;
}

template <typename T>
TrackedDeque<T>::TrackedDeque(std::size_t count, const T& value, const std::string& name,
                              std::time_t modified)
    : TrackedDeque(name, modified) {
    p_->items.assign(count, value);
}

template <typename T>
TrackedDeque<T>::TrackedDeque(const_iterator first, const_iterator last, const std::string& name,
                              std::time_t modified)
    : TrackedDeque(name, modified) {
    p_->items.assign(first, last);
}

template <typename T>
TrackedDeque<T>::TrackedDeque(const TrackedDeque& other) : p_(std::make_unique<Impl>()) {
    p_->items = other.p_->items;
    p_->id.name = other.p_->id.name;
    p_->id.uuid = other.p_->id.uuid;
    p_->id.modified_time = other.p_->id.modified_time;
}

template <typename T>
TrackedDeque<T>& TrackedDeque<T>::operator=(const TrackedDeque& other) {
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
TrackedDeque<T>::~TrackedDeque() = default;

template <typename T>
bool TrackedDeque<T>::operator==(const TrackedDeque& other) const {
    return !p_->id.modified && p_->id.uuid == other.p_->id.uuid;
}

template <typename T>
T& TrackedDeque<T>::operator[](std::size_t index) {
    p_->id.Touch();
    return p_->items[index];
}

template <typename T>
const T& TrackedDeque<T>::operator[](std::size_t index) const {
    return p_->items[index];
}

template <typename T>
std::array<std::uint8_t, 16> TrackedDeque<T>::GetUUID() const {
    p_->id.RefreshUuid();
    return p_->id.UuidBytes();
}

template <typename T>
const std::time_t& TrackedDeque<T>::GetModifiedTime() const {
    return p_->id.modified_time;
}

template <typename T>
std::string TrackedDeque<T>::GetModifiedTimeText() const {
    return p_->id.ModifiedTimeText();
}

template <typename T>
std::string& TrackedDeque<T>::Name() {
    return p_->id.name;
}

template <typename T>
const std::string& TrackedDeque<T>::Name() const {
    return p_->id.name;
}

template <typename T>
void TrackedDeque<T>::clear() {
    p_->id.Touch();
    p_->items.clear();
}

template <typename T>
typename TrackedDeque<T>::iterator TrackedDeque<T>::erase(iterator pos) {
    p_->id.Touch();
    return p_->items.erase(pos);
}

template <typename T>
typename TrackedDeque<T>::iterator TrackedDeque<T>::erase(iterator first, iterator last) {
    p_->id.Touch();
    return p_->items.erase(first, last);
}

template <typename T>
typename TrackedDeque<T>::iterator TrackedDeque<T>::insert(iterator pos, const T& value) {
    p_->id.Touch();
    return p_->items.insert(pos, value);
}

template <typename T>
typename TrackedDeque<T>::iterator TrackedDeque<T>::insert(iterator pos, const_iterator first,
                                                           const_iterator last) {
    p_->id.Touch();
    return p_->items.insert(pos, first, last);
}

template <typename T>
typename TrackedDeque<T>::iterator TrackedDeque<T>::insert(iterator pos, std::size_t count,
                                                           const T& value) {
    p_->id.Touch();
    return p_->items.insert(pos, count, value);
}

template <typename T>
void TrackedDeque<T>::push_back(const T& value) {
    p_->id.Touch();
    p_->items.push_back(value);
}

template <typename T>
void TrackedDeque<T>::push_front(const T& value) {
    p_->id.Touch();
    p_->items.push_front(value);
}

template <typename T>
void TrackedDeque<T>::pop_back() {
    p_->id.Touch();
    p_->items.pop_back();
}

template <typename T>
void TrackedDeque<T>::pop_front() {
    p_->id.Touch();
    p_->items.pop_front();
}

}  // namespace Nyx
