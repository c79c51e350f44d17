// The chunk reader on arbitrary bytes: never crashes, never holds more than its bounds, and
// gives the same messages however the input is split. The first byte picks the split size. The
// split run hands every body back for reuse, the whole run none, so reuse must not change a byte.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/log.h"
#include "rtmp/chunk_reader.h"

using tv::rtmp::ChunkReader;
using tv::rtmp::ProtocolError;

namespace {

// Feeds `size` bytes in pieces of `step` and hands each message to `on_message`, then gives the
// reader back whatever body it left; true when the reader refused the input.
template <typename OnMessage>
bool run(const uint8_t* data, size_t size, size_t step, OnMessage&& on_message) {
    tv::rtmp::ChunkReaderLimits limits{1 << 20, 8};
    ChunkReader reader(limits);
    size_t pos = 0;
    try {
        while (pos < size) {
            const size_t len = std::min(step, size - pos);
            size_t used = 0;
            while (true) {
                auto r = reader.feed({data + pos + used, len - used});
                used += r.consumed;
                if (reader.in_progress_bytes() > limits.max_in_progress_bytes ||
                    reader.streams_in_progress() > limits.max_streams_in_progress)
                    std::abort();
                if (r.event == ChunkReader::Event::kNeedMore) break;
                if (r.event != ChunkReader::Event::kMessage) continue;
                auto m = reader.take_message();
                if (m.header.msg_type == 1 && m.body.size() == 4)
                    reader.set_chunk_size((uint32_t{m.body[0]} << 24) | (uint32_t{m.body[1]} << 16) |
                                          (uint32_t{m.body[2]} << 8) | m.body[3]);
                on_message(m);
                reader.recycle(std::move(m.body));
            }
            pos += len;
        }
    } catch (const ProtocolError&) {
        return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tv::log::set_silent(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t step = 1 + data[0] % 16;
    std::vector<tv::rtmp::Message> whole;
    whole.reserve(16);
    const bool whole_failed = run(data + 1, size - 1, size, [&](tv::rtmp::Message& m) { whole.push_back(std::move(m)); });
    // The split run is compared as it goes, without keeping its messages.
    size_t seen = 0;
    const bool split_failed = run(data + 1, size - 1, step, [&](const tv::rtmp::Message& b) {
        if (seen >= whole.size()) std::abort();
        const auto& a = whole[seen++];
        if (a.body != b.body || a.header.timestamp != b.header.timestamp || a.header.msg_type != b.header.msg_type ||
            a.cs_id != b.cs_id)
            std::abort();
    });
    if (whole_failed != split_failed || seen != whole.size()) std::abort();
    return 0;
}
