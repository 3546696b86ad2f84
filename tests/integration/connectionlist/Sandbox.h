#pragma once
// The world "a fresh user account": a private folder standing in for the data folder, the home
// and the temporary folder. Everything that touches the logging core or the environment runs in
// a child process (InChild), so each run starts with a fresh core and no test sees another's
// settings; the parent inspects the files afterwards.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace Nyx::Testing {

namespace fs = std::filesystem;

inline std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The lines of a text without their carriage returns, empty ones left out.
inline std::vector<std::string> NonEmptyLines(const std::string& text) {
    std::vector<std::string> lines;
    for (auto& line : Lines(text)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

class Sandbox : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "nyx-connectionlist-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
        data = root / "data";
        home = root / "home";
        tmp = root / "tmp";
        fs::create_directories(data);
        fs::create_directories(home);
        fs::create_directories(tmp);
        settings = data / "Orvane" / "Nyx_SDK";
    }
    void TearDown() override {
        std::error_code ec;
        fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(root, ec);
    }

    // The environment of a child: only ever the sandbox, never the real home.
    void Enter() const {
        ::setenv("XDG_DATA_HOME", data.c_str(), 1);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("TMPDIR", tmp.c_str(), 1);
        fs::current_path(root);
    }

    // Runs body in a child process with the sandbox's environment (after `env` has adjusted it),
    // its standard output and error going to root/output. The test fails when the child records
    // a failure, throws or dies; the child's output is shown then.
    void InChild(
        const std::function<void()>& body, const std::function<void()>& env = [] {}) const {
        std::fflush(stdout);
        std::fflush(stderr);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int code = 0;
            std::freopen((root / "output").c_str(), "w", stdout);
            std::freopen((root / "output").c_str(), "a", stderr);
            std::setvbuf(stdout, nullptr, _IONBF, 0);
            // The parent's failures so far are inherited; only the child's own count.
            const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
            const int before = result->total_part_count();
            try {
                Enter();
                env();
                body();
                for (int i = before; i < result->total_part_count(); ++i)
                    if (result->GetTestPartResult(i).failed()) code = 1;
            } catch (const std::exception& e) {
                std::printf("child threw: %s\n", e.what());
                code = 2;
            }
            std::fflush(stdout);
            std::fflush(stderr);
            ::_exit(code);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        const bool passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        EXPECT_TRUE(passed) << "child ended with status " << status << "; its output:\n"
                            << OutputText();
    }

    // What the child wrote to standard output and error (Boost.Log's fallback when the core has
    // no sink goes there).
    std::string OutputText() const { return ReadFile(root / "output"); }

    // Every log file in the temporary folder, oldest first, as one text.
    std::string LogText() const {
        std::set<fs::path> files;
        for (const auto& entry : fs::directory_iterator(tmp))
            if (entry.path().filename().string().rfind("nyxlog_", 0) == 0)
                files.insert(entry.path());
        std::string text;
        for (const auto& f : files) text += ReadFile(f);
        return text;
    }

    fs::path root, data, home, tmp, settings;
};

}  // namespace Nyx::Testing
