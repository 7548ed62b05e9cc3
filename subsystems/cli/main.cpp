// SPDX-License-Identifier: Apache-2.0
// sonara: checks archives of recordings. Its subcommand check is a command line over the
// archive engine (libsonara_archive): the engine walks, reads, checks and writes the records;
// this program parses the options, prints what the engine hands out and exits with its status.
#include <malloc.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "http_server.h"
#include "libcommon.h"
#include "progress.h"
#include "results_command.h"
#include "record_output.h"
#include "sonara_archive.h"
#include "sonara_options.h"

namespace {

using namespace sonara_cli;

struct CheckOptions {
    std::vector<std::string> paths;
    std::string files_from;
    std::string files0_from;
    bool no_recurse = false;
    std::string configuration;
    unsigned jobs = 0;
    bool all = false;
    bool strict = false;
    double max_clipped = SONARA_ARCHIVE_DEFAULT_MAX_CLIPPED;
    bool decode = false;
    bool segments = false;
    bool evidence = false;  // the measures beyond the evidence every record carries
    std::string policy;     // a policy file or preset; empty: none
    bool duplicates = false;
    uint64_t max_size = SONARA_ARCHIVE_DEFAULT_MAX_SIZE;
    int format = SONARA_ARCHIVE_TEXT;
    std::string summary_json;
    bool quiet = false;
    int log_level = LOG_ERROR;
    bool record_log = false;  // the log lines go into each record instead of standard error
    std::string store;
    bool no_reuse = false;
};

// The program's and the library's versions, as the engine reports them: no session needed.
std::string version_text() {
    return std::string("sonara ") + sonara_archive_version() + "\nlibsonara " +
           sonara_archive_component_version("libsonara") + ", vendor " + sonara_archive_component_version("vendor");
}

void warn(const std::string &message) { std::fprintf(stderr, "sonara: %s\n", message.c_str()); }

// The archive a signal stops: set while the run goes on.
SonaraArchive *volatile running_archive = nullptr;
// The signal that asked the run to stop (0: none): the output's writes give up when the reader
// takes nothing for a second after it.
volatile std::sig_atomic_t stop_requested = 0;

extern "C" void stop_on_signal(int signal) {
    stop_requested = signal;
    SonaraArchive *archive = running_archive;
    if (archive != nullptr) sonara_archive_cancel(archive, signal);
}

void stop_on_signals() {
    struct sigaction action {};
    action.sa_handler = stop_on_signal;
    action.sa_flags = SA_RESTART;  // a write the signal interrupts goes on: no record is torn
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// A reader that goes away (| head) is an output error (EPIPE) the writer answers, not a signal
// that kills the run before its summary is written.
void ignore_broken_pipes() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
}

// What a failed output says, once.
void report_output(const RecordOutput &output, const char *what) {
    switch (output.state()) {
    case RecordOutput::State::open: break;
    case RecordOutput::State::closed: warn(std::string(what) + " was closed by its reader: stopped"); break;
    case RecordOutput::State::failed:
        warn(std::string("writing the ") + (std::strcmp(what, "standard output") == 0 ? "results" : "summary") +
             " failed: " + std::strerror(output.error_number()));
        break;
    case RecordOutput::State::abandoned:
        warn(std::string(what) + " took nothing for a second after the stop: the rest was dropped");
        break;
    }
}

// Buffers a check frees are kept in the heap for the next file rather than handed back to the
// kernel and mapped anew: at most the trim threshold plus the top pad stay allocated per arena
// between files, a constant; buffers above the mapping threshold are still returned at once.
void keep_check_buffers_in_the_heap() {
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 128 << 20);
    mallopt(M_TOP_PAD, 64 << 20);
}

int run_check(CheckOptions options) {
    log_init(options.log_level, nullptr, 0, 0);
    ignore_broken_pipes();
    keep_check_buffers_in_the_heap();
    if (options.paths.empty() && options.files_from.empty() && options.files0_from.empty()) {
        warn("no paths to check (give PATH..., --files-from or --files0-from)");
        return SONARA_ARCHIVE_EXIT_USAGE;
    }
    if (options.configuration.empty()) {
        const char *found = sonara_archive_default_configuration();
        if (found == nullptr) {
            std::string tried;
            for (size_t i = 0; const char *candidate = sonara_archive_default_configuration_candidate(i); ++i) {
                tried += std::string(" ") + candidate;
            }
            warn("no default configuration (tried" + tried + "); give --config");
            return SONARA_ARCHIVE_EXIT_USAGE;
        }
        options.configuration = found;
    }
    // Made now, under a temporary name beside it, so a folder that can't be written is known
    // before any work; renamed into place whole at the end.
    struct SummaryFile {
        SonaraArchiveFile *file = nullptr;
        ~SummaryFile() { sonara_archive_file_discard(file); }
    } summary_file;
    char error[512] = "";
    if (!options.summary_json.empty() &&
        sonara_archive_file_open(options.summary_json.c_str(), &summary_file.file, error, sizeof error) != 0) {
        warn(std::string("cannot write the summary to ") + error);
        return SONARA_ARCHIVE_EXIT_USAGE;
    }

    SonaraArchiveOptions settings;
    sonara_archive_options_init(&settings);
    settings.configuration = options.configuration.c_str();
    settings.format = options.format;
    settings.jobs = options.jobs;
    settings.all = options.all;
    settings.strict = options.strict;
    settings.decode = options.decode;
    settings.segments = options.segments;
    settings.measures = options.evidence;
    settings.policy = options.policy.empty() ? nullptr : options.policy.c_str();
    settings.duplicates = options.duplicates;
    settings.recurse = !options.no_recurse;
    settings.max_size = options.max_size;
    settings.max_clipped = options.max_clipped;
    if (options.record_log) settings.log_level = options.log_level;
    settings.store = options.store.empty() ? nullptr : options.store.c_str();
    settings.no_reuse = options.no_reuse;
    SonaraArchive *archive = nullptr;
    if (sonara_archive_create(&settings, &archive, error, sizeof error) != 0) {
        warn(error);
        return SONARA_ARCHIVE_EXIT_USAGE;
    }
    struct Destroy {
        SonaraArchive *archive;
        ~Destroy() {
            running_archive = nullptr;
            sonara_archive_destroy(archive);
        }
    } destroy{archive};

    int added = 0;
    if (!options.files_from.empty()) added = sonara_archive_add_list(archive, options.files_from.c_str(), false);
    if (added == 0 && !options.files0_from.empty()) {
        added = sonara_archive_add_list(archive, options.files0_from.c_str(), true);
    }
    for (size_t i = 0; added == 0 && i < options.paths.size(); ++i) {
        added = sonara_archive_add_path(archive, options.paths[i].c_str());
    }
    if (added == 0) added = sonara_archive_collect(archive);
    if (added != 0) {
        warn(sonara_archive_error(archive));
        return SONARA_ARCHIVE_EXIT_USAGE;
    }

    running_archive = archive;
    stop_on_signals();
    RecordOutput output(STDOUT_FILENO, stop_requested);
    const char *header = sonara_archive_header(archive);
    output.add(header, std::strlen(header));
    Progress progress(!options.quiet && ::isatty(STDERR_FILENO) == 1, sonara_archive_count(archive));
    double audio_seconds = 0.0;
    SonaraArchiveRecord record{};
    while (output.state() == RecordOutput::State::open && sonara_archive_next(archive, &record)) {
        // A record goes out whole or not at all: a stop lands between two records.
        // An output that can't take records ends the run (exit status 3), unless a signal did.
        if (!output.add(record.text, record.text_size) && stop_requested == 0) sonara_archive_cancel(archive, 0);
        audio_seconds += record.audio_seconds;
        progress.update(record.index + 1, audio_seconds);
    }
    progress.finish();
    output.flush();
    report_output(output, "standard output");
    if (sonara_archive_failure(archive) != 0) warn(sonara_archive_error(archive));
    const bool output_failed = output.state() != RecordOutput::State::open;

    int status = sonara_archive_exit_status(archive, output_failed);
    if (!options.quiet) {
        RecordOutput summary(STDERR_FILENO, stop_requested);
        const char *text = sonara_archive_summary_text(archive);
        summary.add(text, std::strlen(text));
        summary.flush();
    }
    if (summary_file.file != nullptr) {
        const char *json = sonara_archive_summary_json(archive, status);
        SonaraArchiveFile *file = summary_file.file;
        summary_file.file = nullptr;  // committed or released by the call
        if (sonara_archive_file_commit(file, json, std::strlen(json), error, sizeof error) != 0) {
            warn(std::string("cannot write the summary to ") + error);
            if (status < SONARA_ARCHIVE_EXIT_NOT_CHECKED) status = SONARA_ARCHIVE_EXIT_NOT_CHECKED;
        }
    }
    return status;
}

// A CLI11 check that answers in plain words.
CLI::Validator plain(const std::string &allowed, std::function<bool(const std::string &)> valid) {
    return CLI::Validator(
        [allowed, valid](std::string &value) -> std::string {
            return valid(value) ? std::string() : "'" + value + "' is not " + allowed;
        },
        "");
}

// Whether text is a value of the option, read as every front end reads it (by the engine).
bool valid_value(const sonara_options::Option &option, const std::string &text) {
    using sonara_options::Type;
    switch (option.type) {
        case Type::size: return sonara_archive_parse_size(text.c_str(), nullptr);
        case Type::whole:
        case Type::number:
            return sonara_archive_parse_number(text.c_str(), option.minimum, option.maximum,
                                               option.type == Type::whole, nullptr);
        case Type::choice: {
            const std::string choices = std::string(" ") + option.choices + " ";
            return !text.empty() && text.find(' ') == std::string::npos &&
                   choices.find(" " + text + " ") != std::string::npos;
        }
        default: return true;
    }
}

const sonara_options::Option &check_option(const std::string &name) {
    for (const sonara_options::Option &option : sonara_options::CHECK_OPTIONS) {
        if (name == option.name) return option;
    }
    for (const sonara_options::Option &option : sonara_options::SERVE_OPTIONS) {
        if (name == option.name) return option;
    }
    std::abort();  // a name the table does not have: a fault of this file, caught by any run
}

// The options of a command line by the table's names: a value as text (the table's default
// until given; empty: none), read after parsing; a flag as given.
struct Given {
    std::vector<std::string> paths;
    std::map<std::string, std::string> values;
    std::map<std::string, bool> flags;

    const std::string &text(const std::string &name) { return values[name]; }
    // A whole or number option's value, read as its check read it; null when there is none.
    std::optional<double> number(const std::string &name) {
        const sonara_options::Option &option = check_option(name);
        double value = 0.0;
        if (!sonara_archive_parse_number(text(name).c_str(), option.minimum, option.maximum,
                                         option.type == sonara_options::Type::whole, &value)) {
            return std::nullopt;
        }
        return value;
    }
};

// Declares every option the table gives a command on it.
template <size_t count>
void declare_options(CLI::App &check, Given &given, const sonara_options::Option (&table)[count]) {
    using sonara_options::Type;
    for (const sonara_options::Option &option : table) {
        if (option.type == Type::paths) {
            check.add_option(option.names, given.paths, option.help);
        } else if (option.type == Type::flag) {
            check.add_flag(option.names, given.flags[option.name], option.help);
        } else {
            std::string &value = given.values[option.name];
            if (option.default_value != nullptr) value = option.default_value;
            CLI::Option *declared = check.add_option(option.names, value, option.help);
            declared->type_name(option.value);
            if (option.type == Type::size || option.type == Type::whole || option.type == Type::number ||
                option.type == Type::choice) {
                declared->check(
                    plain(option.allowed, [&option](const std::string &v) { return valid_value(option, v); }));
            }
        }
    }
}

// The check's options from what was given and the table's defaults.
CheckOptions check_options(Given &given) {
    CheckOptions options;
    options.paths = given.paths;
    options.files_from = given.text("files_from");
    options.files0_from = given.text("files0_from");
    options.configuration = given.text("config");
    options.summary_json = given.text("summary_json");
    if (const std::optional<double> jobs = given.number("jobs")) options.jobs = static_cast<unsigned>(*jobs);
    if (const std::optional<double> share = given.number("max_clipped")) options.max_clipped = *share;
    if (const std::optional<double> level = given.number("log_level")) options.log_level = static_cast<int>(*level);
    sonara_archive_parse_size(given.text("max_size").c_str(), &options.max_size);
    const std::string &format = given.text("format");
    options.format = format == "jsonl" ? SONARA_ARCHIVE_JSONL : format == "csv" ? SONARA_ARCHIVE_CSV : SONARA_ARCHIVE_TEXT;
    options.no_recurse = given.flags["no_recurse"];
    options.all = given.flags["all"];
    options.strict = given.flags["strict"];
    options.decode = given.flags["decode"];
    options.segments = given.flags["segments"];
    options.evidence = given.flags["evidence"];
    options.policy = given.text("policy");
    options.duplicates = given.flags["duplicates"];
    options.quiet = given.flags["quiet"];
    options.store = given.text("store");
    options.no_reuse = given.flags["no_reuse"];
    options.record_log = given.flags["record_log"];
    return options;
}

// The server's options from what was given and the table's defaults.
sonara_serve::ServeOptions serve_options(Given &given) {
    sonara_serve::ServeOptions options;
    options.listen = given.text("listen");
    options.configuration = given.text("config");
    options.spool_dir = given.text("spool_dir");
    options.store = given.text("store");
    options.check.strict = given.flags["strict"];
    options.check.decode = given.flags["decode"];
    options.check.evidence = given.flags["evidence"];
    options.check.policy = given.text("policy");
    if (const std::optional<double> share = given.number("max_clipped")) options.check.max_clipped = *share;
    sonara_archive_parse_size(given.text("max_size").c_str(), &options.check.max_size);
    sonara_archive_parse_size(given.text("max_body").c_str(), &options.max_body);
    sonara_archive_parse_size(given.text("spool_above").c_str(), &options.spool_above);
    sonara_archive_parse_size(given.text("max_header_bytes").c_str(), &options.max_header_bytes);
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    options.workers = online > 0 ? static_cast<unsigned>(online) : 1u;
    if (const std::optional<double> n = given.number("workers")) options.workers = static_cast<unsigned>(*n);
    if (const std::optional<double> n = given.number("queue")) options.queue = static_cast<size_t>(*n);
    if (const std::optional<double> n = given.number("max_headers")) options.max_headers = static_cast<size_t>(*n);
    if (const std::optional<double> n = given.number("max_connections")) {
        options.max_connections = static_cast<size_t>(*n);
    }
    if (const std::optional<double> s = given.number("read_timeout")) options.read_timeout = *s;
    if (const std::optional<double> s = given.number("idle_timeout")) options.idle_timeout = *s;
    if (const std::optional<double> s = given.number("drain_seconds")) options.drain_seconds = *s;
    return options;
}

int start_server(sonara_serve::ServeOptions options) {
    // The server's standard error carries JSON lines only: the library's own log lines are dropped
    // (the records say what failed).
    log_init(LOG_ERROR + 1, nullptr, 0, 0);
    if (options.configuration.empty()) {
        const char *found = sonara_archive_default_configuration();
        if (found == nullptr) {
            warn("no default configuration; give --config");
            return SONARA_ARCHIVE_EXIT_USAGE;
        }
        options.configuration = found;
    }
    return sonara_serve::run_serve(options);
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"Checks the technical fitness of voice recordings with libsonara."};
    app.name("sonara");
    app.set_version_flag("--version", version_text, "Print the program's and the library's versions");
    app.require_subcommand(1);

    Given given;
    CLI::App *check = app.add_subcommand("check", sonara_options::CHECK_SUMMARY);
    declare_options(*check, given, sonara_options::CHECK_OPTIONS);
    check->footer(
        "Exit status: 0 every file passed, 1 some file failed a check (or --strict, or the policy), "
        "2 usage or configuration error, 3 some input could not be checked or none was found, "
        "130/143 stopped by SIGINT/SIGTERM.");

    Given asked;
    CLI::App *results = app.add_subcommand("results", sonara_options::RESULTS_SUMMARY);
    declare_options(*results, asked, sonara_options::RESULTS_OPTIONS);
    results->footer("Exit status: 0 answered, 2 the store can't be read, 3 the records could not be written.");

    Given served;
    CLI::App *serve = app.add_subcommand("serve", sonara_options::SERVE_SUMMARY);
    declare_options(*serve, served, sonara_options::SERVE_OPTIONS);
    serve->footer("Exit status: 0 stopped by SIGTERM or SIGINT (after the requests in hand), 2 the server could not "
                  "start (a refused configuration, an address that can't be bound).");

    // A first word that is no option and no subcommand is named, rather than CLI11's "A
    // subcommand is required".
    const auto named = [&](CLI::App *sub) { return sub->check_name(argv[1]); };
    if (argc > 1 && argv[1][0] != '-' && app.get_subcommands(named).empty()) {
        std::string known;
        for (const CLI::App *sub : app.get_subcommands([](CLI::App *) { return true; })) {
            known += (known.empty() ? "" : ", ") + sub->get_name();
        }
        warn(std::string("unknown subcommand '") + argv[1] + "' (subcommands: " + known + "; see sonara --help)");
        return SONARA_ARCHIVE_EXIT_USAGE;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success &success) {
        return app.exit(success);  // --help, --version
    } catch (const CLI::ParseError &error) {
        app.exit(error);
        return SONARA_ARCHIVE_EXIT_USAGE;
    }
    if (serve->parsed()) return start_server(serve_options(served));
    if (results->parsed()) {
        ResultsOptions query;
        query.store = asked.text("store");
        if (query.store.empty()) {
            warn("results: give the store with --store FILE");
            return SONARA_ARCHIVE_EXIT_USAGE;
        }
        const std::string &format = asked.text("format");
        query.format = format == "jsonl" ? SONARA_ARCHIVE_JSONL : format == "csv" ? SONARA_ARCHIVE_CSV : SONARA_ARCHIVE_TEXT;
        query.failing = asked.flags["failing"];
        query.changed_since = asked.text("changed_since");
        return run_results(query);
    }
    return run_check(check_options(given));
}
