#include "common/text.h"

#include <cstdio>

namespace tv {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t utf8_seq_len(std::string_view s, size_t i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) return 1;
    size_t n;
    unsigned cp;
    if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; }
    else return 0;
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
    if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
    return n;
}

// Where the run of ASCII bytes from s[i] ends: they stand for themselves, and most text is
// nothing else, so they are taken whole rather than one sequence at a time.
size_t ascii_run_end(std::string_view s, size_t i) {
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    return i;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

bool utf8_valid(std::string_view bytes) {
    for (size_t i = ascii_run_end(bytes, 0); i < bytes.size(); i = ascii_run_end(bytes, i)) {
        const size_t n = utf8_seq_len(bytes, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::optional<std::string> utf8_strict(std::string_view bytes) {
    if (!utf8_valid(bytes)) return std::nullopt;
    return std::string(bytes);
}

std::string utf8_lenient(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        const size_t plain = ascii_run_end(bytes, i);
        out.append(bytes.substr(i, plain - i));
        i = plain;
        if (i == bytes.size()) break;
        const size_t n = utf8_seq_len(bytes, i);
        if (n == 0) { ++i; continue; }
        out.append(bytes.substr(i, n));
        i += n;
    }
    return out;
}

std::string log_safe(std::string_view text, size_t max_chars) {
    std::string out;
    size_t chars = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (chars >= max_chars) { out += "..."; break; }
        const unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\\': out += "\\\\"; break;
            default:
                if (c < 0x20 || c >= 0x7F) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\x%02x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++chars;
    }
    return out;
}

std::string mask_key(std::string_view key) {
    // Characters, not bytes: count UTF-8 lead bytes.
    size_t count = 0;
    for (unsigned char c : key)
        if ((c & 0xC0) != 0x80) ++count;
    if (count <= 4) return "****";
    size_t start = key.size();
    size_t seen = 0;
    while (start > 0 && seen < 4) {
        --start;
        if ((static_cast<unsigned char>(key[start]) & 0xC0) != 0x80) ++seen;
    }
    return "***" + std::string(key.substr(start));
}

std::string redact_url(std::string_view url) {
    std::string_view rest = url;
    std::string scheme;
    if (auto p = rest.find("://"); p != std::string_view::npos) {
        scheme = std::string(rest.substr(0, p + 3));
        rest.remove_prefix(p + 3);
    }
    if (auto q = rest.find_first_of("?#"); q != std::string_view::npos) rest = rest.substr(0, q);
    std::string_view authority = rest.substr(0, rest.find('/'));
    std::string_view path = authority.size() < rest.size() ? rest.substr(authority.size()) : std::string_view{};
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string out = scheme + std::string(authority);
    if (!path.empty()) {
        path.remove_prefix(1);
        std::string_view app = path.substr(0, path.find('/'));
        out += "/" + std::string(app);
        if (app.size() < path.size()) out += "/...";
    }
    return log_safe(out);
}

std::string trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && is_space(s[b])) ++b;
    while (e > b && is_space(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace tv
