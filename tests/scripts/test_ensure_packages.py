"""scripts/ensure-packages against fake dpkg-query, dpkg, apt-get, sudo and id: no real package is touched.

The fakes are the only programs on PATH, so a call the script makes to anything else fails the run.
Each fake appends its command line to calls.log.
"""
import os
import pathlib
import shutil
import subprocess
import tempfile
import textwrap
import unittest

SOURCE = pathlib.Path(os.environ.get("ZEL_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2]))
SCRIPT = SOURCE / "scripts" / "ensure-packages"
BASH = shutil.which("bash")

LIST = textwrap.dedent("""\
    # a note
    [build]
    cmake
    g++            # the compiler
    [check]
    clang wine     # two on one line
    [check e2e.test_plot]
    chromium
    [arm64]
    qemu-user
    libgcrypt20:arm64 libgtest-dev:arm64

    [other]
    never-wanted
    """)

FAKES = {
    # Installed packages are named in FAKE_INSTALLED; the status query must ask for db:Status-Abbrev.
    "dpkg-query": r"""
        echo "dpkg-query $*" >>"$LOG"
        [ "$1" = -W ] && [ "$2" = '-f=${db:Status-Abbrev}' ] || { echo "bad query: $*" >&2; exit 64; }
        for p in $FAKE_INSTALLED; do [ "$p" = "$3" ] && { printf 'ii '; exit 0; }; done
        for p in $FAKE_REMOVED; do [ "$p" = "$3" ] && { printf 'rc '; exit 0; }; done
        echo "dpkg-query: no packages found matching $3" >&2
        exit 1
        """,
    # The machine's architecture is amd64; the ones added before are named in FAKE_FOREIGN.
    "dpkg": r"""
        echo "dpkg $* (uid $FAKE_EFFECTIVE_UID)" >>"$LOG"
        case "$1" in
          --print-architecture) echo amd64 ;;
          --print-foreign-architectures) for a in $FAKE_FOREIGN; do echo "$a"; done ;;
          --add-architecture) [ "$FAKE_EFFECTIVE_UID" = 0 ] || { echo "dpkg: requested operation requires superuser privilege" >&2; exit 2; } ;;
          *) echo "bad dpkg call: $*" >&2; exit 64 ;;
        esac
        """,
    "apt-get": r"""
        echo "apt-get $* (uid $FAKE_EFFECTIVE_UID)" >>"$LOG"
        if [ -n "${FAKE_APT_FAIL-}" ]; then echo "E: Unable to locate package $FAKE_APT_FAIL" >&2; exit 100; fi
        """,
    "sudo": r"""
        echo "sudo $*" >>"$LOG"
        export FAKE_EFFECTIVE_UID=0
        exec "$@"
        """,
    "id": r"""
        [ "$1" = -u ] || exit 64
        echo "$FAKE_UID"
        """,
}


ARM64 = ["qemu-user", "libgcrypt20:arm64", "libgtest-dev:arm64"]


class EnsurePackages(unittest.TestCase):
    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="zel-ensure-"))
        self.addCleanup(shutil.rmtree, self.dir)
        self.bin = self.dir / "bin"
        self.bin.mkdir()
        self.log = self.dir / "calls.log"
        self.log.touch()
        self.list = self.dir / "packages.txt"
        self.list.write_text(LIST)

    def fake(self, *names):
        for name in names:
            path = self.bin / name
            path.write_text("#!" + BASH + "\n" + textwrap.dedent(FAKES[name]))
            path.chmod(0o755)

    def run_script(self, mode, uid=1000, installed=(), removed=(), apt_fail=None, package_list=None, foreign=()):
        env = {
            "PATH": str(self.bin),
            "LOG": str(self.log),
            "ZEL_PACKAGE_LIST": str(package_list or self.list),
            "FAKE_UID": str(uid),
            "FAKE_EFFECTIVE_UID": str(uid),
            "FAKE_INSTALLED": " ".join(installed),
            "FAKE_REMOVED": " ".join(removed),
            "FAKE_FOREIGN": " ".join(foreign),
        }
        if apt_fail:
            env["FAKE_APT_FAIL"] = apt_fail
        result = subprocess.run([BASH, str(SCRIPT), mode], env=env, capture_output=True, text=True,
                                timeout=60)
        return result, [line for line in self.log.read_text().splitlines()
                        if not line.startswith(("dpkg-query", "dpkg --print"))]

    def test_everything_present_makes_no_apt_call(self):
        self.fake("dpkg-query", "apt-get", "sudo", "id")
        for mode, installed in (("demo", ["cmake", "g++"]),
                                ("check", ["cmake", "g++", "clang", "wine", "chromium", "qemu-user",
                                           "libgcrypt20:arm64", "libgtest-dev:arm64"])):
            with self.subTest(mode=mode):
                result, calls = self.run_script(mode, installed=installed)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(calls, [])
                self.assertEqual(result.stderr, "")

    def test_the_missing_ones_alone_are_installed(self):
        self.fake("dpkg-query", "apt-get", "sudo", "id")
        cases = [
            # mode, uid, installed, removed, the calls expected
            ("check", 1000, ["cmake", "g++", "clang", *ARM64], [],
             ["sudo apt-get -qq update",
              "apt-get -qq update (uid 0)",
              "sudo apt-get -qq -o DPkg::Lock::Timeout=600 install -y --no-install-recommends wine chromium",
              "apt-get -qq -o DPkg::Lock::Timeout=600 install -y --no-install-recommends wine chromium (uid 0)"]),
            ("check", 0, ["cmake", "wine", "chromium", *ARM64], ["g++"],
             ["apt-get -qq update (uid 0)",
              "apt-get -qq -o DPkg::Lock::Timeout=600 install -y --no-install-recommends g++ clang (uid 0)"]),
            # demo asks for the build set alone, whatever check lacks
            ("demo", 0, ["g++"], [],
             ["apt-get -qq update (uid 0)",
              "apt-get -qq -o DPkg::Lock::Timeout=600 install -y --no-install-recommends cmake (uid 0)"]),
        ]
        for mode, uid, installed, removed, expected in cases:
            with self.subTest(mode=mode, uid=uid):
                self.log.write_text("")
                result, calls = self.run_script(mode, uid=uid, installed=installed, removed=removed)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(calls, expected)
                missing = expected[-1].split("--no-install-recommends ")[1].split(" (")[0]
                self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
                self.assertIn(f"scripts/{mode} needs these Debian packages, missing here: {missing}",
                              result.stderr)

    def test_another_architecture_is_added_before_apt_looks_for_its_packages(self):
        self.fake("dpkg-query", "dpkg", "apt-get", "sudo", "id")
        native = ["cmake", "g++", "clang", "wine", "chromium"]
        install = "apt-get -qq -o DPkg::Lock::Timeout=600 install -y --no-install-recommends"
        cases = [
            # uid, installed, architectures dpkg knows besides amd64, the calls expected
            (0, native + ["qemu-user"], [],
             ["dpkg --add-architecture arm64 (uid 0)", "apt-get -qq update (uid 0)",
              f"{install} libgcrypt20:arm64 libgtest-dev:arm64 (uid 0)"]),
            (1000, native, ["i386"],
             ["sudo dpkg --add-architecture arm64", "dpkg --add-architecture arm64 (uid 0)",
              "sudo apt-get -qq update", "apt-get -qq update (uid 0)",
              f"sudo {install} qemu-user libgcrypt20:arm64 libgtest-dev:arm64",
              f"{install} qemu-user libgcrypt20:arm64 libgtest-dev:arm64 (uid 0)"]),
            # known already: not added again
            (0, native + ["libgtest-dev:arm64"], ["i386", "arm64"],
             ["apt-get -qq update (uid 0)", f"{install} qemu-user libgcrypt20:arm64 (uid 0)"]),
            # only native packages missing: dpkg is not asked
            (0, ["cmake", *ARM64], [],
             ["apt-get -qq update (uid 0)", f"{install} g++ clang wine chromium (uid 0)"]),
        ]
        for uid, installed, foreign, expected in cases:
            with self.subTest(uid=uid, installed=installed, foreign=foreign):
                self.log.write_text("")
                result, calls = self.run_script("check", uid=uid, installed=installed, foreign=foreign)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(calls, expected)

    def test_no_apt_gives_one_note_and_goes_on(self):
        self.fake("sudo", "id")
        result, calls = self.run_script("check")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(calls, [])
        self.assertEqual(result.stderr,
                         "ensure-packages: no dpkg-query or apt-get here; scripts/check expects these Debian "
                         "packages: cmake g++ clang wine chromium qemu-user libgcrypt20:arm64 libgtest-dev:arm64\n")

    def test_not_root_without_sudo_stops_with_the_list(self):
        self.fake("dpkg-query", "apt-get", "id")
        result, calls = self.run_script("check", uid=1000, installed=["cmake", "g++", "wine", *ARM64])
        self.assertEqual(result.returncode, 1)
        self.assertEqual(calls, [])
        self.assertIn("missing here: clang chromium;", result.stderr)
        self.assertIn("apt-get install clang chromium", result.stderr)

    def test_an_apt_failure_stops_with_apts_message(self):
        self.fake("dpkg-query", "apt-get", "sudo", "id")
        result, calls = self.run_script("demo", uid=0, apt_fail="cmake")
        self.assertEqual(result.returncode, 100)
        self.assertEqual(calls, ["apt-get -qq update (uid 0)"])  # stopped there: no install tried
        self.assertTrue(result.stderr.endswith("E: Unable to locate package cmake\n"), result.stderr)

    def test_the_projects_list_parses(self):
        # Every package of the real list is asked about, once, and none is taken for a section or note.
        self.fake("dpkg-query", "apt-get", "sudo", "id")
        real = SOURCE / "scripts" / "packages.txt"
        self.fake("dpkg")
        result, calls = self.run_script("check", uid=0, package_list=real)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(calls[:2], ["dpkg --add-architecture arm64 (uid 0)", "dpkg --add-architecture armhf (uid 0)"])
        installed = calls[-1].split("--no-install-recommends ")[1].split(" (")[0].split()
        self.assertEqual(len(installed), len(set(installed)))
        for name in installed:
            self.assertRegex(name, r"^[a-z0-9][a-z0-9+.-]+(:arm64|:armhf)?$")
        self.assertIn("libgcrypt20-dev", installed)
        self.assertIn("chromium", installed)
        for arch in ("arm64", "armhf"):
            self.assertIn(f"libgcrypt20:{arch}", installed)
            # it would remove the native -dev package
            self.assertNotIn(f"libgcrypt20-dev:{arch}", installed)
        self.log.write_text("")
        result, calls = self.run_script("check", uid=0, installed=installed, package_list=real)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(calls, [])


if __name__ == "__main__":
    unittest.main()
