// Splitting a relay destination "rtmp://host[:port][/app]" into host, port and application.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace tv::rtmp {

// A destination the relay cannot speak to (bad port, "rtmps://"). The text never repeats the URL,
// which may carry credentials or the stream key.
class RelayUrlError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

struct RelayEndpoint {
    std::string host;
    int port = 1935;
    std::string app_name = "live";
};

// Drops a leading "rtmp://" (case-sensitive), cuts the application at the first "/" ("live" when
// there is none) and the port at the first ":" of the host part (1935 when there is none). The
// port must be decimal digits within 1..65535. Throws RelayUrlError.
RelayEndpoint parse_relay_url(std::string_view url);

// The host as a log line may show it: anything up to an "@" (user-info) removed, escaped.
std::string loggable_host(std::string_view host);

}  // namespace tv::rtmp
