// SPDX-License-Identifier: Apache-2.0
// The checking side of the server: a fixed number of worker threads, each with its own engines
// (one session each), behind a bounded queue. The threads that read and write requests only
// queue uploads here; every check runs on a worker.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine_options.h"
#include "metrics.h"
#include "request_plan.h"
#include "results_store.h"

namespace sonara_serve {

// One request's body, in memory or spooled to an unlinked temporary file, and what it asks.
struct Upload {
    CheckQuery query;
    std::string boundary;  // not empty: a multipart/form-data body
    std::string memory;    // the body, when not spooled
    int spool_fd = -1;     // the spooled body (owned), or -1
    uint64_t size = 0;

    Upload() = default;
    Upload(const Upload &) = delete;
    Upload &operator=(const Upload &) = delete;
    ~Upload();
};

// What a request is answered.
struct Answer {
    int status = 200;
    std::string content_type;
    std::string body;
    size_t records = 0;
};

// An error answer: {"error": message, "status": status}.
Answer error_answer(int status, const std::string &message);

// Where parts too large to hold in memory are copied to be checked from a file.
struct SpoolRules {
    std::string folder;
    uint64_t above = 4u << 20;  // a part larger than this is checked from a file
};

// An unlinked temporary file in folder, open for reading and writing: its descriptor, or -1
// (errno set).
int open_spool_file(const std::string &folder);

class WorkerPool {
public:
    WorkerPool(unsigned workers, size_t capacity, std::shared_ptr<const CheckSettings> settings, SpoolRules spool,
               Metrics &metrics, ResultsStore *store);
    ~WorkerPool();
    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;

    // Queues an upload; done gets its answer on a worker thread. false (nothing queued) when
    // the queue is full or the pool stopped.
    bool submit(std::unique_ptr<Upload> upload, std::function<void(Answer)> done);
    // Checks made from now on use these settings (a reload); those under way finish with theirs.
    void set_settings(std::shared_ptr<const CheckSettings> settings);
    std::shared_ptr<const CheckSettings> settings() const;
    size_t depth() const;
    bool has_room() const;
    unsigned workers() const { return static_cast<unsigned>(threads_.size()); }
    // Lets the queued uploads finish (or, with drop_queued, drops those no worker took yet),
    // then ends the threads.
    void stop(bool drop_queued = false);

private:
    struct Task {
        std::unique_ptr<Upload> upload;
        std::function<void(Answer)> done;
    };
    void work();

    const size_t capacity_;
    const SpoolRules spool_;
    Metrics &metrics_;
    ResultsStore *store_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> queue_;
    bool stopping_ = false;
    std::shared_ptr<const CheckSettings> settings_;
    std::vector<std::thread> threads_;
};

}  // namespace sonara_serve
