// SPDX-License-Identifier: Apache-2.0
// A record read back from its JSON Lines object: the inverse of the JSON Lines writer, table
// driven like it, so a stored record is written again in any format byte for byte.
#pragma once

#include <string>

#include "record.h"

namespace sonara_archive {

// Fills report (whose path the caller sets) from one JSON Lines record; false with why when
// the text is not a record of this schema.
bool record_from_json(const std::string &text, FileReport &report, std::string &why);

// Reads the fields of a reused record (parse_pending) from its stored text; a text that can't be
// read makes it a record of a file that could not be checked, saying why.
void complete_stored(FileReport &report);

}  // namespace sonara_archive
