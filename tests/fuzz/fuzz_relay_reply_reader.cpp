// The relay's reader of the server's set-up replies on arbitrary bytes, served from memory:
// never crashes, never throws, keeps every reply within its bound, and stops when the bytes end.
#include <cstdint>
#include <cstdlib>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "common/log.h"
#include "rtmp/relay_reply_reader.h"

namespace asio = boost::asio;
using tv::Bytes;
using tv::rtmp::ReadResult;
using tv::rtmp::ReadStatus;
using tv::rtmp::ReplyReader;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tv::log::set_silent(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static asio::io_context ctx;
    size_t pos = 0;
    // The end of the bytes reads as the server closing the connection.
    const ReplyReader::ReadExact read = [&](size_t n, double, Bytes& out) -> asio::awaitable<ReadResult> {
        if (n > size - pos) co_return ReadResult{ReadStatus::closed, {}};
        out.assign(data + pos, data + pos + n);
        pos += n;
        co_return ReadResult{};
    };
    size_t answers = 0;
    const ReplyReader::Answer answer = [&](uint32_t) -> asio::awaitable<void> {
        ++answers;
        co_return;
    };
    ReplyReader reader(tv::rtmp::ReplyReaderTiming{0.0, 1.0});
    bool done = false;
    asio::co_spawn(ctx, reader.read_until(read, 10.0, answer), [&](std::exception_ptr e, std::vector<Bytes> replies) {
        if (e) std::abort();  // it must catch everything itself
        for (const auto& r : replies) {
            if (r.size() > ReplyReader::kMaxReplyBytes) std::abort();
        }
        done = true;
    });
    ctx.restart();
    ctx.run();
    if (!done || pos > size || answers > size) std::abort();
    return 0;
}
