#pragma once
// How a message shows text a user gave: a word of the command line, a path, a name, a field of a
// trace, of an instance file or of an IR file, a line of program text. Every such text goes
// through `escaped` (cut short by `clipped` where it may be long), so that no message carries a
// character that would end, split, reorder or restyle the line it stands on, and every message
// shows the same text the same way.

#include <cstddef>
#include <string>
#include <string_view>

namespace vorn::platform {

// `text` as a message shows it. It is read as UTF-8, each maximal ill-formed sequence shown as
// U+FFFD; NUL is written `\0`, line feed `\n`, carriage return `\r`, tab `\t`, a backslash `\\`
// (so that an escape written in the text reads apart from the character it names), every other
// character below U+0020 and DEL as `\x` and two lowercase hex digits (`\x1b`), and as `\u{...}`
// with the code point in lowercase hex (`\u{85}`, `\u{202e}`, `\u{e0041}`) every other character
// that would end, split, reorder or hide part of a line: those of general category Cc (the C1
// controls), Cf (the bidirectional controls, the zero-width characters, the byte-order mark, the
// invisible operators, the tags, ...), Zl and Zp (U+2028, U+2029), and those Unicode counts as
// Default_Ignorable_Code_Point (the soft hyphen, the variation selectors, the Hangul fillers, ...,
// unassigned ones included), from the tables of unicode.hpp. Everything else is copied.
std::string escaped(std::string_view text);

// The characters the character `c` takes in escaped text: 1, or the length of its escape.
std::size_t escaped_width(char32_t c);

// The text as `escaped` shows it, cut after its first `most` characters (of the text, each escape
// counting as one) with "…" standing for the rest: how a message quotes a word that may be long.
inline constexpr std::size_t kQuotedChars = 120;
std::string clipped(std::string_view text, std::size_t most = kQuotedChars);

// Whether a name read from a file may hold the text: well-formed UTF-8 without a character that
// `escaped` writes as an escape (the backslash aside, which breaks no line), nor the
// noncharacters U+FFFE and U+FFFF, which no XML document may hold. A name program text gives is
// made of identifiers (letters and digits of any script, `_`) joined by the compiler's punctuation,
// so it always fits; a file could otherwise bring a name that would split, reorder or restyle a
// summary's line on a terminal, or make a drawing no XML reader accepts.
bool fits_a_name(std::string_view text);

// The text past a UTF-8 byte-order mark that opens it (files saved by some editors and
// spreadsheets begin with one); the text itself when it has none.
std::string_view past_byte_order_mark(std::string_view text);

}  // namespace vorn::platform
