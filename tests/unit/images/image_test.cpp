/*
 * Checks Image, a named list of points with an oscillator setting, a clock divide and a UUID. The
 * central rule is that the UUID stands for the points: changing them renews it, changing settings
 * or texts does not, and copies keep it until their own points change. The tests build images from
 * two fixed points and compare UUIDs taken before and after an operation.
 */
#include "nyx/data/Image.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using Nyx::FAP;
using Nyx::Image;
using Nyx::ImagePoint;

// The two points differ in their values, so a test can tell from a comparison which one ended up
// at an index.
const ImagePoint kP(FAP(10.0, 50.0, 0.0));
const ImagePoint kQ(FAP(20.0, 60.0, 90.0));

TEST(Image, ConstructorDefaults) {
    const Image source(3, kQ, "source");
    struct Case {
        const char* what;
        Image image;
        std::size_t points;
        double intOscHz;
        int clkDiv;
    };
    // The type of the argument before the name picks the constructor: a plain integer sets the
    // clock divide, a frequency sets the oscillator. What is not given falls back to 100 kHz and a
    // divide of 1, and the description starts as "image".
    const Case cases[] = {
        {"name", Image("a"), 0, 100000.0, 1},
        {"count and point", Image(4, kP, "a"), 4, 100000.0, 1},
        {"with a clock divide", Image(4, kP, 5, "a"), 4, 100000.0, 5},
        {"with an oscillator", Image(4, kP, Nyx::kHz(50), "a"), 4, 50000.0, 1},
        {"range", Image(source.cbegin(), source.cend(), "a"), 3, 100000.0, 1},
        {"range with a clock divide", Image(source.cbegin(), source.cend(), 7, "a"), 3, 100000.0,
         7},
        {"range with an oscillator", Image(source.cbegin(), source.cend(), Nyx::MHz(1), "a"), 3,
         1000000.0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.image.Size(), c.points);
        EXPECT_EQ(static_cast<double>(c.image.GetIntOsc()), c.intOscHz);
        EXPECT_EQ(c.image.GetClkDiv(), c.clkDiv);
        EXPECT_EQ(c.image.Description(), "image");
        EXPECT_EQ(c.image.Name(), "a");
    }
    // Starting one past the beginning gives an image of the two remaining points.
    const Image range(source.cbegin() + 1, source.cend(), "r");
    EXPECT_EQ(range[0], kQ);
}

TEST(Image, SettingsLeaveTheUuidAlone) {
    Image image(2, kP, "img");
    const auto before = image.GetUUID();
    image.SetIntOsc(Nyx::kHz(10));
    image.SetClkDiv(3);
    // Description and Name return references, so text is changed by assignment, and that too must
    // leave the UUID as it was.
    image.Description() = "moved";
    image.Name() = "renamed";
    EXPECT_EQ(image.GetUUID(), before);
    EXPECT_EQ(static_cast<double>(image.GetIntOsc()), 10000.0);
    EXPECT_EQ(image.GetClkDiv(), 3);
    EXPECT_EQ(image.Description(), "moved");
}

// The operations are held as functions so that each one runs on a fresh image of three points and
// a failure is traced to its name.
TEST(Image, EveryPointChangeRenewsTheUuid) {
    const std::pair<const char*, std::function<void(Image&)>> changes[] = {
        {"AddPoint", [](Image& i) { i.AddPoint(kQ); }},
        {"Insert one", [](Image& i) { i.Insert(i.cbegin(), kQ); }},
        {"Insert count", [](Image& i) { i.Insert(i.cend(), 2, kQ); }},
        {"Insert range", [](Image& i) { i.Insert(i.cbegin(), i.cbegin(), i.cend()); }},
        {"Erase one", [](Image& i) { i.Erase(i.cbegin()); }},
        {"Erase range", [](Image& i) { i.Erase(i.cbegin(), i.cend()); }},
        {"Clear", [](Image& i) { i.Clear(); }},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.first);
        Image image(3, kP, "img");
        const auto before = image.GetUUID();
        change.second(image);
        const auto after = image.GetUUID();
        EXPECT_NE(after, before);
        // Reading the UUID a second time must give the same value, so a renewal made afresh on
        // each read would fail here.
        EXPECT_EQ(image.GetUUID(), after) << "renewed once per change";
    }
}

TEST(Image, PointOperations) {
    Image image("img");
    image.AddPoint(kP);
    image.AddPoint(kP);
    // Insert returns an iterator to the new point, here index 1, and the order becomes kP, kQ, kP.
    auto it = image.Insert(image.cbegin() + 1, kQ);
    EXPECT_EQ(it - image.begin(), 1);
    EXPECT_EQ(image[1], kQ);
    // A range taken from the image itself.
    image.Insert(image.cend(), image.cbegin(), image.cend());
    // Appending the image to itself doubles the three points to kP, kQ, kP, kP, kQ, kP, so the
    // second kQ is at index 4. The source range must be read correctly even though the insertion
    // may reallocate the storage it points into.
    ASSERT_EQ(image.Size(), 6u);
    EXPECT_EQ(image[4], kQ);
    // Erase returns the position after the removed point, which is index 1 again; five points
    // remain, and removing the first two then leaves three.
    it = image.Erase(image.cbegin() + 1);
    EXPECT_EQ(it - image.begin(), 1);
    EXPECT_EQ(image.Size(), 5u);
    it = image.Erase(image.cbegin(), image.cbegin() + 2);
    EXPECT_EQ(it, image.begin());
    EXPECT_EQ(image.Size(), 3u);
    image.Clear();
    EXPECT_EQ(image.Size(), 0u);
}

TEST(Image, CopiesCarryIdentityAndSettings) {
    Image image(2, kP, 4, "img");
    image.SetIntOsc(Nyx::kHz(20));
    image.Description() = "desc";
    const auto uuid = image.GetUUID();

    const Image copy(image);
    EXPECT_EQ(copy.GetUUID(), uuid);
    EXPECT_EQ(copy.Size(), 2u);
    EXPECT_EQ(copy.GetClkDiv(), 4);
    EXPECT_EQ(static_cast<double>(copy.GetIntOsc()), 20000.0);
    EXPECT_EQ(copy.Description(), "desc");
    EXPECT_EQ(copy.Name(), "img");

    Image assigned("other");
    // Assignment replaces the target's own UUID and settings with those of the source, as copy
    // construction does.
    assigned = image;
    EXPECT_EQ(assigned.GetUUID(), uuid);
    EXPECT_EQ(assigned.GetClkDiv(), 4);
    EXPECT_EQ(assigned.Description(), "desc");
    {
        // Self-assignment through a reference, which the compiler does not flag.
        const auto& self = assigned;
        assigned = self;
    }
    EXPECT_EQ(assigned.GetUUID(), uuid);

    // Copies are deep: changing the copy leaves the original's points and settings.
    assigned.AddPoint(kQ);
    // Of these two changes the added point is the one that gives assigned a new UUID; the checks
    // below confirm that image keeps its own.
    assigned.SetClkDiv(9);
    EXPECT_EQ(image.Size(), 2u);
    EXPECT_EQ(image.GetClkDiv(), 4);
    EXPECT_EQ(image.GetUUID(), uuid);
}

}  // namespace
