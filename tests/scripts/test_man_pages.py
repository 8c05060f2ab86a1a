"""The hand-written manual pages: groff finds nothing to warn about, and each names every option that
its program's --help lists. groff can warn and still exit 0, so any output on standard error fails."""
import os
import pathlib
import re
import subprocess
import tempfile
import unittest

SOURCE = pathlib.Path(os.environ.get("ZEL_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
PAGES = [SOURCE / "docs" / "zel-io.1", SOURCE / "docs" / "zel-sim.1"]


def Lint(page):
    """groff's complaints about a page, empty when there are none."""
    result = subprocess.run(["groff", "-man", "-ww", "-z", str(page)], capture_output=True, text=True,
                            timeout=60)
    return result.stderr + ("" if result.returncode == 0 else f"groff exited {result.returncode}\n")


def PageOptions(page):
    """The options a page names, with roff's \\- turned back into -."""
    text = page.read_text().replace("\\-", "-")
    return set(re.findall(r"(?<![\w-])--[a-z][a-z0-9-]*", text))


def HelpOptions(program):
    result = subprocess.run([program, "--help"], capture_output=True, text=True, timeout=60)
    if result.returncode != 0:
        return None
    return set(re.findall(r"(?<![\w-])--[a-z][a-z0-9-]*", result.stdout))


class ManPages(unittest.TestCase):
    def test_pages_lint_clean(self):
        for page in PAGES:
            with self.subTest(page=page.name):
                self.assertEqual(Lint(page), "")

    def test_lint_reports_a_warning_that_groff_exits_0_for(self):
        # A page that renders, with a macro groff does not know: a warning on standard error, status 0.
        with tempfile.NamedTemporaryFile("w", suffix=".1") as page:
            page.write('.TH X 1 2026-12-31 "x" "x"\n.SH NAME\nx \\- y\n.XY not a macro\n')
            page.flush()
            self.assertIn("XY", Lint(page.name))

    def test_pages_name_every_option_of_the_help(self):
        for env, page in (("ZEL_SIM", PAGES[1]), ("ZEL_IO", PAGES[0])):
            program = os.environ.get(env)
            with self.subTest(page=page.name):
                if not program:
                    self.skipTest(f"{env} names no built program")
                listed = HelpOptions(program)
                if listed is None:
                    self.skipTest(f"{program} --help fails: no usage text to compare")
                self.assertTrue(listed, f"{program} --help names no option")
                self.assertEqual(listed - PageOptions(page), set())


if __name__ == "__main__":
    unittest.main()
