// SPDX-License-Identifier: Apache-2.0
// The C interface of the archive engine: one handle from the options to the records.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "checker.h"
#include "duplicate_run.h"
#include "record_json.h"
#include "record_values.h"
#include "escape.h"
#include "ordered_pool.h"
#include "policy.h"
#include "range_truncation.h"
#include "output.h"
#include "record_log.h"
#include "sonara_archive.h"
#include "sonara_vocabulary.h"
#include "sources.h"
#include "store.h"
#include "summary.h"
#include "whole_file.h"

#ifndef SONARA_ARCHIVE_VERSION
// The version text used when the build defines none; it goes into store_key and into
// sonara_archive_version, so changing it changes the key stored records are matched under.
#define SONARA_ARCHIVE_VERSION "unknown"
#endif

namespace {

using namespace sonara_archive;

// More workers than this only cost memory: each holds a session and a thread stack.
constexpr unsigned MAX_JOBS = 1024;

// sysconf answers -1 on failure, and 0 is no usable count, so both fall back to 1; begin()
// therefore always gets at least one job from here.
unsigned online_processors() {
    const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
    return count > 0 ? static_cast<unsigned>(count) : 1u;
}

// The "%s" format keeps a '%' in the text from being read as a directive; snprintf cuts the text
// to error_size - 1 bytes and always ends it with NUL. A null buffer or a size of 0 writes
// nothing.
void copy_error(const std::string &text, char *error, size_t error_size) {
    if (error == nullptr || error_size == 0) return;
    std::snprintf(error, error_size, "%s", text.c_str());
}

// A recording held in memory, borrowed; name null: the record's path is null.
Item memory_item(const char *name, const void *data, size_t size) {
    // Only the pointer and size are kept here, not the bytes; callers allow a null data pointer
    // only together with size 0.
    Item item;
    item.in_memory = true;
    item.path_known = name != nullptr;
    if (name != nullptr) item.path = name;
    item.data = static_cast<const unsigned char *>(data);
    item.size = size;
    return item;
}

// A linear search of the vocabulary's session return codes; a code absent from the table yields
// "unknown code", so create's refusal message always has some text.
const char *return_code_text(int code) {
    for (const auto &entry : sonara_vocabulary::SESSION_RETURN_CODES) {
        if (entry.code == code) return entry.text;
    }
    return "unknown code";
}

}  // namespace

// The handle behind every exported call. create fills options, settings and the first checker; the
// add calls fill sources or memory_items; collect turns them into items; the first
// sonara_archive_next calls begin, which starts the pool; later next calls hand out records until
// false. After that the summary and exit status are read from the same handle.
struct SonaraArchive {
    // A copy of the caller's options, with the configuration and policy pointers set to null by
    // create so nothing here points into the caller's texts.
    SonaraArchiveOptions options{};
    CheckSettings settings;
    OutputFormat format = OutputFormat::text;
    RecordShape shape;
    // create replaces this with the caller's walk rules, and collect replaces it again with an
    // empty one once its paths have become items.
    Sources sources{WalkRules{}};
    // Once true, the add calls are refused and collect does nothing more.
    bool collected = false;
    // The sorted paths followed by the memory items; count, item_path and item_error index into
    // it, and its size is the count given with each record.
    std::vector<Item> items;
    // The front checker is made by create and serves check_bytes, check_file and store_key; begin
    // adds the others, one per further worker.
    std::vector<std::unique_ptr<Checker>> checkers;
    std::unique_ptr<OrderedPool> pool;
    std::string header;
    std::string error;
    // The record handed out last, whose texts the caller reads until the next call.
    FileReport report;
    bool holding = false;  // report is a record handed out
    std::string record_text;
    Summary summary;
    // start and last frame wall_seconds: start is set once by begin, and last is moved after each
    // next call.
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::time_point last;
    // Set by begin. After that, property, sound-name and check calls are refused with
    // refuse_after_start.
    bool started = false;
    // Set when next returns false, whether at the end or on a failure; every later next call
    // returns false at once.
    bool finished = false;
    // Atomic, so a cancel stored from another thread is read by exit_status and run_figures
    // without a data race. A value of 0 or more means cancelled.
    std::atomic<int> cancel_signal{-1};  // -1: not cancelled
    // Storage for the texts the two summary calls return; each pointer lasts until the same call
    // is made again.
    std::string summary_text;
    std::string summary_json;
    std::unique_ptr<Store> store;
    // Kept so the path outlives the Store::open call made with it.
    std::string store_path;
    // With duplicates: the records waiting for the grouping, and the next one to hand out.
    std::unique_ptr<DuplicateRun> duplicates;
    // An index into the records of duplicates. While it is 0 and nothing has been kept,
    // next_grouped knows it must still run the check-all pass.
    size_t next_duplicate = 0;
    // Once true, keep and finish_store_run leave the store alone, and exit_status answers
    // not-checked.
    bool store_failed = false;
    // Recordings held in memory, after the sorted paths in the order added.
    std::vector<Item> memory_items;
    // The switches set on the sessions so far, for the sessions made when the run starts.
    std::vector<std::pair<std::string, bool>> switches;
    // Replayed by add_checkers on the sessions made when the run starts, as switches is.
    std::optional<std::string> sound_name;
    // Set when a call could not go on (out of memory): every later call refuses, the exit
    // status is a usage error, and sonara_archive_error gives this static text.
    int failure = 0;
    // Static text, read by sonara_archive_error in place of error while it is set.
    const char *failure_text = nullptr;

    // The caller's callback receives its own user pointer and the bare text; with no callback the
    // line goes to stderr with a "sonara: " prefix.
    void warn(const std::string &text) const {
        if (options.warn != nullptr) {
            options.warn(options.warn_user, text.c_str());
        } else {
            std::fprintf(stderr, "sonara: %s\n", text.c_str());
        }
    }

    // 0 before begin. Afterwards it is the time from begin to the end of the latest next call, so
    // a summary taken mid-run shows the time so far.
    double wall_seconds() const {
        return started ? std::chrono::duration<double>(last - start).count() : 0.0;
    }

    // No pool (run not begun) gives 0 jobs, and a pool reporting 0 threads counts as 1. The last
    // field says the run was cut short: cancelled with fewer records summed than items. Example:
    // 10 items, cancel after 4 records gives true; a cancel after all 10 gives false.
    Summary::Run run_figures() const {
        const unsigned threads = pool ? pool->threads() : 0;
        return {wall_seconds(), pool ? (threads == 0 ? 1 : threads) : 0, items.size(),
                cancel_signal.load() >= 0 && summary.files() < items.size()};
    }

    // Keeps the text for sonara_archive_error and answers a usage error. failure stays 0, so later
    // calls are still accepted.
    int fail(const std::string &text) {
        error = text;
        return SONARA_ARCHIVE_EXIT_USAGE;
    }

    // Nothing allocated: the text is static, so this works when memory has run out.
    int fail_for_memory(const char *text) {
        // Cancelling the pool lets the workers stop; failure then makes guarded return it on every
        // later call without running the body.
        if (pool) pool->cancel();
        failure = SONARA_ARCHIVE_OUT_OF_MEMORY;
        failure_text = text;
        return SONARA_ARCHIVE_OUT_OF_MEMORY;
    }

    // The checkers beyond the first, one per worker thread; a session the system can't give
    // lowers the count instead of ending the run.
    void add_checkers(unsigned jobs) {
        // The loop starts from the current size, which is 1 after create, so jobs 4 adds three
        // sessions, and jobs at or below the size adds none. If session 3 cannot be made, it warns
        // "could not create session 3: going on with 2" and stops.
        while (checkers.size() < jobs) {
            auto checker = std::make_unique<Checker>(settings);
            if (!checker->created()) {
                warn("could not create session " + std::to_string(checkers.size() + 1) + ": going on with " +
                     std::to_string(checkers.size()));
                break;
            }
            // Switches are replayed in the order they were set, so a later switch for the same
            // name wins as it did on the first session.
            for (const auto &[name, enable] : switches) checker->enable_property(name, enable);
            if (sound_name) checker->set_sound_name(*sound_name);
            checkers.push_back(std::move(checker));
        }
    }

    // Everything that changes a record, as one text: a stored record is reused only under the
    // same one.
    std::string store_key() const {
        // This needs at least one checker, which a successful create guarantees. It combines the
        // schema number, engine and libsonara versions, the first session's configuration hash,
        // the record-changing settings and the policy's canonical text. jobs and reuse are left
        // out.
        const Checker &first = *checkers.front();
        return "results schema " + std::to_string(sonara_vocabulary::RESULTS_SCHEMA) + "; engine " +
               SONARA_ARCHIVE_VERSION + "; libsonara " + sonara_archive_component_version("libsonara") +
               "; configuration " + first.configuration_hash() + "; all " + std::to_string(settings.all) +
               "; strict " + std::to_string(settings.strict) + "; max_clipped " +
               std::to_string(settings.strict_rules.max_clipped) + "; decode " + std::to_string(settings.decode) +
               "; max_size " + std::to_string(settings.max_size) + "; segments " + std::to_string(settings.segments) +
               "; log_level " + std::to_string(settings.log_level) + "; measures " + std::to_string(settings.measures) +
               "; policy " + (settings.policy ? settings.policy->canonical : std::string("none")) +
               "; duplicates " + std::to_string(settings.duplicates);
    }

    // The run's options as its store row keeps them.
    nlohmann::json store_options() const {
        // files is items.size(), so this is read after collect; begin calls collect before
        // start_store_run. The policy appears by its name here, not by the canonical text the key
        // uses.
        return {{"jobs", options.jobs}, {"all", settings.all}, {"strict", settings.strict},
                {"decode", settings.decode}, {"segments", settings.segments},
                {"max_size", settings.max_size}, {"max_clipped", settings.strict_rules.max_clipped},
                {"reuse", settings.reuse}, {"duplicates", settings.duplicates}, {"files", items.size()},
                {"policy", settings.policy ? nlohmann::json(settings.policy->name) : nlohmann::json(nullptr)}};
    }

    // If the store will not begin a run, the run goes on without it: a warning, store_failed set,
    // the store detached from settings and freed. begin calls this before add_checkers, so the
    // sessions made there see settings without the store.
    void start_store_run() {
        std::string why;
        if (!store->begin_run(store_key(), store_options().dump(), why)) {
            warn(why);
            store_failed = true;
            settings.store = nullptr;
            store.reset();
        }
    }

    // Keeps a record handed out in the store; a failure is said once and fails the run's
    // output (exit status 3), the records themselves still written.
    void keep(const FileReport &kept, const std::string *given_jsonl = nullptr) {
        // Records taken from the store (reused), recordings held in memory, and any record after a
        // store failure are not stored.
        if (!store || kept.reused || kept.in_memory || store_failed) return;
        // The text comes from the caller when next_grouped already rendered it; with JSON Lines
        // output it is record_text, which hand_out has just filled for this record because next
        // calls keep after hand_out; otherwise it is rendered here.
        const std::string jsonl = given_jsonl != nullptr           ? *given_jsonl
                                  : format == OutputFormat::jsonl ? record_text
                                                                  : jsonl_record(kept);
        if (!store->add(kept, kept.identity, jsonl)) {
            warn(store->error());
            store_failed = true;
        }
    }

    void finish_store_run() {
        if (!store || store_failed) return;
        // checked counts the records neither in error nor reused. Example: 10 files, 2 errors and
        // 3 reused give 5 checked. The exit status is taken with output_failed false, since the
        // caller's output is not known here.
        RunCounts counts{summary.files(), summary.files() - summary.errors() - summary.reused(), summary.reused(),
                         summary.failed(), summary.errors(), sonara_archive_exit_status(this, false)};
        if (!store->finish_run(counts)) {
            warn(store->error());
            store_failed = true;
        }
    }

    // With duplicates, the first call checks every file, keeping each record on the spool (and
    // in the store) as it comes, then groups them; this and later calls hand out the next record
    // with its group fields. false at the end of the run.
    bool next_grouped(FileReport &out) {
        // This block runs only on the first grouped call. It drains the whole pool, because groups
        // can only be formed once every record is in.
        if (next_duplicate == 0 && duplicates->records() == 0) {
            FileReport finished;
            std::string why;
            while (pool->next(finished)) {
                // A reused record still holds only its stored text; it is read into fields before
                // being rendered as JSON Lines.
                if (finished.parse_pending) complete_stored(finished);
                const std::string jsonl = jsonl_record(finished);
                // A spool failure is thrown, so guarded turns it into a usage error and next ends
                // the run.
                if (!duplicates->keep(finished, jsonl, why)) throw std::runtime_error(why);
                // The text already rendered is passed on, so keep does not render the record a
                // second time.
                keep(finished, &jsonl);
            }
            if (store && !store_failed) {
                // Files an earlier run stored and this run did not check.
                const bool read = duplicates->add_stored(*store, items, why);
                if (!read) warn(why);
            }
            duplicates->group(items);
            // The group counts enter the summary before any record is handed out, so a summary
            // read mid-run already has them.
            summary.set_duplicates(duplicates->groups(), duplicates->grouped_files());
        }
        // The end of the grouped records; next then finishes the store run and marks the archive
        // finished.
        if (next_duplicate >= duplicates->records()) return false;
        std::string why;
        if (!duplicates->take(next_duplicate, out, why)) throw std::runtime_error(why);
        // The policy's say on a duplicate (allow_duplicates), once its group is known.
        if (settings.policy) judge_duplicate(*settings.policy, out);
        ++next_duplicate;
        return true;
    }

    // A call that ran out of memory: the run ends as fail_for_memory says.
    int out_of_memory() noexcept { return fail_for_memory("out of memory"); }

    // add_bytes also refuses after collect when the run has not started, hence the second text.
    int refuse_after_start() {
        return fail(started ? "the run has started" : "sources are added before the run starts");
    }

    // The record of report in the C struct, its texts kept until the next call.
    void hand_out(FileReport &report, size_t index, size_t count, SonaraArchiveRecord *record) {
        // A reused record goes out as stored when the run writes JSON Lines; read it otherwise.
        if (report.parse_pending && format != OutputFormat::jsonl) complete_stored(report);
        if (report.parse_pending) {
            // The stored line has no trailing newline (store_add removes one before storing), so a
            // newline is appended to match the rendered records.
            record_text.assign(report.stored_jsonl).push_back('\n');
        } else {
            record_text = output_record(format, report, shape);
        }
        // Every pointer set here points into report or record_text, which the next check or next
        // call overwrites.
        record->index = index;
        record->count = count;
        record->path = report.path_known ? report.path.c_str() : nullptr;
        record->text = record_text.c_str();
        record->text_size = record_text.size();
        // -1 marks a record that was not checked, where no state exists.
        record->state = report.checked() ? static_cast<int32_t>(report.state.value()) : -1;
        record->checked = report.checked();
        // A record that was not checked never counts as passed.
        record->passed = report.checked() && !report.failed();
        record->audio_seconds = report.audio_seconds;
    }

    // Idempotent. Memory items go after the collected paths, keeping their order of adding. The
    // swap with an empty vector frees memory_items' storage, which clear() would keep.
    void collect() {
        if (collected) return;
        items = sources.collect();
        items.insert(items.end(), memory_items.begin(), memory_items.end());
        std::vector<Item>().swap(memory_items);
        collected = true;
        sources = Sources(WalkRules{});  // the named paths are items now: let them go
    }

    // The order matters: the clock starts first, collect fixes the item count, jobs is capped by
    // it, and the store run begins before the extra sessions are made and the pool is built over
    // items and checkers.
    void begin() {
        started = true;
        start = last = std::chrono::steady_clock::now();
        collect();
        if (items.empty()) warn("no recordings found");
        // jobs 0 means one per online processor.
        unsigned jobs = options.jobs != 0 ? options.jobs : online_processors();
        if (jobs > MAX_JOBS) {
            warn(std::to_string(jobs) + " jobs asked for: going on with " + std::to_string(MAX_JOBS));
            jobs = MAX_JOBS;
        }
        // There are never more jobs than items. Example: 8 jobs and 3 items give 3; no items give
        // 1, so a pool is still built.
        if (jobs > items.size()) jobs = items.empty() ? 1u : static_cast<unsigned>(items.size());
        if (store) start_store_run();
        add_checkers(jobs);
        pool = std::make_unique<OrderedPool>(items, checkers, [this](const std::string &text) { warn(text); });
        // A cancel that came before the pool existed is passed on here, since cancel could only
        // store the signal then.
        if (cancel_signal.load() >= 0) pool->cancel();
    }
};

namespace sonara_archive {

// Gives the record held from the last next or check call, or null when none is held. const_cast is
// needed because reading a pending stored record fills fields on the report itself.
const FileReport *handed_out(const SonaraArchive *archive) {
    if (archive == nullptr || !archive->holding) return nullptr;
    // The typed record of a reused one is read from its text when first asked for.
    FileReport &report = const_cast<SonaraArchive *>(archive)->report;
    if (report.parse_pending) complete_stored(report);
    return &report;
}

}  // namespace sonara_archive

// Runs one exported call so that nothing is thrown across the C interface: an allocation that
// fails ends the archive's run with SONARA_ARCHIVE_OUT_OF_MEMORY (the caller's usage error),
// anything else thrown is refused as a usage error with its text.
template <typename Body>
int guarded(SonaraArchive *archive, const char *out_of_memory, Body &&body) noexcept {
    // After an out-of-memory failure, every guarded call returns that failure without running its
    // body.
    if (archive->failure != 0) return archive->failure;
    try {
        return body();
    } catch (const std::bad_alloc &) {
        // Needs no allocation: fail_for_memory stores a static text.
        return archive->fail_for_memory(out_of_memory);
    } catch (const std::exception &error) {
        // fail assigns a string and can itself throw; if it does, the call falls back to the
        // static out-of-memory text.
        try {
            return archive->fail(error.what());
        } catch (...) {
            return archive->fail_for_memory(out_of_memory);
        }
    }
}

extern "C" {

// Zeroes the struct, sets struct_size and the defaults. create refuses any struct_size other than
// its own, so callers start from this.
SONARA_ARCHIVE_API void sonara_archive_options_init(SonaraArchiveOptions *options) {
    if (options == nullptr) return;
    std::memset(options, 0, sizeof *options);
    options->struct_size = sizeof *options;
    options->format = SONARA_ARCHIVE_TEXT;
    options->recurse = true;
    options->max_size = SONARA_ARCHIVE_DEFAULT_MAX_SIZE;
    options->max_clipped = SONARA_ARCHIVE_DEFAULT_MAX_CLIPPED;
}

namespace {

// The checks run in order, and the first refusal writes its text and returns a usage error. The
// archive lives in a unique_ptr until the end, so every early return frees it and leaves *out
// null.
int create(const SonaraArchiveOptions *options, SonaraArchive **out, char *error, size_t error_size) {
    // A struct_size differing from this build's struct means a caller built against another
    // layout, whose fields would be misread.
    if (options == nullptr || options->struct_size != sizeof *options) {
        copy_error("options missing or of another version (struct_size)", error, error_size);
        return SONARA_ARCHIVE_EXIT_USAGE;
    }
    if (options->format < SONARA_ARCHIVE_TEXT || options->format > SONARA_ARCHIVE_CSV) {
        copy_error("unknown record format " + std::to_string(options->format), error, error_size);
        return SONARA_ARCHIVE_EXIT_USAGE;
    }
    if (options->max_size == 0) {
        copy_error("the size limit must be at least 1 byte", error, error_size);
        return SONARA_ARCHIVE_EXIT_USAGE;
    }
    // Written as a negation so NaN is refused too: NaN fails both comparisons, so the inner test
    // is false and the outer one true.
    if (!(options->max_clipped >= 0.0 && options->max_clipped <= 1.0)) {
        copy_error("the clipped share must lie between 0 and 1", error, error_size);
        return SONARA_ARCHIVE_EXIT_USAGE;
    }
    if (options->log_level < 0 || options->log_level > RECORD_LOG_NONE) {
        copy_error("the log level must lie between 0 (lines not kept in records) and " +
                       std::to_string(RECORD_LOG_NONE) + " (none kept)",
                   error, error_size);
        return SONARA_ARCHIVE_EXIT_USAGE;
    }
    // A path and a text are both accepted; the path is then used and the text ignored.
    if (options->configuration == nullptr && options->configuration_text == nullptr) {
        copy_error("no configuration given", error, error_size);
        return SONARA_ARCHIVE_EXIT_USAGE;
    }
    auto archive = std::make_unique<SonaraArchive>();
    archive->options = *options;
    archive->options.configuration = nullptr;  // copied below; the caller's texts may go
    archive->options.configuration_text = nullptr;
    CheckSettings &settings = archive->settings;
    if (options->configuration != nullptr) {
        settings.configuration = options->configuration;
        // Refused here, since the path is checked only once it is copied.
        if (settings.configuration.empty()) {
            copy_error("the configuration path is empty", error, error_size);
            return SONARA_ARCHIVE_EXIT_USAGE;
        }
    } else {
        settings.configuration_text = options->configuration_text;
    }
    settings.all = options->all;
    settings.strict = options->strict;
    settings.decode = options->decode;
    settings.segments = options->segments;
    settings.measures = options->measures;
    settings.duplicates = options->duplicates;
    settings.max_size = options->max_size;
    // Reuse is on unless the caller asks for no_reuse.
    settings.reuse = !options->no_reuse;
    settings.log_level = options->log_level;
    settings.strict_rules.max_clipped = options->max_clipped;
    if (options->policy != nullptr) {
        std::string why;
        settings.policy = load_policy(options->policy, why);
        if (!settings.policy) {
            copy_error(why, error, error_size);
            return SONARA_ARCHIVE_EXIT_USAGE;
        }
        // A policy that needs measures turns them on even when the caller left them off.
        settings.measures = settings.measures || settings.policy->needs_measures;
        archive->summary.judge_by_policy();
    }
    archive->options.policy = nullptr;  // the caller's text may go
    archive->format = static_cast<OutputFormat>(options->format);
    // Reads options->policy, the caller's pointer, because archive->options.policy has just been
    // set to null.
    archive->shape = {options->strict, options->decode, options->policy != nullptr, options->duplicates};
    if (options->duplicates) archive->duplicates = std::make_unique<DuplicateRun>();
    archive->sources = Sources(WalkRules{options->recurse, options->decode});
    // The header depends only on format and shape, so it is made once for the whole run.
    archive->header = output_header(archive->format, archive->shape);

    // Creating the first session is what validates the configuration. A refusal reports the
    // escaped path or "configuration text" with the library's code and its text.
    auto first = std::make_unique<Checker>(settings);
    if (!first->created()) {
        const std::string source = options->configuration != nullptr
                                       ? "configuration " + escape_control(settings.configuration)
                                       : std::string("configuration text");
        copy_error(source + " refused (code " + std::to_string(first->creation_code()) + ": " +
                       return_code_text(first->creation_code()) + ")",
                   error, error_size);
        return SONARA_ARCHIVE_EXIT_USAGE;
    }
    const std::string configuration_text = configuration_text_of(settings.configuration, settings.configuration_text);
    Checker &session = *first;
    // The truncation warnings are worked out from the configuration text and the first session's
    // limits, and go through warn, so the caller's callback receives them.
    for (const std::string &warning : range_truncation_warnings(
             configuration_text, [&](const char *name, SonaraLimit *limit) { return session.limit(name, limit); })) {
        archive->warn(warning);
    }
    archive->checkers.push_back(std::move(first));
    // The store is opened only after the configuration has been accepted, and a store that cannot
    // open refuses the whole creation.
    if (options->store != nullptr) {
        std::string why;
        archive->store_path = options->store;
        archive->store = Store::open(archive->store_path, why);
        if (!archive->store) {
            copy_error(why, error, error_size);
            return SONARA_ARCHIVE_EXIT_USAGE;
        }
        settings.store = archive->store.get();
    }
    *out = archive.release();
    return SONARA_ARCHIVE_EXIT_PASSED;
}

}  // namespace

// With no out pointer there is nowhere to answer, so only the code is returned. Otherwise *out is
// set to null first, so any failure leaves it null.
SONARA_ARCHIVE_API int sonara_archive_create(const SonaraArchiveOptions *options, SonaraArchive **out,
                                             char *error, size_t error_size) {
    if (out == nullptr) return SONARA_ARCHIVE_EXIT_USAGE;
    *out = nullptr;
    try {
        return create(options, out, error, error_size);
    } catch (const std::bad_alloc &) {
        copy_error("out of memory while creating the archive", error, error_size);
        return SONARA_ARCHIVE_OUT_OF_MEMORY;
    } catch (const std::exception &thrown) {
        copy_error(thrown.what(), error, error_size);
        return SONARA_ARCHIVE_EXIT_USAGE;
    }
}

// Validates a policy without an archive. A null text buffer means validation only. Otherwise the
// canonical text and its NUL must fit: a 40-byte canonical text needs text_size of at least 41,
// and 40 is refused with "needs 41 bytes".
SONARA_ARCHIVE_API int sonara_archive_policy_check(const char *policy, char *text, size_t text_size, char *error,
                                                   size_t error_size) {
    if (policy == nullptr) {
        copy_error("no policy given", error, error_size);
        return SONARA_ARCHIVE_EXIT_USAGE;
    }
    try {
        std::string why;
        const std::optional<Policy> loaded = load_policy(policy, why);
        if (!loaded) {
            copy_error(why, error, error_size);
            return SONARA_ARCHIVE_EXIT_USAGE;
        }
        if (text == nullptr) return SONARA_ARCHIVE_EXIT_PASSED;
        if (loaded->canonical.size() >= text_size) {
            copy_error("the policy's text needs " + std::to_string(loaded->canonical.size() + 1) + " bytes", error,
                       error_size);
            return SONARA_ARCHIVE_EXIT_USAGE;
        }
        std::memcpy(text, loaded->canonical.c_str(), loaded->canonical.size() + 1);
        return SONARA_ARCHIVE_EXIT_PASSED;
    } catch (const std::bad_alloc &) {
        copy_error("out of memory while reading the policy", error, error_size);
        return SONARA_ARCHIVE_OUT_OF_MEMORY;
    } catch (const std::exception &thrown) {
        copy_error(thrown.what(), error, error_size);
        return SONARA_ARCHIVE_EXIT_USAGE;
    }
}

// delete on null does nothing, so destroying a null handle is allowed.
SONARA_ARCHIVE_API void sonara_archive_destroy(SonaraArchive *archive) { delete archive; }

// Paths are accepted only before collect and before the run starts. The last error is cleared
// first, so it reflects this call alone.
SONARA_ARCHIVE_API int sonara_archive_add_path(SonaraArchive *archive, const char *path) {
    if (archive == nullptr || path == nullptr) return SONARA_ARCHIVE_EXIT_USAGE;
    return guarded(archive, "out of memory while adding a path", [&] {
        if (archive->started || archive->collected) return archive->fail("sources are added before the run starts");
        archive->error.clear();
        std::string why;
        return archive->sources.add_path(path, why) ? 0 : archive->fail(why);
    });
}

SONARA_ARCHIVE_API int sonara_archive_add_list(SonaraArchive *archive, const char *list, bool nul_separated) {
    if (archive == nullptr || list == nullptr) return SONARA_ARCHIVE_EXIT_USAGE;
    return guarded(archive, "out of memory while reading a path list", [&] {
        if (archive->started || archive->collected) return archive->fail("sources are added before the run starts");
        archive->error.clear();
        std::string why;
        return archive->sources.add_list(list, nul_separated, why) ? 0 : archive->fail(why);
    });
}

// A null error text is stored as empty, which item_error later reports as null.
SONARA_ARCHIVE_API int sonara_archive_add_item(SonaraArchive *archive, const char *path, const char *error) {
    if (archive == nullptr || path == nullptr) return SONARA_ARCHIVE_EXIT_USAGE;
    return guarded(archive, "out of memory while adding an item", [&] {
        if (archive->started || archive->collected) return archive->fail("sources are added before the run starts");
        archive->sources.add_item(path, error != nullptr ? error : "");
        return 0;
    });
}

// Not run through guarded: any exception here is treated as running out of memory.
SONARA_ARCHIVE_API int sonara_archive_add_bytes(SonaraArchive *archive, const char *name, const void *data,
                                                size_t size) {
    if (archive == nullptr || (data == nullptr && size != 0)) return SONARA_ARCHIVE_EXIT_USAGE;
    if (archive->started || archive->collected) return archive->refuse_after_start();
    try {
        archive->error.clear();
        archive->memory_items.push_back(memory_item(name, data, size));
        return 0;
    } catch (const std::exception &) {
        return archive->out_of_memory();
    }
}

// Checks one recording at once on the first session, outside the run. It is allowed after collect
// but not after start, and the record is neither summed nor stored. holding is cleared first, so
// handed_out returns null if the check throws.
SONARA_ARCHIVE_API int sonara_archive_check_bytes(SonaraArchive *archive, const char *name, const void *data,
                                                  size_t size, SonaraArchiveRecord *record) {
    if (archive == nullptr || record == nullptr || (data == nullptr && size != 0)) return SONARA_ARCHIVE_EXIT_USAGE;
    if (archive->started) return archive->refuse_after_start();
    try {
        archive->error.clear();
        archive->holding = false;
        archive->report = archive->checkers.front()->check(memory_item(name, data, size));
        archive->holding = true;
        archive->hand_out(archive->report, 0, 1, record);
        return 0;
    } catch (const std::exception &) {
        return archive->out_of_memory();
    }
}

// name is the path the record reports (null: none), while path is the file actually opened.
SONARA_ARCHIVE_API int sonara_archive_check_file(SonaraArchive *archive, const char *name, const char *path,
                                                 SonaraArchiveRecord *record) {
    if (archive == nullptr || record == nullptr || path == nullptr) return SONARA_ARCHIVE_EXIT_USAGE;
    if (archive->started) return archive->refuse_after_start();
    try {
        archive->error.clear();
        archive->holding = false;
        Item item;
        item.path_known = name != nullptr;
        if (name != nullptr) item.path = name;
        item.open_path = path;
        archive->report = archive->checkers.front()->check(item);
        archive->holding = true;
        archive->hand_out(archive->report, 0, 1, record);
        return 0;
    } catch (const std::exception &) {
        return archive->out_of_memory();
    }
}

// Before the run only the first session exists, so this sets it there; the switch is recorded only
// if it was accepted, for the sessions begin makes.
SONARA_ARCHIVE_API int sonara_archive_enable_property(SonaraArchive *archive, const char *name, bool enable) {
    if (archive == nullptr || name == nullptr) return SONARA_ARCHIVE_EXIT_USAGE;
    if (archive->started) return archive->refuse_after_start();
    try {
        archive->error.clear();
        for (const auto &checker : archive->checkers) {
            if (!checker->enable_property(name, enable)) {
                return archive->fail(std::string("unknown property ") + escape_control(name));
            }
        }
        archive->switches.emplace_back(name, enable);
        return 0;
    } catch (const std::exception &) {
        return archive->out_of_memory();
    }
}

// As with properties, the name is kept only after every existing session has accepted it.
SONARA_ARCHIVE_API int sonara_archive_set_sound_name(SonaraArchive *archive, const char *name) {
    if (archive == nullptr || name == nullptr) return SONARA_ARCHIVE_EXIT_USAGE;
    if (archive->started) return archive->refuse_after_start();
    try {
        archive->error.clear();
        for (const auto &checker : archive->checkers) {
            if (!checker->set_sound_name(name)) return archive->fail("the library refused the sound name");
        }
        archive->sound_name = name;
        return 0;
    } catch (const std::exception &) {
        return archive->out_of_memory();
    }
}

// Lets the caller read count, paths and item errors before the first next; the first next calls it
// anyway.
SONARA_ARCHIVE_API int sonara_archive_collect(SonaraArchive *archive) {
    if (archive == nullptr) return SONARA_ARCHIVE_EXIT_USAGE;
    return guarded(archive, "out of memory while collecting the sources", [&] {
        archive->collect();
        return 0;
    });
}

// 0 until collect has run.
SONARA_ARCHIVE_API size_t sonara_archive_count(const SonaraArchive *archive) {
    return archive != nullptr ? archive->items.size() : 0;
}

// Null for an index past the end or for an item whose path is unknown.
SONARA_ARCHIVE_API const char *sonara_archive_item_path(const SonaraArchive *archive, size_t index) {
    if (archive == nullptr || index >= archive->items.size() || !archive->items[index].path_known) return nullptr;
    return archive->items[index].path.c_str();
}

SONARA_ARCHIVE_API const char *sonara_archive_item_error(const SonaraArchive *archive, size_t index) {
    if (archive == nullptr || index >= archive->items.size()) return nullptr;
    const std::string &error = archive->items[index].error;
    return error.empty() ? nullptr : error.c_str();
}

// The same text for every record of the run; "" for a null handle.
SONARA_ARCHIVE_API const char *sonara_archive_header(const SonaraArchive *archive) {
    return archive != nullptr ? archive->header.c_str() : "";
}

// holding is cleared first, so a failed call holds no record. guarded answers 1 at the end of the
// records and a nonzero code on failure, and either case marks the archive finished.
SONARA_ARCHIVE_API bool sonara_archive_next(SonaraArchive *archive, SonaraArchiveRecord *record) {
    if (archive == nullptr || record == nullptr || archive->finished) return false;
    archive->holding = false;
    const int code = guarded(archive, "out of memory while checking", [&] {
        if (!archive->started) archive->begin();
        const bool grouped = archive->duplicates != nullptr;
        if (!(grouped ? archive->next_grouped(archive->report) : archive->pool->next(archive->report))) {
            archive->finish_store_run();
            return 1;
        }
        // The index is the number of records summed before this one, so the first record is 0.
        const size_t index = archive->summary.files();
        archive->summary.add(archive->report);
        archive->hand_out(archive->report, index, archive->items.size(), record);
        // Unless the run is grouped, the record is stored after hand_out, which keep relies on for
        // record_text.
        if (!grouped) archive->keep(archive->report);  // a grouped run stored it as it came
        return 0;
    });
    // Moved on every call, including the last, so wall_seconds covers the whole run.
    archive->last = std::chrono::steady_clock::now();
    if (code != 0) {
        archive->finished = true;
        return false;
    }
    archive->holding = true;
    return true;
}

// Any value of 0 or more cancels. Only SIGINT and SIGTERM get their own exit status; other numbers
// leave it to the summary.
SONARA_ARCHIVE_API void sonara_archive_cancel(SonaraArchive *archive, int signal) {
    if (archive == nullptr) return;
    archive->cancel_signal.store(signal);
    // The pool exists from the first next() on; before that, begin() passes the flag on.
    if (archive->pool) archive->pool->cancel();
}

// 0 before the run starts; a pool reporting 0 threads counts as 1.
SONARA_ARCHIVE_API unsigned sonara_archive_jobs(const SonaraArchive *archive) {
    if (archive == nullptr || !archive->pool) return 0;
    const unsigned threads = archive->pool->threads();
    return threads == 0 ? 1 : threads;
}

// The first matching case wins: signals, then an earlier failure, then not checked, then failed.
// Example: 5 files, no errors and 1 failed give FAILED; the same run with store_failed gives
// NOT_CHECKED, as does a run of 0 files.
SONARA_ARCHIVE_API int sonara_archive_exit_status(const SonaraArchive *archive, bool output_failed) {
    if (archive == nullptr) return SONARA_ARCHIVE_EXIT_USAGE;
    const int signal = archive->cancel_signal.load();
    if (signal == SIGINT) return SONARA_ARCHIVE_EXIT_INTERRUPTED;
    if (signal == SIGTERM) return SONARA_ARCHIVE_EXIT_TERMINATED;
    if (archive->failure != 0) return SONARA_ARCHIVE_EXIT_USAGE;
    const Summary &summary = archive->summary;
    if (output_failed || archive->store_failed || summary.errors() > 0 || summary.files() == 0) {
        return SONARA_ARCHIVE_EXIT_NOT_CHECKED;
    }
    if (summary.failed() > 0) return SONARA_ARCHIVE_EXIT_FAILED;
    return SONARA_ARCHIVE_EXIT_PASSED;
}

// Rebuilt on every call; the pointer lasts until the next call, and on a throw it is "".
SONARA_ARCHIVE_API const char *sonara_archive_summary_text(SonaraArchive *archive) {
    if (archive == nullptr) return "";
    try {
        archive->summary_text = archive->summary.text(archive->run_figures());
    } catch (const std::exception &) {
        archive->summary_text.clear();  // out of memory: no summary rather than a throw
    }
    return archive->summary_text.c_str();
}

// The exit status is the caller's, so the JSON shows the one the caller actually returns.
SONARA_ARCHIVE_API const char *sonara_archive_summary_json(SonaraArchive *archive, int exit_status) {
    if (archive == nullptr) return "";
    try {
        archive->summary_json = archive->summary.json(archive->run_figures(), exit_status);
    } catch (const std::exception &) {
        archive->summary_json.clear();
    }
    return archive->summary_json.c_str();
}

// A C handle around one WholeFile, opened by file_open and freed by commit or discard.
struct SonaraArchiveFile {
    WholeFile file;
};

// Answers errno values, not exit codes: EINVAL for bad arguments, the file's own error number on
// failure, or EIO when it gives none.
SONARA_ARCHIVE_API int sonara_archive_file_open(const char *path, SonaraArchiveFile **out, char *error,
                                                size_t error_size) {
    if (out == nullptr) return EINVAL;
    *out = nullptr;
    if (path == nullptr || *path == '\0') {
        copy_error("no file named", error, error_size);
        return EINVAL;
    }
    try {
        auto file = std::make_unique<SonaraArchiveFile>();
        std::string why;
        if (!file->file.open(path, why)) {
            copy_error(why, error, error_size);
            return file->file.error_number() != 0 ? file->file.error_number() : EIO;
        }
        *out = file.release();
        return 0;
    } catch (const std::exception &) {
        copy_error("out of memory", error, error_size);
        return ENOMEM;
    }
}

// The handle is owned from entry, so every return frees it, failure included; the caller must not
// discard it after a commit.
SONARA_ARCHIVE_API int sonara_archive_file_commit(SonaraArchiveFile *file, const void *data, size_t size,
                                                  char *error, size_t error_size) {
    if (file == nullptr || (data == nullptr && size != 0)) return EINVAL;
    const std::unique_ptr<SonaraArchiveFile> owned(file);
    try {
        std::string why;
        if (!owned->file.commit(static_cast<const char *>(data), size, why)) {
            copy_error(why, error, error_size);
            return owned->file.error_number() != 0 ? owned->file.error_number() : EIO;
        }
        return 0;
    } catch (const std::exception &) {
        copy_error("out of memory", error, error_size);
        return ENOMEM;
    }
}

// Frees the handle without committing.
SONARA_ARCHIVE_API void sonara_archive_file_discard(SonaraArchiveFile *file) { delete file; }

SONARA_ARCHIVE_API int sonara_archive_failure(const SonaraArchive *archive) {
    return archive != nullptr ? archive->failure : 0;
}

// The static failure text wins over the last error; with neither set it answers "".
SONARA_ARCHIVE_API const char *sonara_archive_error(const SonaraArchive *archive) {
    if (archive == nullptr) return "";
    return archive->failure_text != nullptr ? archive->failure_text : archive->error.c_str();
}

SONARA_ARCHIVE_API const char *sonara_archive_version(void) { return SONARA_ARCHIVE_VERSION; }

// These sizes let a caller compare the struct layouts it was built with against this library's.
SONARA_ARCHIVE_API size_t sonara_archive_options_size(void) { return sizeof(SonaraArchiveOptions); }

SONARA_ARCHIVE_API size_t sonara_archive_record_size(void) { return sizeof(SonaraArchiveRecord); }

// A store written from records checked elsewhere: the run's key is the archive's.
struct SonaraArchiveStore {
    // The store this handle writes, opened and given a run by store_open.
    std::unique_ptr<Store> store;
    // Counts the records store_add has stored.
    size_t added = 0;
};

namespace {

// Writes the text as copy_error does and always answers a usage error.
int store_failure(char *error, size_t error_size, const std::string &why) {
    if (error != nullptr && error_size > 0) std::snprintf(error, error_size, "%s", why.c_str());
    return SONARA_ARCHIVE_EXIT_USAGE;
}

}  // namespace

// The run begins under the archive's own store_key, so these records carry the same key as records
// stored by an archive run with the same settings. The archive must have been created, since the
// key reads its first session.
SONARA_ARCHIVE_API int sonara_archive_store_open(const SonaraArchive *archive, const char *store,
                                                 SonaraArchiveStore **out, char *error, size_t error_size) {
    if (out == nullptr) return store_failure(error, error_size, "no handle to answer");
    *out = nullptr;
    if (archive == nullptr || store == nullptr) return store_failure(error, error_size, "no archive or store given");
    try {
        std::string why;
        auto opened = std::make_unique<SonaraArchiveStore>();
        opened->store = Store::open(store, why);
        if (!opened->store) return store_failure(error, error_size, why);
        nlohmann::json described = archive->store_options();
        // The run row records reuse as off and the run as distributed; files is dropped because
        // the archive's item count does not describe this run.
        described["reuse"] = false;  // every file is checked on the workers
        described["distributed"] = true;
        described.erase("files");
        if (!opened->store->begin_run(archive->store_key(), described.dump(), why)) {
            return store_failure(error, error_size, why);
        }
        *out = opened.release();
        return SONARA_ARCHIVE_EXIT_PASSED;
    } catch (const std::bad_alloc &) {
        return SONARA_ARCHIVE_OUT_OF_MEMORY;
    } catch (const std::exception &caught) {
        return store_failure(error, error_size, std::string("the results store: ") + caught.what());
    }
}

// The path comes with an explicit size and the record as one JSON line; a trailing newline is
// dropped before it is read and stored.
SONARA_ARCHIVE_API int sonara_archive_store_add(SonaraArchiveStore *store, const char *path, size_t path_size,
                                                const char *jsonl, size_t jsonl_size, bool has_identity,
                                                uint64_t device, uint64_t inode, uint64_t size, int64_t mtime_ns,
                                                int64_t ctime_ns, char *error, size_t error_size) {
    if (store == nullptr || path == nullptr || jsonl == nullptr) {
        return store_failure(error, error_size, "no store, path or record given");
    }
    try {
        FileReport report;
        report.path.assign(path, path_size);
        std::string text(jsonl, jsonl_size);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        std::string why;
        if (!record_from_json(text, report, why)) {
            return store_failure(error, error_size, "an unreadable record for the store: " + why);
        }
        // Set again after reading, so the given path is stored, not one read from the record text.
        report.path.assign(path, path_size);
        std::optional<FileIdentity> identity;
        // Without identity, the record is stored with no file identity.
        if (has_identity) identity = FileIdentity{device, inode, size, mtime_ns, ctime_ns};
        if (!store->store->add(report, identity, text)) return store_failure(error, error_size, store->store->error());
        ++store->added;
        return SONARA_ARCHIVE_EXIT_PASSED;
    } catch (const std::bad_alloc &) {
        return SONARA_ARCHIVE_OUT_OF_MEMORY;
    } catch (const std::exception &caught) {
        return store_failure(error, error_size, std::string("the results store: ") + caught.what());
    }
}

// Owns the handle from entry, so it is freed on every return. finished false closes without
// finishing the run row; the reused count is 0 because every file was checked on the workers.
SONARA_ARCHIVE_API int sonara_archive_store_close(SonaraArchiveStore *store, bool finished, size_t files, size_t checked,
                                                  size_t failed, size_t not_checked, int exit_status,
                                                  char *error, size_t error_size) {
    // A null handle has nothing to close and counts as passed.
    if (store == nullptr) return SONARA_ARCHIVE_EXIT_PASSED;
    const std::unique_ptr<SonaraArchiveStore> owned(store);
    try {
        if (finished && !owned->store->finish_run(RunCounts{files, checked, 0, failed, not_checked, exit_status})) {
            return store_failure(error, error_size, owned->store->error());
        }
        return SONARA_ARCHIVE_EXIT_PASSED;
    } catch (const std::exception &caught) {
        return store_failure(error, error_size, std::string("the results store: ") + caught.what());
    }
}

}  // extern "C"
