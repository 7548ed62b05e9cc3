// SPDX-License-Identifier: Apache-2.0
// The option table's values as the engine's C interface reads them (the calls every front end
// makes), the table's defaults against the engine's, and the default configuration's lookup.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "sonara_archive.h"
#include "sonara_options.h"

namespace {

// Reads the table of cases from the file named by SONARA_OPTION_VALUES on each call; a missing or
// malformed file makes parse throw, failing the test. Its "sizes" and "shares" hold pairs of text
// and the value expected, or null for a refusal.
nlohmann::json cases() {
    std::ifstream file(SONARA_OPTION_VALUES);
    return nlohmann::json::parse(file);
}

// Looks the option up by name; an unknown name throws rather than returning a dangling reference,
// so a renamed option fails the test.
const sonara_options::Option &check_option(const char *name) {
    for (const sonara_options::Option &option : sonara_options::CHECK_OPTIONS) {
        if (std::strcmp(option.name, name) == 0) return option;
    }
    throw std::runtime_error(std::string("no option ") + name);
}

TEST(OptionValues, SizesReadAsTheTableOfCasesSays) {
    const nlohmann::json table = cases();
    for (const auto &entry : table.at("sizes")) {
        const std::string text = entry.at(0);
        // The 7 is a sentinel: a refused text must leave the output unchanged.
        uint64_t value = 7;
        const bool read = sonara_archive_parse_size(text.c_str(), &value);
        if (entry.at(1).is_null()) {
            EXPECT_FALSE(read) << "'" << text << "' read as " << value;
            EXPECT_EQ(value, 7u) << "'" << text << "' changed the value it refused";
        } else {
            EXPECT_TRUE(read) << "'" << text << "' refused";
            EXPECT_EQ(value, entry.at(1).get<uint64_t>()) << "'" << text << "'";
        }
    }
}

TEST(OptionValues, SharesReadAsTheTableOfCasesSays) {
    const sonara_options::Option &share = check_option("max_clipped");
    const nlohmann::json table = cases();
    for (const auto &entry : table.at("shares")) {
        const std::string text = entry.at(0);
        double value = -1.0;
        // Shares are read within max_clipped's own bounds and need not be whole.
        const bool read = sonara_archive_parse_number(text.c_str(), share.minimum, share.maximum, false, &value);
        if (entry.at(1).is_null()) {
            EXPECT_FALSE(read) << "'" << text << "' read as " << value;
        } else {
            EXPECT_TRUE(read) << "'" << text << "' refused";
            EXPECT_DOUBLE_EQ(value, entry.at(1).get<double>()) << "'" << text << "'";
        }
    }
}

TEST(OptionValues, WholeNumbersRefuseFractionsAndBounds) {
    const sonara_options::Option &level = check_option("log_level");
    double value = 0.0;
    // With whole numbers asked for, "5.0" and "5e0" are refused though they equal 5; the log
    // level's bounds accept 6 but neither 0 nor 7.
    EXPECT_TRUE(sonara_archive_parse_number("6", level.minimum, level.maximum, true, &value));
    EXPECT_EQ(value, 6.0);
    for (const char *text : {"0", "7", "5.0", "5e0", "-1", "", "five"}) {
        EXPECT_FALSE(sonara_archive_parse_number(text, level.minimum, level.maximum, true, &value)) << text;
    }
    // Null text is refused; a null output elsewhere means validating without storing.
    EXPECT_FALSE(sonara_archive_parse_size(nullptr, nullptr));
    EXPECT_FALSE(sonara_archive_parse_number(nullptr, 0, 1, false, nullptr));
}

// The defaults the table shows are the engine's own.
TEST(OptionTable, DefaultsAreTheEngines) {
    SonaraArchiveOptions engine;
    sonara_archive_options_init(&engine);
    uint64_t size = 0;
    // Each default text in the table is read by the same parser a front end uses and must equal
    // the field options_init sets.
    ASSERT_TRUE(sonara_archive_parse_size(check_option("max_size").default_value, &size));
    EXPECT_EQ(size, engine.max_size);
    const sonara_options::Option &share = check_option("max_clipped");
    double clipped = -1.0;
    ASSERT_TRUE(sonara_archive_parse_number(share.default_value, share.minimum, share.maximum, false, &clipped));
    EXPECT_EQ(clipped, engine.max_clipped);
    // The format is held as text in the table and as an enum in the engine, so each is checked on
    // its own side.
    EXPECT_STREQ(check_option("format").default_value, "text");
    EXPECT_EQ(engine.format, SONARA_ARCHIVE_TEXT);
}

// Taking the array by reference lets count be deduced, so one template serves both tables whatever
// their sizes.
template <size_t count>
void expect_values_say_what_they_allow(const sonara_options::Option (&table)[count]) {
    for (const sonara_options::Option &option : table) {
        // Only options of these four types carry a value, and each must say what it allows.
        const bool read = option.type == sonara_options::Type::size || option.type == sonara_options::Type::whole ||
                          option.type == sonara_options::Type::number || option.type == sonara_options::Type::choice;
        if (read) {
            EXPECT_STRNE(option.allowed, "") << option.name;
        }
        if (option.default_value != nullptr && read) {
            // A size default must parse as a size, a choice default must appear in the choices
            // text, and a number default must lie within its bounds and be whole when the type is
            // whole.
            const bool valid = option.type == sonara_options::Type::size
                                   ? sonara_archive_parse_size(option.default_value, nullptr)
                               : option.type == sonara_options::Type::choice
                                   ? std::strstr(option.choices, option.default_value) != nullptr
                                   : sonara_archive_parse_number(option.default_value, option.minimum, option.maximum,
                                                                 option.type == sonara_options::Type::whole, nullptr);
            EXPECT_TRUE(valid) << option.name << "'s default " << option.default_value << " is not " << option.allowed;
        }
    }
}

TEST(OptionTable, EveryValueOptionSaysWhatItAllows) {
    expect_values_say_what_they_allow(sonara_options::CHECK_OPTIONS);
    expect_values_say_what_they_allow(sonara_options::SERVE_OPTIONS);
}

// In a build folder the engine's library sits in bin/ beside cv_configuration.json.
TEST(DefaultConfiguration, TheBuildFindsTheOneBesideTheLibrary) {
    // Index 0 is the installed location, which ends in sonara/cv_configuration.json, index 1 the
    // file beside the library, and any index past these gives null; in a build folder the lookup
    // settles on the one beside.
    const char *installed = sonara_archive_default_configuration_candidate(0);
    const char *beside = sonara_archive_default_configuration_candidate(1);
    ASSERT_NE(installed, nullptr);
    ASSERT_NE(beside, nullptr);
    EXPECT_EQ(sonara_archive_default_configuration_candidate(2), nullptr);
    EXPECT_EQ(std::filesystem::path(installed).filename(), "cv_configuration.json");
    EXPECT_EQ(std::filesystem::path(installed).parent_path().filename(), "sonara");
    EXPECT_EQ(std::filesystem::path(beside), std::filesystem::path(SONARA_BUILD_BIN) / "cv_configuration.json");
    ASSERT_NE(sonara_archive_default_configuration(), nullptr);
    EXPECT_STREQ(sonara_archive_default_configuration(), beside);
}

}  // namespace

namespace {

// A size limit of 0 is refused by the engine itself, as by every front end's reading.
TEST(OptionTable, TheEngineRefusesASizeLimitOfZero) {
    SonaraArchiveOptions options;
    sonara_archive_options_init(&options);
    // Inline configuration text, so the check needs no file.
    options.configuration_text = "{}";
    options.max_size = 0;
    // The handle is preset to a non-null address so the later check shows that create itself sets
    // it to null on failure.
    SonaraArchive *archive = reinterpret_cast<SonaraArchive *>(&options);
    char error[256] = "";
    EXPECT_EQ(sonara_archive_create(&options, &archive, error, sizeof error), SONARA_ARCHIVE_EXIT_USAGE);
    EXPECT_EQ(archive, nullptr);
    EXPECT_STREQ(error, "the size limit must be at least 1 byte");
}

}  // namespace
