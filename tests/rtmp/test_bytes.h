// Byte helpers for the RTMP tests: hex text to bytes and back.
#pragma once

#include <cctype>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/bytes.h"

namespace tv::test {

// "02 00 07 5f" (spaces, commas and newlines ignored) -> bytes.
inline Bytes hex(std::string_view text) {
    Bytes out;
    // The high digit waiting for its partner, or -1 between bytes. For "5f", hi becomes 5, then 5
    // * 16 + 15 gives 95 (0x5f). Ignored characters leave hi alone, so "5 f" is the same byte.
    int hi = -1;
    for (char c : text) {
        if (c == ' ' || c == ',' || c == '\n' || c == '\t') continue;
        int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                            : -1;
        if (v < 0) throw std::invalid_argument("bad hex text");
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<uint8_t>(hi * 16 + v));
            hi = -1;
        }
    }
    // A digit left without a partner, as in "02 0", is an error, not a short byte.
    if (hi >= 0) throw std::invalid_argument("odd hex text");
    return out;
}

inline std::string to_hex(const Bytes& b) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < b.size(); ++i) {
        // The space goes before every byte but the first, so the text has no trailing space and
        // empty input gives an empty string.
        if (i) s += ' ';
        s += digits[b[i] >> 4];
        s += digits[b[i] & 15];
    }
    return s;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace tv::test
