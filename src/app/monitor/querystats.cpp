/*
 * Counts answered queries in tables of fixed size, one set per thread, and adds them up on
 * request. A caller turns the numeric question type and response code into table positions with
 * TypeIndex and RCodeIndex, then hands these to Record, which finds the calling thread's shard
 * through local() and raises its counters. Sum walks the list of shards and reads them while the
 * writers go on. The mutex guards the list alone, not the counters. Shards stay until the
 * QueryStats is destroyed, so the counts of threads that have ended remain in the totals.
 */
#include "app/monitor/querystats.h"

namespace vantor::monitor {

namespace {

// A single writer adds without a locked instruction.
inline void bump(std::atomic<uint64_t>& c, uint64_t by = 1) {
  // The load and the store are two steps, so this holds only while one thread writes the counter:
  // two writers that both read 5 would both store 6 and lose a count. Being atomic, the value can
  // still be read whole by another thread, and relaxed order is enough because no other data is
  // published through it.
  c.store(c.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

// The order is tied to the return values of TypeIndex: a new type needs its name here, its case
// there and a larger kTypes. A list longer than kTypes does not compile, but a shorter one does
// and leaves empty names at the end.
constexpr std::string_view kTypeNames[QueryStats::kTypes] = {
    "A", "AAAA", "CNAME", "MX", "NS", "SOA", "TXT", "SRV", "CAA", "other"};
// Positions follow RCodeIndex, not the numeric codes: BADVERS is code 16 but sits at position 6.
constexpr std::string_view kRCodeNames[QueryStats::kRCodes] = {
    "NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED", "BADVERS", "other"};

}  // namespace

int QueryStats::TypeIndex(uint16_t qtype) {
  // Packs the sparse type numbers into 0 to kTypes - 1, so that the counters fit a small array:
  // 257 gives 8, and an unlisted 12 gives 9. The result can index the tables without a further
  // check.
  switch (qtype) {
    case 1:
      return 0;  // A
    case 28:
      return 1;  // AAAA
    case 5:
      return 2;  // CNAME
    case 15:
      return 3;  // MX
    case 2:
      return 4;  // NS
    case 6:
      return 5;  // SOA
    case 16:
      return 6;  // TXT
    case 33:
      return 7;  // SRV
    case 257:
      return 8;  // CAA
    // All unlisted types share the last slot, so unusual questions cannot make the table grow.
    default:
      return 9;
  }
}

int QueryStats::RCodeIndex(int rcode) {
  // Codes 0 to 5 keep their number and 16 moves down to 6. All the rest, such as 9 or a negative
  // value, land in 7, which keeps the result below kRCodes.
  switch (rcode) {
    case 0:
      return 0;
    case 1:
      return 1;
    case 2:
      return 2;
    case 3:
      return 3;
    case 4:
      return 4;
    case 5:
      return 5;
    case 16:
      return 6;
    default:
      return 7;
  }
}

// The index is not checked: it must lie in 0 to kTypes - 1, as TypeIndex returns it. The view
// points at a string literal and stays valid for the whole run.
std::string_view QueryStats::TypeName(int index) { return kTypeNames[index]; }
std::string_view QueryStats::RCodeName(int index) { return kRCodeNames[index]; }

// Starts at 1 because 0 is the initial owner in local(): an instance with id 0 would match a
// thread that has no shard yet, and the null pointer would be dereferenced.
std::atomic<uint64_t> QueryStats::nextId_{1};

// The atomic add gives instances built at the same time on different threads different ids.
// Nothing else depends on the order, so relaxed is enough.
QueryStats::QueryStats() : id_(nextId_.fetch_add(1, std::memory_order_relaxed)) {}

// The usual call is one comparison and a return, without the lock. The lock is taken only when the
// thread's cached owner is not this instance, as on the thread's first call.
QueryStats::Shard& QueryStats::local() {
  // One cached shard per thread, for the instance it was made for (by id, so
  // a new instance at a freed one's address is not mistaken for it).
  thread_local uint64_t owner = 0;
  thread_local Shard* shard = nullptr;
  if (owner != id_) {
    // Allocated before the lock is taken, so the mutex is held just for adding to the list.
    auto s = std::make_unique<Shard>();
    // The plain pointer is taken before the move empties s. It stays good when the vector grows,
    // since that moves the unique_ptrs and not the shards they own.
    shard = s.get();
    MutexLock lk(mu_);
    shards_.push_back(std::move(s));
    // Set last: if push_back throws, owner does not yet name this instance, and the next call
    // starts over instead of using a shard that was freed.
    owner = id_;
  }
  return *shard;
}

// None of the three indexes is checked. They must come from Transport, TypeIndex and RCodeIndex,
// or the write goes outside the arrays.
void QueryStats::Record(int transport, int typeIndex, int rcodeIndex,
                        std::chrono::nanoseconds took) {
  Shard& s = local();
  bump(s.queries[transport][typeIndex][rcodeIndex]);
  // Converted to fractional seconds because kBounds is in seconds.
  const double secs = std::chrono::duration<double>(took).count();
  // Looks for the first bound that is not below the time. 300 microseconds is above 0.00005,
  // 0.0001 and 0.00025, so b stops at 3, the bucket up to 0.0005. A time over 0.5 s passes all 11
  // bounds and ends in bucket 11, which has no upper bound; the test on kBuckets comes first so
  // that kBounds is not read past its end.
  int b = 0;
  while (b < kBuckets - 1 && secs > kBounds[b]) ++b;
  // Only the one matching bucket is raised, so the buckets are not cumulative; a reader that wants
  // "up to this bound" has to add the lower ones.
  bump(s.buckets[b]);
  // A negative duration would turn into a huge number when cast to unsigned and ruin the sum, so
  // it adds 0. The query itself is still counted above, in the first bucket.
  bump(s.durationNs, took.count() > 0 ? static_cast<uint64_t>(took.count()) : 0);
}

QueryStats::Totals QueryStats::Sum() const {
  Totals t;
  // Keeps local() from adding a shard, and perhaps moving the vector's storage, during the walk.
  // Record on a thread that already has its shard does not wait for this.
  MutexLock lk(mu_);
  for (const auto& s : shards_) {
    // Counters are read one after another while writers go on, so a query recorded meanwhile may
    // show in one table and not yet in another. Code using the totals must not expect the queries
    // and the buckets to add up to exactly the same number.
    for (int i = 0; i < kTransports; ++i)
      for (int j = 0; j < kTypes; ++j)
        for (int k = 0; k < kRCodes; ++k)
          t.queries[i][j][k] += s->queries[i][j][k].load(std::memory_order_relaxed);
    for (int b = 0; b < kBuckets; ++b)
      t.buckets[b] += s->buckets[b].load(std::memory_order_relaxed);
    t.durationNs += s->durationNs.load(std::memory_order_relaxed);
  }
  return t;
}

}  // namespace vantor::monitor
