/*
 * Exercises the small value types a tone is built from: frequencies, percentages, angles, the FAP
 * triple, the RF channel and EnhancedTone. Each test builds a value, reads it back through a cast
 * or getter and pins what happens at the edges. Out-of-range input is handled differently by type:
 * Percent clamps, RFChannel throws, while Frequency and Degrees keep what they are given. FAP
 * combines these rules, and EnhancedTone holds two FAPs without checking its other numbers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "nyx/types/EnhancedTone.h"
#include "nyx/types/ValueTypes.h"

namespace {

using namespace Nyx;

// NaN compares unequal even to itself, so the tests below need std::isnan or a negated comparison
// to check for it.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(Frequency, UnitsOnlyMatterGoingInAndOut) {
    const MHz mhz(1.5);
    // Casting to the base reference first selects the conversion to hertz, so 1.5 reads as
    // 1500000; the direct cast on the next line reads the same object in MHz.
    EXPECT_DOUBLE_EQ(static_cast<double>(static_cast<const Frequency&>(mhz)), 1500000.0);
    EXPECT_DOUBLE_EQ(static_cast<double>(mhz), 1.5);
    const kHz khz(100);
    EXPECT_DOUBLE_EQ(static_cast<double>(khz), 100.0);
    EXPECT_DOUBLE_EQ(static_cast<double>(Frequency(khz)), 100000.0);
    EXPECT_DOUBLE_EQ(static_cast<double>(Frequency(-5.0)), -5.0);  // no checks on frequencies

    // A Frequency handed to a unit class keeps its Hz value instead of being read in that unit.
    const Frequency hz(2500000.0);
    EXPECT_DOUBLE_EQ(static_cast<double>(MHz(hz)), 2.5);
    // Conversion between units goes through hertz: 1.5 MHz is 1500000 Hz, which reads as 1500 in
    // kHz.
    EXPECT_DOUBLE_EQ(static_cast<double>(kHz(mhz)), 1500.0);
}

TEST(Percent, ClampsToZeroToHundred) {
    struct Case {
        double in;
        double out;
    } const cases[] = {{-3, 0},
                       {250, 100},
                       {42.5, 42.5},
                       {0, 0},
                       {100, 100},
                       {101, 100},
                       {-std::numeric_limits<double>::infinity(), 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(static_cast<double>(Percent(c.in)), c.out);
        // Assigning a double must clamp just as construction does, so 250 has to end at 100 by
        // both routes.
        Percent assigned;
        assigned = c.in;
        EXPECT_EQ(static_cast<double>(assigned), c.out);
    }
    // NaN is neither below 0 nor above 100, so it passes through the clamp unchanged.
    EXPECT_TRUE(std::isnan(static_cast<double>(Percent(kNaN))));
}

TEST(Degrees, StoredUnwrapped) {
    // An angle is not reduced to one turn: 725 stays 725 and does not become 5.
    for (double d : {-90.0, 725.0, 1e6}) {
        EXPECT_EQ(static_cast<double>(Degrees(d)), d);
    }
}

TEST(FAP, ConstructionClampsAmplitudeOnlyAndComparesExactly) {
    const FAP defaults;
    EXPECT_EQ(static_cast<double>(defaults.freq), 0.0);
    EXPECT_EQ(static_cast<double>(defaults.ampl), 0.0);
    EXPECT_EQ(static_cast<double>(defaults.phase), 0.0);

    // Amplitude becomes a Percent, so 150 is cut to 100, while the plain 10 for frequency is taken
    // in MHz and reads back as 10.
    const FAP f(10, 150, 0);
    EXPECT_EQ(static_cast<double>(f.freq), 10.0);
    EXPECT_EQ(static_cast<double>(f.ampl), 100.0);

    EXPECT_EQ(FAP(80, 50, 30), FAP(MHz(80), Percent(50), Degrees(30)));
    // Equality has no tolerance, so a phase difference of 0.0001 is enough to make two values
    // differ.
    EXPECT_NE(FAP(80, 50, 30), FAP(80, 50, 30.0001));
    EXPECT_NE(FAP(80, 50, 30), FAP(80.5, 50, 30));

    const FAP nanPhase(80, 50, kNaN);
    const FAP copy = nanPhase;
    // A NaN phase makes even a copy unequal to its source, and != has to stay the exact opposite
    // of ==.
    EXPECT_FALSE(copy == nanPhase);
    EXPECT_TRUE(copy != nanPhase);
}

TEST(RFChannel, AcceptsOneToFourAndAll) {
    const RFChannel defaults;
    EXPECT_TRUE(defaults.IsAll());
    // The all setting also reads as 1 when cast to int, so callers must ask IsAll() to tell it
    // from channel 1.
    EXPECT_EQ(static_cast<int>(defaults), 1);

    struct Case {
        int in;
        bool valid;
    } const cases[] = {{1, true},  {2, true},  {3, true},   {4, true},    {RFChannel::all, true},
                       {0, false}, {5, false}, {-1, false}, {9321, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        if (c.valid) {
            const RFChannel ch(c.in);
            EXPECT_EQ(ch.IsAll(), c.in == RFChannel::all);
            EXPECT_EQ(static_cast<int>(ch), c.in == RFChannel::all ? 1 : c.in);
        } else {
            // The exception is caught by hand because its message is checked as well as its type.
            try {
                RFChannel ch(c.in);
                ADD_FAILURE() << "no exception";
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), "Invalid RF Channel Number");
            }
        }
    }
}

TEST(RFChannel, FailedAssignmentLeavesChannelOne) {
    RFChannel ch(3);
    // A rejected assignment does not keep the old value: channel 3 becomes 1 when 7 is refused.
    EXPECT_THROW(ch = 7, std::invalid_argument);
    EXPECT_FALSE(ch.IsAll());
    EXPECT_EQ(static_cast<int>(ch), 1);

    RFChannel all;
    EXPECT_THROW(all = 0, std::invalid_argument);
    EXPECT_FALSE(all.IsAll());
}

TEST(RFChannel, SteppingStopsAtTheEndsAndLeavesAllAlone) {
    struct Case {
        int start;
        int afterInc;
        int afterDec;
    } const cases[] = {
        {1, 2, 1}, {2, 3, 1}, {4, 4, 3}, {RFChannel::all, RFChannel::all, RFChannel::all}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start);
        RFChannel inc(c.start);
        const RFChannel before = inc++;
        // The integer checks cannot separate all from channel 1, since both read as 1, so each one
        // is paired with an IsAll() check.
        EXPECT_EQ(before.IsAll(), c.start == RFChannel::all);
        EXPECT_EQ(static_cast<int>(before), RFChannel(c.start));
        EXPECT_EQ(inc.IsAll(), c.afterInc == RFChannel::all);
        EXPECT_EQ(static_cast<int>(inc), static_cast<int>(RFChannel(c.afterInc)));

        RFChannel dec(c.start);
        --dec;
        EXPECT_EQ(dec.IsAll(), c.afterDec == RFChannel::all);
        EXPECT_EQ(static_cast<int>(dec), static_cast<int>(RFChannel(c.afterDec)));
    }

    std::string visited;
    RFChannel ch(1);
    // The postfix form returns the channel before the step, so six steps from 1 yield 1, 2, 3, 4
    // and then 4 twice more.
    for (int i = 0; i < 6; ++i) visited += std::to_string(static_cast<int>(ch++));
    EXPECT_EQ(visited, "123444");
}

TEST(EnhancedTone, DefaultsAreDefinedAndCopiesAreDeep) {
    const EnhancedTone tone;
    EXPECT_EQ(tone.GetStart(), FAP());
    EXPECT_EQ(tone.GetEnd(), FAP());
    EXPECT_EQ(tone.GetRampTime1().count(), 0.0);
    EXPECT_EQ(tone.GetRampTime2().count(), 0.0);
    EXPECT_EQ(tone.GetSteps(), 0);
    EXPECT_EQ(tone.GetMode(), 0);
    EXPECT_EQ(tone.GetDacOption(), 0);

    const EnhancedTone fromStart(FAP(50, 20, 10));
    EXPECT_EQ(fromStart.GetStart(), FAP(50, 20, 10));
    EXPECT_EQ(fromStart.GetSteps(), 0);

    // Values are stored as given, without validation.
    EnhancedTone full(FAP(50, 20, 10), FAP(60, 30, 20), Duration(0.5), Duration(1.25), 99, 7, -1);
    EnhancedTone copy(full);
    // The getters of a non-const tone return references, so these assignments change full itself;
    // the copy made earlier must keep 99 steps.
    full.GetSteps() = 3;
    full.GetEnd() = FAP(1, 1, 1);
    EXPECT_EQ(copy.GetSteps(), 99);
    EXPECT_EQ(copy.GetEnd(), FAP(60, 30, 20));
    EXPECT_EQ(copy.GetRampTime2(), Duration(1.25));
    EXPECT_EQ(copy.GetMode(), 7);
    EXPECT_EQ(copy.GetDacOption(), -1);

    copy = full;
    EXPECT_EQ(copy.GetSteps(), 3);
    // Assigning through a reference to the same object checks that self-assignment leaves the
    // contents intact.
    auto& self = copy;
    copy = self;
    EXPECT_EQ(copy.GetSteps(), 3);
}

}  // namespace
