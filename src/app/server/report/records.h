// What the reporter holds of each answered query: only what its log record is
// made of (the first question's name as received, whether the reply carried
// an answer, the receive time), never the message itself, so what is held
// does not grow with the size of the answers.
//
// `Records` keeps a list of them in two flat buffers: one fixed 16-byte entry
// per record and the names' bytes one after another. Clearing keeps both
// buffers' capacity, so a list that is cleared and filled again allocates
// nothing once it has grown to its usual size.
//
// Thread-safety: a Records is owned by one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "library/dnsmessage/message.h"

namespace vantor::report {

// One record, as read from a list; `Name` points into the list.
struct Record {
  std::chrono::system_clock::time_point Received;
  bool Answered = false;  // the reply carried at least one answer record
  std::string_view Name;  // the first question's name as received (case kept)
};

class Records {
 public:
  // Appends the record of the answered message `m`. A message without a
  // question, or whose question has an empty name, yields no record: nothing
  // is appended and the result is false.
  bool Add(const dnsmessage::Message& m, std::chrono::system_clock::time_point received);
  // Appends `r` (its name is copied; at most 255 bytes are kept, as in a
  // message's name).
  void Add(const Record& r);
  // Appends records [from, from + n) of `other`, which must not be this list.
  void Append(const Records& other, size_t from, size_t n);

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  Record operator[](size_t i) const;

  // The bytes the records take: 16 per record and the names' bytes. Spare
  // capacity is not counted.
  size_t Bytes() const { return entries_.size() * sizeof(Entry) + names_.size(); }
  // What the record of `m` adds to Bytes(); 0 when `m` yields none.
  static size_t BytesOf(const dnsmessage::Message& m) {
    if (m.Questions.empty() || m.Questions.front().Name.Length == 0) return 0;
    return sizeof(Entry) + m.Questions.front().Name.Length;
  }

  void clear();  // keeps the capacity
  void swap(Records& other) noexcept;
  void reserve(size_t records, size_t nameBytes);

 private:
  struct Entry {
    int64_t received;          // system_clock ticks since the epoch
    uint64_t nameOffset : 48;  // into names_
    uint64_t nameLength : 8;
    uint64_t answered : 1;
  };
  static_assert(sizeof(Entry) == 16);

  void append(int64_t received, bool answered, std::string_view name);

  std::vector<Entry> entries_;
  std::string names_;
};

}  // namespace vantor::report
