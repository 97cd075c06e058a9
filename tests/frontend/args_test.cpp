// Program-argument names: the identifier rule with its Unicode thresholds, and the refusal of
// the command-line tool's option names.

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "frontend/args.hpp"

namespace vorn::frontend::args {
namespace {

TEST(ArgName, IdentifierRuleRefusesWhatIsNoName) {
    // Each refused name gets the same message with the input quoted back: the empty string, a
    // leading digit, a hyphen or dot inside, a leading space, and non-ASCII characters the rule
    // refuses, some only in first place and some anywhere.
    for (std::string_view name : {"", "2x", "a-b", "a.b", "\u00B2x", "x\u00A8", "\u00AAx\u00B1", " x"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(check_name(name), "invalid argument name `" + std::string(name) + "`; expected an identifier");
    }
}

TEST(ArgName, IdentifiersThatAreNoOptionAreAccepted) {
    // A superscript passes after a first letter but not before it. The option names changed only
    // by case, a trailing underscore or a plural also pass, so the option check below is an exact
    // match.
    for (std::string_view name : {"_", "\u00E9", "x\u00B2", "\u00AA", "Seed", "seed_", "seeds", "SEED", "fn",
                                  "\u043C\u0438\u0440", "a_1", "x\u0661"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(check_name(name), std::nullopt);
    }
}

TEST(ArgName, EachOptionNameIsRefusedWithItsSuggestion) {
    for (std::string_view name : {"def", "log", "out", "seed", "json", "dump", "trace", "warmup", "format",
                                  "horizon", "workload", "arrivals", "instance"}) {
        SCOPED_TRACE(name);
        const std::string n(name);
        EXPECT_EQ(check_name(name), "argument name `" + n + "` is the interpreter's option `--" + n +
                                        "`\nhelp: name the input otherwise, for example `" + n + "_`");
        // The suggested name, the option with `_` appended, is itself accepted, so the help never
        // proposes a name that would be refused again.
        EXPECT_EQ(check_name(n + "_"), std::nullopt);
    }
}

}  // namespace
}  // namespace vorn::frontend::args
