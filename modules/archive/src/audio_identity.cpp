// SPDX-License-Identifier: Apache-2.0
#include "audio_identity.h"

#include <chromaprint.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cmath>

namespace sonara_archive {
namespace {

int16_t as_sample(double value) {
    // The walk hands whole 16-bit values as doubles.
    return static_cast<int16_t>(std::clamp(value, -32768.0, 32767.0));
}

}  // namespace

AudioIdentity::AudioIdentity() {
    hook_.user = this;
    hook_.begin = on_begin;
    hook_.samples = on_samples;
}

AudioIdentity::~AudioIdentity() {
    if (digest_ != nullptr) EVP_MD_CTX_free(digest_);
    if (print_ != nullptr) chromaprint_free(print_);
}

void AudioIdentity::reset() {
    begun_ = false;
    failed_ = false;
    printing_ = false;
    print_room_ = 0;
}

void AudioIdentity::on_begin(void *user, uint32_t, uint32_t sample_rate, uint64_t) {
    auto &identity = *static_cast<AudioIdentity *>(user);
    // Called from inside the library's walk: nothing may be thrown from here (the fingerprinter
    // is C++ inside and may run out of memory).
    try {
        identity.begin(sample_rate);
    } catch (...) {
        identity.begun_ = true;
        identity.failed_ = true;
    }
}

void AudioIdentity::on_samples(void *user, uint32_t channel, const double *samples, uint64_t count) {
    static_cast<AudioIdentity *>(user)->add(channel, samples, count);
}

void AudioIdentity::begin(uint32_t sample_rate) {
    begun_ = true;
    failed_ = false;
    if (digest_ == nullptr) digest_ = EVP_MD_CTX_new();
    if (print_ == nullptr) print_ = chromaprint_new(CHROMAPRINT_ALGORITHM_DEFAULT);
    if (digest_ == nullptr || print_ == nullptr || EVP_DigestInit_ex(digest_, EVP_sha256(), nullptr) != 1) {
        failed_ = true;
        return;
    }
    // A rate the fingerprint can't take leaves the file without one (the hash still stands).
    printing_ = sample_rate > 0 && chromaprint_start(print_, static_cast<int>(sample_rate), 1) == 1;
    print_room_ = printing_ ? static_cast<uint64_t>(sample_rate) * FINGERPRINT_SECONDS : 0;
}

void AudioIdentity::add(uint32_t channel, const double *samples, uint64_t count) {
    if (!begun_ || failed_) return;
    try {
        // Each channel in turn, as the walk hands them, 16-bit little-endian.
        bytes_.resize(count * 2);
        for (uint64_t i = 0; i < count; ++i) {
            const auto value = static_cast<uint16_t>(as_sample(samples[i]));
            bytes_[2 * i] = static_cast<unsigned char>(value & 0xFF);
            bytes_[2 * i + 1] = static_cast<unsigned char>(value >> 8);
        }
        if (EVP_DigestUpdate(digest_, bytes_.data(), bytes_.size()) != 1) failed_ = true;
        if (channel != 0 || print_room_ == 0) return;
        const uint64_t taken = std::min(count, print_room_);
        print_block_.resize(taken);
        for (uint64_t i = 0; i < taken; ++i) print_block_[i] = as_sample(samples[i]);
        if (chromaprint_feed(print_, print_block_.data(), static_cast<int>(taken)) != 1) {
            printing_ = false;
            print_room_ = 0;
            return;
        }
        print_room_ -= taken;
    } catch (...) {
        failed_ = true;
    }
}

std::optional<AudioIdentities> AudioIdentity::finish() {
    if (!begun_ || failed_) return std::nullopt;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(digest_, digest, &length) != 1 || length != 32) return std::nullopt;
    static constexpr char hex[] = "0123456789abcdef";
    AudioIdentities identities;
    identities.audio_sha256.reserve(64);
    for (unsigned i = 0; i < length; ++i) {
        identities.audio_sha256 += hex[digest[i] >> 4];
        identities.audio_sha256 += hex[digest[i] & 0xF];
    }
    uint32_t *items = nullptr;
    int size = 0;
    if (printing_ && chromaprint_finish(print_) == 1 && chromaprint_get_raw_fingerprint(print_, &items, &size) == 1 &&
        size >= 0 && static_cast<size_t>(size) >= FINGERPRINT_MIN_ITEMS) {
        char *encoded = nullptr;
        int encoded_size = 0;
        const int base64 = 1;
        if (chromaprint_encode_fingerprint(items, size, CHROMAPRINT_ALGORITHM_DEFAULT, &encoded, &encoded_size,
                                           base64) == 1) {
            identities.fingerprint.emplace(encoded, static_cast<size_t>(encoded_size));
        }
        chromaprint_dealloc(encoded);
    }
    chromaprint_dealloc(items);
    begun_ = false;
    return identities;
}

namespace {

// The fingerprinter's text form, read here rather than by its own decoder, which writes past its
// buffer on some malformed texts (libchromaprint 1.5.1): a stored record is bytes from outside.
// URL-safe base64 without padding of: the algorithm (1 byte), the item count (3 bytes, big-endian),
// then for each item, XORed with the one before, the distances between its set bits from the
// lowest (3 bits each, 0 ending the item, 7 meaning 7 plus a 5-bit value from a second array),
// both arrays packed lowest bit first.

bool from_base64(const std::string &text, std::vector<unsigned char> &out) {
    uint32_t buffer = 0;
    int held = 0;
    for (const char c : text) {
        int value = -1;
        if (c >= 'A' && c <= 'Z') value = c - 'A';
        else if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
        else if (c >= '0' && c <= '9') value = c - '0' + 52;
        else if (c == '-') value = 62;
        else if (c == '_') value = 63;
        if (value < 0) return false;
        buffer = buffer << 6 | static_cast<uint32_t>(value);
        held += 6;
        if (held >= 8) {
            held -= 8;
            out.push_back(static_cast<unsigned char>(buffer >> held));
            buffer &= (1u << held) - 1;
        }
    }
    return true;
}

// Reads values of width bits, lowest bit first, from bytes [at, end).
class BitReader {
public:
    BitReader(const std::vector<unsigned char> &bytes, size_t at) : bytes_(bytes), bit_(at * 8) {}
    bool read(unsigned width, uint32_t &value) {
        if (bit_ + width > bytes_.size() * 8) return false;
        value = 0;
        for (unsigned i = 0; i < width; ++i, ++bit_) value |= ((bytes_[bit_ / 8] >> (bit_ % 8)) & 1u) << i;
        return true;
    }
    // The byte just past the last one read from.
    size_t end_byte() const { return (bit_ + 7) / 8; }

private:
    const std::vector<unsigned char> &bytes_;
    size_t bit_;
};

}  // namespace

std::vector<uint32_t> decode_fingerprint(const std::string &text) {
    std::vector<unsigned char> bytes;
    if (text.empty() || text.size() > 4 * ITEM_TEXT_LIMIT || !from_base64(text, bytes) || bytes.size() < 4 ||
        bytes[0] != CHROMAPRINT_ALGORITHM_DEFAULT) {
        return {};
    }
    const size_t count = static_cast<size_t>(bytes[1]) << 16 | static_cast<size_t>(bytes[2]) << 8 | bytes[3];
    // Every item takes at least one 3-bit value.
    if (count == 0 || count * 3 > (bytes.size() - 4) * 8) return {};
    std::vector<uint8_t> distances;
    size_t exceptional = 0;
    BitReader normal(bytes, 4);
    for (size_t ended = 0; ended < count;) {
        uint32_t value = 0;
        if (!normal.read(3, value)) return {};
        distances.push_back(static_cast<uint8_t>(value));
        if (value == 0) ++ended;
        if (value == 7) ++exceptional;
    }
    BitReader extra(bytes, normal.end_byte());
    std::vector<uint32_t> items;
    items.reserve(count);
    uint32_t item = 0;
    unsigned last_bit = 0;
    for (uint8_t distance : distances) {
        uint32_t bit = distance;
        if (distance == 7) {
            uint32_t more = 0;
            if (!extra.read(5, more)) return {};
            bit += more;
        }
        if (bit == 0) {
            items.push_back(items.empty() ? item : item ^ items.back());
            item = 0;
            last_bit = 0;
            continue;
        }
        last_bit += bit;
        if (last_bit > 32) return {};  // no such bit in a 32-bit item
        item |= 1u << (last_bit - 1);
    }
    return items;
}

}  // namespace sonara_archive
