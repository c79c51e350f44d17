// The relay's reader of the server's set-up replies on arbitrary bytes: never crashes, throws
// nothing but ProtocolError, and reads the same messages whether the bytes come at once or in
// small pieces. Every reply is judged as each set-up step would; a refusal's text stays bounded.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "common/log.h"
#include "rtmp/relay_commands.h"
#include "rtmp/relay_reply_reader.h"

using tv::rtmp::ProtocolError;
using tv::rtmp::ReplyReader;
using tv::rtmp::ServerEvent;

namespace {

// What a reader made of the bytes: each message set-up acts on, and whether it refused them.
struct Reading {
    std::vector<ServerEvent> events;
    bool refused = false;
};

void judge_everywhere(const ServerEvent& e) {
    if (e.kind != ServerEvent::Kind::reply) return;
    for (auto step : {tv::rtmp::SetupStep::connect, tv::rtmp::SetupStep::create_stream, tv::rtmp::SetupStep::publish}) {
        const auto v = tv::rtmp::judge_reply(step, e.reply);
        // The server's code is escaped and cut to 100 characters (at most 4 bytes each).
        if (v.text.size() > 64 + 4 * 100 + 3) std::abort();
    }
}

// Feeds `bytes` in pieces of 1, 2, ..., `max_piece` bytes in turn (all at once for 0). Each
// message is judged; it is kept only when `keep`.
Reading read_all(std::span<const uint8_t> bytes, size_t max_piece, bool keep) {
    Reading out;
    ReplyReader reader;
    size_t pos = 0, piece = 1;
    try {
        while (pos < bytes.size()) {
            size_t n = bytes.size() - pos;
            if (max_piece > 0) {
                n = std::min(piece, n);
                piece = piece % max_piece + 1;
            }
            auto part = bytes.subspan(pos, n);
            while (!part.empty()) {
                ReplyReader::Result r = reader.feed(part);
                if (r.consumed > part.size() || (r.consumed == 0 && !r.event)) std::abort();
                part = part.subspan(r.consumed);
                if (!r.event) continue;
                judge_everywhere(*r.event);
                if (keep) out.events.push_back(std::move(*r.event));
            }
            pos += n;
        }
    } catch (const ProtocolError&) {
        out.refused = true;
    }
    return out;
}

// Transaction ids compare by their bits: a NaN read twice is the same NaN.
bool same_id(const std::optional<double>& a, const std::optional<double>& b) {
    if (!a || !b) return a.has_value() == b.has_value();
    return std::memcmp(&*a, &*b, sizeof(double)) == 0;
}

bool same(const ServerEvent& a, const ServerEvent& b) {
    return a.kind == b.kind && a.msg_type == b.msg_type && a.value == b.value && a.reply.name == b.reply.name &&
           same_id(a.reply.transaction_id, b.reply.transaction_id) && a.reply.level == b.reply.level &&
           a.reply.code == b.reply.code;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tv::log::set_silent(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    // Every fourth length (a choice the search controls) is read again in pieces and compared.
    const bool compare = size % 4 == 0;
    const Reading whole = read_all(bytes, 0, compare);
    if (!compare) return 0;
    const Reading pieces = read_all(bytes, 7, true);
    if (whole.refused != pieces.refused || whole.events.size() != pieces.events.size()) std::abort();
    for (size_t i = 0; i < whole.events.size(); ++i)
        if (!same(whole.events[i], pieces.events[i])) std::abort();
    return 0;
}
