#include "nyx/data/ToneBuffer.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using namespace Nyx;

const ImagePoint kFill(FAP(20.0, 40.0, 90.0));

TEST(ToneBuffer, HoldsExactly256Points) {
    const ToneBuffer plain("plain");
    const ToneBuffer filled(kFill, "filled");
    EXPECT_EQ(plain.Size(), 256u);
    EXPECT_EQ(plain.cend() - plain.cbegin(), 256);
    EXPECT_EQ(plain.Name(), "plain");
    EXPECT_EQ(plain[255], ImagePoint());
    EXPECT_EQ(filled[0], kFill);
    EXPECT_EQ(filled[255], kFill);
    EXPECT_THROW(plain[256], std::out_of_range);
    EXPECT_NE(plain.GetUUID(), filled.GetUUID());
}

TEST(ToneBuffer, UuidRenewedOnceAfterIndexedChange) {
    ToneBuffer b("b");
    const auto first = b.GetUUID();
    EXPECT_EQ(b.GetUUID(), first);

    b[5] = kFill;
    const auto second = b.GetUUID();
    EXPECT_NE(second, first);
    EXPECT_EQ(b.GetUUID(), second);

    // Refused indexes mark the buffer all the same.
    EXPECT_THROW(b[256], std::out_of_range);
    const auto third = b.GetUUID();
    EXPECT_NE(third, second);

    // Const access, iteration and renaming leave the identity alone.
    const ToneBuffer& view = b;
    (void)view[7];
    for (ImagePoint& p : b) p.SetSyncDig(1);
    b.Name() = "renamed";
    EXPECT_EQ(b.GetUUID(), third);
}

TEST(ToneBuffer, CopiesAndEquality) {
    ToneBuffer source(kFill, "src");
    const auto uuid = source.GetUUID();

    const ToneBuffer copy(source);
    EXPECT_EQ(copy.GetUUID(), uuid);
    EXPECT_TRUE(copy == source);
    EXPECT_EQ(copy.Name(), "src");

    // An assignment keeps the target's changed mark: its next UUID is a new one.
    ToneBuffer target("target");
    target[0] = kFill;
    target = source;
    EXPECT_TRUE(target == source);
    EXPECT_NE(target.GetUUID(), uuid);

    // A fresh copy starts unmarked and reports the source's UUID.
    ToneBuffer clean("clean");
    clean = source;
    EXPECT_EQ(clean.GetUUID(), uuid);

    ToneBuffer renamed(source);
    renamed.Name() = "other";
    EXPECT_FALSE(renamed == source);
    ToneBuffer retoned(source);
    retoned[200].GetFAP(3).phase = 91.0;
    EXPECT_FALSE(retoned == source);
    ToneBuffer resynced(source);
    resynced[200].SetSyncDig(3);  // sync values take no part in point equality
    EXPECT_TRUE(resynced == source);
}

}  // namespace
