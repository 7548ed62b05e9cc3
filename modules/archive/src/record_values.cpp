// The typed record of the C interface: each value read by its index in the results schema's
// table, through the generated views, so the interface never changes when the table grows.
#include "record_values.h"

#include <cmath>
#include <optional>
#include <vector>

#include "sonara_archive.h"
#include "sonara_vocabulary.h"
#include "worst.h"

namespace {

using namespace sonara_archive;
using sonara_vocabulary::FieldType;

void text_value(const std::string &text, SonaraArchiveValue *value) {
    value->kind = SONARA_ARCHIVE_VALUE_TEXT;
    value->text = text.c_str();
    value->size = text.size();
}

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
        if (std::isfinite(view.real)) {
            value->kind = SONARA_ARCHIVE_VALUE_REAL;
            value->real = view.real;
        }
        break;
    case FieldType::text: text_value(*view.text, value); break;
    case FieldType::texts:
        value->kind = SONARA_ARCHIVE_VALUE_TEXTS;
        value->size = view.texts->size();
        break;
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

}  // namespace

SONARA_ARCHIVE_API bool sonara_archive_record_field(const SonaraArchive *archive, size_t field,
                                                    SonaraArchiveValue *value) {
    const FileReport *report = handed_out(archive);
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
    if (view.type != FieldType::texts || view.null || item >= view.texts->size()) return false;
    *value = SonaraArchiveValue{};
    text_value((*view.texts)[item], value);
    return true;
}

SONARA_ARCHIVE_API size_t sonara_archive_record_slot_count(const SonaraArchive *archive) {
    const FileReport *report = handed_out(archive);
    return report != nullptr && report->checked() ? report->slots.size() : 0;
}

SONARA_ARCHIVE_API bool sonara_archive_record_slot(const SonaraArchive *archive, size_t slot,
                                                   SonaraArchiveSlot *out) {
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
    if ((values == nullptr && count != 0) || channel == nullptr) return false;
    try {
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

SONARA_ARCHIVE_API size_t sonara_archive_value_size(void) { return sizeof(SonaraArchiveValue); }
SONARA_ARCHIVE_API size_t sonara_archive_slot_size(void) { return sizeof(SonaraArchiveSlot); }
