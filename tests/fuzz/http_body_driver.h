// Drives the control service's application with one POST request at a time, outside any
// server: a service on a private settings folder, its handler run to completion.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace tv::fuzz {

class HttpBodyDriver {
public:
    // The POST routes that read a body.
    static constexpr size_t ROUTE_COUNT = 7;

    HttpBodyDriver();
    ~HttpBodyDriver();

    // POSTs `body` to route number `route` (modulo ROUTE_COUNT); returns the reply's status.
    int post(size_t route, std::string body);
    // Whether the settings file, as it now stands, reads back without an error.
    bool settings_readable() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tv::fuzz
