/*
 * Checks what an image group keeps and what it renews when it is edited, cleared and copied. The
 * group owns its images and one sequence, whose entries are shared pointers and whose termination
 * can name another sequence. The UUIDs serve as the sign of change: the tests read one, act on the
 * group and compare. The last test changes the process's time zone to check how the created time
 * is printed, and puts it back.
 */
#include "nyx/data/ImageGroup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "nyx/data/ImageSequenceEntry.h"

namespace {

using namespace Nyx;

const ImagePoint kP(FAP(10.0, 50.0, 0.0));

TEST(ImageGroup, Defaults) {
    const ImageGroup g("group", 100, 200);
    EXPECT_EQ(g.Name(), "group");
    EXPECT_EQ(g.Size(), 0u);
    EXPECT_EQ(g.GetCreatedTime(), 100);
    EXPECT_EQ(g.GetModifiedTime(), 200);
    EXPECT_EQ(g.GetSequence().Name(), "[no name]");
    EXPECT_EQ(g.GetSequence().size(), 0u);
    EXPECT_EQ(g.GetSequence().GetTerminationAction(), 0);
    EXPECT_EQ(g.GetSequence().GetTerminationValue(), 0);
    EXPECT_EQ(g.GetSequence().GetTerminationTarget(), nullptr);
    EXPECT_EQ(g.Author(), "Nobody");
    EXPECT_EQ(g.Company(), "No Company");
    EXPECT_EQ(g.Revision(), "1");
    EXPECT_EQ(g.Description(), "No Description");
}

TEST(ImageGroup, ImageOperationsAndClear) {
    // Declared before the group, so it outlives the plain pointer that the group's sequence keeps
    // to it.
    const ImageSequence next;
    ImageGroup g("g", 0, 0);
    g.AddImage(Image(2, kP, "a"));
    g.AddImage(Image(1, kP, "c"));
    // Inserting before position 1 gives a, b, c, and the iterator returned stands on the new
    // image.
    auto it = g.Insert(g.cbegin() + 1, Image(3, kP, "b"));
    EXPECT_EQ(it->Name(), "b");
    ASSERT_EQ(g.Size(), 3u);
    EXPECT_EQ(g[2].Name(), "c");
    // Erase returns the image after the removed one, so removing a leaves it on b.
    it = g.Erase(g.cbegin());
    EXPECT_EQ(it->Name(), "b");
    EXPECT_EQ(g.Size(), 2u);

    g.GetSequence().push_back(std::make_shared<ImageSequenceEntry>(g[0], 0, 1));
    g.GetSequence().OnTermination(9, &next);
    const auto sequenceUuid = g.GetSequence().GetUUID();
    // Clearing empties the images and the sequence and gives the sequence a new UUID, but its
    // termination action and target stay.
    g.Clear();
    EXPECT_EQ(g.Size(), 0u);
    EXPECT_EQ(g.GetSequence().size(), 0u);
    EXPECT_NE(g.GetSequence().GetUUID(), sequenceUuid);
    EXPECT_EQ(g.GetSequence().GetTerminationAction(), 9);
    EXPECT_EQ(g.GetSequence().GetTerminationTarget(), &next);
}

TEST(ImageGroup, UuidFollowsTheImagesOnly) {
    ImageGroup g("g", 0, 0);
    const auto uuid = g.GetUUID();
    g.Description() = "changed";
    g.Author() = "someone";
    g.GetSequence().OnTermination(2, 0);
    g.GetSequence().push_back(std::make_shared<ImageSequenceEntry>());
    EXPECT_EQ(g.GetUUID(), uuid);
    g.AddImage(Image("img"));
    EXPECT_NE(g.GetUUID(), uuid);
}

TEST(ImageGroup, CopiesCarryEverything) {
    ImageGroup g("g", 1234, 5678);
    g.Author() = "Ada";
    g.Company() = "Works";
    g.Revision() = "7";
    g.Description() = "d";
    g.AddImage(Image(2, kP, "img"));
    auto entry = std::make_shared<ImageSequenceEntry>(g[0], 0, 1);
    g.GetSequence().push_back(entry);
    g.GetSequence().OnTermination(5, 3);
    const auto uuid = g.GetUUID();

    const ImageGroup copy(g);
    ImageGroup assigned("other", 1, 1);
    // Assignment replaces the identity too: the name "other" and created time 1 give way to "g"
    // and 1234.
    assigned = g;
    const ImageGroup* const copies[] = {&copy, &assigned};
    for (const ImageGroup* c : copies) {
        EXPECT_EQ(c->Name(), "g");
        EXPECT_EQ(c->Author(), "Ada");
        EXPECT_EQ(c->Company(), "Works");
        EXPECT_EQ(c->Revision(), "7");
        EXPECT_EQ(c->Description(), "d");
        EXPECT_EQ(c->GetCreatedTime(), 1234);
        // Compared with the source as it stands now, not with the 5678 it was built with.
        EXPECT_EQ(c->GetModifiedTime(), g.GetModifiedTime());
        EXPECT_EQ(c->GetUUID(), uuid);
        ASSERT_EQ(c->Size(), 1u);
        EXPECT_EQ((*c)[0].Size(), 2u);
        ASSERT_EQ(c->GetSequence().size(), 1u);
        // The same pointer, not an equal entry: copies of a group share their sequence entries, so
        // a change made through one shows in the others.
        EXPECT_EQ(c->GetSequence().cbegin()->get(), entry.get());
        EXPECT_EQ(c->GetSequence().GetTerminationValue(), 3);
    }
}

TEST(ImageGroup, CreatedTimeFormatIsLocalTime) {
    const char* old = std::getenv("TZ");
    // Copied because setenv may invalidate the text that getenv returned; from here on, old serves
    // just to tell whether TZ was set.
    const std::string saved = old != nullptr ? old : "";
    setenv("TZ", "UTC", 1);
    // Makes the C library read TZ again after the change.
    tzset();
    EXPECT_EQ(ImageGroup("g", 0, 0).CreatedTimeFormat(), "Thu Jan  1 00:00:00 1970 UTC");
    // In TZ the sign counts westward, so CET-1 lies one hour east of UTC and time 0 prints as
    // 01:00.
    setenv("TZ", "CET-1", 1);
    tzset();
    EXPECT_EQ(ImageGroup("g", 0, 0).CreatedTimeFormat(), "Thu Jan  1 01:00:00 1970 CET");
    if (old != nullptr) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        // Unset and empty are different states of TZ, so a variable that was not set is removed,
        // not set to "".
        unsetenv("TZ");
    }
    tzset();
}

}  // namespace
