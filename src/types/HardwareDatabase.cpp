#include "nyx/types/HardwareDatabase.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "types/MemVfs.h"

namespace Nyx {
namespace {

// The image is read from many connections on many threads; atomics keep the repeated stores
// of the same values from racing with reads in other threads.
std::atomic<const unsigned char*> g_image{nullptr};
std::atomic<sqlite3_int64> g_imageSize{0};
std::atomic<int> g_registrations{0};
sqlite3_vfs* g_defaultVfs = nullptr;  // written once under g_registerOnce

struct MemFile {
    sqlite3_file base;  // first: SQLite sees a MemFile as an sqlite3_file
    int flags;
    const unsigned char* image;  // null for any file other than the main database
    sqlite3_int64 size;
};

int FileClose(sqlite3_file*) {
    return SQLITE_OK;
}

int FileRead(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
    const MemFile* f = reinterpret_cast<const MemFile*>(file);
    // Checked without forming offset + amount, which could overflow for a hostile offset.
    if (f->image == nullptr || offset < 0 || amount < 0 || offset > f->size ||
        amount > f->size - offset) {
        if (amount > 0) {
            std::memset(buffer, 0, static_cast<std::size_t>(amount));
        }
        return SQLITE_IOERR_SHORT_READ;
    }
    std::memcpy(buffer, f->image + offset, static_cast<std::size_t>(amount));
    return SQLITE_OK;
}

int FileWrite(sqlite3_file*, const void*, int, sqlite3_int64) {
    return SQLITE_READONLY;
}
int FileTruncate(sqlite3_file*, sqlite3_int64) {
    return SQLITE_READONLY;
}
int FileSync(sqlite3_file*, int) {
    return SQLITE_OK;
}

int FileSize(sqlite3_file* file, sqlite3_int64* size) {
    const MemFile* f = reinterpret_cast<const MemFile*>(file);
    *size = f->image != nullptr ? f->size : 0;
    return SQLITE_OK;
}

int FileLock(sqlite3_file*, int) {
    return SQLITE_OK;
}
int FileUnlock(sqlite3_file*, int) {
    return SQLITE_OK;
}

int FileCheckReservedLock(sqlite3_file*, int* result) {
    *result = 0;
    return SQLITE_OK;
}

// SQLITE_OK for every opcode, as the read-only image has nothing to configure; SQLite treats
// the pragmas it forwards here as handled.
int FileControl(sqlite3_file*, int, void*) {
    return SQLITE_OK;
}
int FileSectorSize(sqlite3_file*) {
    return 0;
}
int FileDeviceCharacteristics(sqlite3_file*) {
    return 0;
}

const sqlite3_io_methods kFileMethods = {1,  // iVersion: no shared memory, no memory mapping
                                         FileClose,
                                         FileRead,
                                         FileWrite,
                                         FileTruncate,
                                         FileSync,
                                         FileSize,
                                         FileLock,
                                         FileUnlock,
                                         FileCheckReservedLock,
                                         FileControl,
                                         FileSectorSize,
                                         FileDeviceCharacteristics,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         nullptr};

int VfsOpen(sqlite3_vfs*, const char*, sqlite3_file* file, int flags, int* outFlags) {
    MemFile* f = reinterpret_cast<MemFile*>(file);
    std::memset(f, 0, sizeof *f);
    f->base.pMethods = &kFileMethods;
    f->flags = flags;
    if ((flags & SQLITE_OPEN_MAIN_DB) != 0) {
        f->image = g_image.load(std::memory_order_acquire);
        f->size = g_imageSize.load(std::memory_order_acquire);
    }
    if (outFlags != nullptr) {
        *outFlags = flags;
    }
    return (flags & SQLITE_OPEN_READONLY) != 0 ? SQLITE_OK : SQLITE_ERROR;
}

int VfsDelete(sqlite3_vfs*, const char*, int) {
    return SQLITE_OK;
}

// No journal and no write-ahead log ever exists beside the image.
int VfsAccess(sqlite3_vfs*, const char*, int, int* result) {
    *result = 0;
    return SQLITE_OK;
}

int VfsFullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
    if (size <= 0) {
        return SQLITE_OK;
    }
    std::strncpy(out, name, static_cast<std::size_t>(size));
    out[size - 1] = '\0';
    return SQLITE_OK;
}

void* VfsDlOpen(sqlite3_vfs*, const char*) {
    return nullptr;
}
void VfsDlError(sqlite3_vfs*, int, char*) {}
void (*VfsDlSym(sqlite3_vfs*, void*, const char*))(void) {
    return nullptr;
}
void VfsDlClose(sqlite3_vfs*, void*) {}
int VfsRandomness(sqlite3_vfs*, int, char*) {
    return 0;
}
int VfsSleep(sqlite3_vfs*, int) {
    return 0;
}

// A query that asks for the current time gets the real one rather than whatever was in the
// caller's variable.
int VfsCurrentTime(sqlite3_vfs*, double* now) {
    if (g_defaultVfs != nullptr && g_defaultVfs->xCurrentTime != nullptr) {
        return g_defaultVfs->xCurrentTime(g_defaultVfs, now);
    }
    *now = 0.0;
    return SQLITE_ERROR;
}

sqlite3_vfs g_memVfs = {
    1,        // iVersion
    0,        // szOsFile, set at registration
    0,        // mxPathname, copied from the default VFS
    nullptr,  // pNext
    kMemVfsName,
    nullptr,  // pAppData
    VfsOpen,     VfsDelete,  VfsAccess,     VfsFullPathname, VfsDlOpen,      VfsDlError,
    VfsDlSym,    VfsDlClose, VfsRandomness, VfsSleep,        VfsCurrentTime,
    nullptr,  // xGetLastError (version 2 on)
    nullptr,     nullptr,    nullptr,       nullptr};

std::once_flag g_registerOnce;
int g_registerResult = SQLITE_OK;

}  // namespace

void MemVfsSetImage(const void* address, sqlite3_int64 size) {
    g_image.store(static_cast<const unsigned char*>(address), std::memory_order_release);
    g_imageSize.store(size, std::memory_order_release);
}

int MemVfsRegister() {
    std::call_once(g_registerOnce, [] {
        g_defaultVfs = sqlite3_vfs_find(nullptr);
        if (g_defaultVfs == nullptr) {
            g_registerResult = SQLITE_ERROR;
            return;
        }
        g_memVfs.mxPathname = g_defaultVfs->mxPathname;
        g_memVfs.szOsFile = static_cast<int>(sizeof(MemFile));
        g_registerResult = sqlite3_vfs_register(&g_memVfs, 0);
        g_registrations.fetch_add(1, std::memory_order_relaxed);
    });
    // 0 once registered; a registration that failed stays failed, as opening through an
    // unregistered VFS cannot work.
    return g_registerResult;
}

int MemVfsRegistrationCount() {
    return g_registrations.load(std::memory_order_relaxed);
}

sqlite3* OpenHardwareDatabase() {
    MemVfsSetImage(detail::kHardwareDbImage,
                   static_cast<sqlite3_int64>(detail::kHardwareDbImageSize));
    if (MemVfsRegister() != 0) {
        return nullptr;
    }
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(kHardwareDbName, &db, SQLITE_OPEN_READONLY, kMemVfsName);
    if (rc != SQLITE_OK) {
        sqlite3_close(db);
        return nullptr;
    }
    return db;
}

}  // namespace Nyx
