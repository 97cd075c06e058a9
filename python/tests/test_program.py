"""`Program`: compiling IR files with run settings, `to_json` and `from_json`, and the directory
a relative trace is read against."""

import json
import os
import pathlib
import shutil

import pytest

import zuveve


EMPTY_HOLD = "session: a `hold` takes at least one pool"


def stored(program):
    return json.loads(program.to_json())


def test_compile_reads_an_ir_file(data):
    path = data / "chat.json"
    for given in (path, str(path)):
        program = zuveve.compile(given)
        assert isinstance(program, zuveve.Program)
        settings = stored(program)
        assert (settings["horizon"], settings["warmup"], settings["seed"]) == (20.0, 2.0, 7)
        assert settings["arrivals"] == 40 and settings["trace"] is None
    assert zuveve.compile(path=path).to_json() == zuveve.compile(path).to_json()


def test_the_fixtures_are_in_the_writers_layout(data):
    # a file written by `to_json` reads back to the same text, byte for byte, but for a relative
    # trace, which the text names absolute (read from the file's folder)
    for name in ("chat.json", "replay.json"):
        text = (data / name).read_text()
        absolute = text.replace('"two_sessions.csv"', json.dumps(str((data / "two_sessions.csv").resolve())))
        assert zuveve.compile(data / name).to_json() == absolute
        assert zuveve.Program.from_json(absolute).to_json() == absolute
        assert zuveve.Program.from_json(s=absolute).to_json() == absolute


def test_given_settings_replace_the_stored_ones(data):
    program = zuveve.compile(data / "replay.json", horizon=5, warmup=0.5, seed=2**64 - 1,
                             arrivals=10, trace=pathlib.Path("rows.csv"))
    settings = stored(program)
    assert settings["horizon"] == 5.0 and settings["warmup"] == 0.5
    assert settings["seed"] == 2**64 - 1
    assert settings["arrivals"] == 10
    # a relative trace the caller gives is read from the current directory
    assert settings["trace"] == str(pathlib.Path("rows.csv").resolve())


def test_absent_settings_keep_a_stored_limit_and_trace(data):
    kept = stored(zuveve.compile(data / "chat.json", horizon=3.0, seed=None, arrivals=None,
                                 trace=None))
    assert kept["arrivals"] == 40 and kept["trace"] is None
    assert kept["horizon"] == 3.0 and kept["seed"] == 7
    assert stored(zuveve.compile(data / "chat.json", arrivals=1))["arrivals"] == 1
    replay = stored(zuveve.compile(data / "replay.json", seed=5))
    assert replay["trace"] == str((data / "two_sessions.csv").resolve()) and "arrivals" not in replay


def test_a_trace_path_that_is_not_utf8_is_read_by_its_bytes_and_has_no_ir(data, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    program = zuveve.compile(data / "replay.json", trace=os.fsdecode(b"r\xffws.csv"))
    with pytest.raises(ValueError) as refused:
        stored(program)
    assert str(refused.value).startswith(f"the trace path {tmp_path.resolve()}/r\ufffdws.csv is not UTF-8, ")
    with pytest.raises(ValueError) as missing:
        zuveve.run(program)
    assert str(missing.value) == "cannot read trace r\ufffdws.csv: No such file or directory"
    (tmp_path / os.fsdecode(b"r\xffws.csv")).write_bytes((data / "two_sessions.csv").read_bytes())
    assert zuveve.run(program).json() == zuveve.run(zuveve.compile(data / "replay.json")).json()


def test_a_trace_for_a_program_that_replays_none_is_refused(data):
    for given in (dict(path=data / "chat.json"),
                  dict(source="fn main() {\n  stage s : fifo(1);\n  server { run s (1); }\n}\n",
                       workload_source="workload {\n  arrive poisson (1);\n  session { turn; }\n}\n")):
        with pytest.raises(ValueError) as refused:
            zuveve.compile(**given, horizon=5.0, trace="rows.csv")
        assert str(refused.value) == ("a trace was given, but the program replays no trace: its workload draws no "
                                      "sessions from one\nhelp: give a trace only to a program whose workload "
                                      "replays a trace")


@pytest.mark.parametrize(
    "text, message",
    [
        ("", "IR: EOF while parsing a value at line 1 column 0"),
        ("{}", "IR: missing field `version` at line 1 column 2"),
        ('{"version": 13, "whatever": []}', "IR version 13 (this interpreter reads 14)"),
    ],
)
def test_from_json_refusals_pass_through_unchanged(text, message):
    with pytest.raises(ValueError) as err:
        zuveve.Program.from_json(text)
    assert str(err.value) == message


def test_from_json_refuses_text_after_the_document(data):
    text = (data / "chat.json").read_text().rstrip("\n")
    lines = text.count("\n") + 1
    with pytest.raises(ValueError) as err:
        zuveve.Program.from_json(text + " x")
    assert str(err.value) == f"IR: trailing characters at line {lines} column 3"
    zuveve.Program.from_json(text + " \n\t")  # whitespace is fine


@pytest.mark.parametrize(
    "settings",
    [{"warmup": 25.0}, {"horizon": 1.0}, {"horizon": 3.0, "warmup": 3.0}],
)
def test_settings_are_validated_with_the_program(data, settings):
    with pytest.raises(ValueError) as err:
        zuveve.compile(data / "chat.json", **settings)
    assert str(err.value) == "run: need 0 <= warmup < horizon"


def test_an_arrival_limit_of_zero_is_refused_with_the_range_taken(data):
    with pytest.raises(OverflowError) as err:
        zuveve.compile(data / "chat.json", arrivals=0)
    assert str(err.value) == "compile() argument 'arrivals' must be an int from 1 to 18446744073709551615, not 0"


def test_an_ir_file_is_read_and_validated_through_the_same_road(data, tmp_path):
    doc = json.loads((data / "chat.json").read_text())
    doc["version"] = 13
    path = tmp_path / "old.json"
    path.write_text(json.dumps(doc))
    with pytest.raises(ValueError) as err:
        zuveve.compile(path)
    assert str(err.value) == "IR version 13 (this interpreter reads 14)"
    path.write_text("{")
    with pytest.raises(ValueError) as err:
        zuveve.compile(path)
    assert str(err.value).startswith("IR: EOF while parsing an object at line 1 column 1")


def test_an_ir_hold_without_pools_is_refused_by_validation(data, tmp_path):
    """No program text writes a hold without a pool; an IR file can, and validation refuses it at
    the statement rather than letting the run trip over it."""
    doc = json.loads((data / "chat.json").read_text())
    session = doc["session"]
    body = len(doc["blocks"])
    doc["blocks"].append([])
    doc["sides"].append([])
    hold = {"Hold": {"pools": [], "reuse": None, "body": body, "cache": None, "lease": None}}
    doc["blocks"][session].insert(1, hold)
    doc["sides"][session].insert(1, "Server")
    path = tmp_path / "empty_hold.json"
    path.write_text(json.dumps(doc))
    with pytest.raises(ValueError) as err:
        zuveve.compile(path)
    assert str(err.value) == EMPTY_HOLD
    with pytest.raises(ValueError) as err:
        zuveve.Program.from_json(json.dumps(doc))
    assert str(err.value) == EMPTY_HOLD
    # the same hold taking 16 units of the program's pool compiles, and its sessions are admitted
    units = {"Cost": [{"Pool": {"base": 0, "count": 1}}, {"Num": 16.0}]}
    hold["Hold"]["pools"] = [[{"base": 0, "count": 1, "index": None}, units, None]]
    path.write_text(json.dumps(doc))
    report = zuveve.run(zuveve.compile(path, horizon=50.0))
    assert report.pool("kv").admissions > 0


def test_from_json_argument_types():
    for bad in (None, 3, b"{}"):
        with pytest.raises(TypeError) as err:
            zuveve.Program.from_json(bad)
        assert "'s'" in str(err.value)


def test_method_signatures_and_docstrings():
    assert zuveve.Program.to_json.__text_signature__ == "($self)"
    assert zuveve.Program.from_json.__text_signature__ == "(s)"
    assert zuveve.Program.to_json.__doc__ == "The IR as JSON (`vorn ir`)."
    assert zuveve.Program.from_json.__doc__ == (
        "An IR read from JSON; it is validated, and a relative trace in it is\n"
        "read against the current directory.")


# The directory a relative trace is read against.

def prompts(program):
    return set(zuveve.run(program).observe("prompt").samples)


def test_a_program_file_reads_its_trace_beside_it(data, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # nowhere near the trace
    assert prompts(zuveve.compile(data / "replay.json")) == {120.0, 300.0}


def test_a_trace_named_by_the_caller_is_read_from_the_current_directory(data, tmp_path, monkeypatch):
    program = zuveve.compile(data / "replay.json", trace="two_sessions.csv")
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError) as err:
        zuveve.run(program)
    assert str(err.value) == "cannot read trace two_sessions.csv: No such file or directory"
    monkeypatch.chdir(data)
    assert prompts(program) == {120.0, 300.0}


def test_an_ir_from_a_string_reads_its_trace_from_the_current_directory(data, tmp_path, monkeypatch):
    program = zuveve.Program.from_json((data / "replay.json").read_text())
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError) as err:
        zuveve.run(program)
    assert str(err.value) == "cannot read trace two_sessions.csv: No such file or directory"
    monkeypatch.chdir(data)
    assert prompts(program) == {120.0, 300.0}


def test_a_moved_program_file_reads_the_trace_in_its_new_directory(data, tmp_path, monkeypatch):
    sub = tmp_path / "sub"
    sub.mkdir()
    shutil.copy(data / "replay.json", sub / "m.json")
    program = zuveve.compile(sub / "m.json")
    with pytest.raises(ValueError) as err:
        zuveve.run(program)
    assert str(err.value) == f"cannot read trace {sub / 'two_sessions.csv'}: No such file or directory"
    (sub / "two_sessions.csv").write_text("1,1,77,1,0\n")
    assert prompts(program) == {77.0}
    # a bare file name: its directory is the empty path, so the trace is read from the cwd
    monkeypatch.chdir(sub)
    assert prompts(zuveve.compile("m.json")) == {77.0}


def test_to_json_and_from_json_give_a_program_that_runs_alike(data, monkeypatch):
    monkeypatch.chdir(data)
    compiled = zuveve.compile(data / "replay.json")
    again = zuveve.Program.from_json(compiled.to_json())
    assert zuveve.run(again).json() == zuveve.run(compiled).json()
