// SPDX-License-Identifier: Apache-2.0
// probe_settings: feeds a configuration file through the reader and prints every entry.
#include <cstdio>

#include "libcommon.h"

namespace {

void read_version(void *, const char *version) { std::printf("version = %s\n", version); }

// Prints only the integer bounds and ignores both double bounds; it always returns 0.
int read_range(void *, const char *name, int i_min, double, int i_max, double, bool enable) {
    std::printf("%s = [%d, %d], %s\n", name, i_min, i_max, enable ? "true" : "false");
    return 0;
}

void read_number(void *, const char *name, int i_value, double d_value, bool enable) {
    std::printf("%s = [%d : %f], %s\n", name, i_value, d_value, enable ? "true" : "false");
}

// Object entries are accepted and dropped, so they leave no line in the output.
void read_object(void *, const char *) {}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) return 1;
    int unused = 0;
    // The callbacks bind by position and the fifth slot stays null; unused is only the context
    // pointer, which no callback reads.
    ConfigurationCallbacks callbacks{read_number, read_range, read_object, read_version, nullptr,
                                     &unused};
    configuration_read_file(argv[1], &callbacks);
    return 0;
}
