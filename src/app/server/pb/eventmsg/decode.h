// Decoding of a change-event body.
//
// The protobuf runtime keeps a known field that arrives with the wrong wire
// type as an unknown field and reports success; an event body like that is
// malformed, so Decode checks the wire types of the known fields of Event and
// Record as well.
//
// Thread-safety: stateless; safe from any thread.
#pragma once

#include <string_view>

#include "app/server/pb/eventmsg/msg.pb.h"
#include "library/error/error.h"

namespace vantor::eventmsg {

// The error returned for every malformed body.
extern const Error ErrInvalidWire;

// Decodes `body` into *ev (cleared first). Returns ErrInvalidWire for a
// truncated varint or length, a length past its message, or a known field with
// the wrong wire type. Unknown fields are skipped.
Error Decode(std::string_view body, ::eventmsg::Event* ev);

}  // namespace vantor::eventmsg
