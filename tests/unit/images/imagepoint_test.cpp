/*
 * Checks ImagePoint, which holds a FAP for each of four channels, two analogue sync levels and a
 * digital sync word. Channels are numbered from 1, while sync outputs are picked by an index from
 * 0. The tests cover construction, access by channel, the limits applied by the sync setter, and
 * an equality that leaves the sync data out.
 */
#include "nyx/data/ImagePoint.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using Nyx::FAP;
using Nyx::ImagePoint;
using Nyx::RFChannel;

// Four different values, so that a mix-up between channels shows in a comparison.
const FAP kA(10.0, 50.0, 90.0);
const FAP kB(20.0, 60.0, 180.0);
const FAP kC(30.0, 70.0, 270.0);
const FAP kD(40.0, 80.0, 0.0);

TEST(ImagePoint, Constructors) {
    struct Case {
        const char* what;
        ImagePoint point;
        FAP ch[4];
        float a1, a2;
        std::uint32_t dig;
    };
    // A single analogue level given with one FAP goes to both outputs, as 1.5 does here. The
    // digital word is kept in full, as 0xDEADBEEF shows.
    const Case cases[] = {
        {"default", ImagePoint(), {FAP(), FAP(), FAP(), FAP()}, 0.0f, 0.0f, 0},
        {"one FAP", ImagePoint(kA), {kA, kA, kA, kA}, 0.0f, 0.0f, 0},
        {"four FAPs", ImagePoint(kA, kB, kC, kD), {kA, kB, kC, kD}, 0.0f, 0.0f, 0},
        // The constructors store the analogue levels as given; only SetSyncAnlg limits them.
        {"one FAP with syncs", ImagePoint(kA, 1.5f, 7), {kA, kA, kA, kA}, 1.5f, 1.5f, 7},
        {"four FAPs with syncs",
         ImagePoint(kA, kB, kC, kD, -0.5f, 0.25f, 0xDEADBEEF),
         {kA, kB, kC, kD},
         -0.5f,
         0.25f,
         0xDEADBEEF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (int ch = 1; ch <= 4; ++ch)
            EXPECT_EQ(c.point.GetFAP(ch), c.ch[ch - 1]) << "channel " << ch;
        EXPECT_EQ(c.point.GetSyncAnlg(0), c.a1);
        EXPECT_EQ(c.point.GetSyncAnlg(1), c.a2);
        EXPECT_EQ(c.point.GetSyncDig(), c.dig);
    }
}

TEST(ImagePoint, ChannelAccess) {
    ImagePoint p(kA, kB, kC, kD);
    EXPECT_EQ(p.GetFAP(RFChannel()), kA) << "all channels reads channel 1";
    p.SetFAP(3, kA);
    EXPECT_EQ(p.GetFAP(3), kA);
    EXPECT_EQ(p.GetFAP(2), kB);
    EXPECT_EQ(p.GetFAP(4), kD);
    // A default RFChannel addresses all channels: writing through it sets the four of them,
    // although reading through it gives channel 1.
    p.SetFAP(RFChannel(), kC);
    for (int ch = 1; ch <= 4; ++ch) EXPECT_EQ(p.GetFAP(ch), kC);
    // GetFAP returns a reference on a non-const point, so assigning to the result changes the
    // stored channel.
    p.GetFAP(2) = kD;
    EXPECT_EQ(p.GetFAP(2), kD);
    p.SetAllFAP(kB);
    for (int ch = 1; ch <= 4; ++ch) EXPECT_EQ(p.GetFAP(ch), kB);
}

TEST(ImagePoint, AnalogueSyncIsLimitedBySetter) {
    struct Case {
        unsigned index;
        float value;
        int position;
        float stored;
    };
    // Even indexes reach the first output and odd ones the second, so 2 lands on 0 and both 3 and
    // 5 land on 1. Values are limited to the range 0 to 1: 1.5 is stored as 1 and -0.25 as 0.
    const Case cases[] = {
        {2, 1.5f, 0, 1.0f}, {1, -0.25f, 1, 0.0f}, {0, 0.5f, 0, 0.5f},
        {3, 1.0f, 1, 1.0f}, {5, 0.0f, 1, 0.0f},
    };
    for (const Case& c : cases) {
        // Both outputs start at 0.75, a value no case stores, so a write to the wrong one is
        // noticed.
        ImagePoint p(kA, 0.75f, 0);
        p.SetSyncAnlg(c.index, c.value);
        EXPECT_EQ(p.GetSyncAnlg(c.position), c.stored) << "index " << c.index;
        EXPECT_EQ(p.GetSyncAnlg(1 - c.position), 0.75f) << "the other output is untouched";
    }
    ImagePoint p;
    p.SetSyncAnlg(0, std::numeric_limits<float>::quiet_NaN());
    // NaN is neither below 0 nor above 1 and passes through the limit unchanged, so code reading
    // the level can meet it.
    EXPECT_TRUE(std::isnan(p.GetSyncAnlg(0)));
    p.SetSyncAnlg(1, 0.5f);
    EXPECT_EQ(p.GetSyncAnlg(3), 0.5f) << "index 3 is the second output";
    p.SetSyncDig(0x12345678u);
    EXPECT_EQ(p.GetSyncDig(), 0x12345678u);
}

TEST(ImagePoint, EqualityComparesTheChannelsOnly) {
    EXPECT_EQ(ImagePoint(kA, kB, kC, kD, 0.1f, 0.2f, 1), ImagePoint(kA, kB, kC, kD, 0.9f, 0.8f, 2));
    FAP nudged = kC;
    // The smallest possible step in one phase makes the points unequal, which shows that the
    // comparison is exact and has no tolerance.
    nudged.phase = std::nextafter(270.0, 271.0);
    EXPECT_NE(ImagePoint(kA, kB, kC, kD), ImagePoint(kA, kB, nudged, kD));
    // NaN differs from itself, so a point holding one does not equal even itself and cannot be
    // found by comparison.
    const ImagePoint nan(FAP(std::numeric_limits<double>::quiet_NaN(), 0.0, 0.0));
    EXPECT_FALSE(nan == nan);
}

}  // namespace
