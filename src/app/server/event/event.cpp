#include "app/server/event/event.h"

#include <algorithm>
#include <utility>

#include "app/server/cache/record_map.h"
#include "app/server/pb/eventmsg/decode.h"
#include "app/server/util/util.h"
#include "library/log/log.h"

namespace vantor::event {

const Error ErrUnknownEventCmd = Error::New("unknown event command");

namespace {

// The proxy status the node serves, as in the full load.
constexpr model::ProxyStatus kServedProxy = 2;

class malformedNode : public ErrorNode {
 public:
  explicit malformedNode(std::string text) : ErrorNode(std::move(text), nullptr) {}
};

Error malformed(std::string text) { return Error::Make<malformedNode>(std::move(text)); }

}  // namespace

bool IsMalformed(const Error& err) { return err.Find<malformedNode>() != nullptr; }

Event::Event(std::unique_ptr<dao::DNSRecordOriginDao> origin,
             std::unique_ptr<dao::DNSRecordLinkDao> link, cache::WriterPtr cache,
             RebuildHooks hooks)
    : origin_(std::move(origin)),
      link_(std::move(link)),
      cache_(std::move(cache)),
      hooks_(std::move(hooks)) {}

Event::~Event() = default;

Error Event::Consume(std::string_view body, std::chrono::nanoseconds waited) {
  const auto started = std::chrono::steady_clock::now();
  ::eventmsg::Event ev;
  Error err = eventmsg::Decode(body, &ev);
  if (err) err = malformed("unmarshal event failed, " + err.text());
  if (!err) err = Handle(ev);
  const auto took = std::chrono::steady_clock::now() - started;
  stats_.Apply.Observe(took);
  if (err.Is(ErrUnknownEventCmd)) {
    // A command added to the control plane after this node was built: the
    // full read of a rebuild brings its change in.
    stats_.Unknown.fetch_add(1, std::memory_order_relaxed);
    if (hooks_.rebuildSoon) hooks_.rebuildSoon();
    return Error();
  }
  if (!err) {
    stats_.Applied.fetch_add(1, std::memory_order_relaxed);
    remember(ev, waited + std::chrono::duration_cast<std::chrono::nanoseconds>(took));
  } else if (IsMalformed(err)) {
    stats_.Malformed.fetch_add(1, std::memory_order_relaxed);
  } else {
    stats_.Failed.fetch_add(1, std::memory_order_relaxed);
    if (hooks_.rebuildSoon) hooks_.rebuildSoon();
  }
  return err;
}

void Event::remember(const ::eventmsg::Event& ev, std::chrono::nanoseconds lag) {
  const char* kind = "";
  const bool origin = ev.has_record() && ev.record().data_source() == ::eventmsg::ORIGIN;
  switch (ev.cmd()) {
    case ::eventmsg::RECORD_SET:
      kind = origin ? "set origin" : "set link";
      break;
    case ::eventmsg::RECORD_DEL:
      kind = origin ? "delete origin" : "delete link";
      break;
    case ::eventmsg::SITE_DISABLE:
      kind = "site disable";
      break;
    case ::eventmsg::SITE_ENABLE:
      kind = "site enable";
      break;
    default:
      break;
  }
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const bool site = ev.cmd() == ::eventmsg::SITE_DISABLE || ev.cmd() == ::eventmsg::SITE_ENABLE;
  MutexLock lk(recentMu_);
  AppliedEvent& e = recent_[recentNext_];
  e.UnixMs = now;
  e.Kind = kind;
  if (site) {
    e.Key = ev.site_domain();
  } else {
    e.Key.clear();
    util::AppendRecordKey(e.Key, ev.record().name(), ev.record().domain(), ev.record().type());
  }
  e.Lag = lag;
  recentNext_ = (recentNext_ + 1) % kRecentEvents;
  recentCount_ = std::min(recentCount_ + 1, kRecentEvents);
}

std::vector<AppliedEvent> Event::Recent() const {
  MutexLock lk(recentMu_);
  std::vector<AppliedEvent> out;
  out.reserve(recentCount_);
  for (size_t i = 1; i <= recentCount_; ++i) {
    out.push_back(recent_[(recentNext_ + kRecentEvents - i) % kRecentEvents]);
  }
  return out;
}

void Event::Park(std::string_view body, const Error& last) {
  stats_.Parked.fetch_add(1, std::memory_order_relaxed);
  std::string hex;
  hex.reserve(body.size() * 2);
  static constexpr char kDigits[] = "0123456789abcdef";
  for (unsigned char c : body) {
    hex.push_back(kDigits[c >> 4]);
    hex.push_back(kDigits[c & 15]);
  }
  log::Error("event parked after repeated failures", {log::Str("body_hex", hex), log::Err(last)});
  if (hooks_.rebuildSoon) hooks_.rebuildSoon();
}

Error Event::Handle(const ::eventmsg::Event& ev) {
  const ::eventmsg::Record* record = ev.has_record() ? &ev.record() : nullptr;
  switch (ev.cmd()) {
    case ::eventmsg::RECORD_SET:
      if (Error err = set(record)) return Error::Wrap("update cache failed\xEF\xBC\x8C", err);
      return Error();
    case ::eventmsg::RECORD_DEL:
      if (Error err = del(record)) return Error::Wrap("del cache failed\xEF\xBC\x8C", err);
      return Error();
    case ::eventmsg::SITE_DISABLE:
      return disableSite(ev.site_domain());
    case ::eventmsg::SITE_ENABLE:
      return enableSite(ev.site_domain());
    default:
      log::Warn("unknown cache command", {log::Int("cmd", static_cast<int32_t>(ev.cmd()))});
      return ErrUnknownEventCmd;
  }
}

Error Event::set(const ::eventmsg::Record* record) {
  const int source = record != nullptr ? record->data_source() : 0;
  switch (source) {
    case ::eventmsg::ORIGIN:
      if (Error err = setOrigin(*record)) return Error::Wrap("set origin cache failed, ", err);
      return Error();
    case ::eventmsg::LINK:
      if (Error err = setLink(*record)) return Error::Wrap("set link cache failed, ", err);
      return Error();
    default:
      return malformed("unknown data source of set, " + std::to_string(source));
  }
}

Error Event::del(const ::eventmsg::Record* record) {
  const int source = record != nullptr ? record->data_source() : 0;
  switch (source) {
    case ::eventmsg::ORIGIN:
      if (Error err = delOrigin(*record)) return Error::Wrap("del origin cache failed, ", err);
      return Error();
    case ::eventmsg::LINK:
      if (Error err = delLink(*record)) return Error::Wrap("del link cache failed, ", err);
      return Error();
    default:
      return malformed("unknown data source of del, " + std::to_string(source));
  }
}

// The reads fold letter case as keys do (dao FoldCase), so a set named
// "WWW" finds the rows stored as "www" and the other way round. They may
// also return rows of other keys (other accents or trailing spaces under
// MySQL's collation, non-ASCII spellings that the database does not narrow):
// only the rows whose key is the event's are kept, so nothing of another
// set is merged into this one. Rows the reader cannot read are left out and
// reported by it; the rest of the set is written.
Result<std::vector<model::DNSRecordOrigin>> Event::getOriginRecords(const ::eventmsg::Record& r) {
  auto rows = origin_->List(dao::NewOriginFilter()
                                .FoldCase()
                                .Type(r.type())
                                .Name(r.name())
                                .SiteDomain(r.domain())
                                .Proxy(kServedProxy)
                                .JoinSite());
  if (!rows.ok()) return Error::Wrap("get origin records failed, ", rows.error());
  const std::string key = util::RecordKey(r.name(), r.domain(), r.type());
  std::string rowKey;
  std::erase_if(*rows, [&](const model::DNSRecordOrigin& row) {
    rowKey.clear();
    util::AppendRecordKey(rowKey, row.Name, row.Site.Domain, row.Type);
    return rowKey != key;
  });
  return rows;
}

Result<std::vector<model::DNSRecordLink>> Event::getLinkRecords(const ::eventmsg::Record& r) {
  auto rows =
      link_->List(dao::NewLinkFilter().FoldCase().Type(r.type()).Name(r.name()).Domain(r.domain()));
  if (!rows.ok()) return Error::Wrap("get link records failed, ", rows.error());
  const std::string key = util::RecordKey(r.name(), r.domain(), r.type());
  std::string rowKey;
  std::erase_if(*rows, [&](const model::DNSRecordLink& row) {
    rowKey.clear();
    util::AppendRecordKey(rowKey, row.Name, row.Domain, row.Type);
    return rowKey != key;
  });
  return rows;
}

cache::types::RecordKV Event::toRecordKvs(const std::vector<model::DNSRecordOrigin>& rows) const {
  cache::RecordMap sets;
  for (const model::DNSRecordOrigin& row : rows) {
    sets.Append(util::RecordKey(row.Name, row.Site.Domain, row.Type),
                util::OriginToRecordInfo(row));
  }
  cache::types::RecordKV kvs = std::move(sets).ToKV();
  // The rows share one key, so one domain.
  if (hooks_.zoneMarkers && !rows.empty()) {
    kvs.Append(util::ZoneKey(rows.front().Site.Domain), std::string());
  }
  return kvs;
}

cache::types::RecordKV Event::toRecordKvs(const std::vector<model::DNSRecordLink>& rows) const {
  cache::RecordMap sets;
  for (const model::DNSRecordLink& row : rows) {
    sets.Append(util::RecordKey(row.Name, row.Domain, row.Type), util::LinkToRecordInfo(row));
  }
  cache::types::RecordKV kvs = std::move(sets).ToKV();
  if (hooks_.zoneMarkers && !rows.empty()) {
    kvs.Append(util::ZoneKey(rows.front().Domain), std::string());
  }
  return kvs;
}

Error Event::writeCache(cache::types::RecordKV kvs) { return cache_->MSet(std::move(kvs)); }

// A set event whose rows are all gone (deleted, or no longer served after a
// change of f_is_proxy) removes the set, as a delete event does: the cache
// then agrees with the database whichever of the two the control plane sent.
Error Event::setOrigin(const ::eventmsg::Record& record) {
  return rewriteOrDelete(getOriginRecords(record), record, "del origin record failed: ");
}

Error Event::setLink(const ::eventmsg::Record& record) {
  return rewriteOrDelete(getLinkRecords(record), record, "del link record failed: ");
}

Error Event::delOrigin(const ::eventmsg::Record& record) {
  return rewriteOrDelete(getOriginRecords(record), record, "del origin record failed: ");
}

Error Event::delLink(const ::eventmsg::Record& record) {
  return rewriteOrDelete(getLinkRecords(record), record, "del link record failed: ");
}

template <class Row>
Error Event::rewriteOrDelete(const Result<std::vector<Row>>& rows, const ::eventmsg::Record& record,
                             std::string_view delContext) {
  if (!rows.ok()) return rows.error();
  // Records of the same type and name remain: write what is left.
  if (!rows->empty()) return writeCache(toRecordKvs(*rows));
  if (Error err = cache_->Del(util::RecordKey(record.name(), record.domain(), record.type()))) {
    return Error::Wrap(delContext, err);
  }
  return Error();
}

Error Event::disableSite(const std::string& domain) {
  return cache_->Set(util::SiteKey(domain), cache::MakeValue(""));
}

Error Event::enableSite(const std::string& domain) { return cache_->Del(util::SiteKey(domain)); }

std::unique_ptr<Event> NewEvent(std::shared_ptr<db::DB> db, cache::WriterPtr cache,
                                RebuildHooks hooks) {
  return std::make_unique<Event>(dao::NewOriginDao(db), dao::NewLinkDao(db), std::move(cache),
                                 std::move(hooks));
}

}  // namespace vantor::event
