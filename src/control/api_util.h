// Small helpers shared by the API handlers: body parsing, Python-like texts and reply shapes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_py.h"
#include "control/api_reply.h"

namespace tv::control {

// Deepest nesting of arrays and objects a request body may have: the settings need three.
constexpr size_t MAX_BODY_DEPTH = 32;

// Longest text a stored setting may hold (server addresses, stream keys, overlay texts), in bytes.
constexpr size_t MAX_SETTING_TEXT = 2048;
// Most keys an overlay body or a set of stream keys may hold: with the text bound above, the
// settings file and the status reply stay small whatever is sent.
constexpr size_t MAX_SETTING_KEYS = 64;

// Why a POST body is refused (400) before it is parsed: nested deeper than MAX_BODY_DEPTH,
// holding a NUL byte (the JSON reader would stop there and take what came before it), not valid
// UTF-8, or holding a number too large for a double.
std::optional<std::string> body_refusal(std::string_view body);

// Why a text setting is refused (400): longer than MAX_SETTING_TEXT bytes.
std::optional<std::string> text_refusal(std::string_view name, const ordered_json& value);

// A request body read as JSON, or why it could not be.
struct ParsedBody {
    ordered_json value;
    // The reply text when the body is not usable: body_refusal's text, or where and how the
    // JSON is broken (read_json's text, which quotes none of the body).
    std::optional<std::string> error;
    // Whose error: body_refusal's, the reader's syntax error, or a number the reader cannot hold.
    enum class Fault { refused, syntax, range } fault = Fault::syntax;
};

// Parses a request body as JSON. Never throws for a bad body: a malformed one is common and a
// thrown parse error costs many times the parse.
ParsedBody parse_body(const std::string& body);

// Python's name for the type of a JSON value: "dict", "list", "str", "int", "float", "bool", "NoneType".
const char* py_type_name(const ordered_json& value);

// Python's str() of a JSON value ("True", "5", "0.5", "['a', 1]").
std::string py_str(const ordered_json& value);

// Python's repr() of a text: single-quoted, log-safe.
std::string py_repr_text(std::string_view text);

// White space as Unicode defines it removed at both ends (Python's str.strip()).
std::string py_strip(std::string_view text);

// The value of `key` in an object, or `fallback` when absent. Throws the AttributeError text
// Python gives when the body is not an object.
ordered_json body_get(const ordered_json& body, const char* key, const ordered_json& fallback);

// {"success": false, "error": text} with the given status.
ApiReply failure(int status, std::string_view text);

// Reply of a state-changing route whose settings write failed.
ApiReply save_failed();

}  // namespace tv::control
