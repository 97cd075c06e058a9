"""Every field of the report's rows read through the Python classes and through the report's JSON,
the fields taken from the rows' descriptions: a field added to a description is read here without
a change to this test, and a field missing from either side fails it."""

import json
import math

import pytest

import zuveve

hooks = pytest.importorskip("zuveve_test_hooks")
FIELDS = hooks.report_fields()

# The class of the rows each list of the report holds.
ROW_CLASSES = {"observes": "Observe", "client": "Observe", "gauges": "Gauge", "claims": "Claim",
               "stages": "Stage", "pools": "Pool"}


def names(cls, flag):
    """The names of `cls`'s fields with `flag` set ("json", "python", "key", "if_any"), in order."""
    return [f["name"] for f in FIELDS[cls] if f[flag]]


def same_scalar(value, written):
    """A Python value against the JSON's: null stands for None or for a float that is not finite."""
    if written is None:
        return value is None or (type(value) is float and not math.isfinite(value))
    if isinstance(written, bool) or isinstance(value, bool):
        return value is written
    if isinstance(written, str):
        return type(value) is str and value == written
    return type(value) in (int, float) and value == written


def check_rows(field, value, written, seen):
    """A list of the report's rows: Python's dict by name or list, JSON's object by name or array."""
    cls = ROW_CLASSES[field]
    if isinstance(value, dict):
        if isinstance(written, dict):
            assert names(cls, "key") == ["name"] and list(value) == list(written), field
            pairs = [(value[name], written[name], name) for name in value]
        else:
            assert list(value) == [row["name"] for row in written], field
            pairs = [(value[row["name"]], row, None) for row in written]
    else:
        assert isinstance(value, list) and len(value) == len(written), field
        pairs = [(obj, row, None) for obj, row in zip(value, written)]
    for obj, row, key in pairs:
        assert type(obj).__name__ == cls, field
        check_row(cls, obj, row, seen, key)


def check_row(cls, obj, written, seen, key=None):
    """Every described field of `obj`, an object of the class `cls`, against `written`, its JSON
    object; `key` is the name a keyed JSON object holds it under."""
    seen.setdefault(cls, []).append(obj)
    in_json, in_python, keys = names(cls, "json"), names(cls, "python"), names(cls, "key")
    # Python's attributes are the described ones, in order; so are the JSON's members, a member
    # that may be left out being left out only when empty.
    properties = [n for n, v in vars(getattr(zuveve, cls)).items() if isinstance(v, property)]
    assert properties == in_python, cls
    assert list(written) == [n for n in in_json if n in written], cls
    for name in in_json:
        if name not in written:
            assert name in names(cls, "if_any"), (cls, name)
            assert name not in in_python or getattr(obj, name) in ({}, []), (cls, name)
    for name in keys:
        assert getattr(obj, name) == key, (cls, name)
    for name in in_python:
        value = getattr(obj, name)
        if name in in_json:
            if name in written:
                check_value(cls, name, value, written[name], seen)
        elif name not in keys:
            # Python only: a list of numbers, new on each access.
            again = getattr(obj, name)
            assert isinstance(value, list) and value == again and value is not again, (cls, name)
            assert all(type(x) in (int, float) for x in value), (cls, name)


def check_value(cls, name, value, written, seen):
    if cls == "Report" and name in ROW_CLASSES:
        check_rows(name, value, written, seen)
    elif isinstance(value, tuple):
        # A row inside a row (a pool's `over_cap`): a tuple of its Python fields, a JSON object of
        # its JSON fields.
        assert names("OverCap", "python") == names("OverCap", "json") == list(written), (cls, name)
        assert len(value) == len(written), (cls, name)
        for item, (member, text) in zip(value, written.items()):
            assert same_scalar(item, text), (cls, name, member)
        seen.setdefault("OverCap", []).append(value)
    else:
        assert same_scalar(value, written), (cls, name, value, written)


def over_cap_program(data):
    """The chat program with a hold at the end of each turn that asks its pool for more than the
    cap, by an amount that reads the pool's state, so that the hold waits at the queue's head."""
    ir = json.loads((data / "chat.json").read_text())
    pool = {"base": 0, "count": 1, "index": None}
    used = {"Call": ["Used", [{"Pool": pool}]]}
    ask = {"Cost": [{"Pool": {"base": 0, "count": 1}}, {"Num": ir["pools"][0]["cap"] + 1}]}
    units = {"Binary": ["Add", ask, {"Cost": [{"Pool": {"base": 0, "count": 1}}, {"Binary": ["Mul", {"Num": 0.0}, used]}]}]}
    body = len(ir["blocks"])
    ir["blocks"].append([])
    ir["sides"].append([])
    turn = ir["blocks"][2]
    at = turn.index("End")
    turn.insert(at, {"Hold": {"pools": [[pool, units, None]], "reuse": None, "body": body, "cache": None,
                              "lease": None}})
    ir["sides"][2].insert(at, "Workload")
    ir["arrivals"] = None  # the waiting sessions never end: no limit that asks them to
    return zuveve.Program.from_json(json.dumps(ir))


@pytest.fixture(scope="module")
def reports():
    from conftest import DATA, REPO
    programs = [zuveve.compile(DATA / "chat.json"), zuveve.compile(REPO / "bench" / "engine.json", arrivals=200),
                over_cap_program(DATA)]
    return [zuveve.run(p) for p in programs]


def test_every_described_field_reads_the_same_in_python_and_in_json(reports):
    seen = {}
    for report in reports:
        check_row("Report", report, json.loads(report.json()), seen)
    # Every row class was read, with the cases that fill its fields: a step stage, a stage array,
    # measured client latencies, a report with claims and one without, and a pool whose queue
    # asked for more than its cap.
    assert set(seen) == set(FIELDS)
    assert any(s.iterations > 0 and math.isfinite(s.mean_itl) for s in seen["Stage"])
    assert any(s.index == 1 for s in seen["Stage"])
    assert any(o.name == "ttft" and o.count > 0 for o in seen["Observe"])
    assert any(r.claims for r in reports) and not all(r.claims for r in reports)
    assert seen["OverCap"] and all(queue == "kv" for queue, need in seen["OverCap"])
