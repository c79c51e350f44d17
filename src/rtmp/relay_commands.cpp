#include "rtmp/relay_commands.h"

#include "common/text.h"
#include "rtmp/amf0.h"

namespace tv::rtmp {

namespace {

void put_u32be(Bytes& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 24));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

Bytes command(std::string_view name, double txn) {
    Bytes b;
    amf0::put_string(b, name);
    amf0::put_number(b, txn);
    return b;
}

// name, transaction id, null, the stream key: the shape of the key-naming commands.
Bytes keyed_command(std::string_view name, double txn, std::string_view key) {
    Bytes b = command(name, txn);
    amf0::put_null(b);
    amf0::put_string(b, key);
    return b;
}

}  // namespace

Bytes control_message(uint8_t msg_type, uint32_t value) {
    Bytes b{kCsControl, 0, 0, 0, 0, 0, 4, msg_type, 0, 0, 0, 0};
    put_u32be(b, value);
    return b;
}

Bytes connect_body(std::string_view app, std::string_view host, std::string_view tc_url) {
    Bytes b = command("connect", 1);
    b.push_back(amf0::kObject);
    const std::string swf_url = "rtmp://" + std::string(host) + "/" + std::string(app);
    amf0::put_key(b, "app");
    amf0::put_string(b, app);
    amf0::put_key(b, "type");
    amf0::put_string(b, "nonprivate");
    amf0::put_key(b, "flashVer");
    amf0::put_string(b, "FMLE/3.0 (compatible; FMSc/1.0)");
    amf0::put_key(b, "swfUrl");
    amf0::put_string(b, swf_url);
    amf0::put_key(b, "tcUrl");
    amf0::put_string(b, tc_url);
    amf0::put_key(b, "fpad");
    amf0::put_bool(b, false);
    amf0::put_key(b, "capabilities");
    amf0::put_number(b, 239);
    amf0::put_key(b, "audioCodecs");
    amf0::put_number(b, 3575);
    amf0::put_key(b, "videoCodecs");
    amf0::put_number(b, 252);
    amf0::put_key(b, "videoFunction");
    amf0::put_number(b, 1);
    amf0::put_key(b, "objectEncoding");
    amf0::put_number(b, 0);
    b.insert(b.end(), {0x00, 0x00, amf0::kObjectEnd});
    return b;
}

Bytes release_stream_body(std::string_view key) { return keyed_command("releaseStream", 2, key); }

Bytes fcpublish_body(std::string_view key) { return keyed_command("FCPublish", 3, key); }

Bytes create_stream_body() {
    Bytes b = command("createStream", 4);
    amf0::put_null(b);
    return b;
}

Bytes publish_body(std::string_view key) {
    Bytes b = command("publish", 0);
    amf0::put_null(b);
    amf0::put_string(b, key);
    amf0::put_string(b, "live");
    return b;
}

Bytes fcunpublish_body(std::string_view key) { return keyed_command("FCUnpublish", 0, key); }

Bytes delete_stream_body() {
    Bytes b = command("deleteStream", 0);
    amf0::put_null(b);
    amf0::put_number(b, 1);
    return b;
}

MessageHeader command_header(uint8_t csid, uint32_t msg_stream_id) {
    MessageHeader h;
    h.chunk_stream_id = csid;
    h.msg_type = kMsgCommandAmf0;
    h.msg_stream_id = msg_stream_id;
    h.timestamp = 0;
    return h;
}

std::optional<CommandReply> decode_reply(std::span<const uint8_t> body) {
    amf0::Decoder d(body);
    CommandReply r;
    try {
        // try_read: a malformed reply is common enough that throwing for it costs, and its text is
        // not shown.
        std::optional<amf0::Value> name = d.try_read();
        if (!name || !name->is<std::string>()) return std::nullopt;
        r.name = name->as<std::string>();
    } catch (const std::exception&) {
        return std::nullopt;
    }
    try {
        if (d.at_end()) return r;
        std::optional<amf0::Value> txn = d.try_read();
        if (!txn) return r;
        if (txn->is<double>()) r.transaction_id = txn->as<double>();
        // onStatus carries a null command object, then the info object; _error an info object.
        while (!d.at_end()) {
            std::optional<amf0::Value> v = d.try_read();
            if (!v) break;
            const std::vector<amf0::Property>* props = nullptr;
            if (v->is<amf0::Object>()) props = &v->as<amf0::Object>().props;
            else if (v->is<amf0::EcmaArray>()) props = &v->as<amf0::EcmaArray>().props;
            if (!props) continue;
            for (const auto& p : *props) {
                if (p.key == "level" && p.value.is<std::string>()) r.level = p.value.as<std::string>();
                if (p.key == "code" && p.value.is<std::string>()) r.code = p.value.as<std::string>();
            }
            if (!r.level.empty() || !r.code.empty()) break;
        }
    } catch (const std::exception&) {
        // What decoded before the cut stands.
    }
    return r;
}

const char* setup_step_name(SetupStep step) {
    switch (step) {
        case SetupStep::connect: return "connect";
        case SetupStep::create_stream: return "createStream";
        case SetupStep::publish: return "publish";
    }
    return "set-up";
}

namespace {

// "<what>", or "<what>: <code>" with the peer's code made safe for a log line.
std::string with_code(std::string what, const std::string& code) {
    if (code.empty()) return what;
    return what + ": " + log_safe(code, 100);
}

}  // namespace

ReplyVerdict judge_reply(SetupStep step, const CommandReply& r) {
    using Kind = ReplyVerdict::Kind;
    const char* refused = step == SetupStep::connect ? "Connect refused by the server" : "Publish refused by the server";
    if (r.name == "onStatus" && r.level == "error") return {Kind::refuse, with_code(refused, r.code)};
    switch (step) {
        case SetupStep::connect:
            if (r.transaction_id == 1 && r.name == "_result") return {Kind::accept, {}};
            if (r.transaction_id == 1 && r.name == "_error") return {Kind::refuse, with_code(refused, r.code)};
            if (r.name == "onStatus" && r.code == "NetConnection.Connect.Success") return {Kind::accept, {}};
            break;
        case SetupStep::create_stream:
            if (r.transaction_id == 4 && r.name == "_result") return {Kind::accept, {}};
            if (r.transaction_id == 4 && r.name == "_error")
                return {Kind::refuse, with_code("createStream refused by the server", r.code)};
            break;
        case SetupStep::publish:
            if (r.name == "onStatus" && r.code == "NetStream.Publish.Start") return {Kind::accept, {}};
            if (r.transaction_id == 0 && r.name == "_error") return {Kind::refuse, with_code(refused, r.code)};
            break;
    }
    return {Kind::pass, {}};
}

}  // namespace tv::rtmp
