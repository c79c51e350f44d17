// The chunk reader on arbitrary bytes: never crashes, never holds more than its bounds, and
// gives the same messages however the input is split. The first byte picks the split size.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "rtmp/chunk_reader.h"

using tv::rtmp::ChunkReader;
using tv::rtmp::ProtocolError;

namespace {

struct Outcome {
    std::vector<tv::rtmp::Message> messages;
    bool failed = false;
};

Outcome run(const uint8_t* data, size_t size, size_t step) {
    tv::rtmp::ChunkReaderLimits limits{1 << 20, 8};
    ChunkReader reader(limits);
    Outcome out;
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
                out.messages.push_back(std::move(m));
            }
            pos += len;
        }
    } catch (const ProtocolError&) {
        out.failed = true;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t step = 1 + data[0] % 16;
    const Outcome whole = run(data + 1, size - 1, size);
    const Outcome split = run(data + 1, size - 1, step);
    if (whole.failed != split.failed || whole.messages.size() != split.messages.size()) std::abort();
    for (size_t i = 0; i < whole.messages.size(); ++i) {
        const auto& a = whole.messages[i];
        const auto& b = split.messages[i];
        if (a.body != b.body || a.header.timestamp != b.header.timestamp || a.header.msg_type != b.header.msg_type ||
            a.cs_id != b.cs_id)
            std::abort();
    }
    return 0;
}
