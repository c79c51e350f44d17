// Chunk-stream parsing from memory into message callbacks, on one core.
// Usage: bench_rtmp <recording.flv> [chunk size, default 4096] [seconds, default 3]
// The audio and video tags of a recorded stream are framed as an encoder sends them (audio on
// chunk stream 4, video on 6, after a Set Chunk Size), then parsed again and again.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "common/bytes.h"
#include "rtmp/chunk_reader.h"
#include "rtmp/chunk_writer.h"
#include "rtmp/protocol.h"

using namespace tv;
using namespace tv::rtmp;

namespace {

uint32_t be(const Bytes& b, size_t at, size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | b[at + i];
    return v;
}

// The chunk stream an encoder would send for the file's audio and video tags.
Bytes frame_recording(const std::string& path, uint32_t chunk_size, size_t& messages, size_t& body_bytes) {
    std::ifstream in(path, std::ios::binary);
    const Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (b.size() < 13 || b[0] != 'F') throw std::runtime_error("not an FLV file: " + path);
    Bytes size_body{static_cast<uint8_t>(chunk_size >> 24), static_cast<uint8_t>(chunk_size >> 16),
                    static_cast<uint8_t>(chunk_size >> 8), static_cast<uint8_t>(chunk_size)};
    Bytes out = encode_message({2, MSG_SET_CHUNK_SIZE, 0, 0}, size_body, kDefaultChunkSize);
    size_t pos = be(b, 5, 4) + 4;
    while (pos + 11 <= b.size()) {
        const uint8_t type = b[pos] & 0x1F;
        const size_t size = be(b, pos + 1, 3);
        const uint32_t ts = be(b, pos + 4, 3) | (uint32_t{b[pos + 7]} << 24);
        if (pos + 11 + size > b.size()) break;
        if (type == MSG_AUDIO || type == MSG_VIDEO) {
            std::span<const uint8_t> body(b.data() + pos + 11, size);
            Bytes m = encode_message({static_cast<uint8_t>(type == MSG_AUDIO ? 4 : 6), type, 1, ts}, body, chunk_size);
            out.insert(out.end(), m.begin(), m.end());
            ++messages;
            body_bytes += size;
        }
        pos += 11 + size + 4;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_rtmp <recording.flv> [chunk size] [seconds]\n");
        return 2;
    }
    const uint32_t chunk_size = argc > 2 ? static_cast<uint32_t>(std::stoul(argv[2])) : RTMP_CHUNK_SIZE;
    const double seconds = argc > 3 ? std::stod(argv[3]) : 3.0;
    size_t messages = 0, body_bytes = 0;
    const Bytes wire = frame_recording(argv[1], chunk_size, messages, body_bytes);

    // The same hand-off as the connection: the body is moved into a shared buffer and passed on.
    uint64_t delivered = 0;
    std::function<void(SharedBytes, int64_t)> on_media = [&](SharedBytes body, int64_t) { delivered += body->size(); };

    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    uint64_t passes = 0;
    double elapsed = 0;
    do {
        ChunkReader reader;
        size_t pos = 0;
        while (pos < wire.size()) {
            // Socket-sized reads, as the connection's 64 KiB input buffer delivers them.
            const size_t end = std::min(wire.size(), pos + 65536);
            while (pos < end) {
                auto r = reader.feed(std::span<const uint8_t>(wire.data() + pos, end - pos));
                pos += r.consumed;
                if (r.event != ChunkReader::Event::kMessage) continue;
                Message m = reader.take_message();
                if (m.header.msg_type == MSG_SET_CHUNK_SIZE) {
                    reader.set_chunk_size(static_cast<uint32_t>((m.body[0] << 24) | (m.body[1] << 16) | (m.body[2] << 8) | m.body[3]));
                    continue;
                }
                on_media(share(std::move(m.body)), m.header.timestamp);
            }
        }
        ++passes;
        elapsed = std::chrono::duration<double>(clock::now() - start).count();
    } while (elapsed < seconds);

    if (delivered != passes * body_bytes) {
        std::fprintf(stderr, "parsed %llu body bytes, expected %llu\n", static_cast<unsigned long long>(delivered),
                     static_cast<unsigned long long>(passes * body_bytes));
        return 1;
    }
    const double mb = static_cast<double>(wire.size()) * static_cast<double>(passes) / 1e6;
    std::printf(
        "{\"bench\": \"rtmp_chunk_parse\", \"chunk_size\": %u, \"stream_bytes\": %zu, \"messages\": %zu, "
        "\"passes\": %llu, \"mb_per_s\": %.1f, \"messages_per_s\": %.0f, \"target_mb_per_s\": 500}\n",
        chunk_size, wire.size(), messages, static_cast<unsigned long long>(passes), mb / elapsed,
        static_cast<double>(messages * passes) / elapsed);
    return 0;
}
