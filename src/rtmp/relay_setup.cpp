#include "rtmp/relay_setup.h"

// GCC 12 misreads Asio's recycled coroutine frames in large coroutines as mismatched new/delete.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <vector>

#include "common/error_text.h"
#include "common/log.h"
#include "common/text.h"
#include "rtmp/relay_commands.h"
#include "rtmp/relay_handshake.h"
#include "rtmp/relay_reply_reader.h"

namespace tv::rtmp {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("rtmp_server"); }

// A refusal among the replies to createStream and publish: an "_error" answering createStream
// (transaction 4) or publish (transaction 0), or an onStatus whose level is "error".
std::optional<std::string> refusal(const std::vector<Bytes>& replies) {
    for (const auto& body : replies) {
        auto r = decode_reply(body);
        if (!r) continue;
        if (r->name == "_error" && r->transaction_id == 4) return "createStream refused by the server";
        if (r->name == "_error" && r->transaction_id == 0) return "Publish refused by the server";
        if (r->name == "onStatus" && r->level == "error")
            return "Publish refused by the server: " + log_safe(r->code, 100);
    }
    return std::nullopt;
}

// nginx answers publish with this one status and never answers releaseStream or FCPublish:
// once it is read, nothing more is coming.
bool publish_started(const std::vector<Bytes>& replies) {
    for (const auto& body : replies) {
        auto r = decode_reply(body);
        if (r && r->name == "onStatus" && r->code == "NetStream.Publish.Start") return true;
    }
    return false;
}

class Setup {
public:
    Setup(RelayConnection& conn, const SetupRequest& req, const SetupTiming& t)
        : conn_(conn), req_(req), t_(t), reader_(ReplyReaderTiming{t.reply_min_first_byte_wait, t.reply_read_timeout}) {}

    awaitable<std::optional<std::string>> run() {
        auto log = logger();
        const double drain = t_.drain_timeout;

        // Handshake.
        bool shaken = false;
        try {
            co_await conn_.write(share(make_c0c1(handshake_time(), handshake_random())), drain);
            Bytes s0, s1, s2;
            ReadResult r = co_await conn_.read_exact(1, t_.handshake_read_timeout, s0);
            if (r.status == ReadStatus::ok) r = co_await conn_.read_exact(kHandshakeSize, t_.handshake_read_timeout, s1);
            if (r.status == ReadStatus::ok) {
                co_await conn_.write(share(make_c2(s1, handshake_time())), drain);
                r = co_await conn_.read_exact(kHandshakeSize, t_.handshake_read_timeout, s2);
            }
            if (r.status == ReadStatus::ok) {
                log->info("Forwarder handshake complete");
                shaken = true;
            } else if (r.status == ReadStatus::timeout) {
                log->error("Handshake timeout");
            } else {
                log->error("Handshake error: {}", r.ec ? r.ec.message() : std::string("connection closed"));
            }
        } catch (const std::exception& e) {
            log->error("Handshake error: {}", log_safe(tv::error_text(e), 300));
        }
        if (!shaken) {
            log->error("Handshake failed");
            co_return "Handshake failed";
        }

        // Connect step: our chunk size, then the connect command.
        co_await conn_.write(share(control_message(kMsgSetChunkSize, kRelayChunkSize)), drain);
        co_await command(command_header(kCsCommand, 0), connect_body(req_.app, req_.host, req_.tc_url));
        {
            auto replies = co_await read_replies(t_.connect_reply_timeout);
            log->info("Forwarder: connect response received ({} messages)", replies.size());
            std::optional<bool> verdict;
            for (const auto& body : replies) {
                auto name = command_name(body);
                if (!name) continue;
                if (*name == "_result") {
                    verdict = true;
                    break;
                }
                if (*name == "_error") {
                    log->error("Connect failed: server returned _error");
                    verdict = false;
                    break;
                }
            }
            if (!verdict) verdict = !replies.empty();
            if (!*verdict) {
                log->error("Connect command failed");
                co_return "Connect command failed";
            }
        }

        // Stream step.
        co_await command(command_header(kCsCommand, 0), release_stream_body(req_.key));
        co_await command(command_header(kCsCommand, 0), fcpublish_body(req_.key));
        co_await command(command_header(kCsCommand, 0), create_stream_body());
        {
            auto replies = co_await read_replies(t_.create_stream_reply_timeout);
            log->info("Forwarder: createStream response received ({} messages)", replies.size());
            if (auto refused = refusal(replies)) {
                log->error("{}", *refused);
                co_return refused;
            }
        }

        // Publish step.
        co_await command(command_header(kCsStream, req_.stream_id), publish_body(req_.key));
        auto first = co_await read_replies(t_.publish_reply_timeout_first);
        log->info("Forwarder: publish response received ({} messages)", first.size());
        std::optional<std::string> refused = refusal(first);
        if (!refused && !publish_started(first)) {
            auto second = co_await read_replies(t_.publish_reply_timeout_second);
            log->info("Forwarder: publish response received ({} messages)", second.size());
            refused = refusal(second);
        }
        if (!refused && conn_.is_closing()) refused = "Connection closed during set-up";
        if (refused) log->error("{}", *refused);
        co_return refused;
    }

private:
    // One command cut at our chunk size.
    awaitable<void> command(const MessageHeader& h, Bytes body) {
        FramedMessage framed = frame_message(h, body.size(), kRelayChunkSize);
        co_await conn_.write(std::move(framed), share(std::move(body)), t_.drain_timeout);
    }

    awaitable<std::vector<Bytes>> read_replies(double timeout) {
        RelayConnection* c = &conn_;
        const double drain = t_.drain_timeout;
        ReplyReader::Answer answer = [c, drain](uint32_t value) -> awaitable<void> {
            co_await c->write(share(control_message(kMsgWindowAckSize, value)), drain);
        };
        co_return co_await reader_.read_until(conn_, timeout, answer);
    }

    RelayConnection& conn_;
    const SetupRequest& req_;
    const SetupTiming& t_;
    ReplyReader reader_;
};

}  // namespace

awaitable<std::optional<std::string>> run_setup(RelayConnection& conn, const SetupRequest& request,
                                                const SetupTiming& timing) {
    Setup setup(conn, request, timing);
    co_return co_await setup.run();
}

}  // namespace tv::rtmp
