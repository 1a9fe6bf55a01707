// Load benchmark of the cache wrapper on a generated SQLite data set
// (/work/shared/bench/gen_dataset.py --sites N writes node.sqlite):
//  - time of the initial load (NewWrap),
//  - resident memory after it,
//  - peak resident memory during one rebuild (old cache, new cache and the
//    loaders' maps at once),
//  - time of the rebuild,
//  - time to write the loaded cache as a snapshot and to read it back (the
//    start-up path when the database is down).
//
// Usage: cache_load_bench <node.sqlite> [rebuilds (default 1)] [snapshot file
// (default <node.sqlite>.snap, removed at the end)]
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "app/config/config.h"
#include "app/server/cache/loader.h"
#include "app/server/cache/mapcache/mapcache.h"
#include "app/server/cache/snapshot.h"
#include "app/server/cache/wrap.h"
#include "common/db/db.h"
#include "library/memory/memory.h"

namespace {

// A field of /proc/self/status in MB ("VmRSS", "VmHWM").
double statusMB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      return std::strtod(line.c_str() + field.size() + 1, nullptr) / 1024.0;
    }
  }
  return -1;
}

// Bytes handed out by malloc and not yet freed, in MB (a leak shows here;
// fragmentation only in the resident size).
double heapInUseMB() {
  return static_cast<double>(vantor::memory::HeapInUse()) / (1024.0 * 1024.0);
}

// CPU time of the whole process (all threads), seconds.
double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Resets the peak resident size (VmHWM) to the current one.
void resetPeak() {
  int fd = ::open("/proc/self/clear_refs", O_WRONLY);
  if (fd < 0) return;
  (void)!::write(fd, "5", 1);
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <node.sqlite> [rebuilds]\n", argv[0]);
    return 2;
  }
  const int rebuilds = argc > 2 ? std::atoi(argv[2]) : 1;

  vantor::db::DBConfig cfg;
  cfg.DbType = "sqlite";
  cfg.DbName = argv[1];
  cfg.LogLevel = "silent";
  cfg.MaxIdleConns = 3;
  cfg.MaxOpenConns = 8;
  auto db = vantor::db::NewDB(cfg);
  if (!db.ok()) {
    std::fprintf(stderr, "open %s: %s\n", argv[1], db.error().text().c_str());
    return 1;
  }
  const vantor::cache::WrapConfig conf{.ReCacheInterval = 3600};
  vantor::cache::WrapOptions opts;
  opts.startRefresher = false;

  std::printf("allocator: %s\n", vantor::memory::Allocator());
  const double rssBefore = statusMB("VmRSS");
  double cpu = cpuSeconds();
  auto start = std::chrono::steady_clock::now();
  auto made = vantor::cache::NewWrap(*db, conf, opts);
  if (!made.ok()) {
    std::fprintf(stderr, "load: %s\n", made.error().text().c_str());
    return 1;
  }
  auto w = *made;
  double loadSec = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf(
      "initial load: %.2f s (%.2f s CPU), resident after: %.0f MB (before: %.0f MB), "
      "peak during load: %.0f MB, heap in use: %.0f MB\n",
      loadSec, cpuSeconds() - cpu, statusMB("VmRSS"), rssBefore, statusMB("VmHWM"), heapInUseMB());

  for (int i = 0; i < rebuilds; ++i) {
    resetPeak();
    cpu = cpuSeconds();
    start = std::chrono::steady_clock::now();
    w->reCache();
    double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf(
        "rebuild %d: %.2f s (%.2f s CPU), peak resident during it: %.0f MB, resident after: %.0f "
        "MB, heap in use: %.0f MB\n",
        i + 1, sec, cpuSeconds() - cpu, statusMB("VmHWM"), statusMB("VmRSS"), heapInUseMB());
  }
  {
    const std::string snapPath = argc > 3 ? argv[3] : std::string(argv[1]) + ".snap";
    auto loaded = vantor::cache::mapcache::New();
    (void)vantor::cache::initCache(*db, loaded);
    start = std::chrono::steady_clock::now();
    vantor::Error err = vantor::cache::WriteSnapshot(snapPath, *loaded, 0);
    double writeSec =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (err) {
      std::fprintf(stderr, "write snapshot: %s\n", err.text().c_str());
      return 1;
    }
    const size_t entries = loaded->Size();
    loaded.reset();
    vantor::memory::ReleaseFreed();
    cpu = cpuSeconds();
    start = std::chrono::steady_clock::now();
    auto snap = vantor::cache::ReadSnapshot(snapPath);
    double readSec =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!snap.ok()) {
      std::fprintf(stderr, "read snapshot: %s\n", snap.error().text().c_str());
      return 1;
    }
    std::ifstream f(snapPath, std::ios::binary | std::ios::ate);
    std::printf(
        "snapshot: %zu keys, %.0f MB; write %.2f s (incl. fsync), load %.2f s (%.2f s CPU), "
        "%zu keys loaded\n",
        entries, static_cast<double>(f.tellg()) / (1024.0 * 1024.0), writeSec, readSec,
        cpuSeconds() - cpu, snap->cache->Size());
    if (argc <= 3) std::remove(snapPath.c_str());
  }
  vantor::cache::Value v;
  bool found = false;
  (void)w->Get("www.s1.com.typea", &v, &found);
  std::printf("www.s1.com.typea present: %s\n", found ? "yes" : "no");
  return 0;
}
