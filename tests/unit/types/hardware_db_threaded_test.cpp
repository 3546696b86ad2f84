/*
 * Lets eight threads make the first open of the hardware database at the same moment and checks
 * that each gets a working connection while the VFS is registered once. Threads report in through
 * ready and spin until go is set, so the opens overlap as closely as possible.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "nyx/types/HardwareDatabase.h"
#include "types/MemVfs.h"

namespace {

TEST(HardwareDatabaseThreaded, ConcurrentFirstOpensRegisterOnce) {
    // The race exists only once per process: after any earlier open the test would prove nothing,
    // so it stops here.
    ASSERT_EQ(Nyx::MemVfsRegistrationCount(), 0)
        << "the VFS must not be registered before the race";
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<int> succeeded{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            ready.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            sqlite3* db = Nyx::OpenHardwareDatabase();
            // A failed open or query just leaves succeeded lower, and the main thread checks the
            // total after joining.
            if (db == nullptr) return;
            int rows = 0;
            auto count = [](void* n, int, char**, char**) -> int {
                ++*static_cast<int*>(n);
                return 0;
            };
            // 31233 is 0x7A01, a magic number with exactly one row.
            const int rc = sqlite3_exec(db, "SELECT Type, * FROM hwlist WHERE Magic = 31233", count,
                                        &rows, nullptr);
            sqlite3_close(db);
            if (rc == SQLITE_OK && rows == 1) succeeded.fetch_add(1);
        });
    }
    while (ready.load() < kThreads) std::this_thread::yield();
    go.store(true);
    for (auto& t : threads) t.join();
    EXPECT_EQ(succeeded.load(), kThreads);
    EXPECT_EQ(Nyx::MemVfsRegistrationCount(), 1);
}

}  // namespace
