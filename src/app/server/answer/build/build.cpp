/*
 * Picks one builder by the question's type, then runs it over the stored items, writing each
 * header and body directly into a new element at the end of the caller's list. A body that fails
 * costs only its own element: the loop goes on and the call still succeeds. The overload that
 * returns a list runs the appending one on an empty vector.
 */
#include "app/server/answer/build/build.h"

#include <string>

#include "app/server/answer/build/type/type.h"
#include "library/derror/derror.h"
#include "library/log/log.h"

namespace vantor::answer::build {
namespace {

using buildFunc = Error (*)(const pb::RecordInfo*, dnsmessage::ResourceBody*);

// The builder of each served type; every other type has none.
buildFunc buildMap(dnsmessage::Type t) {
  switch (t) {
    case dnsmessage::TypeA:
      return type::BuildA;
    case dnsmessage::TypeAAAA:
      return type::BuildAAAA;
    case dnsmessage::TypeCNAME:
      return type::BuildCNAME;
    case dnsmessage::TypeMX:
      return type::BuildMX;
    case dnsmessage::TypeNS:
      return type::BuildNS;
    case dnsmessage::TypeSOA:
      return type::BuildSOA;
    case dnsmessage::TypeSRV:
      return type::BuildSRV;
    case dnsmessage::TypeTXT:
      return type::BuildTXT;
    case dnsmessage::TypeCAA:
      return type::BuildCAA;
    default:
      return nullptr;
  }
}

}  // namespace

Error Resource(const pb::Records* records, const dnsmessage::Question& q,
               std::vector<dnsmessage::Resource>& out) {
  const buildFunc build = buildMap(q.Type);
  // Tested before the null check, so an unsupported type fails even without records, and before
  // the loop, so `out` is still untouched on this error.
  if (build == nullptr) {
    return derror::WrapError(
        dnsmessage::RCodeNotImplemented,
        Error::New("not support type: " + std::to_string(static_cast<uint16_t>(q.Type))));
  }
  if (records == nullptr) return Error();
  for (const pb::RecordInfo& item : records->items()) {
    dnsmessage::Resource& r = out.emplace_back();
    r.Header.Name = q.Name;
    r.Header.Type = q.Type;
    r.Header.Class = q.Class;
    r.Header.TTL = item.ttl();
    if (Error err = build(&item, &r.Body)) {
      // The body may be partly written, so the whole element goes. `r` dangles from here on; the
      // log line must read from `item` and `q`.
      out.pop_back();
      log::Limited(log::Level::Warn, "build body failed",
                   {log::Err(err), log::Str("record", item.ShortDebugString()),
                    log::Str("type", dnsmessage::String(q.Type))});
    }
  }
  return Error();
}

Result<std::vector<dnsmessage::Resource>> Resource(const pb::Records* records,
                                                   const dnsmessage::Question& q) {
  std::vector<dnsmessage::Resource> out;
  if (Error err = Resource(records, q, out)) return err;
  return out;
}

}  // namespace vantor::answer::build
