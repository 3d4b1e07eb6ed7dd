// Wide string literals as libclang spells them.
#pragma once

#include <string>

// Decodes a literal's spelling, such as L"port %u\n" (libclang joins the
// pieces of a concatenated literal into one), into its characters. Returns
// false for a literal that is not wide.
bool decode_wide_literal(const std::string &spelling, std::u32string &text);
