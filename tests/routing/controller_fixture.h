// A controller on a private io_context, inside the service that reads its settings (in a
// temporary folder) and lays out its status; nothing is served.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <fstream>

#include "control/control_service.h"
#include "routing/stream_controller.h"
#include "support/support.h"

namespace tv::test {

// What the ingest hands over for one encoder connection.
class FakeConnection : public rtmp::IngestConnectionView {
public:
    explicit FakeConnection(std::string id, std::optional<int64_t> w = {}, std::optional<int64_t> h = {})
        : id_(std::move(id)), w_(w), h_(h) {
        stats_.client_ip = "127.0.0.1:50000";
    }
    const std::string& stream_id() const override { return id_; }
    std::optional<int64_t> video_width() const override { return w_; }
    std::optional<int64_t> video_height() const override { return h_; }
    const rtmp::ConnectionStats& stats() const override { return stats_; }

private:
    std::string id_;
    std::optional<int64_t> w_, h_;
    rtmp::ConnectionStats stats_;
};

struct ControllerFixture : ::testing::Test {
    TempDir dir;
    boost::asio::io_context io;
    std::unique_ptr<control::ControlService> service;
    StreamController* c = nullptr;  // the service's

    void write_settings(const std::string& text) {
        std::ofstream(dir.file(control::ControlService::SETTINGS_FILE)) << text;
    }

    void make(ServiceConfig config = {}) {
        config.settings_dir = dir.path();
        config.ingest_port = free_port();
        config.web_port = free_port();
        service = std::make_unique<control::ControlService>(config);
        c = &service->controller();
        // As start() records it, without opening the ingest port.
        c->_event_loop = io.get_executor();
        c->_loop_ready = true;
    }

    // Runs one operation of the controller to its end on the io_context.
    void run(boost::asio::awaitable<void> op) {
        std::exception_ptr error;
        bool done = false;
        boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr e) {
            error = e;
            done = true;
        });
        io.restart();
        while (!done) io.run_one();
        io.restart();
        io.poll();
        if (error) std::rethrow_exception(error);
    }

    // An encoder: its handshake, then its publish (which starts the stream).
    void connect(const std::string& id) {
        handshake(id);
        publish(id);
    }
    void handshake(const std::string& id) { run(c->_on_connected(id, std::make_shared<FakeConnection>(id))); }
    // An encoder's publish: its key (when it names one), then the publish itself.
    void publish(const std::string& id, const std::string& key = "obs_key") {
        if (!key.empty()) run(c->_on_key_received(id, key));
        run(c->_on_published(id, std::make_shared<FakeConnection>(id)));
    }
    void disconnect(const std::string& id) { run(c->_on_disconnected(id, std::make_shared<FakeConnection>(id))); }

    // The service and its controller go (their end is what a test looks at).
    void end() {
        service.reset();
        c = nullptr;
    }

    void TearDown() override {
        if (c) {
            for (auto& s : c->_running_streams()) s->buffer->stop();
        }
    }
};

inline SharedBytes bytes(std::initializer_list<int> v) {
    Bytes b;
    for (int x : v) b.push_back(static_cast<uint8_t>(x));
    return share(std::move(b));
}

}  // namespace tv::test
