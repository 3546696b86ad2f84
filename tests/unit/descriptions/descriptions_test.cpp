/*
 * Checks the value types that describe a controller, a synthesiser and its option, all built in
 * memory. Default objects must report themselves as invalid yet still give usable capabilities.
 * Built objects are then copied, assigned and self-assigned, and the results must carry each
 * checked value and stay independent of their source.
 */
#include <gtest/gtest.h>

#include <boost/log/core.hpp>
#include <iterator>
#include <string>
#include <vector>

#include "nyx/connection/NyxController.h"
#include "nyx/connection/NyxSynthesiser.h"
#include "nyx/data/ImageTable.h"
#include "nyx/device/FileSystemTable.h"

namespace {

using namespace Nyx;

const bool kLogOff = (boost::log::core::get()->set_logging_enabled(false), true);

TEST(Descriptions, DefaultController) {
    const NyxController c;
    EXPECT_FALSE(c.IsValid());
    EXPECT_EQ(c.GetModel(), "Null");
    EXPECT_EQ(c.GetDescription(), "Invalid");
    // A major of -1 stands for firmware that has not been identified; 0 would be a real version
    // number.
    EXPECT_EQ(c.GetVersion().major, -1);
    EXPECT_TRUE(c.GetImageTable().empty());
    // An invalid controller still answers with default capabilities, so validity has to be asked
    // through IsValid().
    const NyxController::Capabilities caps = c.GetCapabilities();
    EXPECT_EQ(caps.nSynth, 1);
    EXPECT_FALSE(caps.FastTransfer);
    EXPECT_EQ(caps.MaxImageSize, 4096);
    EXPECT_FALSE(caps.SimultaneousPlayback);
    EXPECT_EQ(static_cast<double>(caps.MaxImageRate), 250.0);
    EXPECT_FALSE(caps.RemoteUpgrade);
    const std::vector<std::string> interfaces(c.GetInterfaces().begin(), c.GetInterfaces().end());
    EXPECT_EQ(interfaces, (std::vector<std::string>{"CS_RS422", "CS_ETH"}));
    EXPECT_EQ(c.GetInterfaces().Name(), "[no name]");
}

TEST(Descriptions, DefaultSynthesiser) {
    const NyxSynthesiser s;
    EXPECT_FALSE(s.IsValid());
    EXPECT_EQ(s.GetModel(), "Null");
    EXPECT_EQ(s.GetDescription(), "Invalid");
    EXPECT_EQ(s.GetOption(), nullptr);
    EXPECT_FALSE(s.GetFST().IsValid());
    const NyxSynthesiser::Capabilities c = s.GetCapabilities();
    EXPECT_EQ(static_cast<double>(c.MaxImageRate), 250.0);
    EXPECT_EQ(static_cast<double>(c.LowerFreq), 0.0);
    EXPECT_EQ(static_cast<double>(c.UpperFreq), 250.0);
    EXPECT_EQ(static_cast<double>(c.SysClock), 500.0);
    // A quarter of the system clock: 500 / 4 = 125.
    EXPECT_EQ(static_cast<double>(c.SyncClock), 125.0);
    // The two arrays are matched by position, so a field added or moved here needs the same change
    // in the expected values.
    const int widths[] = {c.FreqBits,        c.AmplBits,       c.PhsBits,
                          c.LUTDepth,        c.LUTAmplBits,    c.LUTPhaseBits,
                          c.LUTSyncAnlgBits, c.LUTSyncDigBits, c.Channels};
    const int expected[] = {16, 10, 12, 12, 12, 14, 12, 12, 4};
    // The length comes from widths, so expected must hold at least as many values.
    EXPECT_TRUE(std::equal(std::begin(widths), std::end(widths), std::begin(expected)));
    EXPECT_FALSE(c.RemoteUpgrade);
    EXPECT_FALSE(c.ChannelComp);
}

TEST(Descriptions, SynthesiserOption) {
    struct Case {
        std::shared_ptr<NyxOption> given;
        const char* name;  // null: no option
    };
    // An option with an empty name counts as no option, just like a null pointer, so callers test
    // GetOption() for null and need not look at the name.
    const Case cases[] = {
        {std::make_shared<NyxOption>("FX2"), "FX2"},
        {std::make_shared<NyxOption>(""), nullptr},
        {nullptr, nullptr},
    };
    for (const Case& c : cases) {
        const NyxSynthesiser s("Nyx4", "d", {}, FWVersion(), FileSystemTable(), c.given);
        // Validity comes from being built with values; a missing option does not take it away.
        EXPECT_TRUE(s.IsValid());
        const auto option = s.GetOption();
        if (c.name == nullptr) {
            EXPECT_EQ(option, nullptr);
        } else {
            // Stops the test here if the option is null, since the next line dereferences it.
            ASSERT_NE(option, nullptr);
            EXPECT_EQ(option->GetName(), c.name);
        }
    }
    // The description holds its own copy of the option.
    auto given = std::make_shared<NyxOption>("FX2");
    const NyxSynthesiser s("Nyx4", "d", {}, FWVersion(), FileSystemTable(), given);
    *given = NyxOption("other");
    EXPECT_EQ(s.GetOption()->GetName(), "FX2");
}

TEST(Descriptions, ValuesCopyEverything) {
    // The values differ from the defaults on purpose (1 << 20 is 1048576, against 4096), so a
    // field missed by a copy would show up as its default.
    NyxController::Capabilities ccaps;
    ccaps.FastTransfer = true;
    ccaps.MaxImageSize = 1 << 20;
    ImageTable table;
    table.emplace_back(0, 0x1000, 4, 256, 0x8667, std::array<std::uint8_t, 16>{1}, "first");
    // The first word holds major in its high byte and minor in its low byte, so 0x0203 is version
    // 2.3; the second word is the revision, 70.
    const FWVersion version(std::vector<std::uint16_t>{0x0203, 70, 0, 0});
    const NyxController controller("NyxP", "ctrl", ccaps, version, table);

    NyxController copy(controller);
    // Starts out invalid, so the assignment has to replace existing values and not just fill a new
    // object.
    NyxController assigned;
    assigned = controller;
    for (const NyxController* c : {&copy, &assigned}) {
        EXPECT_TRUE(c->IsValid());
        EXPECT_EQ(c->GetModel(), "NyxP");
        EXPECT_EQ(c->GetDescription(), "ctrl");
        EXPECT_TRUE(c->GetCapabilities().FastTransfer);
        EXPECT_EQ(c->GetCapabilities().MaxImageSize, 1 << 20);
        EXPECT_EQ(c->GetVersion().revision, 70);
        ASSERT_EQ(c->GetImageTable().size(), 1u);
        EXPECT_EQ(c->GetImageTable().front().GetName(), "first");
        EXPECT_EQ(c->GetInterfaces().size(), 2u);
    }
    // A copy taken earlier keeps what it held when the source is replaced.
    assigned = NyxController();
    // Resetting one object must not reach the other, although both came from the same source.
    EXPECT_TRUE(copy.IsValid());
    EXPECT_FALSE(assigned.IsValid());
    {
        // Self-assignment through a reference, which the compiler does not flag.
        const auto& self = assigned;
        assigned = self;
    }
    EXPECT_EQ(assigned.GetModel(), "Null");

    NyxSynthesiser::Capabilities scaps;
    scaps.Channels = 2;
    FileSystemTable fst;
    // The slot is written in place and Recount() runs before the table is handed over; the copies
    // are then expected to count one entry.
    fst[0] = FileSystemTableEntry(15, 1024, 10, false, "FX2");
    fst.Recount();
    const NyxSynthesiser synth("Nyx4c", "synth", scaps, version, fst,
                               std::make_shared<NyxOption>("FX2"));
    NyxSynthesiser scopy(synth);
    NyxSynthesiser sassigned;
    sassigned = synth;
    for (const NyxSynthesiser* s : {&scopy, &sassigned}) {
        EXPECT_TRUE(s->IsValid());
        EXPECT_EQ(s->GetModel(), "Nyx4c");
        EXPECT_EQ(s->GetDescription(), "synth");
        EXPECT_EQ(s->GetCapabilities().Channels, 2);
        // The low byte of 0x0203.
        EXPECT_EQ(s->GetVersion().minor, 3);
        EXPECT_EQ(s->GetFST().GetCount(), 1);
        // Guards the dereference that follows.
        ASSERT_NE(s->GetOption(), nullptr);
        EXPECT_EQ(s->GetOption()->GetName(), "FX2");
    }
    {
        // Self-assignment through a reference, which the compiler does not flag.
        const auto& self = sassigned;
        sassigned = self;
    }
    // An assignment that released its own contents before reading the source would lose the model
    // here.
    EXPECT_EQ(sassigned.GetModel(), "Nyx4c");
}

TEST(Descriptions, OptionValues) {
    // A default option has the empty name that a synthesiser treats as no option.
    NyxOption none;
    EXPECT_EQ(none.GetName(), "");
    const NyxOption fx2("FX2");
    NyxOption copy(fx2);
    none = fx2;
    {
        // Self-assignment through a reference, which the compiler does not flag.
        const auto& self = none;
        none = self;
    }
    EXPECT_EQ(copy.GetName(), "FX2");
    EXPECT_EQ(none.GetName(), "FX2");
}

}  // namespace
