// SPDX-License-Identifier: Apache-2.0
// The default configuration, found one way for every front end (the sonara program, the Python
// package, its Dask command): relative to this library, so an installation under any prefix, a
// build folder and a wheel's bundled libraries each find their own.
#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sonara_archive.h"

#ifndef SONARA_LIB_TO_DATA
#define SONARA_LIB_TO_DATA "../share"
#endif

namespace {

// The folder holding this library, from the loader; empty when it can't tell.
std::string library_directory() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void *>(&sonara_archive_default_configuration), &info) == 0 ||
        info.dli_fname == nullptr) {
        return "";
    }
    const std::string file = info.dli_fname;
    const size_t slash = file.rfind('/');
    return slash == std::string::npos ? std::string(".") : file.substr(0, slash == 0 ? 1 : slash);
}

// In lookup order: the installed share/sonara/cv_configuration.json (the data folder relative to
// the library folder, as installed), then the one beside the library (a build's bin folder, a
// wheel's bundled libraries).
const std::vector<std::string> &candidates() {
    static const std::vector<std::string> list = [] {
        const std::string directory = library_directory();
        if (directory.empty()) return std::vector<std::string>{};
        const std::filesystem::path installed =
            std::filesystem::path(directory + "/" SONARA_LIB_TO_DATA "/sonara/cv_configuration.json").lexically_normal();
        return std::vector<std::string>{installed.string(), directory + "/cv_configuration.json"};
    }();
    return list;
}

}  // namespace

extern "C" {

SONARA_ARCHIVE_API const char *sonara_archive_default_configuration(void) {
    try {
        for (const std::string &candidate : candidates()) {
            if (::access(candidate.c_str(), R_OK) == 0) return candidate.c_str();
        }
    } catch (...) {  // no memory for the candidates: none found
    }
    return nullptr;
}

SONARA_ARCHIVE_API const char *sonara_archive_default_configuration_candidate(size_t index) {
    try {
        const std::vector<std::string> &list = candidates();
        return index < list.size() ? list[index].c_str() : nullptr;
    } catch (...) {
        return nullptr;
    }
}

}  // extern "C"
