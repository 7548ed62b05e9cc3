// SPDX-License-Identifier: Apache-2.0
// The one place where the server's settings and a request's query become the engine's options.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "request_plan.h"
#include "sonara_archive.h"

namespace sonara_serve {

// What every check of the server shares: read at start and again on SIGHUP.
struct CheckSettings {
    std::string configuration;       // the file (a folder's cv_configuration.json resolved), for messages
    std::string configuration_text;  // its content as read at start or at the last accepted reload
    bool strict = false;
    bool decode = false;
    bool evidence = false;
    double max_clipped = SONARA_ARCHIVE_DEFAULT_MAX_CLIPPED;
    uint64_t max_size = SONARA_ARCHIVE_DEFAULT_MAX_SIZE;
    std::string policy;       // --policy as given (a file or a preset): read again on a reload
    std::string policy_text;  // the policy as read at start or at the last accepted reload
    uint64_t generation = 0;  // counts the accepted loads: records of different ones differ
};

// The engine's options for one request (their texts point into settings and query).
SonaraArchiveOptions engine_options(const CheckSettings &settings, const CheckQuery &query);

// Reads the configuration at path (a file, or a folder holding cv_configuration.json) and the
// server's policy, if any, and makes sure the engine takes them: true and
// settings.configuration_text and policy_text, or false and why.
bool load_configuration(const std::string &path, CheckSettings &settings, std::string &why);

// A query the server can't honour (a policy preset the engine refuses): false and why.
bool supported(const CheckQuery &query, std::string &why);

}  // namespace sonara_serve
