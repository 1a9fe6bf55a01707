// Resource: turns a found record set into the answer records of one question.
//
// One record per stored item, in item order: owner name, type and class from
// the question (the name keeps the client's letter case), TTL from the item,
// body from the builder of the question's type (build/type). An item whose
// value does not build is skipped with the warn line "build body failed". A
// question type without a builder fails with a derror::Error carrying
// RCodeNotImplemented ("not support type: <number>").
//
// Thread-safety: stateless; callable from any thread.
#pragma once

#include <vector>

#include "app/server/pb/record/record.pb.h"
#include "library/dnsmessage/message.h"
#include "library/error/error.h"

namespace vantor::answer::build {

// Appends the records built from `records` (may be null: no items) for `q` to
// `out`. On error nothing is appended. Never changes `records`.
Error Resource(const pb::Records* records, const dnsmessage::Question& q,
               std::vector<dnsmessage::Resource>& out);

// The same, returning a new list.
Result<std::vector<dnsmessage::Resource>> Resource(const pb::Records* records,
                                                   const dnsmessage::Question& q);

}  // namespace vantor::answer::build
