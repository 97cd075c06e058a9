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
// unassigned ones included), from the tables of unicode.hpp; and the noncharacters U+FFFE and
// U+FFFF (`\u{fffe}`, `\u{ffff}`), which no XML document may hold: a drawing's caption names a
// trace's file through here too. Everything else is copied.
std::string escaped(std::string_view text);

// The characters the character `c` takes in escaped text: 1, or the length of its escape.
std::size_t escaped_width(char32_t c);

// The text as `escaped` shows it, cut after its first `most` characters (of the text, each escape
// counting as one) with "…" standing for the rest: how a message quotes a word that may be long.
inline constexpr std::size_t kQuotedChars = 120;
std::string clipped(std::string_view text, std::size_t most = kQuotedChars);

// Whether a name may hold the character `c`: one that `escaped` copies as it is (so neither a
// character that would break a line nor U+FFFE or U+FFFF), or the backslash, which breaks no
// line. The one rule for what a name holds: a name read from a file is checked
// with it character by character (`fits_a_name`), and program text's identifiers are made of
// letters and digits that pass it (`starts_identifier`), so that every name program text writes
// is one a file may bring back. It leaves out, of the letters, only the four Hangul fillers
// (U+115F, U+1160, U+3164, U+FFA0), which are Alphabetic but show nothing.
bool fits_in_a_name(char32_t c);

// Whether a name read from a file may hold the text: well-formed UTF-8 each of whose characters
// `fits_in_a_name`. A file could otherwise bring a name that would split, reorder or restyle a
// summary's line on a terminal, or make a drawing no XML reader accepts.
bool fits_a_name(std::string_view text);

// The identifier rule of program text, also applied to the names a caller gives a program argument
// or a `def` override: an identifier starts with `_` or an Alphabetic character and goes on over
// those and the Numeric ones (general category N), ASCII letters and digits among them; below
// U+00AA only ASCII counts, the Latin-1 signs being neither. Every character of an identifier
// `fits_in_a_name`. ASCII is told here, inline, as the lexer asks of every character it reads.
bool starts_identifier_beyond_ascii(char32_t c);
bool continues_identifier_beyond_ascii(char32_t c);
inline bool starts_identifier(char32_t c) {
    if (c < 0x80) return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return starts_identifier_beyond_ascii(c);
}
inline bool continues_identifier(char32_t c) {
    if (c < 0x80) return starts_identifier(c) || (c >= '0' && c <= '9');
    return continues_identifier_beyond_ascii(c);
}
bool is_identifier(std::string_view text);

// The text past a UTF-8 byte-order mark that opens it (files saved by some editors and
// spreadsheets begin with one); the text itself when it has none.
std::string_view past_byte_order_mark(std::string_view text);

}  // namespace vorn::platform
