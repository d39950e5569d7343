// UTF-8 well-formedness, for the description an invoice carries as text.
#pragma once

#include <string_view>

namespace ln::invoice {

//! True for well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_valid_utf8(std::string_view text);

}  // namespace ln::invoice
