// SPDX-License-Identifier: Apache-2.0
// The policy's units on hand-made records: the presets read, rule names carry the schema's
// units, every/any channel counting, values not measured, the duplicates' hook, and the
// configuration ranges the library truncates.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "policy.h"
#include "range_truncation.h"
#include "sonara_vocabulary.h"

namespace sonara_archive {
namespace {

// Parses under the source name "test.json", which judged records show as the policy name "test";
// on failure it reports why and returns an empty Policy so the test goes on.
Policy parsed(const std::string &text) {
    std::string why;
    std::optional<Policy> policy = parse_policy(text, "test.json", why);
    EXPECT_TRUE(policy.has_value()) << text << ": " << why;
    return policy.value_or(Policy{});
}

// A checked record with two channels of evidence.
FileReport two_channels(double speech_first, double speech_second) {
    // Two channels of 8000 frames peaking at -3 dBFS; a NaN speech value stores null, a channel
    // whose speech was not measured.
    FileReport report;
    report.result = true;
    report.state = 0;
    Evidence evidence;
    for (const double speech : {speech_first, speech_second}) {
        ChannelEvidence channel;
        channel.frames = 8000;
        channel.peak_dbfs = -3.0;
        if (std::isnan(speech)) {
            channel.speech_seconds.set_null();
        } else {
            channel.speech_seconds = speech;
        }
        evidence.channels.push_back(channel);
    }
    report.evidence = evidence;
    return report;
}

// A header read as 16-bit PCM (format code 1), with the flags set that mark it usable.
SonaraWavFormat header(uint32_t rate, uint16_t channels, double seconds) {
    SonaraWavFormat format{};
    format.has_format = format.head_usable = format.riff_wave = true;
    format.format_code = 1;
    format.sample_rate = rate;
    format.channels = channels;
    format.bits_per_sample = 16;
    format.duration = seconds;
    return format;
}

TEST(Policy, EveryPresetReadsAndItsCanonicalTextReadsBackAsTheSamePolicy) {
    const std::vector<std::string> names = policy_preset_names();
    // The presets come in this fixed order.
    EXPECT_EQ(names, (std::vector<std::string>{"prompts", "enrolment", "callcentre", "strict"}));
    for (const std::string &name : names) {
        std::string why;
        const std::optional<Policy> preset = load_policy(name, why);
        ASSERT_TRUE(preset.has_value()) << name << ": " << why;
        EXPECT_EQ(preset->name, name);
        // load_policy takes a preset name or policy text; a preset's canonical text must read back
        // to the same canonical text.
        const std::optional<Policy> again = load_policy(preset->canonical, why);
        ASSERT_TRUE(again.has_value()) << why;
        EXPECT_EQ(again->canonical, preset->canonical);
    }
    std::string why;
    EXPECT_TRUE(load_policy("enrolment", why)->needs_measures);  // snr_estimate_db, bandwidth_hz
    EXPECT_FALSE(load_policy("enrolment", why)->allow_duplicates);
    EXPECT_TRUE(load_policy("callcentre", why)->strict);
}

TEST(Policy, EveryEvidenceFieldWithAUnitEndsInItsUnitsWordSoItsRuleNamesTheUnit) {
    // Maps each schema unit to the ending its field names must have: a field in Hz ends in _hz, so
    // its rule is max_<name>_hz and names the unit.
    const std::map<std::string, std::string> words = {{"s", "_seconds"}, {"dBFS", "_dbfs"}, {"dB", "_db"},
                                                      {"LUFS", "_lufs"}, {"LU", "_lu"},     {"dBTP", "_dbtp"},
                                                      {"Hz", "_hz"}};
    for (const auto &field : sonara_vocabulary::DETAIL_FIELDS) {
        if (field.unit == nullptr) continue;
        const std::string name = field.name;
        ASSERT_TRUE(words.count(field.unit)) << name << ": a unit the policy has no word for: " << field.unit;
        const std::string &word = words.at(field.unit);
        EXPECT_EQ(name.substr(name.size() - word.size()), word) << name;
        std::string why;
        // Each such field must also be accepted as a max_ rule.
        EXPECT_TRUE(parse_policy(R"({"rules": {"max_)" + name + R"(": 1}})", "t", why)) << why;
    }
}

TEST(Policy, EveryChannelMustHoldALimitUnlessTheRuleAsksForAny) {
    // A plain limit binds every channel; an object with channels "any" asks only that one channel
    // holds it.
    const Policy every = parsed(R"({"rules": {"min_speech_seconds": 3}})");
    const Policy any = parsed(R"({"rules": {"min_speech_seconds": {"limit": 3, "channels": "any"}}})");
    // Every-channel judging gives a reason per failing channel, numbered from 1; any-channel
    // judging gives one reason only when no channel passes, so 4.0 and 1.5 fail every but pass
    // any, and an unmeasured channel is covered by a measured one.
    const struct {
        double first, second;
        std::vector<std::string> every, any;
    } cases[] = {
        {4.0, 5.0, {}, {}},
        {4.0, 1.5, {"channel 2: speech_seconds 1.5 < min 3"}, {}},
        {2.5, 1.5,
         {"channel 1: speech_seconds 2.5 < min 3", "channel 2: speech_seconds 1.5 < min 3"},
         {"speech_seconds 2.5 < min 3 in every channel"}},
        {NAN, 4.0, {"channel 1: speech_seconds not measured (min 3)"}, {}},
        {NAN, NAN,
         {"channel 1: speech_seconds not measured (min 3)", "channel 2: speech_seconds not measured (min 3)"},
         {"speech_seconds not measured in any channel (min 3)"}},
    };
    for (const auto &c : cases) {
        FileReport report = two_channels(c.first, c.second);
        // The same report is judged twice; each judgment replaces the reasons and verdict left by
        // the one before.
        judge_policy(every, report, nullptr);
        EXPECT_EQ(report.policy_reasons.value(), c.every) << c.first << ", " << c.second;
        EXPECT_EQ(report.policy_passed.value(), c.every.empty());
        judge_policy(any, report, nullptr);
        EXPECT_EQ(report.policy_reasons.value(), c.any) << c.first << ", " << c.second;
        EXPECT_EQ(report.policy_passed.value(), c.any.empty());
        EXPECT_EQ(report.policy_name.value(), "test");
    }
}

TEST(Policy, HeaderValuesAreJudgedInRealUnitsAndAnUnreadHeaderFails) {
    // Limits in seconds and hertz, compared with the header's values, not the library's
    // whole-number ranges.
    const Policy policy = parsed(R"({"rules": {"min_duration_seconds": 0.5, "max_duration_seconds": 30,
                                              "min_sample_rate_hz": 8000, "max_channels": 1}})");
    const struct {
        SonaraWavFormat format;
        bool read;
        std::vector<std::string> reasons;
    } cases[] = {
        {header(8000, 1, 0.5), true, {}},
        {header(8000, 1, 0.31), true, {"duration_seconds 0.31 < min 0.5"}},
        {header(6000, 2, 30.5), true,
         {"duration_seconds 30.5 > max 30", "sample_rate_hz 6000 < min 8000", "channels 2 > max 1"}},
        {header(8000, 1, 1.0), false,
         {"duration_seconds not measured (min 0.5)", "duration_seconds not measured (max 30)",
          "sample_rate_hz not measured (min 8000)", "channels not measured (max 1)"}},
    };
    for (const auto &c : cases) {
        FileReport report = two_channels(4.0, 4.0);
        judge_policy(policy, report, c.read ? &c.format : nullptr);
        EXPECT_EQ(report.policy_reasons.value(), c.reasons);
    }
}

TEST(Policy, StrictFoldedInGivesTheStrictRulesReasonsFirst) {
    // Clipping 400 of 8000 samples is 5 %, over the strict 1 %, while 4 seconds of speech meets
    // the minimum of 3, so the only reasons are the strict ones, and they must equal
    // judge_strictly's own.
    const Policy policy = parsed(R"({"strict": {"max_clipped": 0.01}, "rules": {"min_speech_seconds": 3}})");
    FileReport report = two_channels(4.0, 4.0);
    report.evidence->channels[1].clipped_samples = 400;  // 5 % of 8000
    const SonaraWavFormat format = header(8000, 2, 1.0);
    judge_policy(policy, report, &format);
    const StrictVerdict strict = judge_strictly(report, &format, StrictRules{0.01});
    ASSERT_FALSE(strict.reasons.empty());
    EXPECT_EQ(report.policy_reasons.value(), strict.reasons);
    EXPECT_FALSE(report.policy_passed.value());
}

TEST(Policy, TheDuplicatesHookFailsADuplicateOnlyUnderAPolicyThatRefusesThem) {
    // The duplicates hook runs after judge_policy and only changes a verdict already given.
    const Policy refusing = parsed(R"({"allow_duplicates": false})");
    const Policy allowing = parsed(R"({"allow_duplicates": true})");

    FileReport duplicate = two_channels(4.0, 4.0);
    judge_policy(refusing, duplicate, nullptr);
    ASSERT_TRUE(duplicate.policy_passed.value());
    duplicate.duplicate_group = "3f2a";
    duplicate.duplicate_kind = "acoustic";
    // The copy is taken before the refusing hook runs, so the allowing policy judges an identical
    // grouped record.
    FileReport allowed = duplicate;
    judge_duplicate(refusing, duplicate);
    EXPECT_FALSE(duplicate.policy_passed.value());
    EXPECT_EQ(duplicate.policy_reasons.value(), std::vector<std::string>{"duplicate of group 3f2a (acoustic)"});
    EXPECT_TRUE(duplicate.failed());

    judge_duplicate(allowing, allowed);
    EXPECT_TRUE(allowed.policy_passed.value());

    // The record whose path is its group's name is the one kept and passes even under a refusing
    // policy.
    FileReport first = two_channels(4.0, 4.0);  // the file that names its group: the one kept
    first.path = "a/original.wav";
    judge_policy(refusing, first, nullptr);
    first.duplicate_group = first.path;
    first.duplicate_kind = "exact";
    judge_duplicate(refusing, first);
    EXPECT_TRUE(first.policy_passed.value());

    FileReport alone = two_channels(4.0, 4.0);  // judged, in no group
    judge_policy(refusing, alone, nullptr);
    alone.duplicate_group.set_null();
    judge_duplicate(refusing, alone);
    EXPECT_TRUE(alone.policy_passed.value());

    // Without an earlier verdict the hook adds none, so policy_passed stays absent.
    FileReport unjudged = two_channels(4.0, 4.0);  // a run without the policy's verdict
    unjudged.duplicate_group = "3f2a";
    judge_duplicate(refusing, unjudged);
    EXPECT_FALSE(unjudged.policy_passed.present());
}

TEST(RangeTruncation, AFractionTheLibraryReadsAsAWholeNumberIsSaidOnceAndNamesTheRule) {
    // The session's limits as the library keeps them: whole numbers.
    const auto limit = [](const char *name, SonaraLimit *out) {
        const std::map<std::string, std::pair<double, double>> read = {
            {"duration", {0, 600}}, {"sample_rate", {8000, 48000}}, {"length", {1, 20}}};
        const auto found = read.find(name);
        if (found == read.end()) return false;
        *out = SonaraLimit{true, true, true, found->second.first, found->second.second};
        return true;
    };
    // Only written values that differ from what the library reads are warned about, once each;
    // duration has a policy rule in real units and the warning names it, length has none.
    EXPECT_EQ(range_truncation_warnings(R"({"duration": {"min": 0.5, "max": 600}, "sample_rate": {"min": 8000,
                                           "max": 48000}, "length": {"min": 1, "max": 20.5}})",
                                        limit),
              (std::vector<std::string>{
                  "configuration: duration.min is written 0.5 but the library reads 0 (its ranges take whole "
                  "numbers); for a limit in real units use the policy rule min_duration_seconds",
                  "configuration: length.max is written 20.5 but the library reads 20 (its ranges take whole "
                  "numbers)"}));
    // A whole value, text that is not JSON, or an entry without min or max gives no warning.
    EXPECT_TRUE(range_truncation_warnings(R"({"duration": {"min": 0, "max": 600}})", limit).empty());
    EXPECT_TRUE(range_truncation_warnings("not json", limit).empty());
    EXPECT_TRUE(range_truncation_warnings(R"({"duration": {"value": 0.5}})", limit).empty());
}

}  // namespace
}  // namespace sonara_archive
