#!/usr/bin/env python3
"""The layer check on the tree, and against faults put into a copy of it.

  scripts/check-agent-layers_test.py [SOURCE_DIR]

First the check runs on SOURCE_DIR itself and must pass (its faults are shown
as they are). Then the .cpp and .hpp files under SOURCE_DIR/cli are copied into
a temporary folder, one change at a time is made there (an include added, a
file added) and the check runs on the copy: each fault must fail the check and
name the offending file, line and include; each change the layers allow must
pass.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "check-agent-layers")
SOURCE_DIR = os.path.join(HERE, "..")

# (file, line added at its end, what the fault says, or None when it passes).
# A file that doesn't exist is made with that one line.
CASES = [
    ("cli/tui/draw/buffer.cpp", '#include "cli/session/state.hpp"',
     "includes cli/session/state.hpp: cli/session stands above cli/tui"),
    ("cli/tui/draw/buffer.cpp", '#include "cli/tui/live/live_view.hpp"',
     "includes cli/tui/live/live_view.hpp: cli/tui/live (floor 4) is not below cli/tui/draw (floor 1)"),
    ("cli/tui/term/term.cpp", '#include "cli/tui/markdown/markdown.hpp"',
     "cli/tui/markdown (floor 2) is not below cli/tui/term (floor 2)"),
    ("cli/tui/markdown/code.cpp", '#include "cli/agent/turn/event.hpp"',
     "includes cli/agent/turn/event.hpp: of cli/tui only agents, live, transcript, tree, watch include cli/agent, "
     "not cli/tui/markdown"),
    ("cli/agent/tools/walk.cpp", '#include "cli/tui/draw/text.hpp"',
     "includes cli/tui/draw/text.hpp: cli/tui stands above cli/agent"),
    ("cli/agent/tools/walk.cpp", '#include "cli/agent/turn/state.hpp"',
     "cli/agent/turn (floor 4) is not below cli/agent/tools (floor 1)"),
    ("cli/session/state.cpp", '#include "cli/app/code/session_config.hpp"',
     "includes cli/app/code/session_config.hpp: cli/ outside the checked libraries"),
    ("cli/tui/draw/draw_test.cpp", '#include "cli/session/state.hpp"',
     "includes cli/session/state.hpp: cli/session stands above cli/tui"),
    ("cli/tui/draw/buffer.cpp", '#include "testing/run.hpp"',
     "includes testing/run.hpp, a test helper, outside a test"),
    ("cli/tui/loose.cpp", '#include "cli/tui/draw/text.hpp"',
     "cli/tui keeps no files at its top, but has cli/tui/loose.cpp"),
    ("cli/tui/extra/extra.cpp", '#include "cli/tui/draw/text.hpp"',
     "cli/tui/extra has no floor in the layers of cli/tui"),
    # What the layers allow.
    ("cli/tui/draw/draw_test.cpp", '#include "cli/tui/live/live_view.hpp"', None),
    ("cli/tui/transcript/transcript.cpp", '#include "cli/agent/turn/event.hpp"', None),
    ("cli/tui/live/live_view.cpp", '#include "cli/tui/transcript/transcript.hpp"', None),
    ("cli/session/worker/worker.cpp", '#include "cli/tui/live/live_view.hpp"', None),
    ("cli/session/state.cpp", '#include "cli/session/worker/worker.hpp"', None),
]


class LayerCheck(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="layers-")
        cls.root = cls.tmp.name
        cli = os.path.join(SOURCE_DIR, "cli")
        for folder, _, files in os.walk(cli):
            for name in files:
                if name.endswith((".cpp", ".hpp")):
                    src = os.path.join(folder, name)
                    dst = os.path.join(cls.root, os.path.relpath(src, SOURCE_DIR))
                    os.makedirs(os.path.dirname(dst), exist_ok=True)
                    shutil.copyfile(src, dst)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def run_check(self, source_dir=None):
        return subprocess.run([CHECK, source_dir or self.root], capture_output=True, text=True, timeout=120)

    def test_the_tree_passes(self):
        result = self.run_check(SOURCE_DIR)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("no include goes up", result.stdout)
        print(result.stdout, end="", file=sys.stderr)

    def test_each_change(self):
        if self.run_check().returncode != 0:
            self.skipTest("the tree has faults of its own (test_the_tree_passes names them)")
        for rel, line, fault in CASES:
            with self.subTest(file=rel, line=line):
                path = os.path.join(self.root, rel)
                existed = os.path.exists(path)
                before = None
                if existed:
                    with open(path, encoding="utf-8") as f:
                        before = f.read()
                try:
                    if existed:
                        text = before if before.endswith("\n") else before + "\n"
                    else:
                        os.makedirs(os.path.dirname(path), exist_ok=True)
                        text = ""
                    number = text.count("\n") + 1
                    with open(path, "w", encoding="utf-8") as f:
                        f.write(text + line + "\n")
                    result = self.run_check()
                finally:
                    if existed:
                        with open(path, "w", encoding="utf-8") as f:
                            f.write(before)
                    else:
                        os.remove(path)
                        if not os.listdir(os.path.dirname(path)):
                            os.rmdir(os.path.dirname(path))
                if fault is None:
                    self.assertEqual(result.returncode, 0, result.stderr)
                    continue
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(fault, result.stderr)
                if "includes" in fault:
                    self.assertIn(f"{rel}:{number} includes", result.stderr)
                self.assertIn("1 include fault ", result.stderr)


if __name__ == "__main__":
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        SOURCE_DIR = sys.argv.pop(1)
    unittest.main(verbosity=1)
