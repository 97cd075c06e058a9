"""The program texts the deep-program suites build: the workload of one turn per session, a
deployment whose server sets `y` to a given expression, and the chains and nests that make an
expression or a block deep. tests/lib/deep_texts.hpp builds the same texts for the C++ suites."""

import re

LIMIT = 10_000
NESTING = f"nesting deeper than {LIMIT} levels: expressions and blocks nest at most {LIMIT} deep"
WORKLOAD = "workload {\n  arrive poisson (2);\n  init { set x = 1; }\n  send (x);\n  session { turn; }\n}\n"
# The refusal of deep work whose stack cannot be had (Python raises it as `MemoryError`).
REFUSAL = re.compile(r"deep work needs \d+ MiB of stack, which cannot be had: .+")
STACK_REFUSED = "of stack, which cannot be had"


def deployment(value, top="", before=""):
    """A deployment whose server sets `y` to `value` and runs one stage for a time that reads it;
    `top` stands before `fn main`, `before` inside it before the server."""
    return (top + "fn main() {\n  stage s : delay;\n" + before + "  server (x) {\n    set y = " + value
            + ";\n    run s (cost(s, 0.001 + 0 * y));\n  }\n}\n")


def chain(n, first, op):
    """`first` followed by `n - 1` more terms joined by `op`: a chain `n` terms long."""
    return first + op * (n - 1)


def nested(n, opener, inner, closer=""):
    """`n` openers around `inner`, each closed by `closer`."""
    return opener * n + inner + closer * n
