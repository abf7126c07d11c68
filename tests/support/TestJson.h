// TestJson: JSON values as texts a test compares.
#pragma once

#include <jansson.h>

#include <string>

// The value's compact text with its keys sorted (any value, not only
// objects and arrays); the text given as none for a missing value.
std::string Test_Compact(const json_t *value, const char *none = "none");
