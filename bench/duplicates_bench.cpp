// SPDX-License-Identifier: Apache-2.0
// What finding duplicates costs at scale: the grouping of 100,000 records against checking them,
// and the memory the grouping holds. Exits 1 when the grouping takes more than a tenth of the
// checking's time, or 64 MiB or more.
//
// Checking: the engine's checker with duplicates on (hash and fingerprint in the same walk) over
// real speech recordings (Debian's codec2-examples, 8000 Hz), files of 5 to 14 s, each checked
// --repeat times; the time per file times the files is what checking the archive costs on one core.
// Both are timed in CPU seconds of the one thread that does them.
//
// Grouping: fingerprints made from the real ones: each file takes a window of --items items of a
// real speech fingerprint at a random offset, XORed with a random 32-bit mask of its own, so its
// sub-values are spread as unevenly as speech spreads them but no two files agree by chance; one
// file in ten is a copy of an earlier one (5% of its bits flipped, up to 3 items trimmed at
// either end) and one in twenty has the same samples as an earlier one (an equal hash).
//
//   build/plain/bin/duplicates_bench [--files 100000] [--items 60] [--repeat 20]
#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "audio_identity.h"
#include "checker.h"
#include "duplicate_groups.h"

namespace {

using namespace sonara_archive;
// This thread's CPU seconds: the figures hold on a machine busy with other work.
double cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

const char *const RECORDINGS[] = {"cq_ref", "g3plx", "hts1", "hts2", "kristoff", "ve9qrp_10s", "vk5qi"};

// Bytes resident now (VmRSS) and at most so far (VmHWM), from /proc/self/status.
size_t status_bytes(const char *field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::strtoull(line.c_str() + std::strlen(field), nullptr, 10) * 1024;
    }
    return 0;
}

std::vector<int16_t> read_raw(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

std::string wav_file(const std::vector<int16_t> &samples, const std::string &path) {
    const auto data = static_cast<uint32_t>(samples.size() * 2);
    std::ofstream out(path, std::ios::binary);
    const auto le32 = [&](uint32_t v) { out.write(reinterpret_cast<const char *>(&v), 4); };
    const auto le16 = [&](uint16_t v) { out.write(reinterpret_cast<const char *>(&v), 2); };
    out.write("RIFF", 4);
    le32(36 + data);
    out.write("WAVEfmt ", 8);
    le32(16);
    le16(1);
    le16(1);
    le32(8000);
    le32(16000);
    le16(2);
    le16(16);
    out.write("data", 4);
    le32(data);
    out.write(reinterpret_cast<const char *>(samples.data()), data);
    return path;
}

std::vector<uint32_t> fingerprint_of(const std::vector<int16_t> &samples) {
    AudioIdentity identity;
    identity.reset();
    const SonaraSampleHook &hook = identity.hook();
    hook.begin(hook.user, 1, 8000, samples.size());
    std::vector<double> block(samples.begin(), samples.end());
    hook.samples(hook.user, 0, block.data(), block.size());
    const auto made = identity.finish();
    return made && made->fingerprint ? decode_fingerprint(*made->fingerprint) : std::vector<uint32_t>{};
}

}  // namespace

int main(int argc, char **argv) {
    size_t files = 100000, items = 60, repeat = 20;
    for (int i = 1; i + 1 < argc; i += 2) {
        const size_t value = std::strtoull(argv[i + 1], nullptr, 10);
        if (std::strcmp(argv[i], "--files") == 0) files = value;
        else if (std::strcmp(argv[i], "--items") == 0) items = value;
        else if (std::strcmp(argv[i], "--repeat") == 0) repeat = value;
    }
    std::vector<std::vector<int16_t>> speech;
    std::vector<std::vector<uint32_t>> prints;
    for (const char *name : RECORDINGS) {
        speech.push_back(read_raw(std::string("/usr/share/codec2/raw/") + name + ".raw"));
        if (speech.back().empty()) {
            std::fprintf(stderr, "duplicates_bench: /usr/share/codec2/raw/%s.raw missing (codec2-examples)\n", name);
            return 2;
        }
        prints.push_back(fingerprint_of(speech.back()));
    }

    // The grouping first, so the peak it reaches is its own.
    std::mt19937_64 random(2026);
    const size_t before = status_bytes("VmRSS:");
    const double group_start = cpu_seconds();
    size_t copies = 0;
    {
        DuplicateGroups groups;
        std::vector<std::vector<uint32_t>> kept;  // a few originals to copy from
        std::string hash(64, '0');
        static constexpr char hex[] = "0123456789abcdef";
        for (size_t f = 0; f < files; ++f) {
            std::vector<uint32_t> print;
            if (f % 10 == 9 && !kept.empty()) {
                print = kept[random() % kept.size()];
                std::bernoulli_distribution flip(0.05);
                for (auto &item : print) {
                    for (int bit = 0; bit < 32; ++bit) {
                        if (flip(random)) item ^= 1u << bit;
                    }
                }
                const size_t head = random() % 4, tail = random() % 4;
                print.erase(print.end() - static_cast<long>(tail), print.end());
                print.erase(print.begin(), print.begin() + static_cast<long>(head));
                ++copies;
            } else {
                const auto &real = prints[random() % prints.size()];
                const size_t offset = real.size() > items ? random() % (real.size() - items) : 0;
                const auto mask = static_cast<uint32_t>(random());
                for (size_t i = 0; i < items && offset + i < real.size(); ++i) print.push_back(real[offset + i] ^ mask);
                if (kept.size() < 1000) kept.push_back(print);
                else kept[random() % kept.size()] = print;
            }
            // One in twenty repeats the hash of the file before it.
            if (f % 20 != 19) {
                for (auto &c : hash) c = hex[random() % 16];
            }
            groups.add(hash, print);
        }
        kept.clear();
        kept.shrink_to_fit();
        groups.group([](uint32_t a, uint32_t b) { return a < b; });
        const double group_seconds = cpu_seconds() - group_start;
        const size_t peak = status_bytes("VmHWM:") - before;
        std::printf("grouping: %zu files, %zu items each, %zu acoustic copies made: %.2f s, %zu groups of %zu files\n",
                    files, items, copies, group_seconds, groups.group_count(), groups.grouped_files());
        std::printf("grouping memory: %.1f MiB at its peak (%.0f bytes a file), %.1f MiB held after\n",
                    static_cast<double>(peak) / 1048576.0, static_cast<double>(peak) / static_cast<double>(files),
                    static_cast<double>(groups.memory_bytes()) / 1048576.0);

        // Checking: the same engine road as sonara check --duplicates, one core.
        char folder[] = "/tmp/sonara_duplicates_bench_XXXXXX";
        if (mkdtemp(folder) == nullptr) return 2;
        std::vector<std::string> paths;
        double audio_seconds = 0.0;
        for (size_t r = 0; r < speech.size(); ++r) {
            paths.push_back(wav_file(speech[r], std::string(folder) + "/" + RECORDINGS[r] + ".wav"));
            audio_seconds += static_cast<double>(speech[r].size()) / 8000.0;
        }
        // Seconds a file, with the identities (duplicates) or without them.
        const auto time_checks = [&](bool duplicates) {
            CheckSettings settings;
            settings.configuration = SONARA_SOURCE_DIR "/config/cv_configuration.json";
            settings.duplicates = duplicates;
            settings.max_size = UINT64_MAX;
            Checker checker(settings);
            if (!checker.created()) std::exit(2);
            const double check_start = cpu_seconds();
            for (size_t k = 0; k < repeat; ++k) {
                for (const std::string &path : paths) {
                    Item item;
                    item.path = path;
                    const FileReport report = checker.check(item);
                    if (report.fingerprint.has_value() != duplicates) std::exit(2);
                }
            }
            return (cpu_seconds() - check_start) / static_cast<double>(repeat * paths.size());
        };
        const double plain = time_checks(false);
        const double per_file = time_checks(true);
        std::printf("checking without duplicates: %.2f ms a file; the hash and fingerprint add %.0f%%\n", plain * 1e3,
                    (per_file / plain - 1.0) * 100.0);
        for (const std::string &path : paths) std::remove(path.c_str());
        rmdir(folder);
        const double check_seconds = per_file * static_cast<double>(files);
        std::printf("checking: %.2f ms a file (%.1f s of audio on average) with duplicates on: %zu files %.0f s\n",
                    per_file * 1e3, audio_seconds / static_cast<double>(paths.size()), files, check_seconds);
        const double share = group_seconds / check_seconds;
        std::printf("grouping / checking: %.2f%% (target at most 10%%); memory %.1f MiB (target under 64 MiB)\n",
                    share * 100.0, static_cast<double>(peak) / 1048576.0);
        return share <= 0.10 && peak < 64u * 1048576u ? 0 : 1;
    }
}
