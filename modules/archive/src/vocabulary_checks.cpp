// SPDX-License-Identifier: Apache-2.0
// The state codes and exit statuses the C headers declare are the table's: the generated header
// turns each into a static_assert when this unit includes it after both headers.
#include "session_types.h"
#include "sonara_archive.h"

#define SONARA_VOCABULARY_CHECKS
#include "sonara_vocabulary.h"
