"""Names read from an IR file, and the places of the JSON readers' messages.

A name that program text could not have written (one holding a control character, a character
that reorders, breaks or hides part of a line, or a noncharacter no XML document may hold) is
refused as the file is read, at the name's line and column, whichever way the file is read; every
IR that program text compiles to reads back. Every reader of a JSON file (an IR file, an instance
file) counts its columns in characters, as the refusal of a byte that is not UTF-8 does."""

import json
import re

import pytest

import zuveve

from conftest import DATA, REPO
from test_cli import REPLICAS, vorn
from test_docs import all_block_checks, compile_check

REFUSAL = "expected a name without control, format or separator characters"
PLACE = re.compile(r" at line (\d+) column (\d+)$")

# Each character: as a name holds it, and as a message shows it.
CHARACTERS = {
    "U+0001": ("\x01", "\\x01"),
    "ESC": ("\x1b[2J", "\\x1b[2J"),
    "DEL": ("\x7f", "\\x7f"),
    "U+0085": ("\x85", "\\u{85}"),
    "U+202E": ("\u202e", "\\u{202e}"),
    "CR": ("\r", "\\r"),
    "LF": ("\n", "\\n"),
    "tab": ("\t", "\\t"),
    "U+2028": ("\u2028", "\\u{2028}"),
    "U+200B": ("\u200b", "\\u{200b}"),
    "U+FEFF": ("\ufeff", "\\u{feff}"),
    "U+FFFE": ("\ufffe", "\\u{fffe}"),
    "U+FFFF": ("\uffff", "\\u{ffff}"),
}

# Each name field of the replicas' IR: how a name is put there.
FIELDS = {
    "a pool": lambda doc, name: doc["pools"][0].update(name=name),
    "a stage": lambda doc, name: doc["stages"][0].update(name=name),
    "a family's member": lambda doc, name: doc["stages"][1].update(name=name),
    "an attribute": lambda doc, name: doc["attrs"].__setitem__(-1, name),
    "an observation": lambda doc, name: doc["observes"].__setitem__(0, name),
    "a gauge": lambda doc, name: doc["gauges"][0].update(name=name),
    "a claim": lambda doc, name: doc["claims"][0].update(name=name),
}


def refused(*words):
    code, out, err = vorn(*words)
    assert (code, out) == (1, ""), err
    assert err.endswith("\n") and err.count("\n") == 1, err
    return err[:-1]


def python_refused(call):
    with pytest.raises(ValueError) as err:
        call()
    return str(err.value)


# Each way an IR file is read: a callable of its path, giving the message.
READERS = {
    "vorn run": lambda p: refused("run", p),
    "vorn draw": lambda p: refused("draw", p, "--format", "svg"),
    "vorn ir": lambda p: refused("ir", p),
    "zuveve.compile": lambda p: python_refused(lambda: zuveve.compile(p)),
    "zuveve.draw": lambda p: python_refused(lambda: zuveve.draw(p)),
    "Program.from_json": lambda p: python_refused(lambda: zuveve.Program.from_json(p.read_text(encoding="utf-8"))),
}


def control_free(message):
    return not any(ord(ch) < 0x20 or 0x7f <= ord(ch) < 0xa0 or ch in "\u202e\u2028\u200b\ufeff\ufffe\uffff"
                   for ch in message)


@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("field", FIELDS)
@pytest.mark.parametrize("character", CHARACTERS)
def test_a_name_program_text_could_not_write_is_refused_at_its_place(tmp_path, character, field, reader):
    raw, shown = CHARACTERS[character]
    doc = json.loads(REPLICAS.read_text())
    name = f"\u00e9g{raw}pu"
    FIELDS[field](doc, name)
    # Written as characters where JSON lets it (all but the controls below U+0020): the column
    # counts each as one.
    text = json.dumps(doc, indent=2, ensure_ascii=False)
    written = json.dumps(name, ensure_ascii=False)
    at = text.index(written)
    assert text.count(written) == 1
    line = text.count("\n", 0, at) + 1
    # at the closing quote, as every refusal of a value is placed
    column = at + len(written) - (text.rfind("\n", 0, at) + 1)
    path = tmp_path / "m.json"
    path.write_text(text, encoding="utf-8", newline="")
    message = READERS[reader](path)
    expected = f'IR: invalid value: string "\u00e9g{shown}pu", {REFUSAL} at line {line} column {column}'
    assert message.endswith(expected), message
    assert control_free(message), message


def ir_texts():
    """(what, IR text) of every program the repository holds: the shipped IR files, the examples
    compiled from their program text, and every `vn` block of the documents that compiles."""
    texts = []
    # (tests/data/ir holds one program; its other files hold statements)
    for path in sorted([REPO / "examples" / "replicas.json", REPO / "tests" / "data" / "ir" / "golden.json",
                        *DATA.glob("*.json"), *(REPO / "tests" / "data" / "theory").glob("*.json")]):
        texts.append((path.relative_to(REPO).as_posix(), lambda path=path: zuveve.compile(path).to_json()))
    for example in sorted(p for p in (REPO / "examples").iterdir() if p.is_dir()):
        texts.append((f"examples/{example.name}",
                      lambda e=example: zuveve.compile(e / "deployment.vn", workload=e / "workload.vn",
                                                       horizon=10).to_json()))
    for check in all_block_checks():
        if check.fault is None and check.errors is None:
            texts.append((check.where, lambda c=check: compile_check(c).to_json()))
    return texts


IR_TEXTS = ir_texts()


def test_every_program_of_the_repository_is_checked():
    assert len(IR_TEXTS) > 50


@pytest.mark.parametrize("what, text", IR_TEXTS, ids=[what for what, _ in IR_TEXTS])
def test_every_ir_program_text_compiles_to_reads_back(what, text):
    ir = text()
    assert zuveve.Program.from_json(ir).to_json() == ir


def test_the_tool_reads_back_the_ir_it_writes_of_every_example(tmp_path):
    for example in sorted(p for p in (REPO / "examples").iterdir() if p.is_dir()):
        out = tmp_path / f"{example.name}.json"
        code, _, err = vorn("ir", example / "deployment.vn", "--workload", example / "workload.vn",
                            "--horizon", "10", "--out", out)
        assert (code, err) == (0, ""), err
        code, _, err = vorn("run", out)
        assert (code, err) == (0, ""), err


# --- Columns in characters -------------------------------------------------------------------------

# Each case: the text of an IR file and of an instance file, with `@` where the failure stands; on
# the line of `@`, characters of two to four bytes before it.
LINES = {
    "two-byte characters": ('{"comment": "\u00e9\u00e9\u00e9"@', '{"\u00e9\u00e9\u00e9@'),
    "three-byte characters": ('{"comment": "\u20ac \u540d\u524d"@', '{"\u20ac \u540d\u524d@'),
    "a four-byte character": ('{"comment": "\U0001f600"@', '{"\U0001f600@'),
    "a line after another": ('{"comment": "\u00e9\u00e9",\n "x\u00e9": "\u20ac"@', '{"horizon": 5,\n  "\u00e9x\u20ac@'),
    "after a byte-order mark": ('\ufeff{"comment": "\u00e9"@', '\ufeff{"\u00e9@'),
}

# Each JSON reader: its file's name, which of the texts it reads, what stands at `@` to make its
# own failure there, and how it is read (a callable of the path, giving the message).
JSON_READERS = {
    # a stray character after a value
    "an IR file": ("m.json", 0, "x}", lambda p: refused("run", p)),
    "an IR file, from Python": ("m.json", 0, "x}", lambda p: python_refused(lambda: zuveve.compile(p))),
    # an unknown key, refused at its closing quote
    "an instance file": ("i.json", 1, '": 5}', lambda p: refused("run", REPLICAS, "--instance", p)),
}


@pytest.mark.parametrize("reader", JSON_READERS)
@pytest.mark.parametrize("line", LINES)
def test_a_json_reader_counts_columns_in_characters_as_the_utf8_refusal_does(tmp_path, reader, line):
    name, which, fault, read = JSON_READERS[reader]
    text = LINES[line][which]
    marked = text.removeprefix("\ufeff")
    at = marked.index("@")
    expected = (marked.count("\n", 0, at) + 1, at - (marked.rfind("\n", 0, at) + 1) + 1)
    path = tmp_path / name
    path.write_bytes(text.replace("@", fault).encode())
    message = read(path)
    place = PLACE.search(message)
    assert place and (int(place[1]), int(place[2])) == expected, message
    # The same place holding a byte that is not UTF-8.
    path.write_bytes(text.encode().replace(b"@", b"\xff"))
    message = read(path)
    assert message.endswith(f"stream did not contain valid UTF-8 at line {expected[0]} column {expected[1]}"), message


# --- Names program text writes -----------------------------------------------------------------------

# Hangul fillers: letters Unicode counts as default-ignorable, which show nothing; no name holds one.
FILLERS = ("\u115f", "\u1160", "\u3164", "\uffa0")

HEAD = ("fn main() {\n"
        "  pool kv { cap (4); }\n"
        "  stage gpu : fifo(2);\n"
        "  server { hold kv (cost(kv, 1)) { run gpu (cost(gpu, 0.5)); } }\n")
TAIL = "}\n"
WORKLOAD = "workload {\n  arrive poisson (2);\n  session { turn; }\n}\n"


def identifier_tables():
    """The ranges of the Alphabetic and Numeric characters, as the compiler's tables hold them."""
    text = (REPO / "src" / "platform" / "unicode_tables.cpp").read_text(encoding="utf-8")

    def ranges(table):
        body = text[text.index(f"constexpr CodeRange {table}[] = {{"):]
        body = body[:body.index("};")]
        return [(int(lo, 16), int(hi, 16)) for lo, hi in re.findall(r"\{0x([0-9A-F]+), 0x([0-9A-F]+)\}", body)]

    return ranges("kAlphabetic"), ranges("kNumeric")


def table_names(chunk=4096):
    """Every character of the identifier tables but the fillers, as names of a few thousand
    characters each: names of letters, then names of the other digits behind `a_`."""
    alphabetic, numeric = identifier_tables()
    letters = {c for lo, hi in alphabetic for c in range(lo, hi + 1)}
    digits = sorted({c for lo, hi in numeric for c in range(lo, hi + 1)} - letters)
    letters = sorted(letters - {ord(f) for f in FILLERS})
    assert len(letters) > 100_000 and len(digits) > 1_000
    names = ["".join(map(chr, letters[i:i + chunk])) for i in range(0, len(letters), chunk)]
    names += ["a_" + "".join(map(chr, digits[i:i + chunk])) for i in range(0, len(digits), chunk)]
    return names


def written_files(folder, text):
    """The program text and its workload as files in `folder`, for the tool."""
    source, workload = folder / "m.vn", folder / "w.vn"
    source.write_text(text, encoding="utf-8")
    workload.write_text(WORKLOAD, encoding="utf-8")
    return source, workload


def test_every_identifier_character_program_text_writes_reads_back_from_its_ir(tmp_path):
    names = table_names()
    text = HEAD + "".join(f"  gauge {name} = queued(kv);\n" for name in names) + TAIL
    ir = zuveve.compile(source=text, workload_source=WORKLOAD, horizon=10).to_json()
    assert [g["name"] for g in json.loads(ir)["gauges"]] == names
    assert zuveve.Program.from_json(ir).to_json() == ir
    # And through the tool: the IR `vorn ir` writes is one `vorn run` reads.
    source, workload = written_files(tmp_path, text)
    out = tmp_path / "m.json"
    code, _, err = vorn("ir", source, "--workload", workload, "--horizon", "10", "--out", out)
    assert (code, err) == (0, ""), err[:2000]
    assert out.read_text(encoding="utf-8") == ir
    code, _, err = vorn("run", out)
    assert (code, err) == (0, ""), err[:2000]


# Each place of a filler in a name: the name as written, and the column of the filler on its line.
FILLER_PLACES = {
    "starting a name": (lambda f: f"{f}kv", 9),
    "inside a name": (lambda f: f"kv{f}w", 11),
    "ending a name": (lambda f: f"kv{f}", 11),
}


@pytest.mark.parametrize("place", FILLER_PLACES)
@pytest.mark.parametrize("filler", FILLERS, ids=[f"U+{ord(f):04X}" for f in FILLERS])
def test_a_filler_in_a_name_is_refused_at_its_place(tmp_path, filler, place):
    written, column = FILLER_PLACES[place]
    line = HEAD.count("\n") + 1
    text = HEAD + f"  gauge {written(filler)} = queued(kv);\n" + TAIL
    shown = f"\\u{{{ord(filler):x}}}"
    # The message, its quoted line and the marker under the filler, as wide as its escape.
    expected = (f"{line}:{column}: unexpected character `{shown}`\n"
                f"{line} |   gauge {written(shown)} = queued(kv);\n"
                f"{' ' * len(str(line))} | {' ' * (column - 1)}{'^' * len(shown)}")
    message = python_refused(lambda: zuveve.compile(source=text, workload_source=WORKLOAD, horizon=10))
    assert message.rstrip("\n").endswith(expected), message
    assert filler not in message, message
    source, workload = written_files(tmp_path, text)
    out = tmp_path / "m.json"
    code, stdout, err = vorn("ir", source, "--workload", workload, "--horizon", "10", "--out", out)
    assert (code, stdout) == (1, ""), err
    assert err == f"{source}: {expected}\n", err
    assert not out.exists()
