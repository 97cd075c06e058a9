"""The documents under docs/ kept true to the system: every document and section that a message,
help line or docstring cites exists (found by scanning the sources), every `vn` code block of
the documents and the README compiles (or fails with the message it states), every relative
link leads to a file, and every figure of the report is named in docs/report.md.

The names of the language (roles, distributions, functions, aggregates, context variables) are
checked against the compiler's own tables by the C++ suite tests/docs."""

import json
import math
import re
import shutil
import subprocess

import pytest

import zuveve

from conftest import DATA, REPO
from test_cli import vorn

DOCS = REPO / "docs"
# The texts of the system that users read: messages, help lines and docstrings.
SOURCES = sorted([*(REPO / "src").rglob("*.[ch]pp"), *(REPO / "cli").rglob("*.[ch]pp"),
                  *(REPO / "python").glob("*.[ch]pp")])
CITATION = re.compile(r"docs/[a-z_/-]+\.md")
# A cited section: "(docs/language.md, Engines on devices)".
SECTION = re.compile(r"(docs/[a-z_/-]+\.md), ([^)\"\n]+)\)")
FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})\s*(.*?)\s*$")
HEADING = re.compile(r"^ {0,3}#{1,6}\s+(.*?)(\s+#+)?\s*$")
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")
# The kinds of `vn` blocks, by the words after `vn` in the info string.
KINDS = {(), ("error",), ("deployment",), ("deployment", "error"), ("workload",), ("workload", "error")}
HORIZON = 10.0


def rel(path):
    """A path as the failures name it: from the repository's root when it is inside."""
    try:
        return path.relative_to(REPO).as_posix()
    except ValueError:
        return str(path)


def source_text(path):
    """A source file with the string literals that continue on the next line joined to them, so
    that a citation split over two literals reads whole."""
    return re.sub(r'"[ \t]*\n\s*"', "", path.read_text(encoding="utf-8"))


def citations():
    """(source file, cited path) for every citation of a document in the sources."""
    found = []
    for path in SOURCES:
        for cited in sorted(set(CITATION.findall(source_text(path)))):
            found.append((rel(path), cited))
    return found


def section_citations():
    """(source file, cited path, section) for every citation of a document's section."""
    found = []
    for path in SOURCES:
        for cited, section in sorted(set(SECTION.findall(source_text(path)))):
            found.append((rel(path), cited, section.strip()))
    return found


def markdown_files():
    """The documents and the README."""
    files = sorted(DOCS.rglob("*.md")) if DOCS.is_dir() else []
    return files + [REPO / "README.md"]


def fenced_blocks(path):
    """(line of the opening fence, info string, text) of every fenced code block of a Markdown file."""
    blocks = []
    lines = path.read_text(encoding="utf-8").split("\n")
    i = 0
    while i < len(lines):
        opened = FENCE.match(lines[i])
        if not opened:
            i += 1
            continue
        fence, info = opened.group(1), opened.group(2)
        body = []
        j = i + 1
        while j < len(lines):
            closing = FENCE.match(lines[j])
            if closing and closing.group(1)[0] == fence[0] and len(closing.group(1)) >= len(fence) \
                    and not closing.group(2):
                break
            body.append(lines[j])
            j += 1
        blocks.append((i + 1, info, "\n".join(body) + "\n"))
        i = j + 1
    return blocks


def headings(path):
    """The heading texts of a Markdown file, outside its code blocks."""
    found = []
    fenced = False
    for line in path.read_text(encoding="utf-8").split("\n"):
        if FENCE.match(line):
            fenced = not fenced
            continue
        heading = None if fenced else HEADING.match(line)
        if heading:
            found.append(heading.group(1).strip())
    return found


def error_texts(text):
    return [line.split("// error:", 1)[1].strip() for line in text.split("\n") if "// error:" in line]


class Check:
    """One compilation a `vn` block asks for: its deployment (or whole program) text, the workload
    paired with it, and the texts its message must hold when it must fail."""

    def __init__(self, where, label, source, workload=None, errors=None, fault=None):
        self.where, self.label, self.source, self.workload = where, label, source, workload
        self.errors = errors  # None: must compile; a list: must fail with each text
        self.fault = fault  # a block that is wrong as written, whatever it compiles to


def block_checks(path):
    """The compilations that the `vn` blocks of one file ask for, paired as the documents write
    them: a `vn workload` block with the nearest `vn deployment` block before it."""
    checks = []
    deployment = None  # (line, text, is_error, used)
    for line, info, text in fenced_blocks(path):
        words = tuple(info.split())
        if not words or words[0] != "vn":
            continue
        where = f"{rel(path)}:{line}"
        kind = words[1:]
        label = "`" + " ".join(words) + "`"
        if kind not in KINDS:
            checks.append(Check(where, label, text, fault=f"unknown block kind {label}: write `vn`, `vn deployment`, "
                                                         f"`vn workload`, with ` error` for one that must fail"))
            continue
        code = "\n".join(l.split("//", 1)[0] for l in text.split("\n"))
        if "..." in code or "…" in code:
            checks.append(Check(where, label, text, fault="holds a `...` placeholder: a `vn` block is a whole "
                                                          "program; a sketch goes in a `text` block"))
            continue
        failing = "error" in kind
        if failing and not error_texts(text):
            checks.append(Check(where, label, text, fault="must fail, and states no `// error: <text>` line"))
            continue
        if kind[:1] == ("deployment",):
            if deployment and not deployment["used"]:
                checks.append(unpaired(deployment))
            deployment = {"where": where, "label": label, "text": text, "error": failing, "used": False}
        elif kind[:1] == ("workload",):
            if deployment is None:
                checks.append(Check(where, label, text, fault="has no `vn deployment` block before it to pair with"))
                continue
            deployment["used"] = True
            errors = None
            if failing or deployment["error"]:
                errors = error_texts(text) + (error_texts(deployment["text"]) if deployment["error"] else [])
            checks.append(Check(f"{where} (with the deployment at {deployment['where']})", label, deployment["text"],
                                workload=text, errors=errors))
        else:
            checks.append(Check(where, label, text, errors=error_texts(text) if failing else None))
    if deployment and not deployment["used"]:
        checks.append(unpaired(deployment))
    return checks


def unpaired(deployment):
    """A deployment block that no workload block follows: one that must fail is compiled alone."""
    where, label, text = deployment["where"], deployment["label"], deployment["text"]
    if deployment["error"]:
        return Check(where, label, text, errors=error_texts(text))
    return Check(where, label, text, fault="has no `vn workload` block after it: a deployment compiles with its "
                                           "workload")


def all_block_checks():
    return [check for path in markdown_files() for check in block_checks(path)]


def compile_check(check):
    if check.workload is None:
        return zuveve.compile(source=check.source, horizon=HORIZON)
    return zuveve.compile(source=check.source, workload_source=check.workload, horizon=HORIZON)


# ---- Merge-conflict markers ----------------------------------------------------------------------

# The lines a merge leaves around the two sides of a conflict it could not settle.
CONFLICT = re.compile(r"^(<<<<<<< |=======$|>>>>>>> )", re.MULTILINE)


def conflict_markers(text):
    """(line number, line) of every merge-conflict marker of a text."""
    return [(text.count("\n", 0, m.start()) + 1, text[m.start():].split("\n", 1)[0]) for m in CONFLICT.finditer(text)]


def tracked_texts():
    """(path, text) of every file git tracks in the tree that is text: a file holding a NUL byte
    is binary and skipped."""
    listed = subprocess.run(["git", "ls-files", "-z"], cwd=REPO, capture_output=True, timeout=60)
    if listed.returncode != 0:
        pytest.skip("the tree is not a git checkout: " + listed.stderr.decode(errors="replace").strip())
    texts = []
    for name in listed.stdout.decode().split("\0"):
        path = REPO / name
        if not name or not path.is_file():
            continue
        data = path.read_bytes()
        if b"\0" in data:
            continue
        texts.append((name, data.decode("utf-8", errors="replace")))
    return texts


def test_no_tracked_file_holds_a_merge_conflict():
    texts = tracked_texts()
    assert any(name == "README.md" for name, _ in texts), "git ls-files does not list the README: the scan is broken"
    found = [f"{name}:{line}: {marker}" for name, text in texts for line, marker in conflict_markers(text)]
    assert not found, "merge-conflict markers left in the tree:\n" + "\n".join(found)


def test_conflict_markers_are_found_at_the_start_of_a_line_only():
    text = ("intro\n<<<<<<< HEAD\nours\n=======\ntheirs\n>>>>>>> refs/heads/cli\n"
            "a rule ======= inside a line, `<<<<<<< ` quoted, ========= longer, >>>>>>>without a blank\n")
    assert conflict_markers(text) == [(2, "<<<<<<< HEAD"), (4, "======="), (6, ">>>>>>> refs/heads/cli")]
    assert conflict_markers("Title\n=======\n") == [(2, "=======")]


# ---- Citations in the sources -----------------------------------------------------------------

def test_the_sources_cite_documents_and_a_section():
    # The scan itself: the system's texts do cite documents, one of them by section.
    assert citations(), "no `docs/….md` citation found in the sources: the scan is broken"
    assert section_citations(), "no `docs/….md, Section)` citation found in the sources: the scan is broken"


@pytest.mark.parametrize("source, cited", citations(), ids=str)
def test_every_cited_document_exists(source, cited):
    assert (REPO / cited).is_file(), f"{source} cites {cited}, which does not exist"


@pytest.mark.parametrize("source, cited, section", section_citations(), ids=str)
def test_every_cited_section_is_a_heading(source, cited, section):
    path = REPO / cited
    assert path.is_file(), f"{source} cites {cited}, which does not exist"
    assert section in headings(path), f"{source} cites the section \"{section}\" of {cited}, which has no such heading"


def test_citations_split_over_literals_are_read_whole(tmp_path):
    split = tmp_path / "s.cpp"
    split.write_text('f("see (docs/lang"\n      "uage.md, Engines on devices)");\n', encoding="utf-8")
    text = source_text(split)
    assert CITATION.findall(text) == ["docs/language.md"]
    assert SECTION.findall(text) == [("docs/language.md", "Engines on devices")]


# ---- Code blocks ------------------------------------------------------------------------------

def verify(check):
    assert check.fault is None, f"{check.where}: the {check.label} block {check.fault}"
    if check.errors is None:
        try:
            compile_check(check)
        except ValueError as err:
            pytest.fail(f"{check.where}: the {check.label} block does not compile:\n{err}")
        return
    try:
        compile_check(check)
    except ValueError as err:
        message = str(err)
    else:
        pytest.fail(f"{check.where}: the {check.label} block compiles, but must fail with " + "; ".join(check.errors))
    for text in check.errors:
        assert text in message, f"{check.where}: the {check.label} block fails, but its message lacks `{text}`:\n{message}"


@pytest.mark.parametrize("check", all_block_checks(), ids=lambda c: f"{c.where} {c.label}" if isinstance(c, Check) else str(c))
def test_every_vn_block_compiles_or_fails_as_it_states(check):
    verify(check)


BLOCKS = """# Title

```vn deployment
fn main() { stage s : fifo; server { run s (cost(s, 1)); } }
```

```vn workload
workload { arrive poisson (1); session { turn; } }
```

```vn workload error
workload { arrive poisson (1); session { turn; } bogus; }
// error: unexpected
```

```vn deployment
fn main() { stage s : delay; server { run s (cost(s, 2)); } }
```

```vn error
fn main() { x }
// error: expected
```

```vn
stage t : delay; ...
```

```python
not checked
```

```vn workload
workload { arrive poisson (2); session { turn; } }
```

```vn deployment error
fn main() { stage s : fifo; server { run s (cost(s, 1)); } }
// error: the server needs a workload to run
```
"""


def test_blocks_pair_and_state_their_faults(tmp_path):
    path = tmp_path / "doc.md"
    path.write_text(BLOCKS, encoding="utf-8")
    checks = block_checks(path)
    got = [(c.where.split(" ")[0].split("/")[-1], c.label, c.workload is not None, c.errors,
            c.fault is not None) for c in checks]
    assert got == [
        ("doc.md:7", "`vn workload`", True, None, False),
        ("doc.md:11", "`vn workload error`", True, ["unexpected"], False),
        ("doc.md:20", "`vn error`", False, ["expected"], False),
        ("doc.md:25", "`vn`", False, None, True),
        ("doc.md:33", "`vn workload`", True, None, False),
        ("doc.md:37", "`vn deployment error`", False, ["the server needs a workload to run"], False),
    ]
    # The second deployment pairs with the workload after the sketch and the Python block.
    assert "stage s : delay;" in checks[4].source
    assert "(with the deployment at" in checks[4].where and checks[4].where.endswith(":16)")
    # Each check does what it says: the good ones compile, the failing ones fail with their text.
    for check in checks:
        if check.fault is None:
            verify(check)
    with pytest.raises(AssertionError, match="holds a `...` placeholder"):
        verify(checks[3])
    # A block whose message differs from its `// error:` line is named with the message.
    wrong = Check("doc.md:9", "`vn error`", "fn main() { x }\n", errors=["no such text"])
    with pytest.raises(AssertionError, match="doc.md:9: the `vn error` block fails, but its message lacks"):
        verify(wrong)
    compiles = Check("doc.md:9", "`vn workload error`", checks[0].source, workload=checks[0].workload, errors=["x"])
    with pytest.raises(pytest.fail.Exception, match="doc.md:9: the `vn workload error` block compiles, but must fail"):
        verify(compiles)


# ---- Links ------------------------------------------------------------------------------------

def relative_links():
    found = []
    for path in markdown_files():
        for target in LINK.findall(path.read_text(encoding="utf-8")):
            if re.match(r"^[a-z]+:", target) or target.startswith("#"):
                continue
            found.append((rel(path), target.split("#", 1)[0]))
    return sorted(set(found))


@pytest.mark.parametrize("doc, target", relative_links(), ids=str)
def test_every_relative_link_leads_to_a_file(doc, target):
    assert ((REPO / doc).parent / target).exists(), f"{doc} links to {target}, which does not exist"


# ---- The report -------------------------------------------------------------------------------

# The lists of the report whose JSON keys are the names the program gives (observations, gauges).
NAMED_BY_PROGRAM = {"observes", "gauges"}


def report_keys(value, field="the report", found=None, named=False):
    """Every key of a report's JSON value with the field it is found in; the keys of an object
    keyed by the program's names (`named`) are skipped, their rows walked."""
    found = {} if found is None else found
    if isinstance(value, dict):
        for key, item in value.items():
            if named:
                report_keys(item, field, found)
            else:
                found.setdefault(key, field)
                report_keys(item, key, found, named=key in NAMED_BY_PROGRAM)
    elif isinstance(value, list):
        for item in value:
            report_keys(item, field, found)
    return found


def code_spans(path):
    """The inline code spans of a Markdown file, outside its code blocks."""
    text, fenced = [], False
    for line in path.read_text(encoding="utf-8").split("\n"):
        if FENCE.match(line):
            fenced = not fenced
        elif not fenced:
            text.append(line)
    return {span.strip() for _, span in re.findall(r"(`+)(.+?)\1", " ".join(text))}


@pytest.fixture(scope="module")
def reports():
    """Reports of the examples and of fixtures that fill every list: stages of every kind and
    families, pools with a prefix cache and one whose queue asks beyond its cap, claims, gauges,
    observations and client latencies."""
    examples = REPO / "examples"
    programs = [zuveve.compile(examples / "replicas.json"), zuveve.compile(DATA / "chat.json"),
                zuveve.compile(REPO / "bench" / "engine.json", arrivals=200)]
    for name in ["chat", "disagg", "router", "trace"]:
        programs.append(zuveve.compile(examples / name / "deployment.vn", workload=examples / name / "workload.vn",
                                       horizon=60.0))
    reports = [zuveve.run(p) for p in programs]
    try:
        from test_report_fields import over_cap_program
    except pytest.skip.Exception:
        over_cap_program = None
    if over_cap_program:
        reports.append(zuveve.run(over_cap_program(DATA)))
    return [json.loads(r.json()) for r in reports]


def test_every_key_of_the_report_json_is_in_the_report_document(reports):
    keys = {}
    for written in reports:
        report_keys(written, found=keys)
    # The runs fill what the document must explain: client latencies, claims, gauges, over-cap
    # queues, step stages and families.
    assert {"ttft", "tpot", "response", "checked", "over_cap", "iterations", "index"} <= set(keys)
    path = DOCS / "report.md"
    assert path.is_file(), "docs/report.md is missing: it documents every figure of the report"
    spans = code_spans(path)
    missing = [f"`{key}` (in {field})" for key, field in sorted(keys.items()) if key not in spans]
    assert not missing, "docs/report.md does not name in backquotes the report's keys " + ", ".join(missing)


def test_every_field_and_word_of_the_report_classes_is_in_the_report_document():
    hooks = pytest.importorskip("zuveve_test_hooks")
    path = DOCS / "report.md"
    assert path.is_file(), "docs/report.md is missing: it documents every figure of the report"
    spans = code_spans(path)
    wanted = {}
    # Every field the report's description shows, in JSON or in Python.
    for cls, fields in hooks.report_fields().items():
        for field in fields:
            if field["json"] or field["python"]:
                wanted.setdefault(field["name"], f"a field of {cls}")
    # The words a claim's `kind` and `result` take, as their docstrings list them.
    for attribute in ["kind", "result"]:
        doc = getattr(zuveve.Claim, attribute).__doc__
        words = re.findall(r"`([a-z_]+)`", doc)
        assert words, f"Claim.{attribute}'s docstring lists no words"
        for word in words:
            wanted.setdefault(word, f"a value of Claim.{attribute}")
    missing = [f"`{name}` ({what})" for name, what in sorted(wanted.items()) if name not in spans]
    assert not missing, "docs/report.md does not name in backquotes " + ", ".join(missing)


# ---- Built-in attributes ----------------------------------------------------------------------

def test_every_built_in_attribute_is_in_the_attributes_document():
    # The built-in attributes are the ones the IR gives a slot field of its own (`slot_new`, …).
    ir = json.loads(zuveve.compile(REPO / "examples" / "replicas.json").to_json())
    built_in = sorted(ir["attrs"][slot] for key, slot in ir.items() if key.startswith("slot_"))
    assert "turn_no" in built_in and "forced" in built_in
    path = DOCS / "api" / "attributes.md"
    assert path.is_file(), "docs/api/attributes.md is missing: it documents the built-in attributes"
    spans = code_spans(path)
    missing = [f"`{name}`" for name in built_in if name not in spans]
    assert not missing, "docs/api/attributes.md does not name in backquotes the built-in attributes " + ", ".join(missing)


# ---- The examples show their point -------------------------------------------------------------

def example_pair(path, marker):
    """The deployment block of a document that holds `marker`, and the workload block after it."""
    blocks = [(info.split(), text) for _, info, text in fenced_blocks(path)]
    for i, (words, text) in enumerate(blocks):
        if words[:2] == ["vn", "deployment"] and marker in text:
            workload = next(t for w, t in blocks[i + 1:] if w[:2] == ["vn", "workload"])
            return text, workload
    pytest.fail(f"{rel(path)} has no deployment block holding `{marker}`")


def test_the_family_example_serves_on_every_member():
    deployment, workload = example_pair(DOCS / "design" / "engine-device.md", "queue Q[2] : agg")
    report = zuveve.run(zuveve.compile(source=deployment, workload_source=workload, horizon=600.0))
    members = report.stages_named("Q")
    assert [s.index for s in members] == [0, 1]
    assert all(s.utilization > 0 and s.completed > 0 for s in members)
    # the first member wins a tie, and the second still takes a good share
    assert members[0].completed > members[1].completed > members[0].completed / 4


def test_the_tier_example_caches_the_answer_for_the_next_turn():
    deployment, _ = example_pair(DOCS / "design" / "scheduler-worker.md", "connector host {")
    # A first prompt of 500 tokens, answered with 100: the second turn's prompt starts with those
    # 600 tokens, of which the cache keeps whole blocks of 16.
    workload = ("workload { arrive batch (1); init { set hist = 0; }"
                " turn { set new = turn_no == 1 ? 500 : 50; set out = 100; }"
                " send (p: hist + new, o: out); session { turn; set hist = hist + new + out; turn; } }")
    report = zuveve.run(zuveve.compile(source=deployment, workload_source=workload, horizon=100.0))
    assert report.observes["llm.reused"].samples == [0, 592]
    # cut to the prompt, the cache would keep 500 of the 600, and the next turn reuse 496
    prompt_only = deployment.replace("prefix (serial: request.input + request.output)", "prefix (serial: request.input)")
    assert prompt_only != deployment
    report = zuveve.run(zuveve.compile(source=prompt_only, workload_source=workload, horizon=100.0))
    assert report.observes["llm.reused"].samples == [0, 496]


def test_the_chunked_prefill_gate_stops_admissions_at_its_mark():
    deployment, _ = example_pair(DOCS / "design" / "scheduler-worker.md", "state iterations = 0;")
    # Many long prompts at once, each answered with one token, so that the KV in use is the
    # prefilling requests'. The gate is read before each admission, and one admission adds at
    # most 8000 + 64 tokens: the KV never passes 20000 + 8064 (in blocks of 16).
    watched = deployment.replace("  server (p, hidden o)", "  gauge kv_used = used(kv);\n  server (p, hidden o)")
    assert watched != deployment
    workload = ("workload { arrive batch (100); turn { set p = floor(~uniform(6000, 8000)); set o = 1; }"
                " send (p, o); session { turn; } }")
    report = zuveve.run(zuveve.compile(source=watched, workload_source=workload, horizon=200.0))
    assert report.gauges["kv_used"].max == 27632
    # the same test read once per iteration, in an `if`, lets admission run on past the mark
    once = watched.replace(
        "admit waiting while (running.preempted == 0 && running.kv_prefill < 20000) each at most (256)",
        "if (running.kv_prefill < 20000) { admit waiting while (running.preempted == 0) each at most (256)")
    once = once.replace("(request.input + 64);\n      set iterations", "(request.input + 64); }\n      set iterations")
    assert once.count("if (running.kv_prefill") == 1 and once.count("64); }") == 1
    report = zuveve.run(zuveve.compile(source=once, workload_source=workload, horizon=200.0))
    assert report.gauges["kv_used"].max == 72448
    # without the memory test, admission runs on to the token budget, far past the mark
    ungated = watched.replace(" && running.kv_prefill < 20000", "")
    assert ungated != watched
    report = zuveve.run(zuveve.compile(source=ungated, workload_source=workload, horizon=200.0))
    assert report.gauges["kv_used"].max > 40000


def test_the_loss_system_refuses_the_share_erlangs_formula_gives():
    deployment, workload = example_pair(DOCS / "language.md", "stage lines : fifo(4)")
    lines, offered = 4, 3.0
    assert "arrive poisson (3)" in workload and "~exp(1)" in deployment
    terms = [offered ** k / math.factorial(k) for k in range(lines + 1)]
    blocked = terms[-1] / sum(terms)
    text = " ".join((DOCS / "language.md").read_text(encoding="utf-8").split())
    assert f"is about {blocked:.3f}" in text
    report = zuveve.run(zuveve.compile(source=deployment, workload_source=workload, horizon=20000.0,
                                       warmup=100.0, seed=1))
    lost = report.observes["lost"]
    assert lost.count > 50000
    assert abs(lost.mean - blocked) < 3 * lost.ci, (lost.mean, lost.ci, blocked)
    # without the refusal every call is served, and nothing is counted lost
    served = deployment.replace("busy(lines) >= 4", "busy(lines) >= 5")
    assert served != deployment
    report = zuveve.run(zuveve.compile(source=served, workload_source=workload, horizon=2000.0, seed=1))
    assert report.observes["lost"].mean == 0


def test_the_readme_latex_document_compiles_a_drawing(tmp_path):
    readme = (REPO / "README.md").read_text(encoding="utf-8")
    document = next(text for _, info, text in fenced_blocks(REPO / "README.md") if info == "latex")
    assert "build/cli/vorn draw examples/replicas.json --out replicas.tikz" in readme
    pdflatex = shutil.which("pdflatex")
    if pdflatex is None:
        pytest.fail("`pdflatex` is missing: scripts/setup installs it (Debian texlive-latex-base)")
    (tmp_path / "replicas.tikz").write_text(zuveve.draw(str(REPO / "examples" / "replicas.json")),
                                            encoding="utf-8")
    (tmp_path / "figure.tex").write_text(document, encoding="utf-8")
    run = subprocess.run([pdflatex, "-interaction=nonstopmode", "-halt-on-error", "figure.tex"],
                         cwd=tmp_path, capture_output=True, text=True, timeout=300)
    log = (tmp_path / "figure.log").read_text(encoding="latin-1")
    assert run.returncode == 0, log[-3000:]
    assert "Missing character" not in log
    assert "Output written on figure.pdf (1 page" in log


# ---- The messages the documents quote are the system's own ----------------------------------------

def quoted(path, start):
    """The text between double quotes that a document's prose opens with `start`, its lines joined."""
    text = " ".join(path.read_text(encoding="utf-8").split())
    found = re.findall(r'"(' + re.escape(start) + r'[^"]*)"', text)
    assert found, f"{rel(path)} quotes no message starting {start!r}"
    return found


def test_the_range_message_the_reference_quotes_is_the_modules():
    with pytest.raises(OverflowError) as err:
        zuveve.Rng(1).range_u32(0, 2**32)
    assert quoted(DOCS / "api" / "python.md", "range_u32() argument") == [str(err.value)]


def test_the_missing_horizon_messages_the_documents_quote_are_the_systems():
    deployment, workload = REPO / "examples" / "chat" / "deployment.vn", REPO / "examples" / "chat" / "workload.vn"
    with pytest.raises(ValueError) as err:
        zuveve.compile(deployment, workload=workload)
    module = str(err.value)
    status, out, tool_err = vorn("run", deployment, "--workload", workload)
    assert status == 1 and out == ""
    for path in (REPO / "README.md", DOCS / "api" / "python.md"):
        for message in quoted(path, "no horizon: "):
            assert message in module or message in tool_err, (rel(path), message, module, tool_err)
    readme = quoted(REPO / "README.md", "no horizon: ")
    assert any(m in tool_err for m in readme) and any(m in module for m in readme)
    assert "Overrides" not in tool_err and "compile()" not in tool_err


# ---- The Python reference's examples run ---------------------------------------------------------

def python_blocks():
    path = DOCS / "api" / "python.md"
    return [(f"{rel(path)}:{line}", text) for line, info, text in fenced_blocks(path) if info.split()[:1] == ["python"]]


def test_the_python_reference_has_examples():
    assert len(python_blocks()) >= 5


@pytest.mark.parametrize("where, text", python_blocks(), ids=lambda v: v if v.startswith("docs/") else "")
def test_every_python_example_of_the_reference_runs(where, text, monkeypatch, capsys):
    # The examples name the repository's files from its root, as the document says.
    monkeypatch.chdir(REPO)
    exec(compile(text, where, "exec"), {"__name__": "example"})


def test_the_taking_example_makes_the_figures_it_states():
    deployment, workload = example_pair(DOCS / "language.md", "preempt lifo;")
    text = (DOCS / "language.md").read_text(encoding="utf-8")
    paragraph = text[text.index("The pair below is overloaded"):text.index(deployment)]
    paragraph = " ".join(paragraph.split())
    bare = "taking kv (request.input);"
    assert deployment.count(bare) == 1

    def figures(source):
        report = zuveve.run(zuveve.compile(source=source, workload_source=workload, horizon=100.0, seed=1))
        kv = report.pool("kv")
        return kv.preemptions, kv.admissions, report.client["response"].count

    ahead = deployment.replace(bare, "taking kv (request.input + 256);")
    for source in [deployment, ahead]:
        stated = "makes {:,} preemptions and {:,} admissions and answers {:,} requests".format(*figures(source))
        assert stated in paragraph, f"docs/language.md does not say: {stated}"
    assert f"`tokens cap 2048` makes {figures(deployment.replace('tokens cap 4096', 'tokens cap 2048'))[0]:,} " \
           f"preemptions" in paragraph
    worker = "forward (0.003 + batch.tokens * 0.00003)"
    assert deployment.count(worker) == 1
    other = [figures(d.replace(worker, "forward (0.005 + batch.tokens * 0.00002)")) for d in [ahead, deployment]]
    stated = "the room taken ahead makes {:,} preemptions where the bare prompt makes {:,}, and answers {:,} " \
             "requests against {:,}".format(other[0][0], other[1][0], other[0][2], other[1][2])
    assert stated in paragraph, f"docs/language.md does not say: {stated}"
