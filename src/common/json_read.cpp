#include "common/json_read.h"

#include <algorithm>
#include <type_traits>

namespace tv {
namespace {

// The DOM reader parse() uses, keeping the failure instead of throwing it.
struct Reader : nlohmann::detail::json_sax_dom_parser<ordered_json> {
    Reader(ordered_json& out, std::string_view text) : json_sax_dom_parser(out, false), text(text) {}
    template <class Exception>
    bool parse_error(size_t position, const std::string&, const Exception& ex) {
        error = json_fault_text(text, position, ex);
        overflow = std::is_same_v<Exception, nlohmann::detail::out_of_range>;
        return false;
    }
    std::string_view text;
    std::optional<std::string> error;
    bool overflow = false;
};

// The reader's messages are its own wording up to "; last read: ", which then quotes the input.
// Only that first part is looked at, and only to pick one of the wordings below.
std::string fault_kind(std::string_view text, const std::exception& e) {
    if (dynamic_cast<const nlohmann::detail::out_of_range*>(&e)) return "a number is too large";
    if (!dynamic_cast<const nlohmann::detail::parse_error*>(&e)) return "unreadable value";
    std::string_view own = e.what();
    own = own.substr(0, own.find("; last read: "));
    const auto has = [own](std::string_view part) { return own.find(part) != std::string_view::npos; };
    static constexpr std::pair<std::string_view, std::string_view> lexer_faults[] = {
        {"ill-formed UTF-8", "not valid UTF-8"},
        {"control character", "a control character in a text is not escaped"},
        {"missing closing quote", "a text has no closing quote"},
        {"must be followed by 4 hex digits", "a \\u escape lacks its 4 hexadecimal digits"},
        {"surrogate", "a \\u escape is half of a surrogate pair"},
        {"forbidden character after backslash", "an unknown escape after a backslash"},
        {"invalid number", "a malformed number"},
        {"invalid BOM", "a damaged byte order mark"},
    };
    for (const auto& [part, kind] : lexer_faults)
        if (has(part)) return std::string(kind);
    if (has("unexpected end of input")) {
        const bool blank = std::all_of(text.begin(), text.end(), [](char c) {
            return c == ' ' || c == '\t' || c == '\n' || c == '\r';
        });
        return blank ? "no value at all" : "the text ends before the value is complete";
    }
    // An unexpected token or a word that is none: what was expected there says the most.
    if (has("expected end of input")) return "unexpected text after the value";
    if (has("while parsing object key")) return "expected a name in double quotes";
    if (has("while parsing object separator")) return "expected ':' after a name";
    if (has("while parsing object")) return "expected ',' or '}' after a value";
    if (has("while parsing array")) return "expected ',' or ']' after a value";
    if (has("while parsing value")) return "expected a value";
    return "not valid JSON";
}

}  // namespace

std::string json_fault_text(std::string_view text, size_t position, const std::exception& e) {
    // The reader counts the character it failed on (one past the end when the text ran out).
    const size_t index = std::min(position > 0 ? position - 1 : 0, text.size());
    size_t line = 1;
    size_t line_start = 0;
    for (size_t i = 0; i < index; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    // Columns count characters, as an editor shows them: continuation bytes add none.
    size_t column = 1;
    for (size_t i = line_start; i < index; ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++column;
    return "invalid JSON at line " + std::to_string(line) + ", column " + std::to_string(column) + ": " +
           fault_kind(text, e);
}

JsonRead read_json(std::string_view text) {
    JsonRead read;
    Reader reader(read.value, text);
    if (!ordered_json::sax_parse(text.begin(), text.end(), &reader)) {
        read.error = reader.error ? std::move(reader.error) : std::optional<std::string>("invalid JSON");
        read.number_overflow = reader.overflow;
        read.value = nullptr;
    }
    return read;
}

}  // namespace tv
