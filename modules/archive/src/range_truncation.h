// SPDX-License-Identifier: Apache-2.0
// A configuration's range entry written with a fraction the library reads as a whole number
// (a duration minimum of 0.5 judged as 0): said at the start of the run, since the check itself
// is silent about it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "sonara.h"

namespace sonara_archive {

// One warning per written bound that differs from the bound the session judges with; limit is
// v_session_limit on the run's session. A text that is not a JSON object gives none (the library
// has already judged it).
std::vector<std::string> range_truncation_warnings(const std::string &configuration_text,
                                                   const std::function<bool(const char *, SonaraLimit *)> &limit);

// The configuration's text: the file, a folder's cv_configuration.json, or the text given.
std::string configuration_text_of(const std::string &configuration, const std::string &text);

}  // namespace sonara_archive
