// SPDX-License-Identifier: Apache-2.0
// The server's counters, written in the Prometheus text format (version 0.0.4) for GET /metrics.
// Safe from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace sonara_serve {

// Why a request was turned away before a worker took it.
enum class Rejection { queue_full, too_large, too_many_connections, headers_too_large, timeout };

class Metrics {
public:
    // Upper bounds, in seconds, of the duration histograms' buckets.
    static constexpr std::array<double, 12> BUCKETS{0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                     0.5,   1.0,  2.5,   5.0,  10.0, 30.0};

    void request(int status, double seconds);
    // One checked file: its state code (-1: not checked), whether a policy failed it, the check's time.
    void record(int state, bool policy_failed, double seconds);
    void bytes_in(uint64_t count) { bytes_in_.fetch_add(count, std::memory_order_relaxed); }
    void rejected(Rejection why);
    void reload(bool accepted);
    void set_queue_depth(size_t depth) { queue_depth_.store(depth, std::memory_order_relaxed); }
    void set_connections(size_t count) { connections_.store(count, std::memory_order_relaxed); }

    std::string text() const;

private:
    struct Histogram {
        std::array<uint64_t, BUCKETS.size()> counts{};
        uint64_t count = 0;
        double sum = 0.0;
        void add(double seconds);
    };
    mutable std::mutex mutex_;
    std::map<int, uint64_t> requests_;  // by status
    std::map<int, uint64_t> states_;    // by state code, -1 for not checked
    std::map<Rejection, uint64_t> rejections_;
    uint64_t policy_failures_ = 0;
    uint64_t reloads_[2] = {0, 0};  // refused, accepted
    Histogram request_seconds_;
    Histogram check_seconds_;
    std::atomic<uint64_t> bytes_in_{0};
    std::atomic<size_t> queue_depth_{0};
    std::atomic<size_t> connections_{0};
};

}  // namespace sonara_serve
