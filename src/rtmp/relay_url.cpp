#include "rtmp/relay_url.h"

#include "common/text.h"

namespace tv::rtmp {

RelayEndpoint parse_relay_url(std::string_view url) {
    // The relay has no TLS: refuse rather than silently sending the key in clear to a TLS port.
    if (url.starts_with("rtmps://"))
        throw RelayUrlError("rtmps:// destinations are not supported: the relay speaks plain RTMP only");
    std::string_view rest = url;
    if (rest.starts_with("rtmp://")) rest.remove_prefix(7);

    RelayEndpoint ep;
    std::string_view host_part = rest;
    if (auto slash = rest.find('/'); slash != std::string_view::npos) {
        host_part = rest.substr(0, slash);
        ep.app_name = std::string(rest.substr(slash + 1));
    }
    if (auto colon = host_part.find(':'); colon != std::string_view::npos) {
        ep.host = std::string(host_part.substr(0, colon));
        std::string_view port_text = host_part.substr(colon + 1);
        if (port_text.empty()) throw RelayUrlError("invalid port in destination URL: the port is empty");
        long value = 0;
        for (char c : port_text) {
            if (c < '0' || c > '9') throw RelayUrlError("invalid port in destination URL: not a decimal number");
            value = value * 10 + (c - '0');
            if (value > 65535) break;
        }
        if (value < 1 || value > 65535)
            throw RelayUrlError("invalid port in destination URL: outside 1..65535");
        ep.port = static_cast<int>(value);
    } else {
        ep.host = std::string(host_part);
    }
    return ep;
}

std::string loggable_host(std::string_view host) {
    if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    return log_safe(host);
}

}  // namespace tv::rtmp
