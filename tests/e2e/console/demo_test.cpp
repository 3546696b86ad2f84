// The demo script as a user runs it, with the programs of this build and the dialogue's answers
// on its standard input: it ends well and its closing summary shows what the simulated unit
// received, with the register writes tied to the answers only in the dialogue, and the kit's
// log; a test routine run through it, and a program of the user's own with its arguments.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "e2e/common/Netns.h"

namespace Nyx::ConsoleTesting {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs the demo with these options and answers; its exit status and everything it printed.
std::pair<int, std::string> RunDemo(const std::string& options, const std::string& input) {
    std::string pattern = ::testing::TempDir() + "nyx-demo-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return {-1, "mkdtemp failed"};
    const fs::path dir = pattern;
    std::ofstream(dir / "input") << input;

    // The time-out only bounds a demo that hangs; `timeout` ends its whole process group.
    const std::string command = "cd '" NYX_SOURCE_DIR "' && NYX_DEMO_APP='" NYX_CONSOLE_APP
                                "' NYX_DEMO_UNITSIM='" NYX_UNITSIM "' TMPDIR='" +
                                dir.string() + "' timeout 240 bash scripts/demo --no-setup " +
                                options + " <'" + (dir / "input").string() + "' >'" +
                                (dir / "output").string() + "' 2>&1";
    const int status = std::system(command.c_str());
    std::string out = ReadFile(dir / "output");
    std::error_code ec;
    fs::remove_all(dir, ec);
    return {status, std::move(out)};
}

TEST(Demo, SummaryShowsDiscoverySessionAndLabelledWrites) {
    if (!Testing::NetnsSkipReason().empty()) GTEST_SKIP() << Testing::NetnsSkipReason();
    // Unit 1; clock during image, trigger on, 5 kHz, 50 %, 90 degrees; then the key.
    const auto [status, out] = RunDemo("", "1\n1\n1\n5\n50\n90\nk\n");

    ASSERT_TRUE(WIFEXITED(status)) << out;
    ASSERT_EQ(WEXITSTATUS(status), 0) << out;
    const std::size_t summary = out.find("demo: what the simulated unit received");
    ASSERT_NE(summary, std::string::npos) << out;
    const std::string tail = out.substr(summary);
    for (const char* line : {
             "\n  discovery from 10.77.0.",
             "\n  session from 10.77.0.",
             " fc 17 W addr 0x0047 len 2 data 07 00   <- clock output mode and trigger answers\n",
             " fc 17 W addr 0x0036 len 2 data 08 00   <- clock speed, from the frequency answer\n",
             " fc 17 W addr 0x0031 len 2 data 20 4e   <- clock divider, from the frequency answer\n",
             " fc 17 W addr 0x0048 len 2 data 10 27   <- duty cycle answer\n",
             " fc 17 W addr 0x0049 len 2 data 88 13   <- clock phase answer\n",
         })
        EXPECT_NE(tail.find(line), std::string::npos) << line << "\n" << out;
    // Only the clock registers are marked.
    EXPECT_EQ(tail.find("fc 17 R addr 0x0000 len 2   <-"), std::string::npos) << out;
    EXPECT_NE(tail.find("demo: the kit logged no warning or error"), std::string::npos) << out;
}

TEST(Demo, RunsARoutineAndTheFastSequenceRoadReachesTheUnit) {
    if (!Testing::NetnsSkipReason().empty()) GTEST_SKIP() << Testing::NetnsSkipReason();
    const auto [status, out] = RunDemo("--test sequence-fast", "1\nk\n");

    ASSERT_TRUE(WIFEXITED(status)) << out;
    ASSERT_EQ(WEXITSTATUS(status), 0) << out;
    EXPECT_NE(out.find("Sequence Download took the fast road (sequence buffer by memory "
                       "transfer)\nTest routine sequence-fast: PASSED\n"),
              std::string::npos)
        << out;
    // The buffer create (23 or 27 bytes) and the commit; no entry went one by one.
    const std::size_t summary = out.find("demo: what the simulated unit received");
    ASSERT_NE(summary, std::string::npos) << out;
    const std::string tail = out.substr(summary);
    EXPECT_NE(tail.find(" fc 23 W addr 0x0000 len 23 ctx 0 (create) "), std::string::npos) << out;
    EXPECT_NE(tail.find(" fc 23 W addr 0x0000 len 5 ctx 2 (commit) "), std::string::npos) << out;
    EXPECT_EQ(tail.find(" fc 23 W addr 0x0001 "), std::string::npos) << out;
}

// The demo's own options and the simulated unit's mix in any order: the unit gets its own, the
// routine runs, and the controller without fast transfer takes the image as block writes.
TEST(Demo, OptionsGoInAnyOrder) {
    if (!Testing::NetnsSkipReason().empty()) GTEST_SKIP() << Testing::NetnsSkipReason();
    const auto [status, out] = RunDemo("--controller NyxC --test image", "1\nk\n");

    ASSERT_TRUE(WIFEXITED(status)) << out;
    ASSERT_EQ(WEXITSTATUS(status), 0) << out;
    EXPECT_NE(out.find("Image Verify Successful!\nTest routine image: PASSED\n"), std::string::npos)
        << out;
    const std::size_t summary = out.find("demo: what the simulated unit received");
    ASSERT_NE(summary, std::string::npos) << out;
    EXPECT_NE(out.find(" fc 18 W ", summary), std::string::npos) << out;
    // The routine's register writes are its own, not answers of the clock dialogue.
    EXPECT_EQ(out.find("<- ", summary), std::string::npos) << out;
    EXPECT_EQ(out.find("marked with the answers", summary), std::string::npos) << out;
}

// A program of the user's own gets the words after "--" (the simulated unit gets none of them),
// and the kit's log lines, the error of its refused save and the warning of its refused
// verification, are shown before the demo's folder goes.
TEST(Demo, ProgramTakesItsArgumentsAndItsLogIsShown) {
    if (!Testing::NetnsSkipReason().empty()) GTEST_SKIP() << Testing::NetnsSkipReason();
    const auto [status, out] =
        RunDemo("--program '" NYX_DEMO_PROGRAM "' -- /no-such-folder/p.xml 'two words'", "");

    ASSERT_TRUE(WIFEXITED(status)) << out;
    ASSERT_EQ(WEXITSTATUS(status), 0) << out;
    EXPECT_NE(out.find("argument 1: /no-such-folder/p.xml\nargument 2: two words\n"
                       "not saved: /no-such-folder/p.xml\nnot verified\n"),
              std::string::npos)
        << out;
    const std::size_t log = out.find("demo: the kit's log, its warnings and errors:\n");
    ASSERT_NE(log, std::string::npos) << out;
    EXPECT_NE(out.find("]: (error) File not saved: /no-such-folder/p.xml", log), std::string::npos)
        << out;
    EXPECT_NE(out.find("]: (warning) Tone Buffer Download: no verification, a tone buffer is not "
                       "read back",
                       log),
              std::string::npos)
        << out;
}

// A routine the console application does not know: its refusal, and no summary after it, since
// nothing reached the unit.
TEST(Demo, UnknownRoutineEndsWithTheApplicationsRefusal) {
    if (!Testing::NetnsSkipReason().empty()) GTEST_SKIP() << Testing::NetnsSkipReason();
    const auto [status, out] = RunDemo("--test nosuch", "1\nk\n");

    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 2) << out;
    EXPECT_NE(out.find("no test routine is named \"nosuch\""), std::string::npos) << out;
    EXPECT_EQ(out.find("demo: what the simulated unit received"), std::string::npos) << out;
    EXPECT_EQ(out.find("demo: the kit"), std::string::npos) << out;
}

// What cannot run is refused, saying why, before anything is built or started: words after
// "--" without a program (they are a program's), and a program that is missing or cannot run.
TEST(Demo, WhatCannotRunIsRefusedSayingWhy) {
    const struct {
        const char* options;
        const char* refusal;
    } cases[] = {
        {"-- --test image", "demo: the words after -- are the arguments of a program"},
        {"--program", "demo: --program needs a program to run\n"},
        {"--program /no/such/file",
         "demo: --program /no/such/file: the program is missing (no such file)\n"},
        {"--program no-such-program", "demo: --program no-such-program: the program is missing "
                                      "(no such file in " NYX_SOURCE_DIR ")\n"},
        {"--program README.md", "demo: --program README.md: not a program that can run"},
        {"--program scripts", "demo: --program scripts: not a program that can run"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        const auto [status, out] = RunDemo(c.options, "");
        ASSERT_TRUE(WIFEXITED(status)) << out;
        EXPECT_EQ(WEXITSTATUS(status), 2) << out;
        EXPECT_NE(out.find(c.refusal), std::string::npos) << out;
        EXPECT_EQ(out.find("demo: building"), std::string::npos) << out;
        EXPECT_EQ(out.find("demo: starting"), std::string::npos) << out;
    }
}

TEST(Demo, HelpListsTheOptionsAndRunsNothing) {
    const auto [status, out] = RunDemo("--help", "");

    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    EXPECT_NE(out.find("demo [--no-setup] [--test ROUTINE | --program PROGRAM]"), std::string::npos)
        << out;
    // Where the simulated unit's own options are listed, and how to use one already built.
    EXPECT_NE(out.find("tools/unitsim/app/unitsim --help"), std::string::npos) << out;
    EXPECT_NE(out.find("NYX_DEMO_UNITSIM"), std::string::npos) << out;
    EXPECT_EQ(out.find("demo: starting"), std::string::npos) << out;
}

}  // namespace
}  // namespace Nyx::ConsoleTesting
