// The two generated reference pages, each printed whole to `out`.
#pragma once

#include <cstdio>

// docs/comparams.md: every link type's ComParam sets, field by field.
void REF_vPrintComParams(std::FILE* out);

// docs/codes.md: the acknowledgement, link report and error codes.
void REF_vPrintCodes(std::FILE* out);
