// The readiness wait's test that our own process holds the listening socket.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "desktop/own_listener.h"
#include "support/support.h"

namespace tv::desktop {
namespace {

TEST(OwnListener, TellsOurListeningSocketFromAFreePort) {
    int port = test::free_port();
    EXPECT_FALSE(process_listens_on(port));
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_FALSE(process_listens_on(port));  // bound is not listening
    ASSERT_EQ(::listen(fd, 1), 0);
    EXPECT_TRUE(process_listens_on(port));
    EXPECT_FALSE(process_listens_on(port == 65535 ? 1 : port + 1));
    ::close(fd);
    EXPECT_FALSE(process_listens_on(port));
}

}  // namespace
}  // namespace tv::desktop
