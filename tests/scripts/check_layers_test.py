"""The layer check: today's tree passes it, and a fixture tree with upward includes is refused
with one line per include that runs upward."""

import pathlib
import subprocess
import sys
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
CHECK = ROOT / "scripts" / "check_layers"
FIXTURE = ROOT / "tests" / "data" / "layers" / "src"


def check(src):
    return subprocess.run([sys.executable, str(CHECK), str(src)], capture_output=True, text=True)


class CheckLayers(unittest.TestCase):
    def test_the_source_tree_includes_only_downward(self):
        result = check(ROOT / "src")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_refuses_each_upward_include_and_nothing_else(self):
        result = check(FIXTURE)
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertEqual(
            result.stdout.splitlines(),
            [
                'frontend/parse.cpp:3: frontend includes "engine/run.hpp" from engine, a layer above or beside it',
                'ir/json/codec.cpp:3: ir includes "engine/run.hpp" from engine, a layer above or beside it',
                "check_layers: 2 include(s) against the layers",
            ],
        )

    def test_refuses_a_file_outside_the_layers(self):
        result = check(FIXTURE.parent / "stray")
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertIn("cli/main.cpp: lies outside the layers", result.stdout)
        self.assertIn('lib/entry.cpp:2: includes "tests/helper.hpp", which lies outside the layers', result.stdout)

    def test_a_missing_folder_is_an_error_not_a_pass(self):
        result = check(FIXTURE / "absent")
        self.assertEqual(result.returncode, 2)


if __name__ == "__main__":
    unittest.main()
