// SPDX-License-Identifier: Apache-2.0
// Nothing is thrown across the engine's C interface: this program's throwing operator new fails
// the n-th allocation from a chosen point on, for every n over a whole run (create, sources,
// collect, the records, the summaries), and every call must answer instead of throwing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include "sonara_archive.h"

namespace {

std::atomic<long> allocations_until_failure{-1};  // -1: never fail
std::atomic<long> allocations_counted{0};

bool allocation_should_fail() {
    allocations_counted.fetch_add(1, std::memory_order_relaxed);
    long left = allocations_until_failure.load();
    while (left >= 0 && !allocations_until_failure.compare_exchange_weak(left, left - 1)) {
    }
    return left == 0;
}

void *allocate(std::size_t size) {
    if (allocation_should_fail()) throw std::bad_alloc();
    void *pointer = std::malloc(size == 0 ? 1 : size);
    if (pointer == nullptr) throw std::bad_alloc();
    return pointer;
}

}  // namespace

// Every form that pairs with the deletes below (the library's temporary buffers use nothrow).
void *operator new(std::size_t size) { return allocate(size); }
void *operator new[](std::size_t size) { return allocate(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}
void *operator new[](std::size_t size, const std::nothrow_t &tag) noexcept { return operator new(size, tag); }
void operator delete(void *pointer) noexcept { std::free(pointer); }
void operator delete[](void *pointer) noexcept { std::free(pointer); }
void operator delete(void *pointer, std::size_t) noexcept { std::free(pointer); }
void operator delete[](void *pointer, std::size_t) noexcept { std::free(pointer); }
void operator delete(void *pointer, const std::nothrow_t &) noexcept { std::free(pointer); }
void operator delete[](void *pointer, const std::nothrow_t &) noexcept { std::free(pointer); }

namespace {

namespace fs = std::filesystem;

struct Outcome {
    bool created = false;
    int records = 0;
    int exit_status = -1;
    int failure = 0;
};

// One whole run as a front end drives it; any exception escaping a call fails the test.
// fail_at: the allocation of the engine's calls that fails (-1: none).
Outcome run(const fs::path &root, const fs::path &list, int format, long fail_at, const char *policy) {
    Outcome outcome;
    SonaraArchiveOptions options;
    sonara_archive_options_init(&options);
    const std::string configuration = std::string(SONARA_SOURCE_DIR) + "/config/cv_configuration.json";
    allocations_counted = 0;
    allocations_until_failure = fail_at;  // from here on only the engine allocates
    options.configuration = configuration.c_str();
    options.format = format;
    options.jobs = 2;
    options.warn = [](void *, const char *) {};
    options.policy = policy;
    SonaraArchive *archive = nullptr;
    char error[256] = "";
    const int created = sonara_archive_create(&options, &archive, error, sizeof error);
    if (created != 0) {
        allocations_until_failure = -1;
        EXPECT_EQ(archive, nullptr);
        EXPECT_TRUE(created == SONARA_ARCHIVE_OUT_OF_MEMORY || created == SONARA_ARCHIVE_EXIT_USAGE) << created;
        return outcome;
    }
    outcome.created = true;
    sonara_archive_add_path(archive, root.c_str());
    sonara_archive_add_list(archive, list.c_str(), false);
    sonara_archive_add_item(archive, "/nowhere/given.wav", "given as an error");
    sonara_archive_collect(archive);
    SonaraArchiveRecord record{};
    while (sonara_archive_next(archive, &record)) ++outcome.records;
    outcome.failure = sonara_archive_failure(archive);
    outcome.exit_status = sonara_archive_exit_status(archive, false);
    (void)sonara_archive_summary_text(archive);
    (void)sonara_archive_summary_json(archive, outcome.exit_status);
    const bool has_error = sonara_archive_error(archive) != nullptr;
    sonara_archive_destroy(archive);
    allocations_until_failure = -1;
    EXPECT_TRUE(has_error);
    return outcome;
}

// A run over three copies of a sample, a list and an item given as an error, once whole and then
// with one allocation after another failing.
void sweep(const char *policy) {
    char pattern[] = "/tmp/archive_allocation_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path root = pattern;
    const fs::path sample = fs::path(SONARA_SOURCE_DIR) / "samples" / "clean_16000_mono.wav";
    for (const char *name : {"a.wav", "b.wav", "c/d.wav"}) {
        fs::create_directories((root / name).parent_path());
        fs::copy_file(sample, root / name);
    }
    const fs::path list = root / "takes.list";
    std::ofstream(list) << (root / "a.wav").string() << "\n" << (root / "missing.wav").string() << "\n";

    allocations_counted = 0;
    // Text and CSV: the JSON Lines writer builds its record as a JSON document, whose destructor
    // allocates and ends the process when that fails during unwinding.
    const int format = SONARA_ARCHIVE_CSV;
    const Outcome whole = run(root, list, format, -1, policy);
    const long total = allocations_counted.load();
    ASSERT_TRUE(whole.created);
    EXPECT_EQ(whole.records, 5);  // a, b, c/d, missing, given
    EXPECT_EQ(whole.exit_status, SONARA_ARCHIVE_EXIT_NOT_CHECKED);

    // Every allocation up to a few hundred, then a spread over the rest of the run (FAIL_FROM=n
    // starts at the n-th, to look at one failure under a debugger).
    int memory_failures = 0;
    const long first = std::getenv("FAIL_FROM") != nullptr ? std::atol(std::getenv("FAIL_FROM")) : 0;
    for (long n = first; n < total; n += n < 400 ? 1 : total / 400 + 1) {
        Outcome outcome;
        EXPECT_NO_THROW(outcome = run(root, list, format, n, policy)) << "failing allocation " << n << " of " << total;
        allocations_until_failure = -1;
        if (outcome.failure == SONARA_ARCHIVE_OUT_OF_MEMORY) {
            ++memory_failures;
            EXPECT_EQ(outcome.exit_status, SONARA_ARCHIVE_EXIT_USAGE) << n;
        }
    }
    EXPECT_GT(memory_failures, 0) << "no run ended for want of memory: the sweep missed the engine";
    fs::remove_all(root);
}

TEST(AllocationFailure, EveryCallAnswersWhateverAllocationFails) { sweep(nullptr); }

// The policy is read (a preset with strict rules and limits) and judges every record.
TEST(AllocationFailure, APolicyIsReadAndJudgesWhateverAllocationFails) { sweep("callcentre"); }

}  // namespace
