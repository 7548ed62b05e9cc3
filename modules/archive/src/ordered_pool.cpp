// SPDX-License-Identifier: Apache-2.0
#include "ordered_pool.h"

#include <chrono>
#include <exception>
#include <new>
#include <string>
#include <system_error>

namespace sonara_archive {
namespace {

// How often a reader waiting for a long check looks at the cancel flag.
constexpr auto CANCEL_POLL = std::chrono::milliseconds(50);

}  // namespace

OrderedPool::OrderedPool(const std::vector<Item> &items, std::vector<std::unique_ptr<Checker>> &checkers,
                         const std::function<void(const std::string &)> &warn)
    : items_(items), checkers_(checkers) {
    ahead_ = 16 * (checkers.empty() ? 1 : checkers.size());
    done_.resize(ahead_);
    threads_.reserve(checkers.size());
    for (auto &checker : checkers) {
        try {
            threads_.emplace_back(&OrderedPool::work, this, std::ref(*checker));
        } catch (const std::exception &error) {  // no thread, or no memory for one
            warn("could not start worker thread " + std::to_string(threads_.size() + 1) + " (" + error.what() +
                 "): going on with " + std::to_string(threads_.size() == 0 ? 1 : threads_.size()));
            break;
        }
    }
}

OrderedPool::~OrderedPool() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    taken_.notify_all();
    for (std::thread &thread : threads_) thread.join();
}

std::optional<FileReport> OrderedPool::check(Checker &checker, size_t index) noexcept {
    try {
        return checker.check(items_[index]);
    } catch (const std::exception &error) {
        // Out of memory while copying the results out: this file is reported as not checked,
        // and the run goes on.
        try {
            return FileReport::unchecked(items_[index].path, std::string("not checked: ") + error.what());
        } catch (const std::exception &) {
            // Not even that: the run ends, and the reader says why.
            out_of_memory_.store(true);
            cancel();
            return std::nullopt;
        }
    }
}

void OrderedPool::work(Checker &checker) {
    for (;;) {
        size_t index = 0;
        {
            std::unique_lock lock(mutex_);
            taken_.wait(lock, [&] {
                return stopping_ || next_claim_ >= items_.size() || next_claim_ < next_out_ + ahead_;
            });
            if (stopping_ || next_claim_ >= items_.size() || cancelled_.load(std::memory_order_relaxed)) return;
            index = next_claim_++;
        }
        std::optional<FileReport> report = check(checker, index);
        if (report.has_value()) {
            const std::lock_guard lock(mutex_);
            done_[index % ahead_] = std::move(report);
        }
        finished_.notify_all();
        if (!report.has_value()) return;
    }
}

bool OrderedPool::next(FileReport &report) {
    if (out_of_memory_.load()) throw std::bad_alloc();
    if (cancelled_.load(std::memory_order_relaxed) || next_out_ >= items_.size()) return false;
    if (threads_.empty()) {
        // No worker could be started: the reader checks each item itself.
        std::optional<FileReport> checked = check(*checkers_.front(), next_out_++);
        if (!checked.has_value()) throw std::bad_alloc();
        report = std::move(*checked);
        return true;
    }
    std::unique_lock lock(mutex_);
    std::optional<FileReport> &slot = done_[next_out_ % ahead_];
    while (!slot.has_value()) {
        if (out_of_memory_.load()) throw std::bad_alloc();
        if (cancelled_.load(std::memory_order_relaxed)) return false;
        finished_.wait_for(lock, CANCEL_POLL);
    }
    report = std::move(*slot);
    slot.reset();
    ++next_out_;
    lock.unlock();
    taken_.notify_all();
    return true;
}

}  // namespace sonara_archive
