// Sessions that change hands or headers mid-stream, against nginx's RTMP module, every figure
// from its own recording: a renewal while a video size change is still inside the delay, the
// direct mode's slot order when a stream publishes during the leaving one's tail drain, each
// stream's own key through a destination restart, and a destination changed while a restarted
// stream waits for the previous session's tail.
#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "rtmp/rtmp_client.h"

namespace tv::test {
namespace {

using ffmpeg::FlvTag;

constexpr const char* kKey = "change-key";

// Whether every encoder has left (their tails may still drain).
bool no_stream_publishes(Service& s) {
    for (const auto& [id, stream] : s.controller()._streams) {
        if (stream->publishing()) return false;
    }
    return true;
}

// An AVC picture (not a sequence header or an end-of-sequence marker, alike in every stream).
bool is_coded_video(const FlvTag& tag) { return tag.type == 9 && tag.body.size() > 2 && tag.body[1] == 1; }
bool is_key(const FlvTag& tag) { return (tag.body[0] >> 4) == 1; }

void write_flv(const std::string& path, const std::vector<FlvTag>& tags) {
    std::ofstream out(path, std::ios::binary);
    const auto put = [&](uint32_t v, int bytes) {
        for (int i = bytes - 1; i >= 0; --i) out.put(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    out.write("FLV\x01\x05", 5);  // audio and video
    put(9, 4);
    put(0, 4);
    for (const auto& t : tags) {
        const auto size = static_cast<uint32_t>(t.body.size());
        const auto ts = static_cast<uint32_t>(t.timestamp);
        out.put(static_cast<char>(t.type));
        put(size, 3);
        put(ts & 0xFFFFFF, 3);
        out.put(static_cast<char>(ts >> 24));
        put(0, 3);
        out.write(reinterpret_cast<const char*>(t.body.data()), static_cast<std::streamsize>(t.body.size()));
        put(size + 11, 4);
    }
    if (!out) throw std::runtime_error("cannot write " + path);
}

// A recorded test pattern with tone, `seconds` long, one key frame a second.
std::string make_clip(const TempDir& dir, const std::string& name, int width, int height, double seconds) {
    ffmpeg::PublishOptions o;
    o.url = dir.file(name + ".flv");
    o.seconds = seconds;
    o.width = width;
    o.height = height;
    Child child(ffmpeg::publish_argv(o), dir.file(name + ".log"));
    EXPECT_EQ(child.wait(120.0), 0) << read_file(dir.file(name + ".log"));
    return o.url;
}

// Coded video bodies of a file, in order (each frame of the pattern differs from the others).
std::vector<Bytes> video_frames(const std::string& file) {
    std::vector<Bytes> out;
    for (const auto& tag : ffmpeg::read_flv(file)) {
        if (is_coded_video(tag)) out.push_back(tag.body);
    }
    return out;
}

Bytes video_header(const std::string& file) {
    for (const auto& tag : ffmpeg::read_flv(file)) {
        if (tag.type == 9 && ffmpeg::is_sequence_header(9, tag.body)) return tag.body;
    }
    return {};
}

// ---- a video size change with a renewal inside the delay ----

constexpr int64_t kChangeDelayMs = 4000;
constexpr double kFirstSeconds = 6.0, kSecondSeconds = 6.0;

struct SizeChange {
    TempDir dir;
    std::string joined;           // the first part, then the second with its own headers
    Bytes first_header, second_header;
    std::map<Bytes, int> part_of;  // coded video body -> 1 or 2
};

// 640x360 for 6 s, then 320x240 for 6 s: one FLV whose second part opens with its own headers, as
// an encoder whose output size is changed mid-stream sends it.
void make_size_change(SizeChange& src) {
    const std::string first = make_clip(src.dir, "first", 640, 360, kFirstSeconds);
    const std::string second = make_clip(src.dir, "second", 320, 240, kSecondSeconds);
    std::vector<FlvTag> tags = ffmpeg::read_flv(first);
    // The stream goes on: no end-of-sequence marker between the parts.
    std::erase_if(tags, [](const FlvTag& t) { return t.type == 9 && t.body.size() > 1 && t.body[1] == 2; });
    int64_t end = 0;
    for (const auto& t : tags) {
        if (t.type == 8 || t.type == 9) end = std::max(end, t.timestamp);
    }
    end += 34;  // one frame on
    for (auto& t : ffmpeg::read_flv(second)) {
        if (t.type == 18) continue;  // one onMetaData, at the start
        t.timestamp += end;
        tags.push_back(std::move(t));
    }
    src.joined = src.dir.file("joined.flv");
    write_flv(src.joined, tags);
    src.first_header = video_header(first);
    src.second_header = video_header(second);
    for (auto& body : video_frames(first)) src.part_of[body] = 1;
    for (auto& body : video_frames(second)) src.part_of[body] = 2;
}

// The stream's current video header as the ingest stored it (empty while none).
Bytes stored_video_header(Service& s) {
    return s.on_loop([&] {
        for (const auto& [id, stream] : s.controller()._streams) {
            if (stream->stored.video) return *stream->stored.video;
        }
        return Bytes();
    });
}

// Whether a frame with this body waits in the stream's feed (released, not yet sent).
bool held_in_feed(Service& s, const Bytes& body) {
    return s.on_loop([&] {
        for (const auto& [id, stream] : s.controller()._streams) {
            const auto& feed = stream->feed_if_any();
            for (size_t i = 0; feed && i < feed->held().size(); ++i) {
                const auto& p = feed->held().at(i).packet;
                if (p && p->data && *p->data == body) return true;
            }
        }
        return false;
    });
}

enum class Restart {
    at_once,           // the new header still in the delay
    once_held,         // the new header released while the destination was down, held for it
    after_the_leave,   // the encoder has left meanwhile: its whole tail waits for the renewal
};

// The destination is killed once the encoder has switched its video size, while the frames
// before the switch are still in the delay, and comes back as `restart` says. The renewed
// session starts with frames of the old size, so the header in force for them must go first.
void size_change_renewal(const SizeChange& src, Restart restart) {
    SCOPED_TRACE(restart == Restart::at_once     ? "restarted at once"
                 : restart == Restart::once_held ? "restarted once the new header is held"
                                                 : "restarted after the encoder left");
    TempDir rec;
    NginxRtmp nginx(recording_nginx(rec, true));
    ASSERT_TRUE(nginx.start());
    rtmp::RelayTiming timing;
    timing.reconnect_delays = {0.2, 0.4, 0.8, 1.6, 2.0};
    timing.retry_interval = 0.5;
    Service s([&](StreamController& c) {
        to_nginx(c, nginx, false, kKey);
        c._change_delay(kChangeDelayMs);
    }, timing);
    auto encoder = publish_file(src.joined, s.ingest_url(kKey));
    ASSERT_TRUE(wait_until([&] { return stored_video_header(s) == src.second_header; }, 30.0))
        << "the ingest never received the second part's header";
    if (restart == Restart::at_once) {
        nginx.kill();
        next_wall_second();  // the renewed recording gets a name of its own
    } else {
        // Half-way to the new header's release: the frames held from here on wait for the
        // renewal well inside the hold bound, even when it comes after the encoder has left.
        sleep_s(static_cast<double>(kChangeDelayMs) / 2000.0);
        nginx.kill();
        EXPECT_TRUE(wait_until([&] { return held_in_feed(s, src.second_header); }, 15.0))
            << "the new header was never held for the renewal";
        if (restart == Restart::after_the_leave) {
            EXPECT_EQ(encoder->wait(60.0), 0);
            EXPECT_TRUE(s.wait_on_loop([&] { return no_stream_publishes(s); }, 20.0));
        }
    }
    ASSERT_TRUE(nginx.start());
    EXPECT_EQ(encoder->wait(60.0), 0);
    EXPECT_TRUE(wait_until([&] { return relays_gone(s); }, 20.0));
    nginx.stop();

    const auto files = recordings(rec);
    ASSERT_EQ(files.size(), 2u);
    std::set<Bytes> arrived;
    for (size_t f = 0; f < files.size(); ++f) {
        SCOPED_TRACE(f == 0 ? "first recording" : "renewed recording");
        // Every frame decodes, and each one came after the header of its own part.
        int status = -1;
        const std::string errors = ffmpeg::playback_messages(files[f], &status);
        EXPECT_EQ(status, 0) << errors;
        EXPECT_EQ(errors, "");
        Bytes header;
        size_t wrong_header = 0, parts_seen = 0;
        std::optional<bool> key_first;
        for (const auto& tag : ffmpeg::read_flv(files[f])) {
            if (tag.type != 9) continue;
            if (ffmpeg::is_sequence_header(9, tag.body)) {
                header = tag.body;
                continue;
            }
            if (!is_coded_video(tag)) continue;
            if (!key_first) key_first = is_key(tag);
            arrived.insert(tag.body);
            const auto part = src.part_of.find(tag.body);
            if (part == src.part_of.end()) continue;
            parts_seen |= static_cast<size_t>(part->second);
            wrong_header += header != (part->second == 1 ? src.first_header : src.second_header);
        }
        EXPECT_EQ(wrong_header, 0u);
        ASSERT_TRUE(key_first.has_value());
        EXPECT_TRUE(*key_first);
        // The renewed session began before the size change reached the destination.
        if (f == 1) {
            EXPECT_EQ(parts_seen, 3u);
        }
    }
    size_t missing = 0;
    for (const auto& [body, part] : src.part_of) missing += arrived.count(body) == 0;
    EXPECT_EQ(missing, 0u);
}

// ---- the direct mode's slot order ----

constexpr int64_t kDirectDelayMs = 4000;

struct Clip {
    std::string name, file;
    std::vector<Bytes> frames;
};

std::optional<std::string> new_stream(Service& s, const std::vector<std::string>& known) {
    return s.on_loop([&]() -> std::optional<std::string> {
        for (const auto& [id, stream] : s.controller()._streams) {
            if (stream->publishing() && std::find(known.begin(), known.end(), id) == known.end()) return id;
        }
        return std::nullopt;
    });
}

// Streams A, B, C with one key, in the direct mode: A holds the slot, B publishes and waits, A
// stops (its tail drains for about the delay), C publishes during that drain. The slot is B's:
// the destination gets A whole, then B to its end, then C (once B has ended) to its end.
// `b_ends_in_drain`: B stops too while A's tail still drains, before its own session could open.
void direct_slot_order(const std::vector<Clip>& clips, bool b_ends_in_drain) {
    SCOPED_TRACE(b_ends_in_drain ? "B ends during A's tail" : "B outlasts A's tail");
    TempDir rec;
    NginxRtmp::Options o;
    o.app_directives = "record all; record_path " + rec.path() + "; record_unique off; record_append on;";
    NginxRtmp nginx(o);
    ASSERT_TRUE(nginx.start());
    Service s([&](StreamController& c) {
        to_nginx(c, nginx, true, kKey);
        c._change_delay(kDirectDelayMs);
    });
    const Clip &a = clips[0], &b = clips[1], &c = clips[2];

    auto pub_a = publish_file(a.file, s.ingest_url(kKey));
    std::optional<std::string> id_a;
    ASSERT_TRUE(wait_until([&] { return (id_a = new_stream(s, {})).has_value(); }, 20.0));
    ASSERT_TRUE(wait_until([&] {
        return s.on_loop([&] {
            auto relay = s.controller()._relay_for(*id_a);
            return s.controller()._twitch_buffer_started_for == id_a && relay && relay->is_connected();
        });
    }, 20.0)) << "A never held the slot with an open session";

    auto pub_b = publish_file(b.file, s.ingest_url(kKey));
    ASSERT_TRUE(s.wait_on_loop([&] { return s.controller()._direct_waiting().size() == 1; }, 20.0))
        << "B never waited for the slot";
    const std::string id_b = s.on_loop([&] { return s.controller()._direct_waiting().front(); });

    EXPECT_EQ(pub_a->wait(60.0), 0);
    ASSERT_TRUE(s.wait_on_loop([&] { return !s.controller()._stream_is_connected(*id_a); }, 20.0));
    auto pub_c = publish_file(c.file, s.ingest_url(kKey));
    std::optional<std::string> id_c;
    ASSERT_TRUE(wait_until([&] { return (id_c = new_stream(s, {*id_a, id_b})).has_value(); }, 20.0));
    // C published while A's tail still drained (A's session still up).
    EXPECT_TRUE(s.on_loop([&] { return s.controller()._relay_for(*id_a) != nullptr; }))
        << "C published after A's tail had drained; the case was not exercised";

    EXPECT_EQ(pub_b->wait(60.0), 0);
    if (b_ends_in_drain) {
        ASSERT_TRUE(s.wait_on_loop([&] { return !s.controller()._stream_is_connected(id_b); }, 20.0));
        EXPECT_TRUE(s.on_loop([&] { return s.controller()._relay_for(*id_a) != nullptr; }))
            << "B ended after A's tail had drained; the case was not exercised";
    }
    EXPECT_EQ(pub_c->wait(60.0), 0);
    EXPECT_TRUE(s.wait_on_loop([&] { return no_stream_publishes(s); }, 20.0));
    EXPECT_TRUE(wait_until([&] { return relays_gone(s); }, 30.0));
    nginx.stop();

    // Owner and position of every coded video frame, in the order nginx recorded them.
    std::map<Bytes, std::pair<size_t, size_t>> where;
    for (size_t k = 0; k < clips.size(); ++k) {
        for (size_t i = 0; i < clips[k].frames.size(); ++i) where[clips[k].frames[i]] = {k, i};
    }
    std::vector<std::vector<size_t>> runs(clips.size());
    std::vector<size_t> order;  // owners, consecutive repeats folded
    size_t unknown = 0;
    for (const auto& tag : ffmpeg::read_flv(rec.file(std::string(kKey) + ".flv"))) {
        if (!is_coded_video(tag)) continue;
        const auto it = where.find(tag.body);
        if (it == where.end()) {
            ++unknown;
            continue;
        }
        const auto [owner, index] = it->second;
        if (order.empty() || order.back() != owner) order.push_back(owner);
        runs[owner].push_back(index);
    }
    EXPECT_EQ(unknown, 0u);
    EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2})) << "streams reached the destination out of turn";
    for (size_t k = 0; k < clips.size(); ++k) {
        SCOPED_TRACE(clips[k].name);
        const auto& run = runs[k];
        ASSERT_FALSE(run.empty());
        // From a key frame to the stream's last frame, none missing, none twice.
        size_t gaps = 0;
        for (size_t i = 1; i < run.size(); ++i) gaps += run[i] != run[i - 1] + 1;
        EXPECT_EQ(gaps, 0u);
        EXPECT_EQ(run.back(), clips[k].frames.size() - 1);
        EXPECT_EQ((clips[k].frames[run.front()][0] >> 4), 1) << "starts at frame " << run.front();
    }
    // A held the slot from its start: all of it arrived.
    EXPECT_EQ(runs[0].front(), 0u);
}

// ---- each stream's own key ----

// Recordings nginx made for `key` (with record_unique on they are named "<key>-<time>.flv").
std::vector<std::string> recordings_of(const TempDir& rec, const std::string& key) {
    std::vector<std::string> out;
    for (const auto& f : recordings(rec)) {
        if (std::filesystem::path(f).filename().string().starts_with(key + "-")) out.push_back(f);
    }
    return out;
}

void expect_decodes(const std::vector<std::string>& files) {
    for (const auto& f : files) {
        int status = -1;
        const std::string errors = ffmpeg::playback_messages(f, &status);
        EXPECT_EQ(status, 0) << f << "\n" << errors;
        EXPECT_EQ(errors, "") << f;
    }
}

// What `files` hold of each clip: the positions of its coded video frames in recorded order,
// and how many frames belong to none of them.
struct Holdings {
    std::vector<std::vector<size_t>> runs;
    size_t unknown = 0;
};

Holdings holdings(const std::vector<std::string>& files, const std::vector<const Clip*>& clips) {
    std::map<Bytes, std::pair<size_t, size_t>> where;
    for (size_t k = 0; k < clips.size(); ++k) {
        for (size_t i = 0; i < clips[k]->frames.size(); ++i) where[clips[k]->frames[i]] = {k, i};
    }
    Holdings out;
    out.runs.resize(clips.size());
    for (const auto& f : files) {
        for (const auto& tag : ffmpeg::read_flv(f)) {
            if (!is_coded_video(tag)) continue;
            const auto it = where.find(tag.body);
            if (it == where.end()) {
                ++out.unknown;
                continue;
            }
            out.runs[it->second.first].push_back(it->second.second);
        }
    }
    return out;
}

// Frames of the clip that never arrived.
size_t missing_of(const std::vector<size_t>& run, const Clip& clip) {
    const std::set<size_t> got(run.begin(), run.end());
    return clip.frames.size() - got.size();
}

// A connection that publishes a key and sends no media; it leaves when destroyed.
class BarePublisher {
public:
    BarePublisher(int port, const std::string& key) : client_(io_.get_executor()) {
        std::exception_ptr failed;
        asio::co_spawn(
            io_,
            [&]() -> asio::awaitable<void> {
                co_await client_.connect(static_cast<uint16_t>(port));
                co_await client_.handshake();
                co_await client_.publish(key);
            },
            [&](std::exception_ptr e) { failed = e; });
        io_.run();
        if (failed) std::rethrow_exception(failed);
    }
    ~BarePublisher() { client_.close(); }

private:
    asio::io_context io_;
    RtmpTestClient client_;
};

constexpr int64_t kKeyDelayMs = 3000;

rtmp::RelayTiming quick_retries() {
    rtmp::RelayTiming timing;
    timing.reconnect_delays = {0.2, 0.4, 0.8, 1.6, 2.0};
    timing.retry_interval = 0.5;
    return timing;
}

// The id of the stream that published `key` and has not left.
std::optional<std::string> stream_with_key(Service& s, const std::string& key) {
    return s.on_loop([&]() -> std::optional<std::string> {
        for (const auto& [id, stream] : s.controller()._streams) {
            if (stream->publishing() && stream->published_key == key) return id;
        }
        return std::nullopt;
    });
}

// The direct mode towards a recording nginx, with quick renewals.
struct DirectRelay {
    TempDir rec;
    NginxRtmp nginx{recording_nginx(rec, true)};
    std::unique_ptr<Service> s;

    Service& service() {
        s = std::make_unique<Service>([&](StreamController& c) {
            to_nginx(c, nginx, true, "");
            c._change_delay(kKeyDelayMs);
        }, quick_retries());
        return *s;
    }
    // The first encoder, publishing `clip` with `key`, once it holds the slot and its session has
    // sent media to nginx; none when that never came.
    std::unique_ptr<Child> first(const Clip& clip, const std::string& key) {
        auto encoder = publish_file(clip.file, s->ingest_url(key));
        std::optional<std::string> id;
        const bool relaying =
            wait_until([&] { return (id = stream_with_key(*s, key)).has_value(); }, 20.0) && wait_until([&] {
                return s->on_loop([&] {
                           auto relay = s->controller()._relay_for(*id);
                           return s->controller()._twitch_buffer_started_for == id && relay && relay->is_connected();
                       }) &&
                       !recordings_of(rec, key).empty() && ffmpeg::holds_coded_frame(recordings_of(rec, key)[0]);
            }, 20.0);
        if (!relaying) return nullptr;
        return encoder;
    }
};

// nginx stopped, down for about a second, then up again on its port: a session renewal.
void blip(NginxRtmp& nginx) {
    nginx.stop();
    sleep_s(1.0);
    next_wall_second();  // the renewed session's recording gets a name of its own
    ASSERT_TRUE(nginx.start());
}

// Direct mode, the encoder live: another connection publishes its own key and leaves without
// media, then the destination restarts. The renewal publishes the encoder's key again.
void stray_key_then_blip(const Clip& real) {
    SCOPED_TRACE("a stray key, then a destination restart");
    DirectRelay d;
    ASSERT_TRUE(d.nginx.start());
    Service& s = d.service();
    TempDir& rec = d.rec;
    NginxRtmp& nginx = d.nginx;
    auto encoder = d.first(real, "realkey");
    ASSERT_TRUE(encoder) << "the encoder's session never sent media";
    {
        BarePublisher stray(s.controller().ingest_port, "evilkey");
        ASSERT_TRUE(wait_until([&] { return stream_with_key(s, "evilkey").has_value(); }, 10.0))
            << "the stray publish never reached the service";
    }
    ASSERT_TRUE(wait_until([&] { return !stream_with_key(s, "evilkey").has_value(); }, 10.0));
    blip(nginx);
    EXPECT_EQ(encoder->wait(60.0), 0);
    EXPECT_TRUE(wait_until([&] { return relays_gone(s); }, 30.0));
    nginx.stop();

    EXPECT_TRUE(recordings_of(rec, "evilkey").empty());
    const auto files = recordings_of(rec, "realkey");
    EXPECT_EQ(recordings(rec).size(), files.size());
    ASSERT_GE(files.size(), 2u) << "no renewed session: the restart came after the stream";
    expect_decodes(files);
    const Holdings got = holdings(files, {&real});
    EXPECT_EQ(got.unknown, 0u);
    EXPECT_EQ(missing_of(got.runs[0], real), 0u);
}

// Direct mode, two encoders with keys of their own: A holds the slot, B waits for it, the
// destination restarts. A's renewal keeps A's key; B's media never goes to A's key nor A's to
// B's; once A has left, B relays on its own key to its end.
void two_keys_through_a_blip(const Clip& a, const Clip& b) {
    SCOPED_TRACE("two encoders, two keys, a destination restart");
    DirectRelay d;
    ASSERT_TRUE(d.nginx.start());
    Service& s = d.service();
    TempDir& rec = d.rec;
    NginxRtmp& nginx = d.nginx;
    auto pub_a = d.first(a, "keya");
    ASSERT_TRUE(pub_a) << "A's session never sent media";
    auto pub_b = publish_file(b.file, s.ingest_url("keyb"));
    ASSERT_TRUE(s.wait_on_loop([&] { return s.controller()._direct_waiting().size() == 1; }, 20.0))
        << "B never waited for the slot";
    blip(nginx);
    EXPECT_EQ(pub_a->wait(60.0), 0);
    EXPECT_EQ(pub_b->wait(60.0), 0);
    EXPECT_TRUE(s.wait_on_loop([&] { return no_stream_publishes(s); }, 20.0));
    EXPECT_TRUE(wait_until([&] { return relays_gone(s); }, 30.0));
    nginx.stop();

    const auto files_a = recordings_of(rec, "keya"), files_b = recordings_of(rec, "keyb");
    EXPECT_EQ(recordings(rec).size(), files_a.size() + files_b.size());
    ASSERT_GE(files_a.size(), 2u) << "no renewed session: the restart came after A";
    ASSERT_FALSE(files_b.empty()) << "B never relayed";
    expect_decodes(files_a);
    expect_decodes(files_b);

    const Holdings on_a = holdings(files_a, {&a, &b});
    EXPECT_EQ(on_a.unknown, 0u);
    EXPECT_EQ(missing_of(on_a.runs[0], a), 0u);
    EXPECT_TRUE(on_a.runs[1].empty()) << on_a.runs[1].size() << " of B's frames on A's key";

    const Holdings on_b = holdings(files_b, {&a, &b});
    EXPECT_EQ(on_b.unknown, 0u);
    EXPECT_TRUE(on_b.runs[0].empty()) << on_b.runs[0].size() << " of A's frames on B's key";
    const auto& run = on_b.runs[1];
    ASSERT_FALSE(run.empty());
    // B from a key frame to its last frame, none missing, none twice.
    size_t gaps = 0;
    for (size_t i = 1; i < run.size(); ++i) gaps += run[i] != run[i - 1] + 1;
    EXPECT_EQ(gaps, 0u);
    EXPECT_EQ(run.back(), b.frames.size() - 1);
    EXPECT_EQ((b.frames[run.front()][0] >> 4), 1) << "starts at frame " << run.front();
}

// ---- a destination changed while a restarted stream waits ----

constexpr int64_t kTailDelayMs = 6000;

// Custom mode: the encoder stops and starts again at once; the new stream's opening waits for
// the previous session's tail, and meanwhile the key is changed through the API. The new
// stream's session publishes the new key.
void key_changed_during_the_tail_wait(const Clip& first, const Clip& second) {
    TempDir rec;
    NginxRtmp nginx(recording_nginx(rec, true));
    ASSERT_TRUE(nginx.start());
    Service s([&](StreamController& c) {
        to_nginx(c, nginx, false, "oldkey");
        c._change_delay(kTailDelayMs);
    });
    auto pub_1 = publish_file(first.file, s.ingest_url("oldkey"));
    std::optional<std::string> id_1;
    ASSERT_TRUE(wait_until([&] { return (id_1 = new_stream(s, {})).has_value(); }, 20.0));
    EXPECT_EQ(pub_1->wait(60.0), 0);
    auto pub_2 = publish_file(second.file, s.ingest_url("oldkey"));
    std::optional<std::string> id_2;
    ASSERT_TRUE(wait_until([&] { return (id_2 = new_stream(s, {*id_1})).has_value(); }, 20.0));
    // Its opening has begun: a session registered, not open, the previous one still draining.
    const auto waiting = [&] {
        return s.on_loop([&] {
            auto relay = s.controller()._relay_for(*id_2);
            return relay && !relay->is_connected() && s.controller()._relay_for(*id_1) != nullptr;
        });
    };
    ASSERT_TRUE(wait_until(waiting, 20.0)) << "the new stream never waited for the previous session";
    sleep_s(2.0);
    ASSERT_TRUE(waiting()) << "the previous session's tail ended before the change; the case was not exercised";
    const ordered_json body{{"use_custom_rtmp", true}, {"custom_server", nginx.url("live")},
                            {"custom_stream_key", "newkey"}};
    std::optional<control::ApiReply> reply;
    s.call([&]() -> boost::asio::awaitable<void> { reply = co_await s.service()._api_forward_target_set(body.dump()); });
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200) << reply->body.dump();
    EXPECT_EQ(pub_2->wait(60.0), 0);
    EXPECT_TRUE(wait_until([&] { return relays_gone(s); }, 30.0));
    nginx.stop();

    const auto files_old = recordings_of(rec, "oldkey"), files_new = recordings_of(rec, "newkey");
    EXPECT_EQ(recordings(rec).size(), files_old.size() + files_new.size());
    ASSERT_FALSE(files_new.empty()) << "nothing published the new key";
    expect_decodes(files_old);
    expect_decodes(files_new);
    const Holdings on_old = holdings(files_old, {&first, &second});
    const Holdings on_new = holdings(files_new, {&first, &second});
    EXPECT_EQ(on_old.unknown + on_new.unknown, 0u);
    EXPECT_TRUE(on_old.runs[1].empty()) << on_old.runs[1].size() << " frames of the restarted stream on the old key";
    EXPECT_EQ(missing_of(on_new.runs[1], second), 0u);
    EXPECT_EQ(missing_of(on_old.runs[0], first), 0u);  // the previous session ends as it began
}

class SessionChanges : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_peers()) TV_SKIP_WITHOUT_PEER("ffmpeg, ffprobe or nginx with the RTMP module missing");
    }
};

TEST_F(SessionChanges, RenewalInsideTheDelayOfASizeChange) {
    SizeChange src;
    make_size_change(src);
    ASSERT_GE(src.part_of.size(), 340u);
    ASSERT_NE(src.first_header, src.second_header);
    int status = -1;
    EXPECT_EQ(ffmpeg::playback_messages(src.joined, &status), "");  // the source itself decodes
    EXPECT_EQ(status, 0);
    run_side_by_side({[&] { size_change_renewal(src, Restart::at_once); },
                      [&] { size_change_renewal(src, Restart::once_held); },
                      [&] { size_change_renewal(src, Restart::after_the_leave); }});
}

TEST_F(SessionChanges, DirectSlotGoesToTheStreamWaitingFirst) {
    // Sizes tell the streams apart at the destination.
    TempDir dir;
    const auto clip = [&](const std::string& name, int width, int height, double seconds) {
        Clip c{name, make_clip(dir, name + std::to_string(static_cast<int>(seconds)), width, height, seconds), {}};
        c.frames = video_frames(c.file);
        EXPECT_GE(c.frames.size(), static_cast<size_t>(seconds * 30 - 2)) << name;
        return c;
    };
    const Clip a = clip("A", 320, 180, 5.0), c = clip("C", 320, 240, 14.0);
    const Clip b_long = clip("B", 256, 144, 12.0), b_short = clip("B", 256, 144, 6.0);
    run_side_by_side({[&] { direct_slot_order({a, b_long, c}, false); },
                      [&] { direct_slot_order({a, b_short, c}, true); }});
}

TEST_F(SessionChanges, DirectStreamsKeepTheirOwnKeys) {
    TempDir dir;
    const auto clip = [&](const std::string& name, int width, int height, double seconds) {
        Clip c{name, make_clip(dir, name, width, height, seconds), {}};
        c.frames = video_frames(c.file);
        EXPECT_GE(c.frames.size(), static_cast<size_t>(seconds * 30 - 2)) << name;
        return c;
    };
    const Clip real = clip("real", 320, 180, 16.0);
    const Clip a = clip("A", 320, 240, 14.0), b = clip("B", 256, 144, 22.0);
    run_side_by_side({[&] { stray_key_then_blip(real); }, [&] { two_keys_through_a_blip(a, b); }});
}

TEST_F(SessionChanges, KeyChangedWhileARestartWaitsForTheTail) {
    TempDir dir;
    Clip first{"first", make_clip(dir, "first", 320, 180, 5.0), {}}, second{"second", make_clip(dir, "second", 256, 144, 8.0), {}};
    first.frames = video_frames(first.file);
    second.frames = video_frames(second.file);
    ASSERT_GE(first.frames.size(), 140u);
    ASSERT_GE(second.frames.size(), 230u);
    key_changed_during_the_tail_wait(first, second);
}

}  // namespace
}  // namespace tv::test
