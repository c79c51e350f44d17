// Reading a JSON text whose failures say where and what, never the text itself: a settings file
// or a request body may hold a stream key, and the reader's own message quotes what it last read.
#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_py.h"

namespace tv {

// A JSON text read whole, or why it could not be.
struct JsonRead {
    ordered_json value;
    // "invalid JSON at line 1, column 38: unexpected text after the value"; quotes nothing read.
    std::optional<std::string> error;
    // The fault is a number too large for the reader, not the syntax.
    bool number_overflow = false;
};

// Parses `text` as one JSON value (nothing but white space after it). Never throws for a bad
// text: a malformed request body is common and a thrown parse error costs many times the parse.
JsonRead read_json(std::string_view text);

// The reader's failure `e` at `position` (the count of characters it had read, as its errors
// give it) described by line, column and kind of fault. Only fixed wordings and numbers go in.
std::string json_fault_text(std::string_view text, size_t position, const std::exception& e);

}  // namespace tv
