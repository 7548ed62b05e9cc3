// SPDX-License-Identifier: Apache-2.0
#include "engine_options.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace sonara_serve {

// Starts from the engine's defaults via sonara_archive_options_init, then overrides them. The
// returned strings are c_str pointers into settings and query, so both must outlive the options.
SonaraArchiveOptions engine_options(const CheckSettings &settings, const CheckQuery &query) {
    SonaraArchiveOptions options;
    sonara_archive_options_init(&options);
    options.configuration_text = settings.configuration_text.c_str();
    // JSONL and a single job are fixed whatever the settings say.
    options.format = SONARA_ARCHIVE_JSONL;
    options.jobs = 1;
    options.strict = settings.strict;
    options.decode = settings.decode;
    options.measures = settings.evidence;
    options.max_clipped = settings.max_clipped;
    options.max_size = settings.max_size;
    options.all = query.all;
    options.segments = query.segments;
    // A request's preset stands in for the server's policy.
    const std::string &policy = query.policy.empty() ? settings.policy_text : query.policy;
    options.policy = policy.empty() ? nullptr : policy.c_str();
    return options;
}

namespace {

// The policy's text as the engine reads it (a preset's name, a file, or JSON text): true and
// text, or false and why.
bool read_policy(const std::string &policy, std::string &text, std::string &why) {
    // The engine writes the policy text into this fixed 64 KiB buffer. c_str then takes only the
    // bytes up to the first NUL, not the whole buffer.
    std::string buffer(64 * 1024, '\0');
    char error[512] = "";
    if (sonara_archive_policy_check(policy.c_str(), buffer.data(), buffer.size(), error, sizeof error) != 0) {
        why = error;
        return false;
    }
    text.assign(buffer.c_str());
    return true;
}

}  // namespace

// Only validates: the text read is thrown away, and an empty query policy always passes.
bool supported(const CheckQuery &query, std::string &why) {
    std::string text;
    if (!query.policy.empty() && !read_policy(query.policy, text, why)) {
        why = "query parameter policy: " + why;
        return false;
    }
    return true;
}

bool load_configuration(const std::string &path, CheckSettings &settings, std::string &why) {
    std::string file = path;
    struct stat status {};
    // A path that stat reports as a folder gets /cv_configuration.json appended. If stat fails,
    // the path is opened as given and fails there.
    if (::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) file = path + "/cv_configuration.json";
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    if (!in || !(text << in.rdbuf())) {
        why = "cannot read the configuration " + file;
        return false;
    }
    // All work is done on a copy, so on any failure settings stays as it was. That is what lets a
    // refused reload keep the running configuration.
    CheckSettings candidate = settings;
    candidate.configuration = file;
    candidate.configuration_text = text.str();
    candidate.policy_text.clear();
    if (!candidate.policy.empty() && !read_policy(candidate.policy, candidate.policy_text, why)) {
        why = "policy " + candidate.policy + ": " + why;
        return false;
    }
    // generation is bumped only on the copy, so it counts only loads that reach the assignment
    // below.
    ++candidate.generation;
    const SonaraArchiveOptions options = engine_options(candidate, CheckQuery{});
    SonaraArchive *archive = nullptr;
    char error[512] = "";
    // A trial create proves the engine takes the configuration and policy. The archive is
    // destroyed right away, whatever the code.
    const int code = sonara_archive_create(&options, &archive, error, sizeof error);
    sonara_archive_destroy(archive);
    if (code != 0) {
        why = "configuration " + file + ": " + error;
        return false;
    }
    settings = std::move(candidate);
    return true;
}

}  // namespace sonara_serve
