// The read-only in-memory SQLite VFS that serves the built-in hardware database.
#pragma once

#include <sqlite3.h>

#include <cstddef>

namespace Nyx {

namespace detail {
// The embedded database file, generated at build time from resources/hardware-db.sql.
extern const unsigned char kHardwareDbImage[];
extern const std::size_t kHardwareDbImageSize;
}  // namespace detail

constexpr const char* kMemVfsName = "readonly-mem-vfs";
constexpr const char* kHardwareDbName = "nyxhw-db";

/// Records the image the VFS serves as its main database file. Every open stores it again;
/// the values never change, so a file already open keeps reading valid memory.
void MemVfsSetImage(const void* address, sqlite3_int64 size);

/// Registers the VFS (not as the default) on the first call; later calls return 0. Safe when
/// several threads make the first call at once.
int MemVfsRegister();

/// How many times the VFS was handed to sqlite3_vfs_register in this process.
int MemVfsRegistrationCount();

}  // namespace Nyx
