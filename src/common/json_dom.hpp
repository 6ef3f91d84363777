// Conversion of an element already parsed by simdjson's DOM parser into a json::Value, for
// readers that drive the parser themselves (line by line, record by record).
#pragma once

#include <simdjson.h>

#include <string>

#include "common/json.hpp"

namespace tovik::json {

// Object members: the last of duplicate keys wins, unless `opts.reject_duplicates` (then the
// conversion fails with the value error "duplicate field `name`").
Result<Value> from_dom(simdjson::dom::element el, const ParseOptions& opts = {});

}  // namespace tovik::json
