"""`zel-io plot` through the real binary: the SVG as XML (three traces, one band per gap, every peak, the
size bound at a million rows), the errors, the options, and the picture as headless Chromium draws it.

The PNG from Chromium is decoded here with zlib alone.
"""

import os
import re
import shutil
import struct
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ET
import zlib

import harness
from harness import TABLE_HEADER, run_zel

NS = "{http://www.w3.org/2000/svg}"
SOURCE = os.environ.get("ZEL_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
NOT_TABLE = "Not a result table: the first line must be TimeMS,Input,Output_1,Output_2"
MB = 1_000_000


def big_table(rows, gaps=(), spikes=()):
    """A table of `rows` rows, TimeMS in steps of 1/48000 s: Input a slow triangle, the outputs close to
    it; the rows of each (first, last) in gaps missing; each (row, value) of spikes a one-row peak."""
    gap_rows = set()
    for first, last in gaps:
        gap_rows.update(range(first, last + 1))
    spike_at = dict(spikes)
    out = [TABLE_HEADER]
    chunk = []
    for i in range(rows):
        v = 1000 + (i // 100) % 2000
        if i in spike_at:
            v = spike_at[i]
        o = -1 if i in gap_rows else v
        chunk.append(f"{i / 48000:.9g},{v},{o},{v // 2}\n")
        if len(chunk) == 100_000:
            out.append("".join(chunk).encode())
            chunk = []
    out.append("".join(chunk).encode())
    return b"".join(out)


def parse_svg(data):
    root = ET.fromstring(data)
    frame = root.find(f".//{NS}rect[@class='frame']")
    area = tuple(float(frame.get(k)) for k in ("x", "y", "width", "height"))
    traces = {p.get("data-name"): p.get("d") for p in root.iter(f"{NS}path") if p.get("class") == "trace"}
    bands = [(float(r.get("x")), float(r.get("width"))) for r in root.iter(f"{NS}rect") if r.get("class") == "band"]
    title = "".join(root.find(f".//{NS}text[@class='title']").itertext())
    return root, area, traces, bands, title


def path_points(d):
    """The (x, y) points of a path of absolute M and L commands (an "h1" dash adds its end)."""
    points = []
    for cmd, x, y in re.findall(r"([ML])(-?[\d.]+) (-?[\d.]+)", d):
        points.append((float(x), float(y)))
    return points


class PlotThroughPipes(unittest.TestCase):
    @harness.time_limit(300)
    def test_million_rows_give_a_small_well_formed_svg_with_every_gap_and_peak(self):
        rows = 1_000_000
        gaps = [(100_000, 100_999), (500_000, 500_000), (900_000, 949_999)]
        spikes = [(250_123, 4000), (333_333, 10), (700_001, 4095), (800_000, 0)]
        result = run_zel(["plot"], stdin=big_table(rows, gaps, spikes), timeout=120)
        self.assertEqual(result.status, 0, result.stderr_text)
        self.assertEqual(len(result.stderr_lines), 1, "a success logs only the version line")
        self.assertLess(len(result.stdout), MB)

        root, (left, top, width, height), traces, bands, title = parse_svg(result.stdout)
        self.assertEqual((root.get("width"), root.get("height")), ("1200", "500"))
        self.assertEqual(title, "1000000 rows over 20.8333 s, 51001 rows with a missing measurement")
        self.assertEqual(sorted(traces), ["Input", "Output_1", "Output_2"])
        self.assertEqual(len(bands), len(gaps))
        # One lost row in a million still gets a band that shows.
        self.assertTrue(all(bw >= 2 for _, bw in bands), bands)
        names = {t.get("class"): "".join(t.itertext()) for t in root.iter(f"{NS}text") if t.get("class")}
        self.assertEqual(names.get("value-name"), "value, 0\u20134095")
        self.assertEqual(names.get("time-name"), "TimeMS (s)")
        span = (rows - 1) / 48000

        def x_of(row):
            return left + row / 48000 / span * width

        def y_of(v):
            return top + (4095 - v) / 4095 * height

        for (first, last), (bx, bw) in zip(gaps, bands):
            self.assertLessEqual(abs(bx - x_of(first)), 2, (first, last))
            self.assertLessEqual(abs(bx + bw - x_of(last)), 2, (first, last))
        for name, d in traces.items():
            points = path_points(d)
            self.assertTrue(points, name)
            for x, y in points:
                self.assertTrue(left <= x <= left + width and top <= y <= top + height, (name, x, y))
        # No output value inside a band: the line breaks at its edges.
        for name in ("Output_1", "Output_2"):
            for x, _ in path_points(traces[name]):
                for bx, bw in bands:
                    self.assertFalse(bx + 1 < x < bx + bw - 1, f"{name} drawn at x={x} inside a band")
        # Every one-row peak of Input and Output_1 shows at its place.
        for row, v in spikes:
            for name in ("Input", "Output_1"):
                near = [(x, y) for x, y in path_points(traces[name]) if abs(x - x_of(row)) <= 2]
                self.assertTrue(any(abs(y - y_of(v)) < 0.06 for _, y in near), f"{name} lost the peak at row {row}")

    def test_errors_are_one_log_line_and_nothing_on_standard_output(self):
        h = TABLE_HEADER
        cases = [
            (b"", NOT_TABLE),
            (b"TimeMS;Input;Output_1;Output_2\n0;0;0;0\n", NOT_TABLE),
            (h, "The table has no rows"),
            (h.replace(b"\n", b"\r\n") + b"0,1,2,3\r\n1,1,2\r\n", "Line 3 of the table is malformed: it has 3 fields, not 4"),
            (b"\xef\xbb\xbf" + h + b"0,1,2,3\n0,1,2,3\n-1,1,2,3\n",
             "Line 4 of the table is malformed: field 1 is less than in the row before"),
            (h + b"0,1,2,3\n1,4096,2,3", "Line 3 of the table is malformed: field 2 is outside 0..4095"),
            # As pandas writes a table back: the values are no longer whole numbers.
            (h + b"0.0,2048.0,2048.0,2048.0\n", "Line 2 of the table is malformed: field 2 is not a whole number"),
            (h + b"-1e308,0,0,0\n1e308,0,0,0\n", "Time span of the table is too large"),
        ]
        for stdin, message in cases:
            with self.subTest(message=message, stdin=stdin[:40]):
                result = run_zel(["plot"], stdin=stdin)
                self.assertEqual(result.status, 1)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(result.log[-1], message)
                self.assertEqual(len(result.log), 2)

    def test_accepted_line_ends_give_the_same_picture(self):
        rows = [b"0,100,200,300", b"0.5,4095,-1,0", b"1,0,4095,-1", b"2,2048,2048,2048"]
        plain = TABLE_HEADER + b"\n".join(rows) + b"\n"
        variants = [
            b"\xef\xbb\xbf" + plain,
            plain.replace(b"\n", b"\r\n"),
            plain[:-1],
            plain.replace(b"\n", b"\r\n")[:-2],
        ]
        expected = run_zel(["plot"], stdin=plain)
        self.assertEqual(expected.status, 0, expected.stderr_text)
        self.assertIn(b"4 rows over 2 s, 2 rows with a missing measurement", expected.stdout)
        for stdin in variants:
            with self.subTest(stdin=stdin):
                result = run_zel(["plot"], stdin=stdin)
                self.assertEqual(result.status, 0, result.stderr_text)
                self.assertEqual(result.stdout, expected.stdout)


class PlotOptions(unittest.TestCase):
    TABLE = TABLE_HEADER + b"".join(f"{t},100,200,300\n".encode() for t in ("0", "0.25", "0.5", "0.75", "1"))

    def test_in_and_out_files_size_and_zoom(self):
        with tempfile.TemporaryDirectory() as tmp:
            src, dst = os.path.join(tmp, "result.csv"), os.path.join(tmp, "result.svg")
            with open(src, "wb") as f:
                f.write(self.TABLE)
            result = run_zel(["plot", "--in", src, "--out", dst, "--width", "640", "--height", "240",
                              "--from", "0.25", "--to", "0.75"])
            self.assertEqual(result.status, 0, result.stderr_text)
            self.assertEqual(result.stdout, b"")
            with open(dst, "rb") as f:
                root, area, traces, bands, title = parse_svg(f.read())
            self.assertEqual((root.get("width"), root.get("height")), ("640", "240"))
            self.assertEqual(title, "3 rows over 0.5 s, 0 rows with a missing measurement")

    def test_an_error_leaves_an_older_image_as_it_was(self):
        with tempfile.TemporaryDirectory() as tmp:
            dst = os.path.join(tmp, "old.svg")
            with open(dst, "wb") as f:
                f.write(b"<svg/>")
            cases = [
                (["--from", "2"], "No rows between 2 s and 1 s"),
                (["--to", "-1e-3"], "No rows between 0 s and -1e-3 s"),
                (["--from", "0.3", "--to", "0.4"], "No rows between 0.3 s and 0.4 s"),
                (["--from", "1", "--to", "0.5"], "--from must be below --to"),
                (["--width", "99"], "Option --width needs a whole number from 100 to 20000"),
                (["--height", "20001"], "Option --height needs a whole number from 50 to 20000"),
                (["--from", "soon"], "Option --from needs a number of seconds"),
                (["--to", "1e999"], "Option --to needs a number of seconds"),
            ]
            for args, message in cases:
                with self.subTest(args=args):
                    result = run_zel(["plot", "--out", dst, *args], stdin=self.TABLE)
                    self.assertEqual(result.status, 1)
                    self.assertEqual(result.log[-1], message)
                    with open(dst, "rb") as f:
                        self.assertEqual(f.read(), b"<svg/>")


# ---- The picture in a real browser -------------------------------------------------------------------


def decode_png(data):
    """(width, height, rows of RGB tuples) of an 8-bit RGB or RGBA, non-interlaced PNG."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    pos, idat, header = 8, [], None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat.append(body)
        elif kind == b"IEND":
            break
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace:
        raise ValueError(f"PNG kind not handled: depth {depth}, colour {colour}, interlace {interlace}")
    bpp = 3 if colour == 2 else 4
    raw = zlib.decompress(b"".join(idat))
    stride = width * bpp
    rows, prev = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        if kind == 1:
            for i in range(bpp, stride):
                line[i] = (line[i] + line[i - bpp]) & 255
        elif kind == 2:
            for i in range(stride):
                line[i] = (line[i] + prev[i]) & 255
        elif kind == 3:
            for i in range(stride):
                left = line[i - bpp] if i >= bpp else 0
                line[i] = (line[i] + ((left + prev[i]) >> 1)) & 255
        elif kind == 4:
            for i in range(stride):
                a = line[i - bpp] if i >= bpp else 0
                b = prev[i]
                c = prev[i - bpp] if i >= bpp else 0
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[x * bpp:x * bpp + 3]) for x in range(width)])
        prev = line
    return width, height, rows


def render_png(svg_path, png_path, width, height):
    """Headless Chromium's screenshot of the SVG file."""
    command = ["chromium", "--headless", "--disable-gpu", "--hide-scrollbars", "--force-device-scale-factor=1",
               f"--window-size={width},{height}", "--disable-background-networking", f"--screenshot={png_path}"]
    if os.geteuid() == 0:
        command.append("--no-sandbox")
    command.append("file://" + os.path.abspath(svg_path))
    done = subprocess.run(command, capture_output=True, timeout=120)
    if done.returncode != 0 or not os.path.exists(png_path):
        raise AssertionError(f"chromium failed ({done.returncode}):\n{done.stderr.decode(errors='replace')}")
    with open(png_path, "rb") as f:
        return decode_png(f.read())


def colour(hex_text):
    return tuple(int(hex_text[i:i + 2], 16) for i in (1, 3, 5))


# The known table: a square wave of 400 rows, 100 low and 100 high, each trace at its own two levels;
# rows 180..219 lost (both outputs -1).
LEVELS = {"Input": (500, 3500), "Output_1": (1000, 3000), "Output_2": (1500, 2500)}
ROWS, HALF, GAP = 400, 100, (180, 219)


def square_table():
    values = [LEVELS["Input"][(i // HALF) % 2] for i in range(ROWS)]
    pairs = []
    for i in range(ROWS):
        high = (i // HALF) % 2
        lost = GAP[0] <= i <= GAP[1]
        pairs.append((-1, -1) if lost else (LEVELS["Output_1"][high], LEVELS["Output_2"][high]))
    return harness.table(values, pairs)


# CI installs chromium with the check set, so there a missing browser fails rather than skips.
@unittest.skipIf(shutil.which("chromium") is None and not os.environ.get("CI"),
                 "chromium is not installed (apt-get install --no-install-recommends chromium): no picture test")
class PlotInBrowser(unittest.TestCase):
    @harness.time_limit(300)
    def test_square_wave_with_a_gap_as_a_person_sees_it(self):
        result = run_zel(["plot"], stdin=square_table())
        self.assertEqual(result.status, 0, result.stderr_text)
        root, (left, top, width, height), traces, bands, _ = parse_svg(result.stdout)
        size = (int(root.get("width")), int(root.get("height")))
        colours = {p.get("data-name"): colour(p.get("stroke")) for p in root.iter(f"{NS}path")
                   if p.get("class") == "trace"}
        band_colour = colour(root.find(f".//{NS}g[@class='bands']").get("fill"))
        background = colour(root.find(f".//{NS}rect[@class='background']").get("fill"))
        self.assertEqual(len(set(colours.values()) | {band_colour, background}), 5, "colours must differ")

        with tempfile.TemporaryDirectory() as tmp:
            svg = os.path.join(tmp, "square.svg")
            with open(svg, "wb") as f:
                f.write(result.stdout)
            w, h, pixels = render_png(svg, os.path.join(tmp, "square.png"), *size)
        self.assertEqual((w, h), size)

        t_last = harness.time_value(ROWS - 1)

        def x_of(row):
            return left + harness.time_value(row) / t_last * width

        def y_of(v):
            return top + (4095 - v) / 4095 * height

        def check(x, y, want, what):
            got = pixels[int(y)][int(x)]
            self.assertTrue(all(abs(g - e) <= 16 for g, e in zip(got, want)),
                            f"{what} at ({int(x)}, {int(y)}): {got}, expected {want}")

        # Columns well inside each half wave and inside the gap: 3 px and more from every edge.
        low_rows = [20, 50, 80, 230, 260, 290]
        high_rows = [120, 150, 330, 360, 390]
        gap_rows = [186, 192, 212]
        for name, (low, high) in LEVELS.items():
            for row in low_rows:
                check(x_of(row), y_of(low), colours[name], f"{name} low at row {row}")
            for row in high_rows:
                check(x_of(row), y_of(high), colours[name], f"{name} high at row {row}")
        for row in gap_rows:
            # Input goes on over the gap; the outputs do not, and the band shows there instead.
            level = LEVELS["Input"][(row // HALF) % 2]
            check(x_of(row), y_of(level), colours["Input"], f"Input over the gap at row {row}")
            for v in (LEVELS["Output_1"][(row // HALF) % 2], LEVELS["Output_2"][(row // HALF) % 2], 2000, 4000, 100):
                check(x_of(row), y_of(v), band_colour, f"band at row {row}, value {v}")
        for row in low_rows + high_rows:
            for v in (2000, 3800, 250):  # between and beyond the levels
                check(x_of(row), y_of(v), background, f"background at row {row}, value {v}")
        # Outside the plot area too, clear of the title, the legend and the tick labels.
        check(size[0] / 2, 6, background, "background above the plot")
        check(6, y_of(1536), background, "background left of the plot")
        # The value axis's name, up the left margin beside the middle of the axis, in ink.
        name_ink = [pixels[y][x] for y in range(int(y_of(2048)) - 30, int(y_of(2048)) + 30) for x in range(4, 20)]
        self.assertTrue(any(max(p) < 128 for p in name_ink), "no value axis name left of the plot")

    @harness.time_limit(300)
    def test_one_lost_row_in_many_shows_as_a_band(self):
        rows, lost = 200_000, 120_000
        result = run_zel(["plot"], stdin=big_table(rows, gaps=[(lost, lost)]))
        self.assertEqual(result.status, 0, result.stderr_text)
        root, (left, top, width, height), _, bands, _ = parse_svg(result.stdout)
        band_colour = colour(root.find(f".//{NS}g[@class='bands']").get("fill"))
        self.assertEqual(len(bands), 1)
        (bx, bw), = bands
        self.assertLessEqual(abs(bx + bw / 2 - (left + lost / (rows - 1) * width)), 2)
        with tempfile.TemporaryDirectory() as tmp:
            svg = os.path.join(tmp, "lost.svg")
            with open(svg, "wb") as f:
                f.write(result.stdout)
            _, _, pixels = render_png(svg, os.path.join(tmp, "lost.png"), int(root.get("width")), int(root.get("height")))
        # Above every trace (they stay below 3000), the band's grey adds up to at least 2 px across,
        # however the browser spreads it over the pixel columns.
        y = int(top + (4095 - 3800) / 4095 * height)
        background = colour(root.find(f".//{NS}rect[@class='background']").get("fill"))
        cover = 0.0
        for x in range(int(bx) - 3, int(bx + bw) + 4):
            share = (background[1] - pixels[y][x][1]) / (background[1] - band_colour[1])
            cover += min(1.0, max(0.0, share))
        self.assertGreaterEqual(cover, 1.9, f"the band of a lost row covers {cover:.2f} px")


if __name__ == "__main__":
    unittest.main()
