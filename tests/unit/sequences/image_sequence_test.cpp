/*
 * Checks a sequence as a list of shared entries plus a termination made of an action, a value and
 * a target pointer. Constructors and OnTermination set either the value or the target and leave
 * the other at zero or null. The UUID follows the list and not the termination. A copy takes over
 * the name, the termination and the UUID, and points to the same entries.
 */
#include "nyx/data/ImageSequence.h"

#include <gtest/gtest.h>

#include <memory>

#include "nyx/data/ImageSequenceEntry.h"
#include "nyx/data/ToneBuffer.h"
#include "nyx/data/ToneSequenceEntry.h"

namespace {

using namespace Nyx;

TEST(ImageSequence, Defaults) {
    const ImageSequence s;
    EXPECT_EQ(s.Name(), "[no name]");
    EXPECT_EQ(s.size(), 0u);
    EXPECT_EQ(s.GetTerminationAction(), 0);
    EXPECT_EQ(s.GetTerminationValue(), 0);
    EXPECT_EQ(s.GetTerminationTarget(), nullptr);

    const ImageSequence withValue(5, 3);
    EXPECT_EQ(withValue.GetTerminationAction(), 5);
    EXPECT_EQ(withValue.GetTerminationValue(), 3);
    EXPECT_EQ(withValue.GetTerminationTarget(), nullptr);

    const ImageSequence withTarget(6, &s);
    EXPECT_EQ(withTarget.GetTerminationAction(), 6);
    EXPECT_EQ(withTarget.GetTerminationValue(), 0);
    EXPECT_EQ(withTarget.GetTerminationTarget(), &s);
}

TEST(ImageSequence, TerminationRules) {
    const ImageSequence next;
    ImageSequence s;
    const auto uuid = s.GetUUID();

    s.OnTermination(7, &next);
    s.OnTermination(5, 3);
    EXPECT_EQ(s.GetTerminationAction(), 5);
    EXPECT_EQ(s.GetTerminationValue(), 3);
    EXPECT_EQ(s.GetTerminationTarget(), nullptr);

    s.OnTermination(7, &next);
    EXPECT_EQ(s.GetTerminationAction(), 7);
    EXPECT_EQ(s.GetTerminationValue(), 0);
    EXPECT_EQ(s.GetTerminationTarget(), &next);

    // The getters return references, so these writes change the termination without going through
    // OnTermination.
    s.GetTerminationValue() = 9;
    s.GetTerminationAction() = 2;
    // The termination is not part of the sequence's identity; its list is.
    EXPECT_EQ(s.GetUUID(), uuid);
    s.push_back(std::make_shared<ImageSequenceEntry>());
    EXPECT_NE(s.GetUUID(), uuid);
}

TEST(ImageSequence, CopiesShareEntriesAndTarget) {
    // The target is kept as a plain address, so next is declared first and outlives s and both
    // copies.
    const ImageSequence next;
    ImageSequence s(4, &next);
    s.Name() = "seq";
    s.push_back(std::make_shared<ImageSequenceEntry>());
    s.push_back(std::make_shared<ToneSequenceEntry>(ToneBuffer("t"), 1, 2));
    const auto uuid = s.GetUUID();

    const ImageSequence copy(s);
    ImageSequence assigned(1, 1);
    assigned = s;
    const ImageSequence* const copies[] = {&copy, &assigned};
    for (const ImageSequence* c : copies) {
        // The size has to match before the walk: a advances in step with b and would run past the
        // end of s if the copy were longer.
        ASSERT_EQ(c->size(), 2u);
        auto a = s.cbegin();
        for (auto b = c->cbegin(); b != c->cend(); ++a, ++b) EXPECT_EQ(a->get(), b->get());
        EXPECT_EQ(c->GetTerminationTarget(), &next);
        EXPECT_EQ(c->GetTerminationAction(), 4);
        EXPECT_EQ(c->GetTerminationValue(), 0);
        EXPECT_EQ(c->Name(), "seq");
        EXPECT_EQ(c->GetUUID(), uuid);
    }

    // A shared entry changed through one sequence is changed in the other.
    (*s.begin())->GetRepeats() = 42;
    EXPECT_EQ((*copy.cbegin())->GetRepeats(), 42);
}

}  // namespace
