// SPDX-License-Identifier: Apache-2.0
// The worst of the channels for one evidence field, in the direction the results schema's table
// gives it: one rule for the CSV writer's worst_ columns and for every caller of the C interface.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

namespace sonara_archive {

// The index of the worst of the values (NaN: the channel has none) by field's direction; the
// first of equally bad ones; none when no value is a number.
std::optional<size_t> worst_channel(size_t field, const std::vector<double> &values);

}  // namespace sonara_archive
