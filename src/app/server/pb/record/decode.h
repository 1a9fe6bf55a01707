// Decoding of a stored record set on the query path.
//
// Every answered question decodes the set it found. The protobuf runtime's
// parser checks each string field for UTF-8 and goes through its generic
// field tables; DecodeRecords reads the shape the loaders and events write
// (ASCII strings, the seven known fields of RecordInfo, items at field 8) in
// one pass over the bytes, and hands anything else to the runtime's parser.
// Either way the result is the runtime's: the same items and fields for the
// same bytes, and false for the same malformed input.
//
// Thread-safety: stateless; safe from any thread.
#pragma once

#include <string_view>

#include "app/server/pb/record/record.pb.h"

namespace vantor::pbrecord {

// Fills *out (cleared first, its items' memory reused) from `bytes`, as
// out->ParseFromArray does. False when the bytes are not a valid Records
// message; *out is then unspecified.
bool DecodeRecords(std::string_view bytes, pb::Records* out);

}  // namespace vantor::pbrecord
