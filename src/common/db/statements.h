// The prepared statements of one connection, kept by SQL text: every back end
// prepares a text once per connection and runs it again from here.
//
// Beyond kMaxCachedStatements distinct texts the cache is emptied before the
// next one is kept (the preload's IN lists vary in length, so the texts of a
// long-lived connection are not a bounded set).
//
// Thread-safety: none of its own; it belongs to one connection, which one
// thread uses at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "library/error/error.h"
#include "library/hash/string_hash.h"

namespace vantor::db {

inline constexpr size_t kMaxCachedStatements = 256;

template <class Handle>
class StatementCache {
 public:
  // Frees one statement.
  using Release = std::function<void(Handle&)>;
  // Frees every statement in one step; an error leaves the cache as it was.
  using ReleaseAll = std::function<Error()>;

  // A full cache is emptied with `releaseAll` when given, else with `release`
  // on each statement.
  explicit StatementCache(Release release, ReleaseAll releaseAll = {})
      : release_(std::move(release)), releaseAll_(std::move(releaseAll)) {}
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // The statement of `sql`: the kept one, else the one `prepare()` (returning
  // Result<Handle>) makes, kept when it succeeds. A full cache is emptied
  // first; its error (from `releaseAll`) is returned instead.
  template <class Prepare>
  Result<Handle> Get(std::string_view sql, Prepare&& prepare) {
    if (auto it = stmts_.find(sql); it != stmts_.end()) return it->second;
    if (stmts_.size() >= kMaxCachedStatements) {
      if (releaseAll_) {
        if (Error err = releaseAll_()) return err;
        stmts_.clear();
      } else {
        Clear();
      }
    }
    Result<Handle> made = prepare();
    if (!made.ok()) return made;
    return stmts_.emplace(std::string(sql), std::move(*made)).first->second;
  }

  // Releases the statement of `sql`, if one is kept, and forgets it: the next
  // Get prepares it afresh (done after a statement failed).
  void Forget(std::string_view sql) {
    auto it = stmts_.find(sql);
    if (it == stmts_.end()) return;
    release_(it->second);
    stmts_.erase(it);
  }

  // Releases every statement (before the connection closes).
  void Clear() {
    for (auto& [text, handle] : stmts_) release_(handle);
    stmts_.clear();
  }

 private:
  Release release_;
  ReleaseAll releaseAll_;
  // Looked up by std::string_view: no string is built for a kept text.
  std::unordered_map<std::string, Handle, hash::StringHash, std::equal_to<>> stmts_;
};

}  // namespace vantor::db
