// SPDX-License-Identifier: Apache-2.0
// One value of the typed record: absent (not part of this record), null (part of it, not
// known), or set. The generated RecordFields and ChannelFields hold one per field of the
// results schema; the writers and the C interface read them through FieldView.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sonara_vocabulary.h"

namespace sonara_archive {

template <class T>
class FieldValue {
public:
    FieldValue &operator=(T value) {
        value_ = std::move(value);
        state_ = State::set;
        return *this;
    }
    void set_null() {
        value_ = T{};
        state_ = State::null;
    }
    bool present() const { return state_ != State::absent; }
    bool has_value() const { return state_ == State::set; }
    // The value; T{} unless set.
    const T &value() const { return value_; }
    T &edit() {
        state_ = State::set;
        return value_;
    }

private:
    enum class State : uint8_t { absent, null, set };
    State state_ = State::absent;
    T value_{};
};

// A field of any type, as the writers and the C interface read it.
struct FieldView {
    sonara_vocabulary::FieldType type = sonara_vocabulary::FieldType::slots;
    bool present = false;
    bool null = true;  // present but unknown; a real that is not finite also reads as null
    bool boolean = false;
    int64_t integer = 0;
    uint64_t count = 0;
    double real = 0.0;
    const std::string *text = nullptr;
    const std::vector<std::string> *texts = nullptr;

    template <class T>
    static FieldView of(const FieldValue<T> &field) {
        using sonara_vocabulary::FieldType;
        FieldView view;
        view.present = field.present();
        view.null = !field.has_value();
        const T &value = field.value();
        if constexpr (std::is_same_v<T, bool>) {
            view.type = FieldType::boolean;
            view.boolean = value;
        } else if constexpr (std::is_same_v<T, int64_t>) {
            view.type = FieldType::integer;
            view.integer = value;
        } else if constexpr (std::is_same_v<T, uint64_t>) {
            view.type = FieldType::count;
            view.count = value;
        } else if constexpr (std::is_same_v<T, double>) {
            view.type = FieldType::real;
            view.real = value;
        } else if constexpr (std::is_same_v<T, std::string>) {
            view.type = FieldType::text;
            view.text = &value;
        } else {
            static_assert(std::is_same_v<T, std::vector<std::string>>, "a type the schema has no word for");
            view.type = FieldType::texts;
            view.texts = &value;
        }
        return view;
    }
};

}  // namespace sonara_archive
