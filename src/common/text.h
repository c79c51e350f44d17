// Text helpers: UTF-8 checks, log-safe text, stream key masks, redacted URLs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tv {

// Whether the bytes are valid UTF-8.
bool utf8_valid(std::string_view bytes);

// The text if it is valid UTF-8, else nullopt.
std::optional<std::string> utf8_strict(std::string_view bytes);

// The text with invalid UTF-8 sequences dropped.
std::string utf8_lenient(std::string_view bytes);

// Peer text made safe for a log line: control and non-ASCII bytes escaped (\xNN, \n, ...),
// cut to `max_chars` characters with "..." appended when cut.
std::string log_safe(std::string_view text, size_t max_chars = 200);

// A stream key as the API shows it: "***" + last four characters, or "****" for four or fewer.
std::string mask_key(std::string_view key);

// A URL fit for a log line: scheme, host and port, and the first path segment (the application);
// user-info, later path segments (where a key may sit), query and fragment are removed.
std::string redact_url(std::string_view url);

// Leading and trailing white space removed (Python's str.strip()).
std::string trim(std::string_view s);

bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);

}  // namespace tv
