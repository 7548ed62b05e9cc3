// SPDX-License-Identifier: Apache-2.0
// The record the archive handed out last, for the typed-record calls of the C interface.
#pragma once

#include "record.h"

struct SonaraArchive;

namespace sonara_archive {

// Null when no record is held (before the first, after the last, or between calls).
const FileReport *handed_out(const SonaraArchive *archive);

}  // namespace sonara_archive
