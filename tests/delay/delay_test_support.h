// Helpers shared by the delay buffer tests.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "delay/packet.h"

namespace tv::test {

inline PacketPtr make_packet(size_t bytes, double timestamp, int64_t pts = 0) {
    auto p = std::make_shared<Packet>();
    p->data = share(Bytes(bytes, 0x5a));
    p->timestamp = timestamp;
    p->pts = pts;
    return p;
}

// Collects what a callback receives, from any thread.
class Received {
public:
    void operator()(const PacketPtr& p) {
        std::lock_guard<std::mutex> g(mu_);
        packets_.push_back(p);
    }
    std::function<void(const PacketPtr&)> callback() {
        return [this](const PacketPtr& p) { (*this)(p); };
    }
    std::vector<PacketPtr> packets() const {
        std::lock_guard<std::mutex> g(mu_);
        return packets_;
    }
    size_t size() const {
        std::lock_guard<std::mutex> g(mu_);
        return packets_.size();
    }

private:
    mutable std::mutex mu_;
    std::vector<PacketPtr> packets_;
};

// Polls `done` until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The messages of the "ring_buffer" lines at `level`, in order.
inline std::vector<std::string> ring_buffer_messages(const log::Capture& cap, const std::string& level = "INFO") {
    const std::string tag = " - ring_buffer - " + level + " - ";
    std::vector<std::string> out;
    for (const auto& line : cap.lines()) {
        const auto at = line.find(tag);
        if (at != std::string::npos) out.push_back(line.substr(at + tag.size()));
    }
    return out;
}

}  // namespace tv::test
