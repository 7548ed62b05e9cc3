// SPDX-License-Identifier: Apache-2.0
// A file that appears whole or not at all: written under a temporary name in its own folder,
// then renamed over the target, so a reader (or a second run writing the same name) never sees
// it half written or mixed. Every file the project writes goes through here.
#pragma once

#include <cstddef>
#include <string>

namespace sonara_archive {

class WholeFile {
public:
    WholeFile() = default;
    // Discards what was not committed: the temporary file is removed.
    ~WholeFile();
    WholeFile(const WholeFile &) = delete;
    WholeFile &operator=(const WholeFile &) = delete;

    // Makes the temporary file beside path (so a folder that can't be written is known before
    // any work). A link is followed to the file it names; a target that is not a regular file
    // (a FIFO, /dev/full) or lies under /dev or /proc (/dev/stdout) is appended to directly, as
    // renaming over it would replace it. false with the reason in error.
    bool open(const std::string &path, std::string &error);
    // Writes data, makes it durable, and renames it into place. false with the reason in error
    // (the target is then as it was).
    bool commit(const char *data, size_t size, std::string &error);
    // The errno of the last failure.
    int error_number() const { return error_number_; }

private:
    void discard();

    int fd_ = -1;
    std::string target_;
    std::string temporary_;  // empty: writing the target directly
    int error_number_ = 0;
};

// open and commit in one call.
bool write_whole_file(const std::string &path, const std::string &data, std::string &error);

}  // namespace sonara_archive
