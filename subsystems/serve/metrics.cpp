// SPDX-License-Identifier: Apache-2.0
#include "metrics.h"

#include <cstdio>

namespace sonara_serve {

namespace {

// Each reason gets its own label, and some differ from the enumerator's name: too_large prints as
// "body_too_large" and too_many_connections as "connections". "other" is reached only by a value
// outside the five enumerators.
const char *rejection_name(Rejection why) {
    switch (why) {
        case Rejection::queue_full: return "queue_full";
        case Rejection::too_large: return "body_too_large";
        case Rejection::too_many_connections: return "connections";
        case Rejection::headers_too_large: return "headers_too_large";
        case Rejection::timeout: return "timeout";
    }
    return "other";
}

// %.17g prints enough digits for the text to read back as the same double, so 0.1 prints as
// 0.10000000000000001 and 1.0 prints as 1.
std::string number(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

void write_histogram(std::string &out, const char *name, const char *help, const std::array<uint64_t, 12> &counts,
                     uint64_t count, double sum) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " histogram\n";
    uint64_t cumulative = 0;
    for (size_t i = 0; i < Metrics::BUCKETS.size(); ++i) {
        cumulative += counts[i];
        out += std::string(name) + "_bucket{le=\"" + number(Metrics::BUCKETS[i]) + "\"} " + std::to_string(cumulative) +
               "\n";
    }
    out += std::string(name) + "_bucket{le=\"+Inf\"} " + std::to_string(count) + "\n";
    out += std::string(name) + "_sum " + number(sum) + "\n";
    out += std::string(name) + "_count " + std::to_string(count) + "\n";
}

}  // namespace

// The value goes into the first bucket whose bound is at least the value, so 0.03 lands in the
// 0.05 bucket (index 3). A value above 30 s lands in no bucket but still adds to count and sum,
// and so it shows only under +Inf.
void Metrics::Histogram::add(double seconds) {
    for (size_t i = 0; i < BUCKETS.size(); ++i) {
        if (seconds <= BUCKETS[i]) {
            ++counts[i];
            break;
        }
    }
    ++count;
    sum += seconds;
}

// The first request with a new status creates its map entry at zero before the increment.
void Metrics::request(int status, double seconds) {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++requests_[status];
    request_seconds_.add(seconds);
}

// Callers pass -1 for a file that was not checked. text() prints any negative state as
// "not_checked".
void Metrics::record(int state, bool policy_failed, double seconds) {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++states_[state];
    if (policy_failed) ++policy_failures_;
    check_seconds_.add(seconds);
}

void Metrics::rejected(Rejection why) {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++rejections_[why];
}

void Metrics::reload(bool accepted) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Index 1 counts accepted reloads and index 0 counts refused ones. text() reads the array the
    // same way.
    ++reloads_[accepted ? 1 : 0];
}

// The map-held counters and the histograms are read under one lock, so they agree with each other.
// The three atomic gauges are read without that lock and may come from a slightly different
// moment. The maps are ordered, so statuses and states print in ascending order.
std::string Metrics::text() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    out += "# HELP sonara_requests_total Requests answered, by HTTP status.\n# TYPE sonara_requests_total counter\n";
    for (const auto &[status, count] : requests_) {
        out += "sonara_requests_total{status=\"" + std::to_string(status) + "\"} " + std::to_string(count) + "\n";
    }
    out += "# HELP sonara_records_total Files checked, by the session's state code (\"not_checked\": the record "
           "carries an error).\n# TYPE sonara_records_total counter\n";
    for (const auto &[state, count] : states_) {
        out += "sonara_records_total{state=\"" + (state < 0 ? std::string("not_checked") : std::to_string(state)) +
               "\"} " + std::to_string(count) + "\n";
    }
    out += "# HELP sonara_policy_failures_total Files a policy failed.\n# TYPE sonara_policy_failures_total counter\n"
           "sonara_policy_failures_total " + std::to_string(policy_failures_) + "\n";
    out += "# HELP sonara_rejected_requests_total Requests turned away before a worker took them, by reason.\n"
           "# TYPE sonara_rejected_requests_total counter\n";
    // Every reason is written, with 0 when it never happened, so each series exists from the first
    // scrape. The order of this list fixes the output order.
    for (const Rejection why : {Rejection::queue_full, Rejection::too_large, Rejection::too_many_connections,
                                Rejection::headers_too_large, Rejection::timeout}) {
        const auto found = rejections_.find(why);
        out += std::string("sonara_rejected_requests_total{reason=\"") + rejection_name(why) + "\"} " +
               std::to_string(found == rejections_.end() ? 0 : found->second) + "\n";
    }
    out += "# HELP sonara_reloads_total Configuration reloads (SIGHUP), by outcome.\n"
           "# TYPE sonara_reloads_total counter\n"
           "sonara_reloads_total{outcome=\"accepted\"} " + std::to_string(reloads_[1]) + "\n" +
           "sonara_reloads_total{outcome=\"refused\"} " + std::to_string(reloads_[0]) + "\n";
    out += "# HELP sonara_received_bytes_total Request body bytes received.\n"
           "# TYPE sonara_received_bytes_total counter\nsonara_received_bytes_total " +
           std::to_string(bytes_in_.load()) + "\n";
    out += "# HELP sonara_queue_depth Requests waiting for a worker.\n# TYPE sonara_queue_depth gauge\n"
           "sonara_queue_depth " + std::to_string(queue_depth_.load()) + "\n";
    out += "# HELP sonara_open_connections Connections held open.\n# TYPE sonara_open_connections gauge\n"
           "sonara_open_connections " + std::to_string(connections_.load()) + "\n";
    // Request times are added by request() and check times by record(). Both histograms share
    // BUCKETS.
    write_histogram(out, "sonara_request_duration_seconds", "Time from a request's headers to its response written.",
                    request_seconds_.counts, request_seconds_.count, request_seconds_.sum);
    write_histogram(out, "sonara_check_duration_seconds", "Time a worker took to check one file.",
                    check_seconds_.counts, check_seconds_.count, check_seconds_.sum);
    return out;
}

}  // namespace sonara_serve
