// Where a compensation table lies in the synthesiser's memory and which tables fit there.
#include "transfers/CompensationLayout.h"

#include <gtest/gtest.h>

#include <boost/log/core.hpp>
#include <vector>

#include "nyx/device/FileSystemTable.h"
#include "nyx/connection/NyxSynthesiser.h"
#include "nyx/connection/NyxSystem.h"
#include "nyx/data/CompensationTable.h"

namespace {

using namespace Nyx;

// A namespace-scope const needs an initialiser, so the comma expression switches Boost.Log off,
// drops the returned value and yields true. This runs before main, hence before the first test can
// log.
const bool kLogOff = (boost::log::core::get()->set_logging_enabled(false), true);

// The global table (channel 0) packs 8 cells into a request at 8 address units per cell, so
// request 511 starts at cell 4088, address 32704. A channel table sends one cell per request; its
// cells lie 32 apart, offset by 8 for each channel below it. Channel 2, request 1023 gives 1023 *
// 32 + 8 = 32744.
TEST(CompensationLayout, AddressesOfGlobalAndChannelTables) {
    struct Case {
        int channel;
        std::size_t cells;
        std::size_t requests;
        std::vector<std::pair<std::size_t, uint32_t>> requestAddress;  // request, address
    } const cases[] = {
        {0, 4096, 512, {{0, 0}, {1, 64}, {511, 32704}}},
        {2, 1024, 1024, {{0, 8}, {1, 40}, {2, 72}, {1023, 32744}}},
        {4, 1024, 1024, {{0, 24}, {1, 56}}},
        {0, 12, 2, {{1, 64}}},  // a short last request
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channel);
        const CompensationLayout layout{c.channel, c.cells};
        EXPECT_EQ(layout.Requests(), c.requests);
        EXPECT_TRUE(layout.Fits());
        for (const auto& [r, address] : c.requestAddress)
            EXPECT_EQ(layout.Address(layout.FirstCell(r)), address) << r;
    }
}

// Addresses are 16-bit: the deepest table that fits ends exactly at the top; one cell more
// would wrap onto the table's own first cells.
TEST(CompensationLayout, TablesBeyondTheSixteenBitAddressDoNotFit) {
    // The limit is 65536. The global table reaches it at 8192 * 8; channel 4 reaches it with cell
    // 2047, at 2047 * 32 + 24 = 65528, plus the cell's own 8. An empty table counts as fitting.
    struct Case {
        int channel;
        std::size_t cells;
        bool fits;
    } const cases[] = {{0, 8192, true},  {0, 8193, false}, {0, 16384, false},
                       {1, 2048, true},  {4, 2048, true},  {4, 2049, false},
                       {0, 0, true}};
    for (const auto& c : cases) {
        // The extra parentheses keep the macro from splitting its arguments at the comma inside
        // the braces.
        EXPECT_EQ((CompensationLayout{c.channel, c.cells}.Fits()), c.fits)
            << c.channel << " " << c.cells;
    }
}

TEST(CompensationLayout, RequestBytesAreTheCellsDeviceEncodings) {
    NyxSystem system;
    system.SetSynthesiser(
        NyxSynthesiser("S", "", NyxSynthesiser::Capabilities(), FWVersion(), {}, nullptr));
    CompensationTable table(4, MHz(0.0), MHz(250.0));  // 16 cells
    // Each cell gets its own values, so bytes taken from a wrong cell would differ.
    for (std::size_t i = 0; i < table.Size(); ++i)
        table[i] = CompensationPoint(Percent(static_cast<double>(i)), Degrees(2.0 * static_cast<double>(i)),
                                     static_cast<uint32_t>(i), 0.5);
    const CompensationLayout global{0, table.Size()};
    std::vector<uint8_t> expected;
    // Request 1 of a global table covers the second group of eight cells, 8 to 15.
    for (std::size_t i = 8; i < 16; ++i) table.AppendDeviceEncoding(system, i, expected);
    EXPECT_EQ(global.RequestBytes(system, table, 1), expected);
    const CompensationLayout one{3, table.Size()};
    expected.clear();
    // In a channel table the request number is the cell number, so request 5 holds the encoding of
    // cell 5 alone.
    table.AppendDeviceEncoding(system, 5, expected);
    EXPECT_EQ(one.RequestBytes(system, table, 5), expected);
}

}  // namespace
