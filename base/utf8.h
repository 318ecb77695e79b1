// UTF-8 helpers shared by the readers and writers of outside text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nivra::base::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// The sequence at the start of a non-empty text. A well-formed one gives its length and
// scalar value; an ill-formed one gives length 0 and, in `invalid`, the length of its maximal
// ill-formed part (at least 1), which a lossy reader replaces with one U+FFFD.
struct Decoded {
  size_t length = 0;
  char32_t scalar = 0;
  size_t invalid = 1;
};
[[nodiscard]] Decoded decode(std::string_view text);

// Whether the whole text is well-formed UTF-8.
[[nodiscard]] bool valid(std::string_view text);

// Appends the scalar value as UTF-8.
void append(std::string& out, char32_t scalar);

// The scalar values of the text, each maximal ill-formed part as one U+FFFD.
[[nodiscard]] std::u32string lossy_scalars(std::string_view text);

// Whether the character has the Unicode White_Space property (25 code points).
[[nodiscard]] bool is_white_space(char32_t c);

}  // namespace nivra::base::utf8
