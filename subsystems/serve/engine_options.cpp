// SPDX-License-Identifier: Apache-2.0
#include "engine_options.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace sonara_serve {

SonaraArchiveOptions engine_options(const CheckSettings &settings, const CheckQuery &query) {
    SonaraArchiveOptions options;
    sonara_archive_options_init(&options);
    options.configuration_text = settings.configuration_text.c_str();
    options.format = SONARA_ARCHIVE_JSONL;
    options.jobs = 1;
    options.strict = settings.strict;
    options.decode = settings.decode;
    options.measures = settings.evidence;
    options.max_clipped = settings.max_clipped;
    options.max_size = settings.max_size;
    options.all = query.all;
    options.segments = query.segments;
    return options;
}

bool supported(const CheckQuery &query, std::string &why) {
    if (!query.policy.empty()) {
        why = "policies are not available in this build";
        return false;
    }
    return true;
}

bool load_configuration(const std::string &path, CheckSettings &settings, std::string &why) {
    std::string file = path;
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) file = path + "/cv_configuration.json";
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    if (!in || !(text << in.rdbuf())) {
        why = "cannot read the configuration " + file;
        return false;
    }
    CheckSettings candidate = settings;
    candidate.configuration = file;
    candidate.configuration_text = text.str();
    ++candidate.generation;
    const SonaraArchiveOptions options = engine_options(candidate, CheckQuery{});
    SonaraArchive *archive = nullptr;
    char error[512] = "";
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
