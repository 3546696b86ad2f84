/*
 * Checks how TrackedDeque and TrackedList keep an identity (UUID), a modified time and a modified
 * flag beside their elements. A marking change sets the flag and stamps the time, but the UUID is
 * replaced only when GetUUID is next called, which also clears the flag. The order of calls in the
 * tests therefore matters: the flag must be examined before GetUUID. Tables of operations cover
 * each container's own members, and a typed suite runs the shared rules for copying, assigning and
 * comparing on both.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "nyx/types/TrackedDeque.h"
#include "nyx/types/TrackedList.h"

namespace {

using Nyx::TrackedDeque;
using Nyx::TrackedList;

// Far in the past, so a time stamped from the clock during a test cannot equal it.
constexpr std::time_t kOldTime = 1000;

// Identities are compared through the public API only: a set modified flag shows as a
// collection unequal to itself and as a new UUID at the next GetUUID.
template <typename C>
bool IsMarked(const C& c) {
    // The comparison leaves the flag as it is, so this can be called ahead of GetUUID without
    // disturbing the result.
    return !(c == c);
}

// The range constructor fills the deque without marking it, so it starts with a clear flag and the
// old time. Filling it by push_back would stamp the current time.
TrackedDeque<int> MakeDeque() {
    const std::deque<int> src{1, 2, 3};
    return TrackedDeque<int>(src.cbegin(), src.cend(), "points", kOldTime);
}

// One operation, applied to a fresh deque, and whether it must set the modified flag.
struct DequeCase {
    const char* name;
    std::function<void(TrackedDeque<int>&)> op;
    bool marks;
};

TEST(TrackedDeque, OperationsMarkExactlyAsDocumented) {
    // The mutable [] marks even when the result is only read, because it cannot know what the
    // caller does with the reference. Writing through an iterator changes an element without
    // marking, and renaming does not count as a change of content.
    const DequeCase cases[] = {
        {"mutable [] read only", [](auto& c) { (void)c[1]; }, true},
        {"const []", [](auto& c) { (void)static_cast<const TrackedDeque<int>&>(c)[1]; }, false},
        {"clear", [](auto& c) { c.clear(); }, true},
        {"erase one", [](auto& c) { c.erase(c.begin()); }, true},
        {"erase range", [](auto& c) { c.erase(c.begin(), c.end()); }, true},
        {"insert value", [](auto& c) { c.insert(c.begin(), 9); }, true},
        {"insert range",
         [](auto& c) {
             // Two elements of value 5, the count-and-value constructor.
             const TrackedDeque<int> other(2, 5);
             c.insert(c.end(), other.cbegin(), other.cend());
         },
         true},
        {"insert count", [](auto& c) { c.insert(c.begin(), 2, 4); }, true},
        {"push_back", [](auto& c) { c.push_back(4); }, true},
        {"push_front", [](auto& c) { c.push_front(0); }, true},
        {"pop_back", [](auto& c) { c.pop_back(); }, true},
        {"pop_front", [](auto& c) { c.pop_front(); }, true},
        {"rename", [](auto& c) { c.Name() = "renamed"; }, false},
        {"write through iterator", [](auto& c) { *c.begin() = 42; }, false},
        {"size and const iteration",
         [](auto& c) { (void)c.size(), (void)c.cbegin(), (void)c.cend(); }, false},
        {"modified time text", [](auto& c) { (void)c.GetModifiedTimeText(); }, false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto c = MakeDeque();
        // Read before the operation, since it is the identity that a marked deque must give up and
        // an unmarked one must keep.
        const auto uuid = c.GetUUID();
        const std::time_t before = std::time(nullptr);
        tc.op(c);
        // Has to come before the GetUUID calls below, which would clear the flag.
        EXPECT_EQ(IsMarked(c), tc.marks);
        if (tc.marks) {
            // Times count whole seconds, so the stamp may equal the time taken just before.
            EXPECT_GE(c.GetModifiedTime(), before);
            EXPECT_NE(c.GetUUID(), uuid);
        } else {
            EXPECT_EQ(c.GetModifiedTime(), kOldTime);
            EXPECT_EQ(c.GetUUID(), uuid);
        }
    }
}

// Marking follows from the call, not from its effect: clearing an empty deque still renews the
// UUID and the time.
TEST(TrackedDeque, ClearOnEmptyStillMarks) {
    TrackedDeque<int> c("empty", kOldTime);
    const auto uuid = c.GetUUID();
    c.clear();
    EXPECT_NE(c.GetUUID(), uuid);
    EXPECT_NE(c.GetModifiedTime(), kOldTime);
}

// A constructor that fills the deque does not count as a modification: the given name and time
// stay and the flag is clear.
TEST(TrackedDeque, ConstructorsFillAndKeepGivenIdentity) {
    const TrackedDeque<int> empty;
    EXPECT_EQ(empty.Name(), "[no name]");
    EXPECT_EQ(empty.size(), 0u);

    const TrackedDeque<int> filled(3, 7, "sevens", kOldTime);
    ASSERT_EQ(filled.size(), 3u);
    EXPECT_EQ(filled[2], 7);
    EXPECT_EQ(filled.Name(), "sevens");
    EXPECT_EQ(filled.GetModifiedTime(), kOldTime);
    EXPECT_FALSE(IsMarked(filled));
}

struct ListCase {
    const char* name;
    std::function<void(TrackedList<std::string>&)> op;
    bool marks;
};

// Same scheme as for the deque, with the list's additional members assign and resize. resize marks
// only if the size really changes.
TEST(TrackedList, OperationsMarkExactlyAsDocumented) {
    const ListCase cases[] = {
        {"clear", [](auto& c) { c.clear(); }, true},
        {"erase one", [](auto& c) { c.erase(c.begin()); }, true},
        {"erase range", [](auto& c) { c.erase(c.begin(), c.end()); }, true},
        {"insert value", [](auto& c) { c.insert(c.begin(), "x"); }, true},
        {"insert range",
         [](auto& c) {
             TrackedList<std::string> other;
             other.push_back("y");
             c.insert(c.end(), other.cbegin(), other.cend());
         },
         true},
        {"push_back", [](auto& c) { c.push_back("d"); }, true},
        {"push_front", [](auto& c) { c.push_front("z"); }, true},
        {"pop_back", [](auto& c) { c.pop_back(); }, true},
        {"pop_front", [](auto& c) { c.pop_front(); }, true},
        {"assign", [](auto& c) { c.assign(2, "q"); }, true},
        {"resize to same size", [](auto& c) { c.resize(c.size()); }, false},
        {"resize one more", [](auto& c) { c.resize(c.size() + 1); }, true},
        {"resize one fewer", [](auto& c) { c.resize(c.size() - 1); }, true},
        {"rename", [](auto& c) { c.Name() = "renamed"; }, false},
        {"write through iterator", [](auto& c) { *c.begin() = "w"; }, false},
        {"size, empty and iteration",
         [](auto& c) { (void)c.size(), (void)c.empty(), (void)c.cbegin(); }, false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Filled through push_back, so the list is marked and its time is current, not kOldTime,
        // before the operation runs.
        TrackedList<std::string> c("ports", kOldTime);
        c.push_back("a");
        c.push_back("b");
        c.push_back("c");
        const auto uuid = c.GetUUID();  // clears the flag; the time stays at the last push
        const std::time_t stamped = c.GetModifiedTime();
        tc.op(c);
        EXPECT_EQ(IsMarked(c), tc.marks);
        if (tc.marks) {
            // The operation can fall into the same second as the last push, so an equal time is
            // accepted; the new UUID is what proves the change.
            EXPECT_GE(c.GetModifiedTime(), stamped);
            EXPECT_NE(c.GetUUID(), uuid);
        } else {
            EXPECT_EQ(c.GetModifiedTime(), stamped);
            EXPECT_EQ(c.GetUUID(), uuid);
        }
    }
}

// Starting from an empty list, resize(0) must leave time and flag untouched while resize(1)
// updates both.
TEST(TrackedList, ResizeStampsTimeOnlyWhenSizeChanges) {
    TrackedList<std::string> c("list", kOldTime);
    c.resize(0);
    EXPECT_EQ(c.GetModifiedTime(), kOldTime);
    EXPECT_FALSE(IsMarked(c));
    c.resize(1);
    EXPECT_NE(c.GetModifiedTime(), kOldTime);
    EXPECT_TRUE(IsMarked(c));
}

// The identity rules are the same code for both templates; they run on each.
template <typename C>
class TrackedIdentityTest : public ::testing::Test {};
using Containers = ::testing::Types<TrackedDeque<int>, TrackedList<int>>;
// Each TYPED_TEST below runs once per container, with TypeParam as its type, so it may only use
// members that both templates have.
TYPED_TEST_SUITE(TrackedIdentityTest, Containers);

// Asking for the UUID of an unmodified collection returns the stored one again and does not count
// as a change.
TYPED_TEST(TrackedIdentityTest, FreshCollectionsHaveDistinctStableUuids) {
    TypeParam a("a", kOldTime);
    TypeParam b("b", kOldTime);
    EXPECT_NE(a.GetUUID(), b.GetUUID());
    EXPECT_EQ(a.GetUUID(), a.GetUUID());
    EXPECT_EQ(a.GetModifiedTime(), kOldTime);
    EXPECT_FALSE(IsMarked(a));
}

// The three changes only set the flag; the single GetUUID after them creates one new UUID, and the
// next call returns it again.
TYPED_TEST(TrackedIdentityTest, ManyChangesGiveOneNewUuid) {
    TypeParam c;
    const auto first = c.GetUUID();
    c.push_back(1);
    c.push_back(2);
    c.pop_back();
    const auto renewed = c.GetUUID();
    EXPECT_NE(renewed, first);
    EXPECT_EQ(c.GetUUID(), renewed);
    EXPECT_FALSE(IsMarked(c));
}

// The unmarked copy stands on the left because == looks at the flag of its left operand only. With
// that flag clear it compares stored UUIDs, so the two count as equal although their contents
// already differ.
TYPED_TEST(TrackedIdentityTest, NeverAskedKeepsItsUuidThroughChanges) {
    TypeParam c;
    const TypeParam copy(c);  // remembers the original identity
    c.push_back(1);
    c.push_back(2);
    EXPECT_TRUE(copy == c);  // c's stored UUID is still the original until asked
    // Called for its effect: it replaces the stored UUID of c, after which the comparison fails.
    c.GetUUID();
    EXPECT_FALSE(copy == c);
}

TYPED_TEST(TrackedIdentityTest, CopyComparesEqualUntilItChanges) {
    TypeParam source("s", kOldTime);
    source.push_back(1);
    // Clears the flag left by push_back, so source starts with a settled UUID for the copy to
    // share.
    source.GetUUID();
    TypeParam copy(source);
    EXPECT_EQ(copy.Name(), "s");
    EXPECT_EQ(copy.GetModifiedTime(), source.GetModifiedTime());
    EXPECT_TRUE(copy == source);

    copy.push_back(2);
    EXPECT_FALSE(copy == source);  // the modified copy on the left
    EXPECT_TRUE(source == copy);   // the other side's flag is not consulted
    // Until this call the copy still stores the UUID it shares with source, which is why the
    // comparison above holds; now the two UUIDs differ.
    copy.GetUUID();
    EXPECT_FALSE(source == copy);
    EXPECT_EQ(source.size(), 1u);  // deep copy
}

// Copying takes the stored UUID but not the flag. The copy therefore keeps reporting the UUID from
// before the change, while source moves on to a new one, so call GetUUID on a modified collection
// before copying it if both should share an identity.
TYPED_TEST(TrackedIdentityTest, CopyOfModifiedCarriesStaleUuidWithClearFlag) {
    TypeParam source;
    const auto stale = source.GetUUID();
    source.push_back(1);
    TypeParam copy(source);
    EXPECT_FALSE(IsMarked(copy));
    EXPECT_EQ(copy.GetUUID(), stale);
    EXPECT_NE(source.GetUUID(), stale);
}

// Unlike the copy constructor, assignment has an existing flag to deal with and leaves it alone. A
// clean target takes over the source's UUID for good.
TYPED_TEST(TrackedIdentityTest, AssignmentCopiesIdentityButKeepsTargetFlag) {
    TypeParam source("src", kOldTime);
    const auto sourceUuid = source.GetUUID();

    TypeParam clean("clean");
    clean = source;
    EXPECT_EQ(clean.Name(), "src");
    EXPECT_EQ(clean.GetModifiedTime(), kOldTime);
    EXPECT_EQ(clean.GetUUID(), sourceUuid);

    TypeParam dirty("dirty");
    dirty.push_back(5);
    // The elements are replaced, but the flag set by push_back survives, so the next GetUUID
    // discards the UUID just copied and makes a new one.
    dirty = source;
    EXPECT_EQ(dirty.size(), 0u);
    EXPECT_TRUE(IsMarked(dirty));
    EXPECT_NE(dirty.GetUUID(), sourceUuid);
}

// The element must survive, so assignment may not empty the target before reading the source. The
// flag and time from push_back stay as they were.
TYPED_TEST(TrackedIdentityTest, SelfAssignmentChangesNothing) {
    TypeParam c("self", kOldTime);
    c.push_back(3);
    const std::time_t stamped = c.GetModifiedTime();
    auto& alias = c;
    c = alias;
    EXPECT_TRUE(IsMarked(c));
    EXPECT_EQ(c.size(), 1u);
    EXPECT_EQ(c.GetModifiedTime(), stamped);
    EXPECT_EQ(c.Name(), "self");
}

TYPED_TEST(TrackedIdentityTest, ModifiedTimeTextIsLocalTimeWithZone) {
    TypeParam c("t", 0);
    const std::string text = c.GetModifiedTimeText();
    EXPECT_FALSE(text.empty());
    // The exact text depends on the time zone and locale of the machine, so only its length is
    // checked.
    EXPECT_LT(text.size(), 80u);
    // An out-of-range time that localtime cannot represent gives an empty text, not garbage.
    TypeParam far("far", std::numeric_limits<std::time_t>::max());
    EXPECT_TRUE(far.GetModifiedTimeText().empty());
}

}  // namespace

// Every member must compile for the kinds of element the kit stores (values, strings, shared
// pointers), not only the members a test happens to call.
template class Nyx::TrackedDeque<int>;
// Explicit instantiation compiles the ordinary members of the class; a member that is itself a
// template is still compiled only where something calls it.
template class Nyx::TrackedList<std::string>;
// Shared pointers stand for elements whose copies refer to the same object, so copying such a list
// does not duplicate what its elements point to.
template class Nyx::TrackedList<std::shared_ptr<int>>;
