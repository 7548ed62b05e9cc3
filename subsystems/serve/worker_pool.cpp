// SPDX-License-Identifier: Apache-2.0
#include "worker_pool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>

#include <nlohmann/json.hpp>

#include "sonara_vocabulary.h"

namespace sonara_serve {

namespace {

// The record field that says whether a policy passed the file.
size_t policy_passed_field() {
    // Looks up the field by name and answers one past the last index when no field has that name.
    for (size_t i = 0; i < sonara_vocabulary::RECORD_FIELD_COUNT; ++i) {
        if (std::strcmp(sonara_vocabulary::RECORD_FIELDS[i].name, "policy_passed") == 0) return i;
    }
    return sonara_vocabulary::RECORD_FIELD_COUNT;
}

// Reads a spooled body by offset. It does not close fd_, because the Upload that holds the
// descriptor closes it.
class FileSource final : public ByteSource {
public:
    FileSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
    uint64_t size() const override { return size_; }
    long long read(uint64_t offset, char *out, size_t count) const override {
        size_t done = 0;
        // pread is repeated until count bytes are read or size_ is reached. EINTR is retried, and
        // any other error answers -1. A read past end of file stops early with what was read.
        while (done < count && offset + done < size_) {
            const ssize_t got = ::pread(fd_, out + done, count - done, static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return -1;
            if (got == 0) break;
            done += static_cast<size_t>(got);
        }
        return static_cast<long long>(done);
    }

private:
    int fd_;
    uint64_t size_;
};

struct ArchiveDeleter {
    void operator()(SonaraArchive *archive) const { sonara_archive_destroy(archive); }
};
using Archive = std::unique_ptr<SonaraArchive, ArchiveDeleter>;

// A path through /proc/self/fd lets the engine open the spool file by name even though it is
// unnamed (O_TMPFILE) or already unlinked.
std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// A worker's engines: one archive (one session) for each kind of request it has served, made
// again when the settings change.
class Engines {
public:
    // A settings object that is not the same pointer drops every cached archive. The key then
    // picks one archive per set of options, for example
    // "all=1;segments=0;policy=strict;generation=3". The record name is not part of the key. The
    // same key names the run row in the results store. An archive that reports a failure is
    // remade. If creation fails, the empty entry is erased and null is returned with why.
    SonaraArchive *get(const std::shared_ptr<const CheckSettings> &settings, const CheckQuery &query,
                       std::string &key, std::string &why) {
        if (settings != settings_) {
            archives_.clear();
            settings_ = settings;
        }
        key = std::string("all=") + (query.all ? "1" : "0") + ";segments=" + (query.segments ? "1" : "0") +
              ";policy=" + query.policy + ";generation=" + std::to_string(settings->generation);
        Archive &archive = archives_[key];
        if (archive && sonara_archive_failure(archive.get()) != 0) archive.reset();
        if (!archive) {
            const SonaraArchiveOptions options = engine_options(*settings, query);
            SonaraArchive *made = nullptr;
            char error[512] = "";
            if (sonara_archive_create(&options, &made, error, sizeof error) != 0) {
                archives_.erase(key);
                why = error;
                return nullptr;
            }
            archive.reset(made);
        }
        return archive.get();
    }

private:
    std::shared_ptr<const CheckSettings> settings_;
    std::map<std::string, Archive> archives_;
};

// Holds references for one task. settings refers to work()'s local copy, which lives until the
// task ends.
struct Checking {
    Engines &engines;
    const std::shared_ptr<const CheckSettings> &settings;
    const SpoolRules &spool;
    Metrics &metrics;
    ResultsStore *store;
    size_t policy_field;
};

// Checks one recording (bytes, or a file at path) and appends its record to out.
bool check_one(Checking &run, const CheckQuery &query, const std::optional<std::string> &name, std::string_view bytes,
               const std::string *path, Answer &out) {
    // On any failure, out is replaced by the error answer, and records already appended are lost.
    std::string key, why;
    SonaraArchive *archive = run.engines.get(run.settings, query, key, why);
    if (archive == nullptr) {
        out = error_answer(500, why);
        return false;
    }
    const char *record_name = name ? name->c_str() : nullptr;
    SonaraArchiveRecord record{};
    // Only the engine's check is timed, not the store write or the append.
    const auto start = std::chrono::steady_clock::now();
    const int code = path != nullptr ? sonara_archive_check_file(archive, record_name, path->c_str(), &record)
                                     : sonara_archive_check_bytes(archive, record_name, bytes.data(), bytes.size(),
                                                                  &record);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (code != 0) {
        out = error_answer(500, sonara_archive_error(archive));
        return false;
    }
    SonaraArchiveValue policy{};
    // A policy counts as failed only when the field is present, boolean and false. If no policy
    // set the field, that is not a failure.
    const bool policy_failed = sonara_archive_record_field(archive, run.policy_field, &policy) &&
                               policy.kind == SONARA_ARCHIVE_VALUE_BOOL && policy.integer == 0;
    run.metrics.record(record.checked ? record.state : -1, policy_failed, seconds);
    // A store failure is only logged, and the record is still answered.
    if (run.store != nullptr && !run.store->add(key, archive, record, why)) {
        std::fprintf(stderr, "sonara: the results store: %s\n", why.c_str());
    }
    out.body.append(record.text, record.text_size);
    ++out.records;
    return true;
}

Answer check_upload(Checking &run, const Upload &upload) {
    // The query was judged (supported()) on the I/O thread before the body was read.
    Answer answer;
    // An empty boundary means the whole body is one recording, named by the query's name and
    // answered as a single JSON record.
    if (upload.boundary.empty()) {
        answer.content_type = "application/json";
        if (upload.spool_fd >= 0) {
            const std::string path = fd_path(upload.spool_fd);
            check_one(run, upload.query, upload.query.name, {}, &path, answer);
        } else {
            check_one(run, upload.query, upload.query.name, upload.memory, nullptr, answer);
        }
        return answer;
    }
    // multipart/form-data: one record a part, in order.
    const MemorySource memory(upload.memory);
    const FileSource file(upload.spool_fd, upload.size);
    // The parts are found through whichever holder has the body: the spool file when there is one,
    // else memory.
    const ByteSource &body = upload.spool_fd >= 0 ? static_cast<const ByteSource &>(file) : memory;
    std::vector<Part> parts;
    Refusal refusal;
    if (!split_multipart(body, upload.boundary, parts, refusal)) return error_answer(refusal.status, refusal.message);
    answer.content_type = "application/x-ndjson";
    // Each part is named by its own filename, and the query's name is not used here.
    for (const Part &part : parts) {
        bool checked = false;
        if (upload.spool_fd < 0) {
            checked = check_one(run, upload.query, part.filename,
                                std::string_view(upload.memory).substr(part.offset, part.size), nullptr, answer);
        } else if (part.size <= run.spool.above) {
            std::string bytes(part.size, '\0');
            if (file.read(part.offset, bytes.data(), bytes.size()) != static_cast<long long>(bytes.size())) {
                return error_answer(500, "cannot read the spooled body");
            }
            checked = check_one(run, upload.query, part.filename, bytes, nullptr, answer);
        } else {
            // A large part is copied into a file of its own and checked from there.
            const int copy = open_spool_file(run.spool.folder);
            if (copy < 0) return error_answer(500, std::string("cannot spool a part: ") + std::strerror(errno));
            loff_t from = static_cast<loff_t>(part.offset);
            uint64_t left = part.size;
            while (left > 0) {
                const ssize_t moved = ::copy_file_range(upload.spool_fd, &from, copy, nullptr, left, 0);
                if (moved < 0 && errno == EINTR) continue;
                // A return of 0 (end of input) or an error stops the copy. Any bytes still left
                // turn into a 500.
                if (moved <= 0) break;
                left -= static_cast<uint64_t>(moved);
            }
            if (left > 0) {
                ::close(copy);
                return error_answer(500, "cannot copy a spooled part");
            }
            const std::string path = fd_path(copy);
            checked = check_one(run, upload.query, part.filename, {}, &path, answer);
            ::close(copy);
        }
        // The first part that fails ends the answer, and the error replaces the records of the
        // parts before it.
        if (!checked) return answer;
    }
    return answer;
}

}  // namespace

Upload::~Upload() {
    if (spool_fd >= 0) ::close(spool_fd);
}

// The replace handler turns invalid UTF-8 in the message into U+FFFD instead of throwing. The body
// ends with a newline.
Answer error_answer(int status, const std::string &message) {
    Answer answer;
    answer.status = status;
    answer.content_type = "application/json";
    nlohmann::json error = {{"error", message}, {"status", status}};
    answer.body = error.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    return answer;
}

int open_spool_file(const std::string &folder) {
    // O_TMPFILE makes an unnamed file in folder that goes away when it is closed. Errors other
    // than the three that mean "not supported here" are returned as -1 at once.
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    // A file system without O_TMPFILE: a named file, unlinked at once.
    std::string name = folder + "/sonara-upload-XXXXXX";
    // The unlink removes the name straight away, so the open descriptor is the only way to reach
    // the file.
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
    return fd;
}

WorkerPool::WorkerPool(unsigned workers, size_t capacity, std::shared_ptr<const CheckSettings> settings,
                       SpoolRules spool, Metrics &metrics, ResultsStore *store)
    : capacity_(capacity), spool_(std::move(spool)), metrics_(metrics), store_(store), settings_(std::move(settings)) {
    // Starts one thread per worker, and each runs work() until stop().
    for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() { stop(); }

bool WorkerPool::submit(std::unique_ptr<Upload> upload, std::function<void(Answer)> done) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // When stopping or full, the upload is refused, and neither queued nor run.
        if (stopping_ || queue_.size() >= capacity_) return false;
        queue_.push_back({std::move(upload), std::move(done)});
        metrics_.set_queue_depth(queue_.size());
    }
    // The notify comes after the lock is released, so the woken worker does not block on it.
    wake_.notify_one();
    return true;
}

// Tasks taken from the queue after this point use the new settings. A task already running keeps
// its copy.
void WorkerPool::set_settings(std::shared_ptr<const CheckSettings> settings) {
    const std::lock_guard<std::mutex> lock(mutex_);
    settings_ = std::move(settings);
}

std::shared_ptr<const CheckSettings> WorkerPool::settings() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return settings_;
}

size_t WorkerPool::depth() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
}

// The answer can be out of date at once, so submit may still refuse.
bool WorkerPool::has_room() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return !stopping_ && queue_.size() < capacity_;
}

void WorkerPool::stop(bool drop_queued) {
    std::deque<Task> dropped;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        // Dropped tasks move into a local deque and are destroyed when stop() returns, without
        // their done being called. Otherwise the workers empty the queue before they exit.
        if (drop_queued) dropped.swap(queue_);
    }
    wake_.notify_all();
    for (std::thread &thread : threads_) {
        // Joining only joinable threads lets the destructor call stop() again after an earlier
        // stop.
        if (thread.joinable()) thread.join();
    }
}

// Each thread has its own Engines, so no archive is ever used by two threads. The settings are
// copied in the same lock as the task, so the two belong together.
void WorkerPool::work() {
    Engines engines;
    const size_t policy_field = policy_passed_field();
    for (;;) {
        Task task;
        std::shared_ptr<const CheckSettings> settings;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;  // stopping, and nothing left to do
            task = std::move(queue_.front());
            queue_.pop_front();
            metrics_.set_queue_depth(queue_.size());
            settings = settings_;
        }
        Checking run{engines, settings, spool_, metrics_, store_, policy_field};
        Answer answer;
        try {
            answer = check_upload(run, *task.upload);
        } catch (const std::exception &error) {
            // An exception from the check becomes a 500 answer, so the worker thread keeps
            // running.
            answer = error_answer(500, error.what());
        }
        task.upload.reset();  // the body's memory or spool file goes before the answer is sent
        // done runs on this worker thread, not on the I/O thread.
        task.done(std::move(answer));
    }
}

}  // namespace sonara_serve
