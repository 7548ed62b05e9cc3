// SPDX-License-Identifier: Apache-2.0
// The writers and the typed-record interface take every field from the schema table: a field
// set on a record shows under the table's names in JSON Lines and CSV, and the C interface
// answers each field of a real run with the value its JSON Lines record holds.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "output.h"
#include "record.h"
#include "sonara_archive.h"
#include "sonara_vocabulary.h"

namespace {

using namespace sonara_archive;
using json = nlohmann::json;
using sonara_vocabulary::CsvWhen;
using sonara_vocabulary::RECORD_FIELDS;

// A distinct value for field index, by its type.
struct Distinct {
    // Each typed overload writes a value that differs by field index, so a field that lands under
    // another field's name is caught. Booleans alternate: index 4 gives true and index 5 gives
    // false. Integers are 1000 plus the index and counts are 2000 plus the index, so index 3 gives
    // 1003 or 2003.
    void operator()(size_t index, FieldValue<bool> &field) const { field = index % 2 == 0; }
    void operator()(size_t index, FieldValue<int64_t> &field) const { field = 1000 + static_cast<int64_t>(index); }
    void operator()(size_t index, FieldValue<uint64_t> &field) const { field = 2000 + index; }
    void operator()(size_t index, FieldValue<double> &field) const { field = 0.5 + static_cast<double>(index); }
    void operator()(size_t index, FieldValue<std::string> &field) const { field = "text " + std::to_string(index); }
    void operator()(size_t index, FieldValue<std::vector<std::string>> &field) const {
        // The first item carries the index so two list fields never hold equal lists, and the
        // second item checks that more than one entry is written.
        field = std::vector<std::string>{"first " + std::to_string(index), "second"};
    }
};

// Builds the JSON a writer should emit for a present field, straight from the view's typed member.
// Text and list views are dereferenced, so a present view of those types must point at a value.
// Any type not listed here, such as slots or details, maps to null.
json expected_json(const FieldView &view) {
    using sonara_vocabulary::FieldType;
    switch (view.type) {
    case FieldType::boolean: return view.boolean;
    case FieldType::integer: return view.integer;
    case FieldType::count: return view.count;
    case FieldType::real: return view.real;
    case FieldType::text: return *view.text;
    case FieldType::texts: return *view.texts;
    default: return nullptr;
    }
}

// A name with a dot addresses a member nested one level down, so "a.b" reads object["a"]["b"].
// Only the first dot splits, so "a.b.c" looks up "b.c" inside "a". at throws when a key is
// missing, and the test then fails on the exception rather than on a mismatch.
const json &at_json_name(const json &object, const std::string &name) {
    const size_t dot = name.find('.');
    return dot == std::string::npos ? object.at(name) : object.at(name.substr(0, dot)).at(name.substr(dot + 1));
}

// Splits on every comma and ignores quoting, and it drops newlines wherever they appear. The
// result starts with one cell, so an empty line yields one empty cell and "a,b\n" yields {"a",
// "b"}.
std::vector<std::string> split(const std::string &line) {
    std::vector<std::string> cells(1);
    for (const char c : line) {
        if (c == ',') {
            cells.emplace_back();
        } else if (c != '\n') {
            cells.back() += c;
        }
    }
    return cells;
}

TEST(RecordFields, EveryTableFieldReachesJsonLinesAndCsvUnderItsTableName) {
    FileReport report;
    report.path = "a.wav";
    // Every field the record holds receives its Distinct value by index before the error is
    // cleared below.
    report.each(Distinct{});
    // With the error emptied, its view is not present, and the loop below skips it along with
    // slots and details.
    report.error = FieldValue<std::string>{};  // a checked record
    const json object = json::parse(jsonl_record(report));
    // All four column options are on, so every column with a condition is in the header and the
    // row.
    const RecordShape shape{true, true, true, true};
    const std::vector<std::string> header = split(csv_header(shape));
    const std::vector<std::string> row = split(csv_record(report, shape));
    // The row must line up cell for cell with the header, or the column lookup below would read
    // the wrong cell.
    ASSERT_EQ(header.size(), row.size());
    size_t seen = 0;
    for (size_t f = 0; f < sonara_vocabulary::RECORD_FIELD_COUNT; ++f) {
        const FieldView view = report.view(f);
        if (!view.present) continue;  // slots, details, error
        ++seen;
        const auto &word = RECORD_FIELDS[f];
        // The JSON value found under the table's name must equal the value the record holds; the
        // field's table name is printed when it does not.
        EXPECT_EQ(at_json_name(object, word.json), expected_json(view)) << word.name;
        if (word.csv == nullptr) continue;  // a field of JSON Lines only
        size_t column = 0;
        while (column < header.size() && header[column] != word.csv) ++column;
        // Each field with a CSV name needs its column in the header. Only the row's cell being
        // filled is checked here, not its text.
        ASSERT_LT(column, header.size()) << word.csv;
        EXPECT_FALSE(row[column].empty()) << word.name;
    }
    // Guards against a record whose views all report absent, which would leave the loop checking
    // nothing.
    EXPECT_GE(seen, 10u);
}

TEST(RecordFields, CsvColumnsFollowTheRunsOptions) {
    // Every combination of the four options that add columns.
    for (unsigned options = 0; options < 16; ++options) {
        // Bit 0 through bit 3 set the four members of RecordShape in order. For example, 5 turns
        // on the first and third members.
        const RecordShape shape{(options & 1) != 0, (options & 2) != 0, (options & 4) != 0, (options & 8) != 0};
        const std::vector<std::string> header = split(csv_header(shape));
        for (const auto &word : RECORD_FIELDS) {
            if (word.csv == nullptr) continue;
            // A column is wanted when it is always present or when the option it depends on is on.
            // A csv_when outside these five values counts as never wanted.
            const bool wanted = word.csv_when == CsvWhen::always || (word.csv_when == CsvWhen::strict && shape.strict) ||
                                (word.csv_when == CsvWhen::decode && shape.decode) ||
                                (word.csv_when == CsvWhen::policy && shape.policy) ||
                                (word.csv_when == CsvWhen::duplicates && shape.duplicates);
            // Each wanted column appears exactly once, and an unwanted one never appears.
            EXPECT_EQ(std::count(header.begin(), header.end(), word.csv), wanted ? 1 : 0) << word.csv;
        }
        // The path column comes first and the error column last for every shape, including the one
        // with no options on.
        EXPECT_EQ(header.front(), "path");
        EXPECT_EQ(header.back(), "error");
    }
}

// A 16-bit mono WAV of a quiet tone, and a file that is not one.
std::string write_fixtures(const std::string &folder) {
    // One second of mono audio at 8000 Hz, in a 44-byte header plus 2 bytes per frame: 16044
    // bytes.
    const uint32_t rate = 8000, frames = 8000;
    std::vector<unsigned char> wav(44 + frames * 2);
    // Both helpers write little-endian values, as the RIFF format requires.
    auto put32 = [&](size_t at, uint32_t v) { for (int i = 0; i < 4; ++i) wav[at + i] = (v >> (8 * i)) & 0xFF; };
    auto put16 = [&](size_t at, uint16_t v) { wav[at] = v & 0xFF; wav[at + 1] = v >> 8; };
    // copy_n takes exactly four characters, so the literal's terminating NUL is not copied.
    std::copy_n("RIFF", 4, wav.begin());
    // The RIFF size counts everything after its own 8 bytes: 16044 - 8 = 16036.
    put32(4, static_cast<uint32_t>(wav.size() - 8));
    std::copy_n("WAVEfmt ", 8, wav.begin() + 8);
    // The format chunk: size 16, PCM (1), one channel, the sample rate, a byte rate of 8000 * 2 =
    // 16000, a block align of 2, and 16 bits per sample.
    put32(16, 16); put16(20, 1); put16(22, 1); put32(24, rate); put32(28, rate * 2); put16(32, 2); put16(34, 16);
    std::copy_n("data", 4, wav.begin() + 36);
    // The data size is 8000 frames at 2 bytes each: 16000.
    put32(40, frames * 2);
    // A sawtooth that repeats every 40 samples and runs from -4000 to 39 * 200 - 4000 = 3800, well
    // below full scale.
    for (uint32_t i = 0; i < frames; ++i) put16(44 + 2 * i, static_cast<uint16_t>(static_cast<int16_t>((i % 40) * 200 - 4000)));
    // Binary mode keeps every byte as written.
    std::ofstream(folder + "/tone.wav", std::ios::binary).write(reinterpret_cast<const char *>(wav.data()), static_cast<std::streamsize>(wav.size()));
    // Carries the .wav name but holds text with no RIFF header.
    std::ofstream(folder + "/text.wav") << "not a recording";
    return folder;
}

// Converts a C-interface value to JSON so it can be compared with the record's JSON text. A
// boolean travels in the integer member, and text uses its size rather than a terminator. For a
// list, size is the item count, and each item is fetched by index. Any other kind becomes the
// string "absent", which no null or number will equal.
json value_as_json(const SonaraArchive *archive, size_t field, const SonaraArchiveValue &value) {
    switch (value.kind) {
    case SONARA_ARCHIVE_VALUE_NULL: return nullptr;
    case SONARA_ARCHIVE_VALUE_BOOL: return value.integer != 0;
    case SONARA_ARCHIVE_VALUE_INTEGER: return value.integer;
    case SONARA_ARCHIVE_VALUE_COUNT: return value.count;
    case SONARA_ARCHIVE_VALUE_REAL: return value.real;
    case SONARA_ARCHIVE_VALUE_TEXT: return std::string(value.text, value.size);
    case SONARA_ARCHIVE_VALUE_TEXTS: {
        json items = json::array();
        for (size_t i = 0; i < value.size; ++i) {
            SonaraArchiveValue item{};
            EXPECT_TRUE(sonara_archive_record_text_item(archive, field, i, &item));
            items.push_back(std::string(item.text, item.size));
        }
        return items;
    }
    default: return "absent";
    }
}

// The typed calls answer, field by field, what the record's JSON Lines text holds.
void expect_typed_record(const SonaraArchive *archive, const SonaraArchiveRecord &record) {
    // A record may arrive with no path, so failure messages fall back to a placeholder.
    const char *path = record.path != nullptr ? record.path : "(no path)";
    const json object = json::parse(std::string(record.text, record.text_size));
    for (size_t f = 0; f < sonara_vocabulary::RECORD_FIELD_COUNT; ++f) {
        const auto &word = RECORD_FIELDS[f];
        SonaraArchiveValue value{};
        // Every field index in the table must be answerable while a record is held, even when its
        // value is absent.
        ASSERT_TRUE(sonara_archive_record_field(archive, f, &value));
        const std::string name = word.json;
        const size_t dot = name.find('.');
        // For a dotted name, only the enclosing object is looked for.
        const bool in_json = dot == std::string::npos ? object.contains(name)
                                                      : object.contains(name.substr(0, dot));
        // Slots and details are never answered through the field call; they have their own calls
        // below.
        if (word.type == sonara_vocabulary::FieldType::slots || word.type == sonara_vocabulary::FieldType::details) {
            EXPECT_EQ(value.kind, SONARA_ARCHIVE_VALUE_ABSENT);
            continue;
        }
        // A field the JSON leaves out must come back absent, not null.
        if (!in_json) {
            EXPECT_EQ(value.kind, SONARA_ARCHIVE_VALUE_ABSENT) << path << " " << name;
            continue;
        }
        EXPECT_EQ(value_as_json(archive, f, value), at_json_name(object, name)) << path << " " << name;
    }
    if (object.contains("slots")) {
        // The slot calls must agree with the JSON on how many slots exist and on each slot's name.
        ASSERT_EQ(sonara_archive_record_slot_count(archive), object["slots"].size());
        for (size_t s = 0; s < object["slots"].size(); ++s) {
            SonaraArchiveSlot slot{};
            ASSERT_TRUE(sonara_archive_record_slot(archive, s, &slot));
            EXPECT_EQ(object["slots"][s]["name"], slot.name);
            if (object["slots"][s].contains("channels")) {
                ASSERT_EQ(object["slots"][s]["channels"].size(), slot.channel_count);
                // Only the first channel's value is compared, and the doubles must match exactly.
                EXPECT_EQ(object["slots"][s]["channels"][0].get<double>(), slot.channels[0]);
            }
        }
    }
    size_t channels = 0;
    bool segments = false;
    // The details call reports whether the record holds details and fills in the channel count.
    EXPECT_EQ(sonara_archive_record_details(archive, &channels, &segments), object.contains("details"));
    if (object.contains("details")) {
        ASSERT_EQ(channels, object["details"]["channels"].size());
        for (size_t f = 0; f < sonara_vocabulary::DETAIL_FIELD_COUNT; ++f) {
            SonaraArchiveValue value{};
            // Each detail field is read for channel 0 and compared with the first channel's object
            // in the JSON.
            ASSERT_TRUE(sonara_archive_record_detail(archive, 0, f, &value));
            EXPECT_EQ(value_as_json(archive, f, value),
                      object["details"]["channels"][0][sonara_vocabulary::DETAIL_FIELDS[f].name]);
        }
    }
}

TEST(RecordFields, TheTypedRecordAnswersWhatItsJsonLinesRecordHolds) {
    // mkdtemp replaces the XXXXXX in place, so the array then holds the folder's real path.
    char folder[] = "/tmp/record_fields_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    write_fixtures(folder);
    SonaraArchiveOptions options;
    sonara_archive_options_init(&options);
    options.configuration = SONARA_TEST_CONFIGURATION;
    options.format = SONARA_ARCHIVE_JSONL;
    options.strict = true;
    options.all = true;
    options.jobs = 1;
    SonaraArchive *archive = nullptr;
    char error[256] = "";
    ASSERT_EQ(sonara_archive_create(&options, &archive, error, sizeof error), 0) << error;
    ASSERT_EQ(sonara_archive_add_path(archive, folder), 0);
    SonaraArchiveRecord record{};
    size_t records = 0;
    // Each record is checked before next is called again, since the typed calls read the record
    // last handed out.
    while (sonara_archive_next(archive, &record)) {
        ++records;
        expect_typed_record(archive, record);
    }
    // Both fixture files give a record, including the one that is not a recording.
    EXPECT_EQ(records, 2u);
    SonaraArchiveValue value{};
    EXPECT_FALSE(sonara_archive_record_field(archive, 0, &value));  // nothing held after the end
    sonara_archive_destroy(archive);
    // The files go first, because rmdir removes only an empty folder.
    std::remove((std::string(folder) + "/tone.wav").c_str());
    std::remove((std::string(folder) + "/text.wav").c_str());
    rmdir(folder);
}

// A one-shot check of bytes hands out its record as next does: the typed calls then read that
// record, its log lines included.
TEST(RecordFields, TheTypedRecordOfACheckOfBytesAnswersWhatItsJsonLinesRecordHolds) {
    char folder[] = "/tmp/record_fields_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    write_fixtures(folder);
    SonaraArchiveOptions options;
    sonara_archive_options_init(&options);
    options.configuration = SONARA_TEST_CONFIGURATION;
    options.format = SONARA_ARCHIVE_JSONL;
    options.strict = true;
    options.jobs = 1;
    // With logging on, each record's JSON is expected to carry a log member.
    options.log_level = 1;
    SonaraArchive *archive = nullptr;
    char error[256] = "";
    ASSERT_EQ(sonara_archive_create(&options, &archive, error, sizeof error), 0) << error;
    SonaraArchiveValue value{};
    EXPECT_FALSE(sonara_archive_record_field(archive, 0, &value));  // nothing handed out yet
    for (const char *name : {"tone.wav", "text.wav"}) {
        std::ifstream stream(std::string(folder) + "/" + name, std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
        SonaraArchiveRecord record{};
        // The name passed here serves as the record's path, since the bytes come from no file the
        // archive opened.
        ASSERT_EQ(sonara_archive_check_bytes(archive, name, bytes.data(), bytes.size(), &record), 0)
            << sonara_archive_error(archive);
        const json object = json::parse(std::string(record.text, record.text_size));
        ASSERT_TRUE(object.contains("log")) << name;
        expect_typed_record(archive, record);
    }
    sonara_archive_destroy(archive);
    std::remove((std::string(folder) + "/tone.wav").c_str());
    std::remove((std::string(folder) + "/text.wav").c_str());
    rmdir(folder);
}

}  // namespace
