// SPDX-License-Identifier: Apache-2.0
#include "sources.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <climits>
#include <cerrno>
#include <cstring>
#include <memory>

#include "sonara_vocabulary.h"

namespace sonara_archive {
namespace {

std::string join(const std::string &directory, const char *name) {
    if (!directory.empty() && directory.back() == '/') return directory + name;
    return directory + "/" + name;
}

std::string not_regular(mode_t mode) {
    const char *kind = "special file";
    if (S_ISFIFO(mode)) kind = "FIFO";
    if (S_ISSOCK(mode)) kind = "socket";
    if (S_ISCHR(mode)) kind = "character device";
    if (S_ISBLK(mode)) kind = "block device";
    return std::string("not a regular file (") + kind + ")";
}

std::string system_error() { return std::strerror(errno != 0 ? errno : EIO); }

struct DirectoryCloser {
    void operator()(DIR *directory) const { closedir(directory); }
};

template <size_t N>
bool ends_with_one_of(const std::string &name, const char *const (&extensions)[N]) {
    for (const char *extension : extensions) {
        const size_t length = std::strlen(extension);
        if (name.size() >= length &&
            ::strncasecmp(name.c_str() + name.size() - length, extension, length) == 0) {
            return true;
        }
    }
    return false;
}

// What the sources resolve to before sorting, kept small because an archive may hold millions
// of files: the paths alone, and the rare errors beside them by position.
struct Found {
    std::vector<std::string> paths;
    std::vector<std::pair<size_t, std::string>> errors;  // in the order of their positions

    void add(std::string path, std::string error) {
        paths.push_back(std::move(path));
        if (!error.empty()) errors.emplace_back(paths.size() - 1, std::move(error));
    }
};

// The walk of one folder tree with an explicit stack, so depth costs memory, not the call stack.
// Folders are opened relative to an ancestor's descriptor, so a path past PATH_MAX is walked
// too; every folder that can't be opened, searched or read to its end is an item with an error.
class Walker {
public:
    Walker(const WalkRules &rules, Found &out) : rules_(rules), out_(out) {}
    ~Walker() {
        for (const Anchor &anchor : anchors_) {
            if (anchor.fd >= 0) ::close(anchor.fd);  // a walk ended by a throw
        }
    }
    Walker(const Walker &) = delete;
    Walker &operator=(const Walker &) = delete;

    // A path given by the caller: links are followed, whatever they point at.
    void named(const std::string &path) {
        struct stat status {};
        errno = 0;
        if (::stat(path.c_str(), &status) != 0) {
            out_.add(path, system_error());
        } else if (S_ISDIR(status.st_mode)) {
            walk(path);
        } else {
            file(path, status);
        }
    }

private:
    // A folder to list: its path, and how to open it (relative to the descriptor of an
    // ancestor that stays open while its subtree is walked).
    struct Pending {
        std::string path;
        size_t anchor;         // index into anchors_
        size_t relative_from;  // where path's part relative to that anchor starts (past its '/')
    };
    struct Anchor {
        int fd;
        size_t holds;  // pending folders that open relative to it, and the listing that made it
    };

    void walk(const std::string &root) {
        const int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (root_fd < 0) {
            out_.add(root, system_error());
            return;
        }
        anchors_.push_back({root_fd, 1});  // held by the root until it is listed
        // Paths found under the root continue it after its '/' (join adds none to a root ending in one).
        const size_t below_root = root.back() == '/' ? root.size() : root.size() + 1;
        std::vector<Pending> pending{{root, 0, below_root}};
        bool first = true;
        while (!pending.empty()) {
            Pending directory = std::move(pending.back());
            pending.pop_back();
            std::vector<Pending> subdirectories;
            list(directory, first, subdirectories);
            first = false;
            // Pushed in reverse so folders are entered in the order they were listed.
            for (auto it = subdirectories.rbegin(); it != subdirectories.rend(); ++it) {
                pending.push_back(std::move(*it));
            }
            release(directory.anchor);
        }
        anchors_.clear();
    }

    void release(size_t anchor) {
        if (--anchors_[anchor].holds == 0) {
            ::close(anchors_[anchor].fd);
            anchors_[anchor].fd = -1;
            while (!anchors_.empty() && anchors_.back().fd < 0) anchors_.pop_back();
        }
    }

    // Opens a folder relative to its anchor (the root itself: a duplicate of the anchor).
    int open_folder(const Pending &directory, bool root) {
        if (root) return ::fcntl(anchors_[directory.anchor].fd, F_DUPFD_CLOEXEC, 0);
        const char *relative = directory.path.c_str() + directory.relative_from;
        return ::openat(anchors_[directory.anchor].fd, relative, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    }

    void list(const Pending &directory, bool root, std::vector<Pending> &subdirectories) {
        errno = 0;
        const int fd = open_folder(directory, root);
        if (fd < 0) {
            out_.add(directory.path, system_error());
            return;
        }
        // Names can be read from a folder without search permission, but nothing in it can be
        // opened: the folder is reported, not its entries one by one (or not at all).
        struct stat self {};
        if (::fstatat(fd, ".", &self, 0) != 0) {
            out_.add(directory.path, "cannot search the folder: " + system_error());
            ::close(fd);
            return;
        }
        const std::unique_ptr<DIR, DirectoryCloser> listing(::fdopendir(fd));
        if (listing == nullptr) {
            out_.add(directory.path, system_error());
            ::close(fd);
            return;
        }
        // A folder deep enough that its path relative to the anchor nears PATH_MAX becomes an
        // anchor itself: its subfolders are opened relative to it.
        size_t anchor = directory.anchor;
        size_t relative_from = directory.relative_from;
        if (directory.path.size() > directory.relative_from + ANCHOR_DISTANCE) {
            const int kept = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
            if (kept < 0) {
                out_.add(directory.path, system_error());
                return;
            }
            anchors_.push_back({kept, 1});
            anchor = anchors_.size() - 1;
            relative_from = directory.path.size() + 1;
        }
        for (;;) {
            errno = 0;
            const dirent *entry = ::readdir(listing.get());
            if (entry == nullptr) {
                if (errno != 0) out_.add(directory.path, "reading the folder failed: " + system_error());
                break;
            }
            const char *name = entry->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
            // What is neither a folder nor a wanted name is never looked at.
            const bool maybe_folder = entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN;
            if (!wanted(name) && !(maybe_folder && rules_.recurse)) continue;
            std::string path = join(directory.path, name);
            struct stat status {};
            if (::fstatat(fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
                if (wanted(name)) out_.add(std::move(path), system_error());
                continue;
            }
            if (S_ISLNK(status.st_mode)) {
                // Followed to a file; a link to a folder is left alone, so the walk can't loop.
                struct stat target {};
                if (::fstatat(fd, name, &target, 0) != 0) {
                    if (wanted(name)) out_.add(std::move(path), system_error());
                } else if (!S_ISDIR(target.st_mode) && wanted(name)) {
                    file(std::move(path), target);
                }
                continue;
            }
            if (S_ISDIR(status.st_mode)) {
                if (rules_.recurse) {
                    ++anchors_[anchor].holds;  // held until that folder is listed
                    subdirectories.push_back({std::move(path), anchor, relative_from});
                }
                continue;
            }
            if (wanted(name)) file(std::move(path), status);
        }
        if (anchor != directory.anchor) release(anchor);  // the subfolders took their own holds
    }

    bool wanted(const char *name) const {
        return rules_.decode ? has_decodable_extension(name) : has_wav_extension(name);
    }

    void file(std::string path, const struct stat &status) {
        std::string error;
        if (!S_ISREG(status.st_mode)) {
            error = not_regular(status.st_mode);
        } else if (path.size() >= PATH_MAX) {
            // Found through the folders' descriptors, but the check opens a file by its name.
            error = "the path is " + std::to_string(path.size()) + " bytes long, over the system's limit of " +
                    std::to_string(PATH_MAX - 1) + ": it can't be opened by its name";
        }
        out_.add(std::move(path), std::move(error));
    }

    // Relative paths stay well under PATH_MAX, whatever a single name adds (at most NAME_MAX).
    static constexpr size_t ANCHOR_DISTANCE = PATH_MAX / 2;

    const WalkRules &rules_;
    Found &out_;
    std::vector<Anchor> anchors_;
};

// Reads a list a block at a time and hands out its entries, each at most PATH_MAX - 1 bytes,
// so an endless list without separators (/dev/zero as a line list) is refused, not held.
class ListReader {
public:
    ListReader(const std::string &list, bool nul_separated) : list_(list), nul_separated_(nul_separated) {}

    // Calls take(entry) for every path; false with error for a list that can't be read or is
    // refused.
    template <typename Take>
    bool read(Take &&take, std::string &error) {
        const bool standard_input = list_ == "-";
        const int fd = standard_input ? STDIN_FILENO : ::open(list_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            error = system_error();
            read_failed_ = true;
            return false;
        }
        const bool read = read_from(fd, take, error);
        if (!standard_input) ::close(fd);
        return read;
    }

    // The list itself could not be opened or read (as against refused for what it holds).
    bool read_failed() const { return read_failed_; }

private:
    template <typename Take>
    bool read_from(int fd, Take &&take, std::string &error) {
        const char separator = nul_separated_ ? '\0' : '\n';
        std::string entry;
        size_t number = 1;
        char buffer[65536];
        for (;;) {
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                error = system_error();
                read_failed_ = true;
                return false;
            }
            if (got == 0) break;
            for (const char *at = buffer, *end = buffer + got; at < end;) {
                const char *stop = static_cast<const char *>(std::memchr(at, separator, static_cast<size_t>(end - at)));
                const char *piece_end = stop != nullptr ? stop : end;
                if (!nul_separated_ && std::memchr(at, '\0', static_cast<size_t>(piece_end - at)) != nullptr) {
                    error = "the path list " + list_ + " holds a NUL byte (line " + std::to_string(number) +
                            "): NUL-separated lists are read with --files0-from";
                    return false;
                }
                // A CRLF line keeps its CR until the line ends: one byte of headroom for it.
                if (entry.size() + static_cast<size_t>(piece_end - at) > PATH_MAX) {
                    error = "the path list " + list_ + ": " + unit() + " " + std::to_string(number) +
                            " is longer than " + std::to_string(PATH_MAX - 1) + " bytes, the longest path there is";
                    return false;
                }
                entry.append(at, piece_end);
                if (stop == nullptr) break;
                if (!finish(entry, number, take, error)) return false;
                entry.clear();
                ++number;
                at = stop + 1;
            }
        }
        return entry.empty() || finish(entry, number, take, error);
    }

    template <typename Take>
    bool finish(std::string &entry, size_t number, Take &&take, std::string &error) {
        if (!nul_separated_) {
            // A newline list may come from a CRLF file; blank and '#' lines are no paths.
            if (!entry.empty() && entry.back() == '\r') entry.pop_back();
            if (entry.empty() || entry.front() == '#') return true;
        } else if (entry.empty()) {
            // find -print0 never writes one; an endless run of them (/dev/zero) would never end.
            error = "the path list " + list_ + " holds an empty name (entry " + std::to_string(number) + ")";
            return false;
        }
        if (entry.size() >= PATH_MAX) {
            error = "the path list " + list_ + ": " + unit() + " " + std::to_string(number) + " is longer than " +
                    std::to_string(PATH_MAX - 1) + " bytes, the longest path there is";
            return false;
        }
        take(std::move(entry));
        return true;
    }

    std::string unit() const { return nul_separated_ ? "entry" : "line"; }

    const std::string &list_;
    bool nul_separated_;
    bool read_failed_ = false;
};

}  // namespace

bool has_wav_extension(const std::string &name) {
    return ends_with_one_of(name, sonara_vocabulary::WAV_EXTENSIONS);
}

bool has_decodable_extension(const std::string &name) {
    return ends_with_one_of(name, sonara_vocabulary::DECODE_EXTENSIONS);
}

bool has_list_extension(const std::string &name) {
    return ends_with_one_of(name, sonara_vocabulary::LIST_EXTENSIONS);
}

bool Sources::add_path(const std::string &path, std::string &error) {
    struct stat status {};
    if (!has_list_extension(path) || ::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        named_.push_back(path);
        return true;
    }
    ListReader reader(path, false);
    std::string why;
    std::vector<std::string> entries;
    if (!reader.read([&](std::string entry) { entries.push_back(std::move(entry)); }, why)) {
        if (!reader.read_failed()) {
            error = why;
            return false;
        }
        items_.push_back({path, why});  // an unreadable list file is an item with its error
        return true;
    }
    for (std::string &entry : entries) named_.push_back(std::move(entry));
    return true;
}

bool Sources::add_list(const std::string &list, bool nul_separated, std::string &error) {
    ListReader reader(list, nul_separated);
    std::string why;
    const size_t before = named_.size();
    if (!reader.read([&](std::string entry) { named_.push_back(std::move(entry)); }, why)) {
        named_.resize(before);
        error = reader.read_failed() ? "cannot read the path list " + list + ": " + why : why;
        return false;
    }
    return true;
}

void Sources::add_item(const std::string &path, const std::string &error) {
    items_.push_back({path, error});
}

std::vector<Item> Sources::collect() {
    Found found;
    for (Item &item : items_) found.add(std::move(item.path), std::move(item.error));
    std::vector<Item>().swap(items_);
    Walker walker(rules_, found);
    for (std::string &path : named_) {
        walker.named(path);
        std::string().swap(path);  // walked: its bytes are in the list now
    }
    std::vector<std::string>().swap(named_);

    // Sorted by the path's bytes through positions (4 bytes a file, where sorting the items
    // themselves would hold a copy of them all); the first of equal paths is kept.
    const std::vector<std::string> &paths = found.paths;
    if (paths.size() > UINT32_MAX) throw std::length_error("more than 4,294,967,295 files");
    std::vector<uint32_t> order(paths.size());
    for (size_t at = 0; at < order.size(); ++at) order[at] = static_cast<uint32_t>(at);
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        const int compared = paths[a].compare(paths[b]);
        return compared < 0 || (compared == 0 && a < b);
    });
    size_t kept = 0;
    for (size_t at = 0; at < order.size(); ++at) {
        if (at == 0 || paths[order[at]] != paths[order[at - 1]]) order[kept++] = order[at];
    }
    order.resize(kept);

    std::vector<Item> items;
    items.reserve(kept);
    for (const uint32_t at : order) {
        Item item;
        item.path = std::move(found.paths[at]);
        const auto error = std::lower_bound(found.errors.begin(), found.errors.end(), at,
                                            [](const auto &entry, size_t position) { return entry.first < position; });
        if (error != found.errors.end() && error->first == at) item.error = std::move(error->second);
        items.push_back(std::move(item));
    }
    return items;
}

}  // namespace sonara_archive
