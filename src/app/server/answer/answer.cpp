#include "app/server/answer/answer.h"

#include <iterator>
#include <string>
#include <utility>

#include "app/server/answer/build/build.h"
#include "app/server/answer/tld.h"
#include "app/server/pb/record/decode.h"
#include "app/server/util/util.h"
#include "library/hash/fnv.h"
#include "library/log/log.h"
#include "library/text/ascii.h"

namespace vantor::answer {
namespace {

const Error errDecode = Error::New("cannot parse invalid wire-format data");
const Error errNoCache = Error::New("answer has no cache");

// Per-thread working memory of the pipeline, reused across queries so that a
// question allocates nothing here once the thread has warmed up.
struct scratch {
  LookupKeys keys;      // the keys of the question being resolved
  pb::Records records;  // the decoded set being answered
  // flatten: the records still to walk, one list per chain depth.
  std::vector<std::vector<dnsmessage::Resource>> pending{kMaxCNAMESteps + 2};
};

scratch& tls() {
  thread_local scratch s;
  return s;
}

// The context pool. Contexts carry nothing of the Answer that made them, so
// one free list per thread serves every Answer without a lock.
class contextPool {
 public:
  static std::unique_ptr<Context> Get() {
    auto& free = list();
    if (free.empty()) return std::make_unique<Context>();
    std::unique_ptr<Context> c = std::move(free.back());
    free.pop_back();
    return c;
  }
  static void Put(std::unique_ptr<Context> c) {
    c->Reset();
    auto& free = list();
    if (free.size() < kKeep) free.push_back(std::move(c));
  }

 private:
  static constexpr size_t kKeep = 4;
  static std::vector<std::unique_ptr<Context>>& list() {
    thread_local std::vector<std::unique_ptr<Context>> free;
    return free;
  }
};

// Holds a pooled context for one Handle call and gives it back on every way
// out.
class pooledContext {
 public:
  pooledContext() : ctx_(contextPool::Get()) {}
  ~pooledContext() { contextPool::Put(std::move(ctx_)); }
  pooledContext(const pooledContext&) = delete;
  pooledContext& operator=(const pooledContext&) = delete;
  Context* get() const { return ctx_.get(); }

 private:
  std::unique_ptr<Context> ctx_;
};

// Type texts are ASCII ("TypeAAAA" or a decimal number): lower-cased in place.
void appendTypeLower(std::string& b, dnsmessage::Type t) {
  const size_t from = b.size();
  dnsmessage::AppendString(b, t);
  text::LowerASCIIInPlace(b, from);
}

void truncate(std::vector<dnsmessage::Resource>& out, size_t n) {
  out.erase(out.begin() + static_cast<std::ptrdiff_t>(n), out.end());
}

}  // namespace

Option WithCache(cache::ReaderPtr c) {
  return [c = std::move(c)](Answer& a) { a.cache_ = c; };
}

Option WithLoadBalance(std::shared_ptr<LoadBalanceStrategy> strategy) {
  return [s = std::move(strategy)](Answer& a) { a.loadBalanceStrategy_ = s; };
}

Option WithInterceptor(std::vector<Intercept> interceptors) {
  return [list = std::move(interceptors)](Answer& a) {
    a.interceptors_.insert(a.interceptors_.end(), list.begin(), list.end());
  };
}

std::shared_ptr<Answer> New(std::vector<Option> opts) {
  (void)SuffixIndexInUse();  // built now rather than on the first query
  auto a = std::make_shared<Answer>();
  for (const Option& opt : opts) opt(*a);
  return a;
}

void LookupKeys::SetName(std::string_view name) {
  name_ = name;
  lowered_.clear();
  util::AppendLower(lowered_, name);
  loweredHash_ = hash::FNV1_32(lowered_);
  wildcard_.clear();
}

cache::HashedKey LookupKeys::Exact(dnsmessage::Type t) {
  key_.assign(lowered_);
  appendTypeLower(key_, t);
  const std::string_view type = std::string_view(key_).substr(lowered_.size());
  return {key_, hash::FNV1_32(type, loweredHash_)};
}

cache::HashedKey LookupKeys::Wildcard(dnsmessage::Type t) {
  if (wildcard_.empty()) {
    Result<std::string_view> domain = RegistrableDomain(name_);
    wildcard_.assign("*.");
    if (domain.ok()) {
      wildcard_ += *domain;  // already lower-case
    } else {
      log::Limited(log::Level::Error, "get tld failed", {log::Err(domain.error())});
    }
    wildcard_ += '.';
    wildcardHash_ = hash::FNV1_32(wildcard_);
  }
  key_.assign(wildcard_);
  appendTypeLower(key_, t);
  const std::string_view type = std::string_view(key_).substr(wildcard_.size());
  return {key_, hash::FNV1_32(type, wildcardHash_)};
}

Error Answer::Handle(dnsmessage::Message& m) {
  pooledContext ctx;
  for (const dnsmessage::Question& q : m.Questions) {
    ctx.get()->Reset();
    ctx.get()->Question = q;
    if (Error err = intercept(ctx.get(), m.Answers)) return err;
    if (ctx.get()->Aborted()) return Error();
    const size_t from = m.Answers.size();
    LookupKeys& keys = tls().keys;
    if (Error err = match(q, keys, m.Answers)) return err;
    if (q.Type != dnsmessage::TypeCNAME) {
      int steps = kMaxCNAMESteps;
      flatten(m.Answers, from, q, keys, 0, steps);
    }
  }
  return Error();
}

Error Answer::intercept(Context* ctx, std::vector<dnsmessage::Resource>& out) const {
  const size_t from = out.size();
  for (const Intercept& ic : interceptors_) {
    Result<std::vector<dnsmessage::Resource>> records = ic(ctx);
    if (!records.ok()) {
      truncate(out, from);  // records of earlier interceptors are dropped too
      return records.error();
    }
    std::move(records->begin(), records->end(), std::back_inserter(out));
    if (ctx != nullptr && ctx->Aborted()) break;
  }
  return Error();
}

// The lookups, in order; the first that finds a set answers the question.
// Only answering appends to `out`, and it is the last thing done, so a
// failing resolution leaves `out` as it found it.
Error Answer::match(const dnsmessage::Question& q, LookupKeys& keys,
                    std::vector<dnsmessage::Resource>& out) const {
  if (cache_ == nullptr) return errNoCache;
  keys.SetName(q.Name.String());
  const bool cnameQuestion = q.Type == dnsmessage::TypeCNAME;
  bool answered = false;
  // 1. The name and CNAME: a CNAME takes priority over the asked type.
  if (!cnameQuestion) {
    if (Error err = answerWith(keys.Exact(dnsmessage::TypeCNAME), q, dnsmessage::TypeCNAME, out,
                               answered)) {
      return err;
    }
    if (answered) return Error();
  }
  // 2. The name and the asked type.
  if (Error err = answerWith(keys.Exact(q.Type), q, q.Type, out, answered)) return err;
  if (answered) return Error();
  // 3. The registrable domain's wildcard and the asked type.
  if (Error err = answerWith(keys.Wildcard(q.Type), q, q.Type, out, answered)) return err;
  // 4. The wildcard and CNAME (for a CNAME question that was step 3).
  if (answered || cnameQuestion) return Error();
  return answerWith(keys.Wildcard(dnsmessage::TypeCNAME), q, dnsmessage::TypeCNAME, out, answered);
}

Error Answer::answerWith(cache::HashedKey key, const dnsmessage::Question& q, dnsmessage::Type type,
                         std::vector<dnsmessage::Resource>& out, bool& answered) const {
  // Decoding and balancing run on the lent value, under its shard's read
  // lock; the set they leave is the thread's own copy, built from outside
  // the lock. Taking no reference keeps the stored value's block unwritten
  // (but for a round-robin turn), so threads answering one name at once do
  // not pass its cache line between them.
  pb::Records& set = tls().records;
  pb::Records* answer = &set;
  bool found = false, visited = false, decoded = false, records = false;
  auto use = [&](const cache::StoredValue& stored) {
    visited = true;
    decoded = pbrecord::DecodeRecords(stored, &set);
    records = decoded && set.items_size() != 0;
    if (records && loadBalanceStrategy_ != nullptr) {
      answer = loadBalanceStrategy_->LoadBalance(key.text, type, stored, answer);
    }
  };
  if (Error err = cache_->VisitHashed(key, use, &found)) return err;
  if (!visited) return Error();
  if (!decoded) return Error::Wrap("unmarshal records error: ", errDecode);
  if (!records) return Error();
  answered = true;
  if (type == q.Type) return build::Resource(answer, q, out);
  dnsmessage::Question looked = q;
  looked.Type = type;
  return build::Resource(answer, looked, out);
}

void Answer::flatten(std::vector<dnsmessage::Resource>& out, size_t from,
                     const dnsmessage::Question& aq, LookupKeys& keys, int depth,
                     int& steps) const {
  size_t first = from;
  while (first < out.size() && out[first].Header.Type != dnsmessage::TypeCNAME) ++first;
  if (first == out.size()) return;  // no CNAME: the records stay as they are

  // Records before the first CNAME keep their place; the rest is walked from
  // a side list and appended again in order.
  std::vector<dnsmessage::Resource>& rest = tls().pending[static_cast<size_t>(depth)];
  rest.clear();
  std::move(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(), std::back_inserter(rest));
  truncate(out, first);

  for (dnsmessage::Resource& r : rest) {
    if (r.Header.Type != dnsmessage::TypeCNAME) {
      out.push_back(std::move(r));
      continue;
    }
    const auto* cname = std::get_if<dnsmessage::CNAMEResource>(&r.Body);
    if (cname == nullptr) continue;
    if (steps <= 0) {  // chain bound reached: answer the CNAME where it stopped
      out.push_back(std::move(r));
      continue;
    }
    --steps;
    dnsmessage::Question target{cname->CNAME, aq.Type, r.Header.Class};
    const size_t before = out.size();
    if (Error err = match(target, keys, out)) {
      log::Limited(log::Level::Error, "flatten cname resource error", {log::Err(err)});
      truncate(out, before);
      continue;
    }
    if (out.size() == before) {  // the target is not in the cache
      out.push_back(std::move(r));
      continue;
    }
    for (size_t i = before; i < out.size(); ++i) out[i].Header.Name = aq.Name;
    flatten(out, before, aq, keys, depth + 1, steps);
  }
  rest.clear();
}

}  // namespace vantor::answer
