// SPDX-License-Identifier: Apache-2.0
// The RIFF/WAVE container walk: a file's chunks into a Head, wherever its bytes are. It writes no
// log line itself; what it meets on the way goes to a WalkReport, which the caller turns into
// log lines or notes.
#pragma once

#include <cstdint>

// The parsed WAV header. Owns nothing: data points into the caller's content, name is borrowed.
struct Head {
    uint32_t data_size;
    uint32_t riff_size;
    uint32_t riff_format;
    uint32_t audio_format;
    uint32_t fmt_size;
    uint32_t sample_rate;
    uint32_t byte_rate;
    uint16_t channels;
    uint16_t bits_per_sample;
    uint16_t block_align;
    double duration;
    const unsigned char *data;
    const char *name;
};

// Where the header walk gets a file's bytes. at(position, count) points at the count bytes at
// position (the walk has checked that they lie inside the length it was given; count is at most
// a few dozen), valid until the next call; null when they can't be had.
class HeadBytes {
public:
    virtual const unsigned char *at(uint64_t position, uint64_t count) = 0;

protected:
    ~HeadBytes() = default;
};

// The bytes of a file held whole in memory.
class ContentBytes final : public HeadBytes {
public:
    explicit ContentBytes(const unsigned char *content) : content_(content) {}
    const unsigned char *at(uint64_t position, uint64_t) override { return content_ + position; }

private:
    const unsigned char *content_;
};

// What the walk meets, in the order it meets it. Each does nothing unless overridden.
class WalkReport {
public:
    // The content is shorter than the RIFF header (12 bytes).
    virtual void little_content() {}
    // The first four bytes are not "RIFF".
    virtual void not_riff() {}
    // need bytes at position would reach past length.
    virtual void guard_failed(uint64_t need, uint64_t length, uint64_t position) {
        (void)need, (void)length, (void)position;
    }
    // A chunk the walk skips, by its identifier as a little-endian number.
    virtual void unknown_chunk(uint32_t id) { (void)id; }
    // A 'fmt ' chunk starts at position.
    virtual void fmt_chunk(uint64_t position) { (void)position; }
    // The walk came to a 'data' chunk's identifier.
    virtual void data_chunk() {}
    // After the walk: no payload to measure (data size or byte rate 0).
    virtual void no_data(uint32_t data_size, uint32_t byte_rate) { (void)data_size, (void)byte_rate; }

protected:
    ~WalkReport() = default;
};

// Walks the chunks of a file of length bytes that bytes hands out into head. true when it holds a
// usable header and a 'data' chunk; data_offset then gets where the payload starts. head->data
// stays null. Also false, with nothing reported, as soon as bytes can't hand out a field.
bool walk_head(HeadBytes &bytes, uint64_t length, Head *head, uint64_t *data_offset,
               WalkReport &report);
