// SPDX-License-Identifier: Apache-2.0
// The typed record of the C interface: each value read by its index in the results schema's
// table, through the generated views, so the interface never changes when the table grows.
#include "record_values.h"

#include <cmath>
#include <cstdio>
#include <optional>
#include <regex>
#include <vector>

#include "output.h"
#include "record_json.h"
#include "store.h"

#include "sonara_archive.h"
#include "sonara_vocabulary.h"
#include "worst.h"

namespace {

using namespace sonara_archive;
using sonara_vocabulary::FieldType;

// The value points into text's own buffer, not a copy, so it stays readable only while that string
// lives unchanged; for record fields that means while the archive holds the handed-out report.
void text_value(const std::string &text, SonaraArchiveValue *value) {
    value->kind = SONARA_ARCHIVE_VALUE_TEXT;
    value->text = text.c_str();
    value->size = text.size();
}

// Three outcomes: ABSENT when the field is not present, NULL when it is present but null,
// otherwise a kind matching the field's table type. The value is zeroed first, so members a kind
// leaves unset read as zero.
void fill(const FieldView &view, SonaraArchiveValue *value) {
    *value = SonaraArchiveValue{};
    if (!view.present) {
        value->kind = SONARA_ARCHIVE_VALUE_ABSENT;
        return;
    }
    value->kind = SONARA_ARCHIVE_VALUE_NULL;
    if (view.null) return;
    switch (view.type) {
    case FieldType::boolean:
        value->kind = SONARA_ARCHIVE_VALUE_BOOL;
        value->integer = view.boolean ? 1 : 0;
        break;
    case FieldType::integer:
        value->kind = SONARA_ARCHIVE_VALUE_INTEGER;
        value->integer = view.integer;
        break;
    case FieldType::count:
        value->kind = SONARA_ARCHIVE_VALUE_COUNT;
        value->count = view.count;
        break;
    case FieldType::real:
        // A NaN or infinite real keeps the NULL kind set above, so callers never receive a
        // non-finite REAL.
        if (std::isfinite(view.real)) {
            value->kind = SONARA_ARCHIVE_VALUE_REAL;
            value->real = view.real;
        }
        break;
    case FieldType::text: text_value(*view.text, value); break;
    // Only the item count is filled here; each item is read with sonara_archive_record_text_item
    // using an index below that size.
    case FieldType::texts:
        value->kind = SONARA_ARCHIVE_VALUE_TEXTS;
        value->size = view.texts->size();
        break;
    // Slots and details have no single value; they are read through the slot and detail calls
    // instead.
    case FieldType::slots:
    case FieldType::details: value->kind = SONARA_ARCHIVE_VALUE_ABSENT; break;
    }
}

// The evidence channel, or null.
const ChannelEvidence *channel_of(const SonaraArchive *archive, size_t channel) {
    const FileReport *report = handed_out(archive);
    if (report == nullptr || !report->evidence || channel >= report->evidence->channels.size()) return nullptr;
    return &report->evidence->channels[channel];
}

// A run number, or a date with an optional time.
bool valid_since(const std::string &text) {
    // Matches whole strings such as "12" or "YYYY-MM-DD", "YYYY-MM-DD HH:MM", "YYYY-MM-DD
    // HH:MM:SS" with digits in place of the letters. Only the shape is checked, not whether the
    // month, day or hour is in range.
    static const std::regex form(R"(\d+|\d{4}-\d{2}-\d{2}( \d{2}:\d{2}(:\d{2})?)?)");
    return std::regex_match(text, form);
}

}  // namespace

SONARA_ARCHIVE_API bool sonara_archive_record_field(const SonaraArchive *archive, size_t field,
                                                    SonaraArchiveValue *value) {
    const FileReport *report = handed_out(archive);
    // False only for a bad call: no record held, a null output, or an index past the table. A
    // field the record lacks still returns true, with kind ABSENT.
    if (report == nullptr || value == nullptr || field >= sonara_vocabulary::RECORD_FIELD_COUNT) return false;
    FieldView view = report->view(field);
    // A file that could not be checked carries only the fields the table writes for it.
    if (!report->checked() && !sonara_vocabulary::RECORD_FIELDS[field].on_error) view.present = false;
    fill(view, value);
    return true;
}

SONARA_ARCHIVE_API bool sonara_archive_record_text_item(const SonaraArchive *archive, size_t field, size_t item,
                                                        SonaraArchiveValue *value) {
    const FileReport *report = handed_out(archive);
    if (report == nullptr || value == nullptr || field >= sonara_vocabulary::RECORD_FIELD_COUNT) return false;
    const FieldView view = report->view(field);
    // A null texts field or an index at or past the size reported by fill gives false rather than
    // an empty text.
    if (view.type != FieldType::texts || view.null || item >= view.texts->size()) return false;
    *value = SonaraArchiveValue{};
    text_value((*view.texts)[item], value);
    return true;
}

SONARA_ARCHIVE_API size_t sonara_archive_record_slot_count(const SonaraArchive *archive) {
    const FileReport *report = handed_out(archive);
    // A record of a file that could not be checked reports zero slots, even if its slots vector
    // holds entries.
    return report != nullptr && report->checked() ? report->slots.size() : 0;
}

SONARA_ARCHIVE_API bool sonara_archive_record_slot(const SonaraArchive *archive, size_t slot,
                                                   SonaraArchiveSlot *out) {
    // Going through the slot count rejects a null archive and an unchecked record in one test, so
    // the handed_out call below cannot return null.
    if (out == nullptr || slot >= sonara_archive_record_slot_count(archive)) return false;
    const SlotReport &from = handed_out(archive)->slots[slot];
    *out = SonaraArchiveSlot{from.name.c_str(), from.enabled, from.state, from.value, 0, nullptr};
    if (from.has_channels) {
        out->channel_count = from.channels.size();
        out->channels = from.channels.data();
    }
    return true;
}

SONARA_ARCHIVE_API bool sonara_archive_record_details(const SonaraArchive *archive, size_t *channels,
                                                      bool *segments) {
    const FileReport *report = handed_out(archive);
    // Needs a checked record that carries evidence; either output pointer may be null to skip it.
    if (report == nullptr || !report->checked() || !report->evidence) return false;
    if (channels != nullptr) *channels = report->evidence->channels.size();
    if (segments != nullptr) *segments = report->evidence->segments;
    return true;
}

SONARA_ARCHIVE_API bool sonara_archive_record_detail(const SonaraArchive *archive, size_t channel, size_t field,
                                                     SonaraArchiveValue *value) {
    const ChannelEvidence *evidence = channel_of(archive, channel);
    if (evidence == nullptr || value == nullptr || field >= sonara_vocabulary::DETAIL_FIELD_COUNT) return false;
    fill(evidence->view(field), value);
    // The schema writes a channel's unmeasured value as null, never leaves it out.
    if (value->kind == SONARA_ARCHIVE_VALUE_ABSENT) value->kind = SONARA_ARCHIVE_VALUE_NULL;
    return true;
}

SONARA_ARCHIVE_API bool sonara_archive_record_segment_count(const SonaraArchive *archive, size_t channel,
                                                            size_t *count) {
    const ChannelEvidence *evidence = channel_of(archive, channel);
    // Segments are optional per channel: a channel without them gives false, not a count of zero.
    if (evidence == nullptr || !evidence->segments || count == nullptr) return false;
    *count = evidence->segments->size();
    return true;
}

SONARA_ARCHIVE_API bool sonara_archive_record_segment(const SonaraArchive *archive, size_t channel, size_t index,
                                                      double *start, double *end) {
    const ChannelEvidence *evidence = channel_of(archive, channel);
    if (evidence == nullptr || !evidence->segments || index >= evidence->segments->size()) return false;
    if (start != nullptr) *start = (*evidence->segments)[index].first;
    if (end != nullptr) *end = (*evidence->segments)[index].second;
    return true;
}

SONARA_ARCHIVE_API bool sonara_archive_worst_channel(size_t field, const SonaraArchiveValue *values, size_t count,
                                                    size_t *channel) {
    // Zero values with a null array is allowed; the empty list is still passed to worst_channel.
    if ((values == nullptr && count != 0) || channel == nullptr) return false;
    try {
        // Every kind other than REAL, COUNT and INTEGER stays NaN. For example, REAL 0.5, NULL and
        // COUNT 3 become {0.5, NaN, 3.0} before worst_channel compares them.
        std::vector<double> ordered(count, NAN);
        for (size_t c = 0; c < count; ++c) {
            const SonaraArchiveValue &value = values[c];
            if (value.kind == SONARA_ARCHIVE_VALUE_REAL) ordered[c] = value.real;
            if (value.kind == SONARA_ARCHIVE_VALUE_COUNT) ordered[c] = static_cast<double>(value.count);
            if (value.kind == SONARA_ARCHIVE_VALUE_INTEGER) ordered[c] = static_cast<double>(value.integer);
        }
        const std::optional<size_t> worst = worst_channel(field, ordered);
        if (!worst) return false;
        *channel = *worst;
        return true;
    } catch (...) {
        return false;  // out of memory: no answer, nothing thrown across the interface
    }
}

// These sizes let a caller compare its own struct sizes with the library's before exchanging
// values.
SONARA_ARCHIVE_API size_t sonara_archive_value_size(void) { return sizeof(SonaraArchiveValue); }
SONARA_ARCHIVE_API size_t sonara_archive_slot_size(void) { return sizeof(SonaraArchiveSlot); }

SONARA_ARCHIVE_API int sonara_archive_store_results(const char *store, int format, bool failing,
                                                    const char *changed_since, const SonaraArchiveSink *sink,
                                                    char *error, size_t error_size) {
    // snprintf cuts the message to fit error_size, terminator included. Every failure path returns
    // the usage exit code.
    auto fail = [&](const std::string &why) {
        if (error != nullptr && error_size > 0) std::snprintf(error, error_size, "%s", why.c_str());
        return SONARA_ARCHIVE_EXIT_USAGE;
    };
    if (store == nullptr || sink == nullptr || sink->emit == nullptr) return fail("no store given");
    const auto emit = sink->emit;
    void *const user = sink->user;
    // This range check must come before the cast to OutputFormat further down.
    if (format < SONARA_ARCHIVE_TEXT || format > SONARA_ARCHIVE_CSV) return fail("unknown record format");
    try {
        StoreQuery query;
        query.failing = failing;
        if (changed_since != nullptr) {
            query.changed_since = changed_since;
            if (!valid_since(query.changed_since)) {
                return fail("--changed-since takes a run number or a date YYYY-MM-DD[ HH:MM[:SS]], not '" +
                            query.changed_since + "'");
            }
        }
        const auto output = static_cast<OutputFormat>(format);
        // Every part of the record is written, so the CSV header and the rows below share one
        // shape.
        const RecordShape shape{true, true, true, true};
        bool stopped = false;
        if (output == OutputFormat::csv) {
            const std::string header = csv_header(shape);
            // A sink that refuses the header sets stopped, and the || below then skips the store
            // query entirely.
            stopped = !emit(user, header.c_str(), header.size());
        }
        std::string why;
        // read comes out true when the query was skipped, so only the stopped test below decides
        // that case.
        const bool read = stopped || query_store(store, query, [&](const std::string &path, const std::string &jsonl) {
            // JSON Lines output passes the stored text through unchanged. Other formats parse it
            // back into a report and write that report again.
            std::string text = jsonl + "\n";
            if (output != OutputFormat::jsonl) {
                FileReport report;
                report.path = path;
                std::string unread;
                // An unreadable stored record becomes an unchecked record that carries the reason,
                // so one bad row does not end the listing.
                if (!record_from_json(jsonl, report, unread)) report = FileReport::unchecked(path, "stored record unreadable: " + unread);
                text = output_record(output, report, shape);
            }
            stopped = !emit(user, text.c_str(), text.size());
            return !stopped;
        }, why);
        // Checked before read: whatever query_store returns after the callback stops it, a sink
        // that stopped the output yields NOT_CHECKED.
        if (stopped) return SONARA_ARCHIVE_EXIT_NOT_CHECKED;
        return read ? SONARA_ARCHIVE_EXIT_PASSED : fail(why);
    } catch (const std::exception &caught) {
        return fail(std::string("cannot read the store: ") + caught.what());
    }
}
