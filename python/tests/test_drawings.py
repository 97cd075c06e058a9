"""The drawing checks: the sample drawings and the laid-out drawings of small programs that the
C++ view suite writes into the build tree, and the examples drawn here through `zuveve.draw`,
parse as SVG of the expected structure, render to images, and compile as TikZ pictures.

scripts/test names the folder in VORN_DRAWINGS_DIR. The tools are Debian's librsvg2-bin
(rsvg-convert), texlive-latex-base with texlive-pictures (pdflatex with TikZ) and poppler-utils
(pdftoppm), which scripts/setup installs; a missing tool fails the checks. The images stay in the
folder for a person to look at: NAME.svg.png per drawing, tikz/page-N.png per TikZ picture.
"""

import os
import pathlib
import re
import shutil
import struct
import subprocess
import xml.etree.ElementTree as ET
import zlib

import pytest

import zuveve

from conftest import REPO

# Figures made by hand, figures laid out from programs (both written by the view suite), and the
# examples, drawn by the module.
HAND_MADE = ["empty", "pipeline", "catalogue", "escapes"]
LAID_OUT = ["chain", "decision_loop", "pools", "stack", "engine_after_if"]
EXAMPLES = {f"example-{p.stem}": p for p in sorted((REPO / "examples").glob("*.json"))}
SAMPLES = HAND_MADE + LAID_OUT + list(EXAMPLES)
SVG_NS = "{http://www.w3.org/2000/svg}"
ROLES = [
    "bg", "solid", "cached", "instance", "frame", "server", "enclosure",
    "station", "cell", "rail", "flow", "back", "poster", "relation",
]
# Attributes that hold coordinates, lengths and radii, and so numbers in the drawings' form:
# an optional minus, integer digits, and one or two decimals without a trailing zero.
GEOMETRY = {"x", "y", "width", "height", "rx", "ry", "cx", "cy", "r"}
NUMBER = re.compile(r"-?(0|[1-9][0-9]*)(\.[0-9]?[1-9])?")
TOOLS = {
    "rsvg-convert": "librsvg2-bin",
    "pdflatex": "texlive-latex-base",
    "pdftoppm": "poppler-utils",
}


@pytest.fixture(scope="module")
def drawings():
    folder = os.environ.get("VORN_DRAWINGS_DIR")
    if not folder:
        pytest.fail("VORN_DRAWINGS_DIR is not set: run the tests through scripts/test")
    path = pathlib.Path(folder)
    for name, source in EXAMPLES.items():
        for ext in ("svg", "tikz"):
            (path / f"{name}.{ext}").write_text(zuveve.draw(source, format=ext), encoding="utf-8")
    for name in SAMPLES:
        for ext in ("svg", "tikz"):
            if not (path / f"{name}.{ext}").is_file():
                pytest.fail(f"{path / f'{name}.{ext}'} is missing: the view suite writes it under ctest")
    return path


def tool(name):
    found = shutil.which(name)
    if not found:
        pytest.fail(f"`{name}` is missing: scripts/setup installs it (Debian {TOOLS[name]})")
    return found


def png_pixels(path):
    """Width, height and the rows of an 8-bit, non-interlaced grey, RGB or RGBA PNG, each row a
    list of pixel brightnesses (0 black to 255 white, the mean of the colour channels)."""
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", path
    pos, idat, header = 8, b"", None
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    assert depth == 8 and colour in (0, 2, 6) and interlace == 0, (path, header)
    bpp = {0: 1, 2: 3, 6: 4}[colour]
    channels = 1 if colour == 0 else 3
    raw, stride, rows, prev = zlib.decompress(idat), width * bpp, [], bytearray(width * bpp)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - bpp] if i >= bpp else 0
            up, corner = prev[i], prev[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 255
        rows.append([sum(line[x * bpp:x * bpp + channels]) // channels for x in range(width)])
        prev = line
    return width, height, rows


def dark_pixels(rows):
    """Pixels dark enough to be lines or letters on the light background."""
    return sum(1 for row in rows for v in row if v < 140)


def numbers_of(value):
    return [n for n in re.split(r"[\s,MLAZz]+", value) if n]


@pytest.mark.parametrize("name", SAMPLES)
def test_svg_structure(drawings, name):
    text = (drawings / f"{name}.svg").read_text(encoding="utf-8")
    root = ET.fromstring(text)
    assert root.tag == f"{SVG_NS}svg"
    width, height = root.get("width"), root.get("height")
    assert NUMBER.fullmatch(width) and NUMBER.fullmatch(height)
    assert root.get("viewBox") == f"0 0 {width} {height}"

    markers = root.findall(f".//{SVG_NS}marker")
    assert [m.get("id") for m in markers] == ["a"]

    style = root.find(f"{SVG_NS}style").text
    role_lines = re.findall(r"^    \.([a-z]+) \{ [^}]+ \}$", style, re.M)
    assert role_lines == ROLES

    nodes, references = set(), []
    for element in root.iter():
        for key, value in element.attrib.items():
            if key in GEOMETRY:
                assert NUMBER.fullmatch(value), (name, element.tag, key, value)
            elif key in ("d", "points") and element.get("fill") != "context-stroke":
                for n in numbers_of(value):
                    assert NUMBER.fullmatch(n), (name, element.tag, key, value)
        if "data-node" in element.attrib:
            nodes.add(element.get("data-node"))
        for key in ("data-from", "data-to"):
            if key in element.attrib:
                references.append(element.get(key))
        if "data-nodes" in element.attrib:
            references.extend(element.get("data-nodes").split(" "))
    for ref in references:
        assert ref == "#client" or ref in nodes, (name, ref, sorted(nodes))
    if name in ("pipeline", "escapes"):
        assert nodes and references


def test_svg_structure_names_what_the_samples_hold(drawings):
    roles = set()
    for name in ("pipeline", "catalogue"):
        root = ET.parse(drawings / f"{name}.svg").getroot()
        roles |= {e.get("data-role") for e in root.iter() if e.get("data-role")}
    assert {"arrival", "exit", "flow", "reply", "bracket", "instance", "server",
            "queue", "drum", "tick", "decision", "client", "gateway", "budget"} <= roles
    escaped = ET.parse(drawings / "escapes.svg").getroot()
    assert escaped.find(f"{SVG_NS}title").text == 'a<b & "c" > d'
    assert {e.get("data-node") for e in escaped.iter() if e.get("data-node")} == {"a&b", 'q"1'}
    assert {e.get("data-pool") for e in escaped.iter() if e.get("data-pool")} == {'<pool>&"x"'}


@pytest.mark.parametrize("name", SAMPLES)
def test_svg_renders_at_the_figure_size(drawings, name):
    source = drawings / f"{name}.svg"
    image = drawings / f"{name}.svg.png"
    subprocess.run([tool("rsvg-convert"), "-o", str(image), str(source)], check=True)
    root = ET.parse(source).getroot()
    width, height, rows = png_pixels(image)
    assert abs(width - float(root.get("width"))) < 1 and abs(height - float(root.get("height"))) < 1
    if name != "empty":
        assert dark_pixels(rows) > 200, f"{image} shows hardly any lines or letters"


PREAMBLE = r"""\documentclass{article}
\usepackage{tikz}
\DeclareUnicodeCharacter{2192}{\ensuremath{\rightarrow}}
\DeclareUnicodeCharacter{00B7}{\ensuremath{\cdot}}
\DeclareUnicodeCharacter{2026}{\ensuremath{\ldots}}
% Each picture on a page of its own size, its top-left corner at the page's.
\hoffset=-1in \voffset=-1in
\newsavebox\drawingbox
\newcommand\drawing[1]{\sbox\drawingbox{\input{#1}}%
  \pdfpagewidth=\wd\drawingbox \pdfpageheight=\dimexpr\ht\drawingbox+\dp\drawingbox\relax
  \shipout\box\drawingbox}
\begin{document}
"""


def test_tikz_pictures_compile(drawings):
    out = drawings / "tikz"
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir()
    body = "".join(f"\\drawing{{{drawings / name}.tikz}}\n" for name in SAMPLES)
    (out / "drawings.tex").write_text(PREAMBLE + body + "\\end{document}\n", encoding="utf-8")
    run = subprocess.run(
        [tool("pdflatex"), "-interaction=nonstopmode", "-halt-on-error", "drawings.tex"],
        cwd=out, capture_output=True, text=True)
    log = (out / "drawings.log").read_text(encoding="latin-1")
    assert run.returncode == 0, log[-3000:]
    # A character the fonts lack is only a warning to TeX; here it is a fault.
    assert "Missing character" not in log
    assert f"Output written on drawings.pdf ({len(SAMPLES)} pages" in log

    subprocess.run([tool("pdftoppm"), "-png", "-gray", "-r", "72", "drawings.pdf", "page"], cwd=out, check=True)
    pages = sorted(out.glob("page-*.png"))
    assert len(pages) == len(SAMPLES)
    for page, name in zip(pages, SAMPLES):
        width, height, rows = png_pixels(page)
        if name != "empty":
            svg = ET.parse(drawings / f"{name}.svg").getroot()
            # A picture's page is its bounding box, the drawn part of the figure: the figure's size
            # less its right and bottom margin of 28 and the hand-made samples' top and left
            # margins of 20 or so (a laid-out drawing starts 28 from the left and some 45 from the
            # top), at about one pixel per point.
            fig_w, fig_h = float(svg.get("width")), float(svg.get("height"))
            slack = 70 if name in HAND_MADE else 100
            assert fig_w - slack <= width <= fig_w + 2 and fig_h - slack <= height <= fig_h + 2
            assert dark_pixels(rows) > 200, f"{page} shows hardly any lines or letters"
