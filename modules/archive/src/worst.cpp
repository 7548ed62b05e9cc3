// SPDX-License-Identifier: Apache-2.0
#include "worst.h"

#include <cmath>

#include "sonara_vocabulary.h"

namespace sonara_archive {
namespace {

using sonara_vocabulary::Worst;

bool worse(Worst worst, double value, double than) {
    switch (worst) {
    // Comparisons are strict, so a value equal to the worst so far never replaces it and the first
    // of equals wins. By magnitude, -3 is worse than 2.
    case Worst::highest: return value > than;
    case Worst::lowest: return value < than;
    case Worst::magnitude: return std::fabs(value) > std::fabs(than);
    }
    return false;
}

}  // namespace

std::optional<size_t> worst_channel(size_t field, const std::vector<double> &values) {
    // A field outside the table has no direction and gives none.
    if (field >= sonara_vocabulary::DETAIL_FIELD_COUNT) return std::nullopt;
    const Worst direction = sonara_vocabulary::DETAIL_FIELDS[field].worst;
    std::optional<size_t> worst;
    for (size_t channel = 0; channel < values.size(); ++channel) {
        // NaN channels are skipped, so empty or all-NaN values give none.
        if (std::isnan(values[channel])) continue;
        if (!worst || worse(direction, values[channel], values[*worst])) worst = channel;
    }
    return worst;
}

}  // namespace sonara_archive
