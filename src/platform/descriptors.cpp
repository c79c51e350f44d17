#include "platform/descriptors.h"

#include <cerrno>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <boost/asio/error.hpp>

namespace tv::platform {

#ifndef _WIN32

uint64_t raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(limit.rlim_cur);
}

bool is_descriptor_exhaustion(const boost::system::error_code& ec) {
    if (ec == boost::asio::error::no_descriptors) return true;
    return ec.category() == boost::system::system_category() && ec.value() == ENFILE;
}

DescriptorReserve::DescriptorReserve() { refill(); }

DescriptorReserve::~DescriptorReserve() { release(); }

bool DescriptorReserve::release() {
    if (fd_ < 0) return false;
    ::close(fd_);
    fd_ = -1;
    return true;
}

bool DescriptorReserve::refill() {
    if (fd_ >= 0) return true;
    fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return fd_ >= 0;
}

#else

// Sockets on Windows are not counted against a per-process descriptor table.
uint64_t raise_descriptor_limit() { return 0; }

bool is_descriptor_exhaustion(const boost::system::error_code& ec) { return ec == boost::asio::error::no_descriptors; }

DescriptorReserve::DescriptorReserve() = default;
DescriptorReserve::~DescriptorReserve() = default;
bool DescriptorReserve::release() { return false; }
bool DescriptorReserve::refill() { return false; }

#endif

}  // namespace tv::platform
