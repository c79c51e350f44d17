// The process out of descriptors: the soft limit raised at start, and the spare descriptor that
// still lets a new encoder in. Lowers this process's own limit, so it runs in a binary of its own.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

#include "platform/descriptors.h"
#include "rtmp/rtmp_client.h"
#include "rtmp/server_harness.h"

using namespace tv;
using namespace tv::test;

namespace {

// Lowers the soft limit for its lifetime and can use up every descriptor below it.
class Exhaustion {
public:
    explicit Exhaustion(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit low = saved_;
        low.rlim_cur = std::min(soft, saved_.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &low);
    }
    ~Exhaustion() {
        free_all();
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    void use_up() {
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
    }
    // Frees one descriptor (for the test's own client socket).
    void free_one() {
        ::close(held_.back());
        held_.pop_back();
    }
    void free_all() {
        for (int fd : held_) ::close(fd);
        held_.clear();
    }
    const rlimit& saved() const { return saved_; }

private:
    rlimit saved_{};
    std::vector<int> held_;
};

}  // namespace

TEST(Descriptors, SoftLimitRaisedToTheHardLimit) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max <= 256) GTEST_SKIP() << "hard limit too low to lower the soft one";
    {
        Exhaustion lowered(256);
        const uint64_t now = platform::raise_descriptor_limit();
        rlimit after{};
        ::getrlimit(RLIMIT_NOFILE, &after);
        EXPECT_EQ(after.rlim_cur, saved.rlim_max);
        EXPECT_EQ(now, saved.rlim_max == RLIM_INFINITY ? UINT64_MAX : saved.rlim_max);
    }
}

TEST(Descriptors, ReserveGivesBackAndTakesAgain) {
    platform::DescriptorReserve reserve;
    EXPECT_TRUE(reserve.held());
    EXPECT_TRUE(reserve.release());
    EXPECT_FALSE(reserve.release());
    EXPECT_TRUE(reserve.refill());
    EXPECT_TRUE(platform::is_descriptor_exhaustion(boost::system::error_code(EMFILE, boost::system::system_category())));
    EXPECT_TRUE(platform::is_descriptor_exhaustion(boost::system::error_code(ENFILE, boost::system::system_category())));
    EXPECT_FALSE(platform::is_descriptor_exhaustion(boost::system::error_code(ECONNRESET, boost::system::system_category())));
}

TEST(Descriptors, NewEncoderAcceptedWhenDescriptorsRunOut) {
    ServerHarness h;
    h.run([&]() -> asio::awaitable<void> {
        co_await h.server->start();
        const uint16_t port = h.server->bound_port();
        const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::close(probe);
        Exhaustion out(static_cast<rlim_t>(probe) + 64);
        out.use_up();

        // The spare lets the first newcomer in although the process has no descriptor left.
        out.free_one();
        RtmpTestClient first(h.io.get_executor());
        co_await first.connect(port);
        co_await first.handshake();
        co_await h.until([&] { return h.count("connect:stream_1") == 1; });

        // With the spare used, the next one waits until descriptors are free again.
        out.free_one();
        RtmpTestClient second(h.io.get_executor());
        co_await second.connect(port);
        co_await h.until([&] { return h.logs.contains("Accept failed: "); });
        out.free_all();
        co_await second.handshake();
        co_await h.until([&] { return h.count("connect:stream_2") == 1; });
        co_await h.server->stop();
        co_await h.until([&] { return h.events.size() == 4; });
    });
    EXPECT_TRUE(h.logs.contains("Out of descriptors: connection from 127.0.0.1:"));
}
