// Snapshot: the last good cache on disk, so a node restarted while its
// database is down can serve what it served before.
//
// File format (integers little-endian):
//   "VNTRSNAP"                 8 bytes
//   format version             u32 (kSnapshotVersion)
//   write time                 i64, unix seconds
//   entry count                u64
//   per entry: key length u32, key bytes, value length u32, value bytes
//   checksum                   u64, snapshotChecksum of every byte before it
//
// Write replaces the file atomically (temporary file in the same folder,
// fsync, rename, fsync of the folder), so a reader sees the old file or the
// new one, never a part. Read refuses any file that is not exactly one whole
// snapshot of this version.
//
// Thread-safety: free functions; concurrent Writes to one path are not
// supported (the wrapper runs one at a time).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "app/server/cache/mapcache/mapcache.h"
#include "library/error/error.h"
#include "library/hash/fnv.h"

namespace vantor::cache {

inline constexpr char kSnapshotMagic[8] = {'V', 'N', 'T', 'R', 'S', 'N', 'A', 'P'};
inline constexpr uint32_t kSnapshotVersion = 1;

// 64-bit FNV-1a taken over 8-byte little-endian words (the tail zero-padded),
// continuing from `h`: every step is a bijection of the state, so a change
// to any single word always changes the result.
uint64_t snapshotChecksum(std::string_view bytes, uint64_t h = hash::kFNV64Basis);

// Writes every entry of `cache` to `path`, stamped with `writtenAt` (unix
// seconds). `stop` (may be empty) is polled between shards; when it returns
// true the write is abandoned, the temporary file removed, and an error
// returned. Errors name the failing step and the OS reason.
Error WriteSnapshot(const std::string& path, mapcache::MapCache& cache, int64_t writtenAt,
                    const std::function<bool()>& stop = {});

// A snapshot read back: a new cache with its entries and its write time.
struct Snapshot {
  mapcache::MapCachePtr cache;
  int64_t writtenAt = 0;
};

// Reads and checks the snapshot at `path`. Errors say why it was refused
// (cannot be read, bad magic, other version, truncated, checksum mismatch).
Result<Snapshot> ReadSnapshot(const std::string& path);

}  // namespace vantor::cache
