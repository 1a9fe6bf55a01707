#include "app/server/cache/snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <utility>

#include "library/hash/fnv.h"
#include "library/sys/atomic_file.h"
#include "library/sys/sys.h"
#include "library/sys/unique_fd.h"

namespace vantor::cache {
namespace {

constexpr size_t kHeaderSize = 8 + 4 + 8 + 8;
constexpr size_t kCountOffset = 8 + 4 + 8;
constexpr size_t kFlushAt = 4 << 20;  // buffered bytes written out at a time

Error osError(std::string_view what, const std::string& path, int e = errno) {
  return Error::New(std::string(what) + " " + path + ": " + std::strerror(e));
}

void putU32(std::string& out, uint32_t v) {
  char b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(v >> (8 * i));
  out.append(b, 4);
}

void putU64(std::string& out, uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
  out.append(b, 8);
}

uint64_t getU(const char* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(p[i])) << (8 * i);
  return v;
}

bool preadAll(int fd, char* p, size_t n, off_t off) {
  while (n > 0) {
    ssize_t r = ::pread(fd, p, n, off);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (r == 0) errno = EIO;
      return false;
    }
    p += r;
    n -= static_cast<size_t>(r);
    off += r;
  }
  return true;
}

// Streams the checksum over word-aligned chunks; the last chunk may be ragged.
class Hasher {
 public:
  void add(std::string_view b) { h_ = snapshotChecksum(b, h_); }
  uint64_t sum() const { return h_; }

 private:
  uint64_t h_ = hash::kFNV64Basis;
};

}  // namespace

uint64_t snapshotChecksum(std::string_view bytes, uint64_t h) {
  const char* p = bytes.data();
  size_t n = bytes.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    h = hash::FNV1a_64Word(h, w);
  }
  if (n > 0) h = hash::FNV1a_64Word(h, getU(p, static_cast<int>(n)));
  return h;
}

namespace {

// Writes the header, every entry, the count and the checksum to `fd` (the
// temporary file, open for reading and writing). Returns 0, or the errno of
// the call that failed with its name in *op (ECANCELED and *op null when
// `stop` said to stop).
int writeBody(int fd, mapcache::MapCache& cache, int64_t writtenAt,
              const std::function<bool()>& stop, const char** op) {
  std::string buf;
  buf.reserve(kFlushAt + (1 << 16));
  buf.append(kSnapshotMagic, sizeof kSnapshotMagic);
  putU32(buf, kSnapshotVersion);
  putU64(buf, static_cast<uint64_t>(writtenAt));
  putU64(buf, 0);  // the count, filled in once known
  uint64_t count = 0;
  int writeErr = 0;
  bool stopped = false;
  // The map's read lock is held per shard while entries are appended, so
  // only a full buffer's write (to the page cache) happens under it.
  cache.ForEach([&](std::string_view key, const Value& value) {
    if (writeErr != 0 || stopped) return;
    if (count % 4096 == 0 && stop && stop()) {
      stopped = true;
      return;
    }
    const std::string_view v = value ? std::string_view(*value) : std::string_view();
    putU32(buf, static_cast<uint32_t>(key.size()));
    buf.append(key);
    putU32(buf, static_cast<uint32_t>(v.size()));
    buf.append(v);
    ++count;
    if (buf.size() >= kFlushAt) {
      writeErr = sys::WriteAll(fd, buf);
      buf.clear();
    }
  });
  *op = nullptr;
  if (stopped) return ECANCELED;
  *op = "write";
  if (writeErr == 0) writeErr = sys::WriteAll(fd, buf);
  if (writeErr != 0) return writeErr;
  auto lastErrno = [] { return errno != 0 ? errno : EIO; };

  // The count goes into the header, then the checksum is taken over the
  // file as written.
  std::string countBytes;
  putU64(countBytes, count);
  if (::pwrite(fd, countBytes.data(), 8, kCountOffset) != 8) return lastErrno();
  struct stat st {};
  *op = "stat";
  if (::fstat(fd, &st) != 0) return lastErrno();
  Hasher h;
  *op = "read back";
  for (off_t off = 0; off < st.st_size;) {
    const size_t n = static_cast<size_t>(std::min<off_t>(st.st_size - off, kFlushAt));
    buf.resize(n);
    if (!preadAll(fd, buf.data(), n, off)) return lastErrno();
    h.add(buf);  // chunks are multiples of 8 bytes but the last
    off += static_cast<off_t>(n);
  }
  buf.clear();
  putU64(buf, h.sum());
  *op = "write";
  if (::lseek(fd, 0, SEEK_END) < 0) return lastErrno();
  return sys::WriteAll(fd, buf);
}

}  // namespace

Error WriteSnapshot(const std::string& path, mapcache::MapCache& cache, int64_t writtenAt,
                    const std::function<bool()>& stop) {
  const char* op = nullptr;
  const sys::ReplaceResult r = sys::ReplaceFile(
      path, {}, [&](int fd) { return writeBody(fd, cache, writtenAt, stop, &op); });
  switch (r.failed) {
    case sys::ReplaceStep::kNone:
      return Error();
    case sys::ReplaceStep::kCreate:
      return osError("create", r.tmp, r.err);
    case sys::ReplaceStep::kWrite:
      if (op == nullptr) return Error::New("snapshot write abandoned: stopping");
      return osError(op, r.tmp, r.err);
    case sys::ReplaceStep::kChmod:
      return osError("chmod", r.tmp, r.err);
    case sys::ReplaceStep::kSync:
      return osError("fsync", r.tmp, r.err);
    case sys::ReplaceStep::kClose:
      return osError("close", r.tmp, r.err);
    case sys::ReplaceStep::kRename:
      return osError("rename to " + path + ":", r.tmp, r.err);
    case sys::ReplaceStep::kOpenFolder:
      return osError("open folder", sys::FolderOf(path), r.err);
    case sys::ReplaceStep::kSyncFolder:
      return osError("fsync folder", sys::FolderOf(path), r.err);
  }
  return Error();
}

Result<Snapshot> ReadSnapshot(const std::string& path) {
  sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return osError("open", path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return osError("stat", path);
  std::string data(static_cast<size_t>(st.st_size), '\0');
  if (!preadAll(fd.get(), data.data(), data.size(), 0)) return osError("read", path);
  fd.reset();

  auto refuse = [&](const std::string& why) { return Error::New(path + ": " + why); };
  if (data.size() < kHeaderSize + 8) return refuse("truncated: shorter than a header");
  if (std::memcmp(data.data(), kSnapshotMagic, sizeof kSnapshotMagic) != 0) {
    return refuse("not a snapshot: bad magic");
  }
  const uint32_t version = static_cast<uint32_t>(getU(data.data() + 8, 4));
  if (version != kSnapshotVersion) {
    return refuse("unsupported format version " + std::to_string(version) + " (want " +
                  std::to_string(kSnapshotVersion) + ")");
  }
  const size_t body = data.size() - 8;
  if (snapshotChecksum(std::string_view(data.data(), body)) != getU(data.data() + body, 8)) {
    return refuse("checksum mismatch: corrupt or truncated");
  }
  Snapshot snap;
  snap.writtenAt = static_cast<int64_t>(getU(data.data() + 12, 8));
  const uint64_t count = getU(data.data() + kCountOffset, 8);
  snap.cache = mapcache::New();
  size_t off = kHeaderSize;
  auto field = [&](std::string_view* out) {
    if (body - off < 4) return false;
    const uint64_t n = getU(data.data() + off, 4);
    off += 4;
    if (body - off < n) return false;
    *out = std::string_view(data.data() + off, n);
    off += n;
    return true;
  };
  for (uint64_t i = 0; i < count; ++i) {
    std::string_view key, value;
    if (!field(&key) || !field(&value)) return refuse("truncated: fewer entries than its count");
    (void)snap.cache->Set(key, Value::Make(key, value));  // made as the cache stores it
  }
  if (off != body) return refuse("bytes after the last entry");
  return snap;
}

}  // namespace vantor::cache
