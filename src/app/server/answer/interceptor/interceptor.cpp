#include "app/server/answer/interceptor/interceptor.h"

#include "app/server/answer/build/build.h"
#include "app/server/answer/tld.h"
#include "app/server/util/util.h"
#include "library/derror/derror.h"
#include "library/hash/fnv.h"
#include "library/log/log.h"

namespace vantor::answer::interceptor {

Result<std::vector<dnsmessage::Resource>> SOAInterceptor::Intercept(Context* ctx) const {
  if (ctx == nullptr || ctx->Question.Type != dnsmessage::TypeSOA || config_.empty()) {
    return std::vector<dnsmessage::Resource>{};
  }
  // "<name>,<config><name>": the name is its own primary server and the
  // configured text is put directly in front of it as the mailbox.
  const std::string_view name = ctx->Question.Name.String();
  std::string value(name);
  value += ',';
  value += config_;
  value += name;
  pb::Records set;
  set.add_items()->set_value(std::move(value));
  std::vector<dnsmessage::Resource> out;
  if (Error err = build::Resource(&set, ctx->Question, out)) {
    log::Limited(log::Level::Error, "build soa resource error",
                 {log::Err(err), log::Str("SOA", config_)});
    return derror::WrapError(dnsmessage::RCodeServerFailure, err);
  }
  ctx->Abort();
  return out;
}

std::shared_ptr<SOAInterceptor> NewSOAInterceptor(const config::Record& conf) {
  return std::make_shared<SOAInterceptor>(conf.SOA);
}

Result<std::vector<dnsmessage::Resource>> DisableSite::Intercept(Context* ctx) const {
  if (ctx == nullptr) return std::vector<dnsmessage::Resource>{};
  const std::string_view name = ctx->Question.Name.String();
  Result<std::string_view> domain = RegistrableDomain(name);
  if (!domain.ok()) return domain.error();

  // The site key of the domain in a reused buffer; the constant prefix's
  // hash is computed at compile time.
  static constexpr uint32_t kPrefixHash = hash::FNV1_32(util::kSiteKeyPrefix);
  thread_local std::string siteKey;
  siteKey.clear();
  util::AppendSiteKey(siteKey, *domain, util::DomainCase::kLowered);  // folded with the question
  const std::string_view rest = std::string_view(siteKey).substr(util::kSiteKeyPrefix.size());

  // Only the marker's presence counts: its value is not read.
  bool found = false;
  if (Error err = cache_->VisitHashed(
          {siteKey, hash::FNV1_32(rest, kPrefixHash)}, [](const cache::StoredValue&) {}, &found)) {
    return err;
  }
  if (!found) return std::vector<dnsmessage::Resource>{};

  ctx->Abort();
  log::Debug("site is disabled", {log::Str("site", *domain), log::Str("question", name)});
  return derror::WrapError(dnsmessage::RCodeRefused,
                           Error::New(":" + std::string(*domain) + " is disabled"));
}

std::shared_ptr<DisableSite> NewDisableSite(cache::ReaderPtr c) {
  return std::make_shared<DisableSite>(std::move(c));
}

std::vector<Intercept> Interceptors(const config::Record& conf, cache::ReaderPtr c) {
  std::shared_ptr<SOAInterceptor> soa = NewSOAInterceptor(conf);
  std::shared_ptr<DisableSite> disable = NewDisableSite(std::move(c));
  return {
      [soa](Context* ctx) { return soa->Intercept(ctx); },
      [disable](Context* ctx) { return disable->Intercept(ctx); },
  };
}

}  // namespace vantor::answer::interceptor
