"""Checks the .debs (amd64, arm64 and armhf) and the Windows zip that scripts/package left in ZEL_DIST (default
dist/): what a user who installs them gets. Run by scripts/check once the trees are built:

    ZEL_DIST=dist python3 tests/scripts/check_packages.py

ZEL_MAINTAINER and ZEL_HOMEPAGE are the packager's settings that scripts/package was given, if any.
The zip's zel-io.exe runs under Wine in WINEPREFIX, or in a prefix of its own that is removed after; the
arm64 and armhf .debs' programs run under qemu-aarch64 and qemu-arm.
"""
import gzip
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

from test_man_pages import Lint

SOURCE = pathlib.Path(__file__).resolve().parents[2]
DIST = pathlib.Path(os.environ.get("ZEL_DIST", SOURCE / "dist"))
WINE64 = "/usr/lib/wine/wine64"

MAINTAINER = os.environ.get("ZEL_MAINTAINER", "")
HOMEPAGE = os.environ.get("ZEL_HOMEPAGE", "")
NO_MAINTAINER = "zel-io local build <no-maintainer@invalid>"

# The user guides, the only docs either package carries: the maintainers' notes of docs/dev/ stay out.
USER_GUIDES = {"adapters.md", "linux-serial.md", "windows-setup.md", "zel-sim.md", "formats.md", "plot.md"}
# The zip carries what serves Windows: not the guides of the virtual device and of Linux's ports.
ZIP_GUIDES = USER_GUIDES - {"zel-sim.md", "linux-serial.md"}
ZIP_TEXTS = {"README.txt", "LICENSE.txt", "LGPL-2.1.txt", "libgcrypt-copyright.txt",
             "libgpg-error-copyright.txt", "SOURCES.txt", "sine.txt"} | {f"docs/{g}" for g in ZIP_GUIDES}
# The .deb's documents with their sources, as dh_compress leaves them: gzipped above 4 kB.
DEB_DOCS = {f"docs/{g}": g for g in USER_GUIDES} | {"README.md": "README.md", "examples/sine.txt": "examples/sine.txt"}


def InstalledName(source, name):
    return name + ".gz" if (SOURCE / source).stat().st_size > 4096 else name
# System DLLs only. USER32 comes with libgcrypt's entropy gatherer, SETUPAPI with the port list.
ALLOWED_DLLS = {"kernel32.dll", "msvcrt.dll", "advapi32.dll", "bcrypt.dll", "ws2_32.dll", "user32.dll",
                "setupapi.dll"}


# What `file` says of a program built for each Debian architecture.
ELF_MACHINE = {"amd64": "x86-64", "arm64": "ARM aarch64", "armhf": "ARM, EABI5"}


def Run(*args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=kw.pop("timeout", 120), **kw)


def OnlyOne(pattern):
    found = sorted(DIST.glob(pattern))
    if len(found) != 1:
        raise AssertionError(f"expected one {pattern} in {DIST}, found {[f.name for f in found]}")
    return found[0]


def RemoveServerFolder(server):
    for folder in pathlib.Path(tempfile.gettempdir()).glob(f"wine-*/{server}"):
        shutil.rmtree(folder, True)
        try:
            folder.parent.rmdir()
        except OSError:
            pass  # another prefix's server is still in it


def Gunzipped(path, test):
    """The text of a file that Debian wants as gzip -9n: maximum compression, no name, no time."""
    data = path.read_bytes()
    test.assertEqual(data[:3], b"\x1f\x8b\x08", f"{path.name} is not gzip")
    test.assertEqual(data[3] & 0x08, 0, f"{path.name} keeps a file name (gzip without -n)")
    test.assertEqual(data[4:8], b"\0\0\0\0", f"{path.name} keeps a time (gzip without -n)")
    test.assertEqual(data[8], 2, f"{path.name} is not compressed with -9")
    return gzip.decompress(data).decode()


def VersionLine(version):
    """What --version prints for a package version: 1.1.0+STAMP has the banner's v1.1.0-STAMP."""
    base, _, stamp = version.partition("+")
    return f"zel-io v{base}-{stamp or 'dev'}"


class Deb(unittest.TestCase):
    """The .deb of one architecture; RUN is what runs its programs on this machine."""
    ARCH = "amd64"
    RUN = ()

    @classmethod
    def setUpClass(cls):
        cls.deb = OnlyOne(f"zel-io_*_{cls.ARCH}.deb")
        cls.root = pathlib.Path(tempfile.mkdtemp(prefix=f"zel-deb-{cls.ARCH}-"))
        cls.addClassCleanup(shutil.rmtree, cls.root)
        result = Run("dpkg-deb", "-x", str(cls.deb), str(cls.root))
        assert result.returncode == 0, result.stderr
        cls.info = Run("dpkg-deb", "--info", str(cls.deb)).stdout
        cls.version = re.search(r"^ Version: (\S+)$", cls.info, re.M).group(1)
        cls.doc = cls.root / "usr/share/doc/zel-io"

    def test_control_fields(self):
        depends = re.search(r"^ Depends: (.*)$", self.info, re.M)
        self.assertIsNotNone(depends, self.info)
        self.assertRegex(depends.group(1), r"\blibgcrypt20\b")
        self.assertRegex(self.info, r"(?m)^ Section: electronics$")
        self.assertIn(f"\n Maintainer: {MAINTAINER or NO_MAINTAINER}\n", self.info)
        homepage = re.findall(r"(?m)^ Homepage: (.*)$", self.info)
        self.assertEqual(homepage, [HOMEPAGE] if HOMEPAGE else [])
        self.assertRegex(self.info, rf"(?m)^ Architecture: {self.ARCH}$")
        self.assertRegex(self.version, r"^1\.1\.0(\+\d{8}\.\d{6})?$")
        self.assertEqual(self.deb.name, f"zel-io_{self.version}_{self.ARCH}.deb")
        description = Run("dpkg-deb", "-f", str(self.deb), "Description").stdout.splitlines()
        self.assertGreater(len(description), 3)
        self.assertEqual([line for line in description if len(line) > 80], [])

    def test_files(self):
        files = {str(p.relative_to(self.root)) for p in self.root.rglob("*") if not p.is_dir()}
        self.assertEqual({f for f in files if not f.startswith("usr/share/doc/")},
                         {"usr/bin/zel-io", "usr/bin/zel-sim",
                          "usr/share/man/man1/zel-io.1.gz", "usr/share/man/man1/zel-sim.1.gz"})
        docs = {source: InstalledName(source, name) for source, name in DEB_DOCS.items()}
        self.assertEqual({f for f in files if f.startswith("usr/share/doc/")},
                         {f"usr/share/doc/zel-io/{doc}" for doc in {*docs.values(), "copyright", "changelog.gz"}})
        self.assertIn("examples/sine.txt.gz", docs.values(), "the sample set is over 4 kB")
        self.assertIn("MIT License", (self.doc / "copyright").read_text())
        for source, installed in docs.items():
            with self.subTest(doc=installed):
                path = self.doc / installed
                text = Gunzipped(path, self) if installed.endswith(".gz") else path.read_text()
                self.assertEqual(text, (SOURCE / source).read_text())
                # No package ships the maintainers' benchmark host.
                self.assertNotIn("bare-host", text)

    def test_changelog_is_a_debian_changelog_of_this_version(self):
        with tempfile.NamedTemporaryFile("w", suffix=".changelog") as text:
            text.write(Gunzipped(self.doc / "changelog.gz", self))
            text.flush()
            fields = Run("dpkg-parsechangelog", "-l", text.name).stdout
        self.assertIn(f"\nVersion: {self.version}\n", fields)
        self.assertIn(f"\nMaintainer: {MAINTAINER or NO_MAINTAINER}\n", fields)
        # Both releases' notes are in it.
        self.assertRegex(fields, r"(?m)^ +1\.1\.0$")
        self.assertRegex(fields, r"(?m)^ +1\.0\.0$")

    def test_programs_are_stripped_builds_of_the_architecture(self):
        for program in ("zel-io", "zel-sim"):
            with self.subTest(program=program):
                described = Run("file", "-b", str(self.root / "usr" / "bin" / program)).stdout
                self.assertIn(ELF_MACHINE[self.ARCH], described)
                self.assertIn(", stripped", described)

    def test_programs_run_from_the_package(self):
        bin_dir = self.root / "usr" / "bin"
        result = Run(*self.RUN, str(bin_dir / "zel-io"), "--version")
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (0, VersionLine(self.version) + "\n", ""))
        result = Run(*self.RUN, str(bin_dir / "zel-io"), "--help")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(result.stdout.endswith("\nMore in the manual: man zel-io\n"), result.stdout)
        result = Run(*self.RUN, str(bin_dir / "zel-sim"), "--help")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("Usage: zel-sim", result.stdout)

    def test_man_pages_lint_clean(self):
        for page in ("zel-io.1", "zel-sim.1"):
            with self.subTest(page=page):
                text = Gunzipped(self.root / "usr/share/man/man1" / f"{page}.gz", self)
                self.assertEqual(text, (SOURCE / "docs" / page).read_text())
                with tempfile.NamedTemporaryFile("w", suffix=".1") as installed:
                    installed.write(text)
                    installed.flush()
                    self.assertEqual(Lint(installed.name), "")

    def test_lintian_finds_no_error_or_warning(self):
        suppress = []
        if not MAINTAINER:
            # A local build names no real address; the changelog's trailer names the same one.
            print("lintian: bogus-mail-host let pass, ZEL_MAINTAINER is not set", file=sys.stderr)
            suppress = ["--suppress-tags", "bogus-mail-host,bogus-mail-host-in-debian-changelog"]
        result = Run("lintian", "--fail-on", "error,warning", *suppress, str(self.deb), timeout=600)
        tags = [line for line in result.stdout.splitlines() if re.match(r"[EW]: ", line)]
        self.assertEqual((result.returncode, tags), (0, []), result.stdout + result.stderr)


class DebArm64(Deb):
    ARCH = "arm64"
    RUN = ("qemu-aarch64",)

    def test_one_version_with_the_amd64_deb(self):
        self.assertEqual(OnlyOne("zel-io_*_amd64.deb").name, f"zel-io_{self.version}_amd64.deb")


class DebArmhf(DebArm64):
    """ARMv7 with hard float, run as on the oldest board it is for, the Pi 2."""
    ARCH = "armhf"
    RUN = ("qemu-arm", "-cpu", "cortex-a7")

    def test_programs_are_armv7_hard_float(self):
        for program in ("zel-io", "zel-sim"):
            with self.subTest(program=program):
                attributes = Run("arm-linux-gnueabihf-readelf", "-A", str(self.root / "usr" / "bin" / program))
                self.assertEqual(attributes.returncode, 0, attributes.stderr)
                self.assertRegex(attributes.stdout, r"Tag_CPU_arch: v7\b")
                self.assertIn("Tag_ABI_VFP_args: VFP registers", attributes.stdout)


class WindowsZip(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.zip = OnlyOne("zel-io-*-win64.zip")
        cls.version = re.fullmatch(r"zel-io-(.+)-win64\.zip", cls.zip.name).group(1)
        cls.top = f"zel-io-{cls.version}-win64/"
        cls.root = pathlib.Path(tempfile.mkdtemp(prefix="zel-zip-"))
        cls.addClassCleanup(shutil.rmtree, cls.root)
        with zipfile.ZipFile(cls.zip) as z:
            cls.names = z.namelist()
            z.extractall(cls.root)
        cls.exe = cls.root / cls.top / "zel-io.exe"

    def test_holds_exactly_the_listed_files_in_one_folder(self):
        files = {n for n in self.names if not n.endswith("/")}
        self.assertEqual(files, {self.top + f for f in ZIP_TEXTS | {"zel-io.exe", "zel-io.html"}})
        # Made from one stamp, the two packages carry one version.
        deb = OnlyOne("zel-io_*_amd64.deb").name
        self.assertEqual(deb, f"zel-io_{self.version}_amd64.deb")

    def test_texts(self):
        for name in ZIP_TEXTS:
            with self.subTest(name=name):
                data = (self.root / self.top / name).read_bytes()
                self.assertGreater(data.count(b"\r\n"), 3)
                self.assertEqual(data.count(b"\n"), data.count(b"\r\n"), "a line feed without CR")
        readme = (self.root / self.top / "README.txt").read_text()
        for needed in ("--help", "--list", "--in", "--out", "ZEL_IO_KEY", "LICENSE.txt", "SOURCES.txt",
                       "zel-io.html", "sine.txt", self.version):
            self.assertIn(needed, readme)
        # PowerShell runs a program of the current folder only as .\zel-io.
        commands = re.findall(r"(?m)^[ \t].*?\bzel-io\b(?!\.)", readme)
        self.assertGreater(len(commands), 4)
        self.assertEqual([c for c in commands if not c.rstrip().endswith(".\\zel-io")], [])
        contact = [f"Maintainer: {MAINTAINER}"] if MAINTAINER else ["names no maintainer"]
        contact += [f"Homepage:   {HOMEPAGE}"] if HOMEPAGE else ["no homepage"]
        for needed in contact:
            self.assertIn(needed, readme)
        self.assertEqual((self.root / self.top / "sine.txt").read_bytes().replace(b"\r\n", b"\n"),
                         (SOURCE / "examples/sine.txt").read_bytes())
        sources = (self.root / self.top / "SOURCES.txt").read_text()
        self.assertRegex(sources, r"commit [0-9a-f]{40}")
        for source in ("libgcrypt20", "libgpg-error"):
            self.assertRegex(sources, rf"Debian source package {source} \d\S+")
        self.assertIn("GNU LESSER GENERAL PUBLIC LICENSE", (self.root / self.top / "LGPL-2.1.txt").read_text())
        self.assertIn("MIT License", (self.root / self.top / "LICENSE.txt").read_text())

    def test_html_manual_is_the_man_page(self):
        html = (self.root / self.top / "zel-io.html").read_text()
        self.assertRegex(html, r"(?s)^<!DOCTYPE html>.*<title>ZEL-IO\(1\)</title>.*</html>\s*$")
        text = re.sub(r"\s+", " ", re.sub(r"<[^>]+>", "", html))
        for needed in ("--in", "--out", "--list", "ZEL_IO_KEY", "Block N: M bytes missing", r"docs\adapters.md",
                       "sine.txt beside zel-io.exe"):
            self.assertIn(needed, text)
        # The files as the zip has them: no Linux package's paths, no virtual device it does not carry.
        for absent in ("/usr/share/doc", "zel-sim"):
            self.assertNotIn(absent, text)

    def test_exe_imports_system_dlls_only(self):
        dump = Run("x86_64-w64-mingw32-objdump", "-p", str(self.exe))
        self.assertEqual(dump.returncode, 0, dump.stderr)
        dlls = {d.lower() for d in re.findall(r"DLL Name: (\S+)", dump.stdout)}
        self.assertIn("kernel32.dll", dlls)
        self.assertEqual(dlls - ALLOWED_DLLS, set())

    def test_version_runs_under_wine(self):
        env = dict(os.environ, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d")
        env.pop("DISPLAY", None)
        if not env.get("WINEPREFIX"):
            prefix = tempfile.mkdtemp(prefix="zel-wine-package-")
            env["WINEPREFIX"] = prefix
            st = os.stat(prefix)
            server = f"server-{st.st_dev:x}-{st.st_ino:x}"
            # The prefix, and the socket folder its server leaves in the temporary folder.
            self.addCleanup(shutil.rmtree, prefix, True)
            self.addCleanup(RemoveServerFolder, server)
        self.addCleanup(subprocess.run, ["wineserver", "-k"], env=env, capture_output=True, timeout=60)
        # From the unpacked folder, as a user runs it: nothing but zel-io.exe beside it.
        result = Run(WINE64, "zel-io.exe", "--version", cwd=self.exe.parent, env=env, timeout=300)
        self.assertEqual((result.returncode, result.stdout.replace("\r\n", "\n")),
                         (0, VersionLine(self.version) + "\n"), result.stderr)
        # --help sends a Windows user to the manual of the zip.
        result = Run(WINE64, "zel-io.exe", "--help", cwd=self.exe.parent, env=env, timeout=300)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(result.stdout.replace("\r\n", "\n").endswith(
            "\nMore in the manual: zel-io.html, beside zel-io.exe\n"), result.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
