"""Text a user gave, as the tool's and the module's messages echo it: every word, path, name and
field is shown with one escaping (a NUL as `\\0`, an escape character as `\\x1b`, a backslash as
`\\\\`, a C1 control as `\\u{85}`, a character that reorders, breaks or hides part of a line as
`\\u{202e}`) and cut when long, so that no message carries a character that would end, split,
reorder or restyle its line. Files saved with a byte-order mark first (a spreadsheet's UTF-8 CSV,
an editor's JSON) read as without it, and a file that is not UTF-8 is refused at its bad byte's line
and column."""

import json
import re
import unicodedata

import pytest

import zuveve

from conftest import REPO
from test_cli import REPLICAS, vorn

TRACE_DEPLOYMENT = REPO / "examples" / "trace" / "deployment.vn"
TRACE_WORKLOAD = REPO / "examples" / "trace" / "workload.vn"
BOM = "\ufeff"
TRACE_ROWS = "session,turn,new,out,think\n1,1,10,5,0\n1,2,20,5,1\n2,1,30,5,0\n"


# The characters Unicode counts as Default_Ignorable_Code_Point (15.0), as ranges.
DEFAULT_IGNORABLE = [(0xAD, 0xAD), (0x34F, 0x34F), (0x61C, 0x61C), (0x115F, 0x1160), (0x17B4, 0x17B5),
                     (0x180B, 0x180F), (0x200B, 0x200F), (0x202A, 0x202E), (0x2060, 0x206F), (0x3164, 0x3164),
                     (0xFE00, 0xFE0F), (0xFEFF, 0xFEFF), (0xFFA0, 0xFFA0), (0xFFF0, 0xFFF8), (0x1BCA0, 0x1BCA3),
                     (0x1D173, 0x1D17A), (0xE0000, 0xE0FFF)]


def disturbs(ch):
    """Whether a message shows the character escaped: a control, format, line or paragraph
    separator, or default-ignorable character, or one of the noncharacters U+FFFE and U+FFFF."""
    return (unicodedata.category(ch) in ("Cc", "Cf", "Zl", "Zp") or ch in "\ufffe\uffff"
            or any(lo <= ord(ch) <= hi for lo, hi in DEFAULT_IGNORABLE))


def clean(message):
    """No character that would disturb a line but the line feeds between lines."""
    return all(ch == "\n" or not disturbs(ch) for ch in message)


# Each case: what it writes in its folder, the tool's words (a callable of the folder), and the
# message's first line (a callable of the folder).
def tool_cases():
    def trace_file(text):
        return lambda d: (d / "t.csv").write_text(text)

    def instance_file(text):
        return lambda d: (d / "i.json").write_text(text)

    nothing = lambda d: None  # noqa: E731
    replay = lambda d, *more: ["run", TRACE_DEPLOYMENT, "--workload", TRACE_WORKLOAD, "--horizon", "5", *more]  # noqa: E731
    return {
        "a file that cannot be read": (
            nothing, lambda d: ["run", d / "a\x1b[2Jb.vn", "--horizon", "1"],
            lambda d: f"cannot read {d}/a\\x1b[2Jb.vn: No such file or directory"),
        "a file that cannot be written": (
            nothing, lambda d: ["ir", REPLICAS, "--out", d / "no\x07dir" / "m.json"],
            lambda d: f"cannot write {d}/no\\x07dir/m.json: No such file or directory"),
        "a trace that cannot be read": (
            nothing, lambda d: replay(d, "--trace", d / "t\x1b.csv"),
            lambda d: f"cannot read trace {d}/t\\x1b.csv: No such file or directory"),
        "an instance file that cannot be read": (
            nothing, lambda d: ["run", REPLICAS, "--instance", d / "i\u0085.json"],
            lambda d: f"cannot read the instance file {d}/i\\u{{85}}.json: No such file or directory"),
        "an invalid argument name": (
            nothing, lambda d: ["run", TRACE_DEPLOYMENT, "--workload", TRACE_WORKLOAD, "--horizon", "1",
                                "--hor\x1bX", "5"],
            lambda d: "invalid argument name `hor\\x1bX`; expected an identifier"),
        "a `def` name": (
            nothing, lambda d: ["run", TRACE_DEPLOYMENT, "--workload", TRACE_WORKLOAD, "--horizon", "1",
                                "--def", "a\x1bb=1"],
            lambda d: "invalid `def` override name `a\\x1bb`; expected an identifier"),
        "a NUL inside a trace's number": (
            trace_file("1,1,1\x000,5,0\n"), lambda d: replay(d, "--trace", d / "t.csv"),
            lambda d: f"trace {d}/t.csv: line 1: column 3 (new): invalid number `1\\00`"),
        "an escape inside a trace's number": (
            trace_file("1,1,10,5,0\x1b[0m\n"), lambda d: replay(d, "--trace", d / "t.csv"),
            lambda d: f"trace {d}/t.csv: line 1: column 5 (think): invalid number `0\\x1b[0m`"),
        "an instance file's key": (
            instance_file('{"hor\\u001bizon": 5}'), lambda d: ["run", REPLICAS, "--instance", d / "i.json"],
            lambda d: (f"--instance {d}/i.json: unknown field `hor\\x1bizon`, expected one of `horizon`, "
                       "`warmup`, `seed`, `arrivals` at line 1 column 16")),
        "an option's value": (
            nothing, lambda d: ["run", REPLICAS, "--seed", "1\x072"],
            lambda d: "option `--seed` takes an unsigned 64-bit integer, not `1\\x072`"),
        "a stray word": (
            nothing, lambda d: ["run", REPLICAS, "a\tb\u009b"],
            lambda d: "stray argument `a\\tb\\u{9b}`: `vorn run` takes one FILE"),
        "a command": (
            nothing, lambda d: ["r\x1bun"],
            lambda d: "unknown command `r\\x1bun`: the commands are `run`, `draw` and `ir`"),
    }


TOOL = tool_cases()


@pytest.mark.parametrize("case", TOOL)
def test_the_tool_echoes_every_word_escaped(tmp_path, case):
    write, words, first = TOOL[case]
    write(tmp_path)
    code, out, err = vorn(*words(tmp_path))
    assert (code in (1, 2), out) == (True, ""), err
    assert err.splitlines()[0] == first(tmp_path)
    assert clean(err)


def module_cases():
    def read_trace(d):
        (d / "t.csv").write_text("1,1,1\x000,5,0\n")
        zuveve.read_trace(d / "t.csv")

    return {
        "draw's format": (lambda d: zuveve.draw(REPLICAS, format="svg\0"), "unknown format `svg\\0` (tikz, svg)"),
        "a `def` name": (
            lambda d: zuveve.compile(TRACE_DEPLOYMENT, workload=TRACE_WORKLOAD, horizon=1, defs={"a\0": "1"}),
            "invalid `def` override name `a\\0`; expected an identifier"),
        "an argument name": (
            lambda d: zuveve.compile(TRACE_DEPLOYMENT, workload=TRACE_WORKLOAD, horizon=1, sets={"n\x1b": 1}),
            "invalid argument name `n\\x1b`; expected an identifier"),
        "a path": (lambda d: zuveve.compile(d / "m\x1b.vn", horizon=1),
                   "cannot read {d}/m\\x1b.vn: No such file or directory"),
        "a trace's field": (read_trace, "trace {d}/t.csv: line 1: column 3 (new): invalid number `1\\00`"),
    }


MODULE = module_cases()


@pytest.mark.parametrize("case", MODULE)
def test_the_module_echoes_every_word_escaped(tmp_path, case):
    call, first = MODULE[case]
    with pytest.raises(ValueError) as err:
        call(tmp_path)
    message = str(err.value)
    assert message.splitlines()[0] == first.format(d=tmp_path)
    assert clean(message)


# --- A byte-order mark first --------------------------------------------------------------------------

@pytest.mark.parametrize("text", [
    BOM + TRACE_ROWS,
    BOM + "# exported\n" + TRACE_ROWS,
    BOM + TRACE_ROWS.split("\n", 1)[1],
    (BOM + TRACE_ROWS).replace("\n", "\r\n"),
], ids=["header", "comment", "row", "crlf"])
def test_a_trace_saved_with_a_byte_order_mark_reads_as_without(tmp_path, text):
    plain = tmp_path / "plain.csv"
    plain.write_text(TRACE_ROWS)
    marked = tmp_path / "marked.csv"
    marked.write_text(text, newline="")
    assert zuveve.read_trace(marked) == zuveve.read_trace(plain)
    runs = [vorn("run", TRACE_DEPLOYMENT, "--workload", TRACE_WORKLOAD, "--horizon", "30", "--json",
                 "--trace", path) for path in (plain, marked)]
    assert runs[0][0] == 0, runs[0][2]
    assert runs[1] == runs[0]


def test_an_instance_file_saved_with_a_byte_order_mark_reads_as_without(tmp_path):
    settings = {"horizon": 20, "seed": 3}
    plain = tmp_path / "plain.json"
    plain.write_text(json.dumps(settings))
    marked = tmp_path / "marked.json"
    marked.write_text(BOM + json.dumps(settings))
    runs = [vorn("run", REPLICAS, "--json", "--instance", path) for path in (plain, marked)]
    assert runs[0][0] == 0, runs[0][2]
    assert runs[1] == runs[0]


@pytest.mark.parametrize("text, place", [
    # the mark takes no column: the failure stands where it stands without it
    ('{"horizon": x}', "line 1 column 13"),
    ('{\n  "horizon": 5,\n  "seed": -1\n}', "line 3 column 12"),
])
def test_an_instance_files_failure_is_placed_as_without_the_mark(tmp_path, text, place):
    messages = []
    for name, body in (("plain.json", text), ("marked.json", BOM + text)):
        path = tmp_path / name
        path.write_text(body)
        code, _, err = vorn("run", REPLICAS, "--instance", path)
        assert code == 1
        messages.append(err.replace(str(path), "F"))
    assert messages[0] == messages[1]
    assert messages[0].rstrip("\n").endswith(place)


def test_an_ir_file_saved_with_a_byte_order_mark_reads_as_without(tmp_path):
    marked = tmp_path / "marked.json"
    marked.write_text(BOM + REPLICAS.read_text())
    runs = [vorn("run", path, "--json") for path in (REPLICAS, marked)]
    assert runs[0][0] == 0, runs[0][2]
    assert runs[1] == runs[0]
    assert zuveve.Program.from_json(BOM + REPLICAS.read_text()).to_json() == zuveve.compile(REPLICAS).to_json()
    # and a failure is placed as without the mark
    messages = []
    for text in ('{"version": 14,\n "x": [}', BOM + '{"version": 14,\n "x": [}'):
        with pytest.raises(ValueError) as err:
            zuveve.Program.from_json(text)
        messages.append(str(err.value))
    assert messages[0] == messages[1] and messages[0].endswith("at line 2 column 8")


# --- One table: every character that would disturb a line, in every kind of message ----------------

# A word far past any a message quotes whole, and no name, number or module the system takes.
LONG = "x-" * 5000

# Each character, as `a`, it and `b` in a word, and its escape; none for the long word.
CHARACTERS = {
    "backslash": ("\\", "\\\\"),
    "ESC": ("\x1b", "\\x1b"),
    "CR": ("\r", "\\r"),
    "TAB": ("\t", "\\t"),
    "BEL": ("\x07", "\\x07"),
    "LF": ("\n", "\\n"),
    "U+202E": ("\u202e", "\\u{202e}"),
    "U+2028": ("\u2028", "\\u{2028}"),
    "U+2029": ("\u2029", "\\u{2029}"),
    "U+200B": ("\u200b", "\\u{200b}"),
    "U+FEFF": ("\ufeff", "\\u{feff}"),
    # the two noncharacters no XML document may hold
    "U+FFFE": ("\ufffe", "\\u{fffe}"),
    "U+FFFF": ("\uffff", "\\u{ffff}"),
    # format characters and the characters Unicode counts as default-ignorable
    **{f"U+{cp:04X}": (chr(cp), f"\\u{{{cp:x}}}")
       for cp in (0xAD, 0x34F, 0x115F, 0x180E, 0x2061, 0x2062, 0x2063, 0x2064, 0x206A, 0x206F, 0x3164,
                  0xFE0F, 0xFFA0, 0xFFF9, 0xFFFA, 0xFFFB, 0xE0001, 0xE0041, 0x1D173, 0xE0080)},
    "a long word": (None, None),
}

# The characters among them that Unicode counts as letters (Hangul fillers), yet no name holds:
# in a name of program text the lexer refuses one where it stands.
FILLERS = {"U+115F", "U+3164", "U+FFA0"}


def refused(*words):
    code, out, err = vorn(*words)
    assert (code, out) == (1, ""), err
    return err.removesuffix("\n")


def python_refused(call):
    with pytest.raises(ValueError) as err:
        call()
    return str(err.value)


def written(path, text):
    path.write_text(text, newline="")
    return path


def ir_with_evict(folder, word):
    doc = json.loads(REPLICAS.read_text())
    doc["pools"][0]["evict"] = word
    return written(folder / "m.json", json.dumps(doc))


ARGS_TEXT = 'use "std/args";\nfn main() {\n  let n = args.number("WORD", 1);\n}\n'


def ir_with(folder, change):
    """The replicas' IR file with one change made to its document."""
    doc = json.loads(REPLICAS.read_text())
    change(doc)
    return written(folder / "m.json", json.dumps(doc))


def pool_with_no_block(doc, name):
    doc["pools"][0].update(name=name, block=0)


def stage_run_by_nothing(doc, name):
    doc["stages"].append({"name": name, "kind": {"Fifo": 1}})


def attribute_hidden_twice(doc, name):
    doc["attrs"][-1] = name
    doc["hidden"] = [len(doc["attrs"]) - 1] * 2


def stage_declared_twice(name):
    return f"fn main() {{\n  stage {name} : delay;\n  stage {name} : fifo(2);\n}}\n"


def identifier(word):
    """The word as a name of program text, which holds letters, digits and underscores alone."""
    return word.replace("-", "_")


def def_declared_twice(name):
    return f"def {name}(n) {{ n }}\ndef {name}(n) {{ n }}\nfn main() {{}}\n"


def workload_sending(name):
    """The trace example's workload sending `name` too, which its server does not take."""
    return TRACE_WORKLOAD.read_text().replace("send (hist, new, out);", f"send (hist, new, out, {name}: 1);")


def server_taking(name):
    """The trace example's deployment with a server that takes `name` too, which its workload does
    not send."""
    return TRACE_DEPLOYMENT.read_text().replace("server (hist, new, hidden out)", f"server (hist, new, hidden out, {name})")
USE_TEXT = 'use "WORD";\nfn main() {}\n'

# Each kind of message: how the word reaches it (a callable of the folder and the word, giving the
# message), and whether it is one line (but for a help line; a located message quotes its source
# line below).
KINDS = {
    "a path on the command line": (
        lambda d, w: refused("run", d / f"{w}.vn", "--horizon", "1"), True),
    "a name in program text": (
        lambda d, w: refused("run", written(d / "m.vn", ARGS_TEXT.replace("WORD", w)), "--horizon", "1"), False),
    "the `use` string": (
        lambda d, w: refused("run", written(d / "m.vn", USE_TEXT.replace("WORD", w)), "--horizon", "1"), False),
    "a trace's field": (
        lambda d, w: refused("run", TRACE_DEPLOYMENT, "--workload", TRACE_WORKLOAD, "--horizon", "5", "--trace",
                             written(d / "t.csv", f"1,1,10,5,{w}\n")), True),
    "an instance file's field": (
        lambda d, w: refused("run", REPLICAS, "--instance", written(d / "i.json", json.dumps({w: 5}))), True),
    "an IR file's field": (lambda d, w: refused("run", ir_with_evict(d, w)), True),
    "Python's compile": (
        lambda d, w: python_refused(lambda: zuveve.compile(source=USE_TEXT.replace("WORD", w), horizon=1)), False),
    "an IR file's number written as a string": (
        lambda d, w: refused("run", ir_with(d, lambda doc: doc["pools"][0].update(cap=w))), True),
    "an IR pool name in a validation message": (
        lambda d, w: refused("run", ir_with(d, lambda doc: pool_with_no_block(doc, w))), True),
    "an IR stage name in a validation message": (
        lambda d, w: refused("run", ir_with(d, lambda doc: stage_run_by_nothing(doc, w))), True),
    "an IR attribute name in a validation message": (
        lambda d, w: refused("run", ir_with(d, lambda doc: attribute_hidden_twice(doc, w))), True),
    "a program-text name in a link message": (
        lambda d, w: refused("run", written(d / "m.vn", stage_declared_twice(identifier(w))), "--horizon", "1"), False),
    "a program-text name in a parser message": (
        lambda d, w: refused("run", written(d / "m.vn", def_declared_twice(identifier(w))), "--horizon", "1"), False),
    "a name the workload sends and the server does not take": (
        lambda d, w: refused("run", TRACE_DEPLOYMENT, "--workload", written(d / "w.vn", workload_sending(identifier(w))),
                             "--horizon", "1"), False),
    "a server's argument the workload does not send": (
        lambda d, w: refused("run", written(d / "m.vn", server_taking(identifier(w))), "--workload", TRACE_WORKLOAD,
                             "--horizon", "1"), False),
}

# A name in program text holds letters, digits and underscores: only its length can disturb a
# line, and a letter that takes no room is refused before any message could quote the name.
TEXT_NAMES = {"a program-text name in a link message", "a program-text name in a parser message",
              "a name the workload sends and the server does not take",
              "a server's argument the workload does not send"}

# A name read from an IR file that holds a control character, or one that would reorder, break or
# hide part of a line, is refused as the file is read, in one line; a backslash or a long name
# reaches validation.
IR_NAMES = {"an IR pool name in a validation message", "an IR stage name in a validation message",
            "an IR attribute name in a validation message"}

# A row of a trace ends at a line feed: no field holds one.
TABLE = [(kind, character) for kind in KINDS for character in CHARACTERS
         if (kind, character) != ("a trace's field", "LF")
         and (kind not in TEXT_NAMES or CHARACTERS[character][0] is None or character in FILLERS)]


@pytest.mark.parametrize("kind, character", TABLE)
def test_every_kind_of_message_shows_a_word_escaped_and_cut(tmp_path, kind, character):
    echo, one_line = KINDS[kind]
    raw, escape = CHARACTERS[character]
    word = LONG if raw is None else f"a{raw}b"
    message = echo(tmp_path, word)
    first = message.split("\n", 1)[0]
    if kind in IR_NAMES and raw not in (None, "\\"):
        assert message.startswith('IR: invalid value: string "') and "\n" not in message, message
    elif kind in TEXT_NAMES and character in FILLERS:
        # the lexer's refusal of the filler, its source line quoted and the filler marked
        assert first.endswith(f"unexpected character `{escape}`") and message.count("\n") == 2, message
        assert f"a{escape}b" in message.split("\n")[1], message
        assert raw not in message and clean(message)
        return
    else:
        # as many lines as with a plain word: the message's own line, and for a located one its
        # source line and marker; a help line at most besides
        assert message.count("\n") == echo(tmp_path, "a-b").count("\n"), message
    if one_line:
        assert all(line.startswith("help: ") for line in message.split("\n")[1:]), message
    assert word not in message and identifier(word) not in message
    if raw is None:
        # cut short, the rest standing as "…" (a name of program text spells `-` as `_`)
        shown = first.replace("_", "-")
        assert "x-x\u2026" in shown.replace("-\u2026", "\u2026") and len(first) < len(LONG) // 2, first
    else:
        assert f"a{escape}b" in first, first
        # the character itself stands nowhere, not even in a quoted source line
        if raw not in "\\\n":
            assert raw not in message
    assert clean(message)


def message_line(message):
    """The message's own line without its place, which stands after the name in some messages."""
    return re.sub(r"^\d+:\d+: ", "", message.split("\n", 1)[0])


@pytest.mark.parametrize("kind", sorted(TEXT_NAMES))
def test_a_long_name_stands_cut_wherever_a_message_quotes_it(tmp_path, kind):
    echo, _ = KINDS[kind]
    # Names of 300 and of 121 characters that share their first 120 read the same, each quoted
    # as those 120 and "…".
    long = message_line(echo(tmp_path, "y" * 300))
    assert long == message_line(echo(tmp_path, "y" * 121))
    cut = "y" * 120 + "\u2026"
    assert cut in long and "y" * 121 not in long
    # The line holds nothing else of the name: with the cut name written short it is the line
    # of a short name.
    assert long.replace(cut, "yy") == message_line(echo(tmp_path, "yy"))


# --- Text that is not UTF-8, placed -----------------------------------------------------------------

# Bytes of a file with a byte that begins no UTF-8 character, and where it stands (the column in
# characters from 1).
NOT_UTF8 = {
    "a Latin-1 byte far down": (b"\n" * 5000 + b"caf\xe9\n", 5001, 4),
    "after characters of several bytes": (b"# one\r\n\xc3\xa9\xe2\x82\xac \xff rest\n", 2, 4),
    "after a byte-order mark, which takes no column": (b"\xef\xbb\xbf\xc3\xa9\xe9", 1, 2),
}

# Each reader: its file's name, how it is read (a callable of the path, giving the message), and
# the words before its reason.
READERS = {
    "program text": ("m.vn", lambda p: refused("run", p, "--horizon", "1"), "cannot read {}"),
    "a workload": ("w.vn", lambda p: refused("run", TRACE_DEPLOYMENT, "--workload", p, "--horizon", "1"),
                   "cannot read {}"),
    "a trace": ("t.csv", lambda p: refused("run", TRACE_DEPLOYMENT, "--workload", TRACE_WORKLOAD, "--horizon", "5",
                                           "--trace", p), "cannot read trace {}"),
    "an instance file": ("i.json", lambda p: refused("run", REPLICAS, "--instance", p),
                         "cannot read the instance file {}"),
    "an IR file": ("m.json", lambda p: refused("run", p), "cannot read {}"),
    "program text, from Python": ("m.vn", lambda p: python_refused(lambda: zuveve.compile(p, horizon=1)),
                                  "cannot read {}"),
    "an IR file, from Python": ("m.json", lambda p: python_refused(lambda: zuveve.compile(p)), "cannot read {}"),
    "a trace, from Python": ("t.csv", lambda p: python_refused(lambda: zuveve.read_trace(p)),
                             "cannot read trace {}"),
}


@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("text", NOT_UTF8)
def test_text_that_is_not_utf8_is_refused_at_its_line_and_column(tmp_path, reader, text):
    name, read, before = READERS[reader]
    data, line, column = NOT_UTF8[text]
    path = tmp_path / name
    path.write_bytes(data)
    assert read(path) == f"{before.format(path)}: stream did not contain valid UTF-8 at line {line} column {column}"
