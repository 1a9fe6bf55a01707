/*
 * Packs records into fixed-size entries and one shared string of names, each entry holding its
 * name's offset and length. Additions go at the end of both, so names lie in entry order without
 * gaps and Append can copy a range as one block.
 */
#include "app/server/report/records.h"

namespace vantor::report {

bool Records::Add(const dnsmessage::Message& m, std::chrono::system_clock::time_point received) {
  if (BytesOf(m) == 0) return false;
  append(received.time_since_epoch().count(), !m.Answers.empty(),
         m.Questions.front().Name.String());
  return true;
}

void Records::Add(const Record& r) {
  // The cut keeps the length within the entry's 8-bit field, which would otherwise wrap.
  append(r.Received.time_since_epoch().count(), r.Answered,
         r.Name.substr(0, sizeof(dnsmessage::Name::Data)));
}

void Records::append(int64_t received, bool answered, std::string_view name) {
  Entry e;
  e.received = received;
  e.nameOffset = names_.size();
  e.nameLength = name.size();
  e.answered = answered;
  entries_.push_back(e);
  names_.append(name);
}

void Records::Append(const Records& other, size_t from, size_t n) {
  // The last entry is read at n - 1, so n must be above zero.
  if (n == 0) return;
  const Entry* first = other.entries_.data() + from;
  const size_t begin = first->nameOffset;
  const Entry& last = first[n - 1];
  const size_t end = last.nameOffset + last.nameLength;
  const size_t shift = names_.size();
  const size_t at = entries_.size();
  entries_.insert(entries_.end(), first, first + n);
  for (size_t i = at; i < entries_.size(); ++i) {
    // With begin 20 and shift 100, a name at 30 lands at 110.
    entries_[i].nameOffset = entries_[i].nameOffset - begin + shift;
  }
  names_.append(other.names_, begin, end - begin);
}

// The returned Name views names_, so adding to or clearing the list can invalidate it.
Record Records::operator[](size_t i) const {
  const Entry& e = entries_[i];
  return Record{
      std::chrono::system_clock::time_point(std::chrono::system_clock::duration(e.received)),
      e.answered != 0, std::string_view(names_).substr(e.nameOffset, e.nameLength)};
}

void Records::clear() {
  entries_.clear();
  names_.clear();
}

void Records::swap(Records& other) noexcept {
  entries_.swap(other.entries_);
  names_.swap(other.names_);
}

void Records::reserve(size_t records, size_t nameBytes) {
  entries_.reserve(records);
  names_.reserve(nameBytes);
}

}  // namespace vantor::report
