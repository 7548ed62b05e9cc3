// SPDX-License-Identifier: Apache-2.0
// sonara serve: HTTP/1.1 over Boost.Beast/Asio. One I/O thread reads requests and writes
// answers; uploads go to the worker pool, which checks them on the engine.
#pragma once

#include <cstdint>
#include <string>

#include "engine_options.h"

namespace sonara_serve {

// The server's settings. The sonara program fills them from the option table
// (modules/archive/options.json), which holds their defaults; nothing here repeats them.
struct ServeOptions {
    std::string listen;
    std::string configuration;  // a file or a folder holding cv_configuration.json
    CheckSettings check;        // the rest of the checks' settings
    unsigned workers = 0;
    size_t queue = 0;
    uint64_t max_body = 0;
    uint64_t spool_above = 0;
    std::string spool_dir;  // empty: $TMPDIR, else /tmp
    uint64_t max_header_bytes = 0;
    size_t max_headers = 0;
    double read_timeout = 0.0;
    double idle_timeout = 0.0;
    size_t max_connections = 0;
    double drain_seconds = 0.0;
    std::string store;  // a results store, or empty
};

// Serves until SIGTERM or SIGINT (then drains) and answers the exit status: 0 after a stop, 2
// when the server could not start (the reason on standard error).
int run_serve(const ServeOptions &options);

}  // namespace sonara_serve
