#pragma once
// Recorded sessions for a replayed workload: a trace file holds comma-separated rows
// `session,turn,new,out,think[,forced]`, and every run session replays one trace session turn by
// turn. This reader turns the file's text into a corpus; it never touches the disk.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::ir::trace {

// One turn of a recorded session.
struct Turn {
    double new_tokens = 0.0;  // input tokens the turn adds
    double out_tokens = 0.0;  // output tokens it asks for
    double think = 0.0;       // think time before it, in seconds
    double forced = 0.0;      // the optional sixth column; 0 when absent
    bool operator==(const Turn&) const = default;
};

// One recorded session: its turns in file order.
struct TraceSession {
    std::vector<Turn> turns;
    bool operator==(const TraceSession&) const = default;
};

// The sessions of a trace file, in the order they appear.
struct Corpus {
    std::vector<TraceSession> sessions;

    // Reads a whole trace file's text. Consecutive rows with the same session key form one
    // session; a key that comes back after another key starts a new session. The first fault
    // ends the reading with one message (line and column from 1, and a "help:" line), which
    // shows the fields it quotes escaped. A UTF-8 byte-order mark opening the text is skipped.
    static std::expected<Corpus, std::string> from_csv(std::string_view text);

    bool operator==(const Corpus&) const = default;
};

// A trace field as a 64-bit float: an optional sign, then digits with an optional fraction and an
// optional exponent, or `inf`, `infinity` or `nan` in any letter case. Nothing else is accepted:
// no surrounding or inner whitespace, no hexadecimal, no NaN payload. Values beyond the double
// range become infinities, values below it zeros.
std::optional<double> parse_number(std::string_view field);

}  // namespace vorn::ir::trace
