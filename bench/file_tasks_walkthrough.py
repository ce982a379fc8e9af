#!/usr/bin/python3
"""The workspace file tasks tried end to end, as a new user would, over the real program.

    bench/file_tasks_walkthrough.py [zelt-desktop] [--keep] [--seed N]
    bench/file_tasks_walkthrough.py build/release/src/zelt-desktop

Python 3 standard library only; LibreOffice (soffice) for the spreadsheet check.

1. Builds a workspace of several thousand files in a temporary folder: about 190 files on the
   top level (Chinese and Latin names, names beginning with = + - @, TAB, a space; commas,
   quotes, emoji, a line break, a name in GBK bytes, number-like names, many extensions, sizes
   from 0 to 10 MiB, modification times from 1969 to now), hidden files, links (to a file
   outside, to a folder, dangling), a named pipe, and nested folders with thousands of files:
   a photo folder of 2400 files and a download folder of 5001 entries among them.
2. Takes the SHA-256, size, time and mode of every file, and the target of every link.
3. Starts `zelt-desktop -headless` on it with a fresh state directory (TZ=Asia/Shanghai, so that
   local times carry an offset and the summer time of 1986-1991), reads the headless line.
4. Console: opens the console address with the key (303 and the owner cookie), reads the pairing
   code and the certificate fingerprint from "/api/local/state".
5. Phone: connects over HTTPS to 127.0.0.1:phone_port, checks that the server's certificate has
   exactly that SHA-256 fingerprint, then trusts that one certificate (host name checked) for
   every later connection; pairs with the code; the console approves; the phone takes its
   session cookie from "/api/pair/status".
6. Plans and starts list, search (Chinese, Latin with accents in another case, emoji, a keyword
   nothing matches), report and classify through the phone routes, polls "/api/status" until
   each ends, checks each plan against the real folder (names in byte order, sizes, times, the
   skip count and its message), downloads each inventory through "/api/result" and checks it
   with the csv module (byte-order mark, LF line ends, header, one row per file: the name with
   the formula guard, size, local time, category, output place) and the classify copies against
   their sources. A second classify is stopped from the console at once: it must end either
   done or cancelled with nothing left behind. A file saved again between planning and starting
   fails a report with its name (the file is put back afterwards, time included).
7. LibreOffice (soffice --headless --convert-to fods, with its own -env:UserInstallation) reads
   each inventory twice: as a user would open it (UTF-8, standard columns, formulas evaluated)
   and with the text columns set to text. The cells must hold what the csv module read, no cell
   may be a formula, and the only difference allowed in the first reading is a name that is a
   plain number ("001", "20240101"), which a spreadsheet reads as that number.
8. The console switches the workspace to the photo folder (2400 files): listing is refused with
   the 200-file message, a narrow search is planned and run. Then to the download folder (5001
   entries): every plan is refused with the 5000-entry message. Each switch ends the phone
   session, so the phone pairs again.
9. Quits through "/api/local/quit" and checks exit status 0; then checks that every file, link
   and folder that was there before is unchanged and that the only new entries are the result
   folders of the report and classify tasks.

Prints each step with its time; exits 1 with the list of failures when any check failed.
"""
import argparse
import calendar
import csv
import hashlib
import http.client
import io
import json
import os
import random
import re
import shutil
import socket
import ssl
import stat
import subprocess
import sys
import tempfile
import time
import urllib.parse
import xml.etree.ElementTree as ET
from datetime import datetime
from zoneinfo import ZoneInfo

TZ = "Asia/Shanghai"
VOCABULARY = "当前支持：列出文件、查找 关键词、生成报告、分类整理。其他 AI 操作待接入模型后开放"
TOO_MANY_MATCHES = "匹配超过 200 个文件，请缩小工作目录或搜索范围"
TOO_MANY_ENTRIES = "目录超过 5000 项，请选择更小的工作目录"
STOPPED = "任务已停止，本次未完成输出已清理"
INVENTORY = "文件清单.csv"
HEADER = ["文件名", "大小（字节）", "修改时间", "类型", "输出位置"]
CATEGORIES = {
    "图片": "jpg jpeg png gif webp svg",
    "文档": "pdf doc docx xls xlsx ppt pptx txt md csv",
    "音频": "mp3 wav aac flac",
    "视频": "mp4 mov avi mkv",
    "压缩包": "zip rar 7z gz",
}
EXTENSION_CATEGORY = {ext: name for name, exts in CATEGORIES.items() for ext in exts.split()}

failures = []
started_at = time.perf_counter()


def log(text):
    print(f"[{time.perf_counter() - started_at:7.2f} s] {text}", flush=True)


def check(ok, what):
    if not ok:
        failures.append(what)
        print(f"    FAIL: {what}", flush=True)
    return ok


class Timer:
    def __init__(self):
        self.begin = time.perf_counter()

    def ms(self):
        return (time.perf_counter() - self.begin) * 1000


# ---- The workspace -------------------------------------------------------------------------

MiB = 1024 * 1024
SH = ZoneInfo(TZ)


def ns_at(year, month, day, hour=12, minute=0, second=0, fraction_ns=0):
    """Nanoseconds since the epoch of a wall-clock time in Shanghai."""
    local = datetime(year, month, day, hour, minute, second, tzinfo=SH)
    return int(local.timestamp()) * 1_000_000_000 + fraction_ns


def top_level_files(rng):
    """(name as bytes, size, mtime in ns) of the top-level files."""
    now_ns = time.time_ns()
    special = [
        # Names a spreadsheet would take for a formula.
        ("=SUM(A1:A9).csv", 120), ('=HYPERLINK("x","点我").xlsx', 64), ("+86 电话簿.txt", 2048),
        ("-负数账目.xls", 4096), ("@提及名单.md", 300), ("\t制表符开头.txt", 10), ("  =空格后公式.txt", 11),
        # Quoting: commas, quotes, spaces, a line break, a carriage return, a semicolon.
        ("a,b,c 逗号.txt", 77), ('他说"你好".docx', 5000), ("it's O'Brien.pdf", 6000),
        (" 前导空格.txt", 13), ("末尾空格 .txt", 14), ("两个  空格.md", 15), ("换行\n名字.txt", 16),
        ("回车\r名字.txt", 17), ("分号;分隔.csv", 18), ('"全引号".txt', 19), ("反斜杠\\名字.txt", 20),
        # Emoji and other scripts.
        ("🎉 年会照片.JPG", 300_000), ("📷相册封面.png", 150_000), ("👨‍👩‍👧 家庭.jpeg", 90_000),
        ("Résumé – Zoë Müller.PDF", 80_000), ("ÉTÉ été Été.txt", 100), ("Straße Œuvre ÆØÅ.md", 200),
        ("Ünïcödé ÇÀÉ.docx", 300), ("Москва ПРИВЕТ.txt", 400), ("ｆｕｌｌ　ｗｉｄｔｈ　ＡＢＣ.txt", 500),
        # Extensions: upper case, several dots, none, a trailing dot, unknown ones.
        ("归档.tar.gz", 2 * MiB), ("备份.7Z", 1 * MiB), ("README", 1500), ("LICENSE", 1100),
        ("没有扩展名", 42), ("结尾点.", 43), ("脚本.sh", 44), ("数据.json", 45), ("程序.exe", 300_000),
        ("视频剪辑.MOV", 6 * MiB), ("录音 2024.m4a", 700_000), ("会议录音.WAV", 3 * MiB),
        ("歌曲.flac", 4 * MiB), ("演示.PPTX", 1_500_000), ("预算.XLSX", 250_000),
        # Number-like names (a spreadsheet reads them as numbers).
        ("001", 1), ("20240101", 2),
        # Sizes around the copy block and the per-file limit.
        ("空文件.txt", 0), ("恰好一块.bin", 65536), ("一块多一字节.bin", 65537), ("恰好十兆.zip", 10 * MiB),
        # A name of 253 bytes, near the 255 bytes a Linux folder takes.
        ("长" * 83 + ".txt", 21),
    ]
    files = [(n.encode(), size, None) for n, size in special]
    # A file whose name was written by an older system in GBK: not UTF-8.
    files.append(("合同扫描件.pdf".encode("gbk"), 12_345, None))

    words = ["合同", "报告", "发票", "会议纪要", "简历", "预算", "项目计划", "周报", "照片", "通讯录", "报价单",
             "Report", "Invoice", "notes", "Draft", "FINAL", "summary", "contract", "论文", "课件", "说明书"]
    exts = ["pdf", "docx", "xlsx", "txt", "md", "jpg", "png", "mp3", "mp4", "zip", "csv", "pptx", "log", "dat"]
    seen = {n for n, _, _ in files}
    while len(files) < 190:
        name = f"{rng.choice(words)}_{rng.choice(words)}_{rng.randint(1, 999):03d}.{rng.choice(exts)}".encode()
        if name in seen:
            continue
        seen.add(name)
        size = rng.choice([rng.randint(0, 4096), rng.randint(4096, 65536), rng.randint(65536, 300_000)])
        files.append((name, size, None))

    # Times: now, last year, summer time in 1990, the zip epoch, before 1970 with a fraction.
    fixed = [ns_at(1990, 7, 1, 12), ns_at(1980, 1, 1, 0), ns_at(1969, 7, 21, 4, 17, 40, 500_000_000),
             ns_at(2023, 12, 31, 23, 59, 59, 999_999_999), ns_at(2000, 2, 29, 8, 30)]
    out = []
    for i, (name, size, _) in enumerate(files):
        if i < len(fixed):
            mtime = fixed[i]
        else:
            mtime = now_ns - rng.randint(0, 3 * 365 * 86400) * 1_000_000_000 - rng.randint(0, 999_999_999)
        out.append((name, size, mtime))
    return out


def write_file(path, size, rng, mtime_ns=None):
    with open(path, "wb") as f:
        chunk = rng.randbytes(min(size, 1 << 16)) if size else b""
        left = size
        while left > 0:
            f.write(chunk[:left])
            left -= len(chunk)
    if mtime_ns is not None:
        os.utime(path, ns=(mtime_ns, mtime_ns))


def build_workspace(ws, rng):
    os.makedirs(ws)
    wsb = os.fsencode(ws)
    total = 0
    for name, size, mtime in top_level_files(rng):
        write_file(os.path.join(wsb, name), size, rng, mtime)
        total += 1
    # Hidden files, links, a pipe: all skipped by planning.
    for name in (".DS_Store", ".隐藏笔记.md", ".git"):
        if name == ".git":
            os.makedirs(os.path.join(ws, name, "objects"))
            write_file(os.path.join(ws, name, "HEAD"), 23, rng)
        else:
            write_file(os.path.join(ws, name), 100, rng)
        total += 1
    outside = os.path.join(os.path.dirname(ws), "外面的秘密.txt")
    with open(outside, "w") as f:
        f.write("secret outside the workspace\n")
    os.symlink(outside, os.path.join(ws, "指向外面的链接.txt"))
    os.symlink("项目资料", os.path.join(ws, "文件夹链接"))
    os.symlink("不存在的文件.pdf", os.path.join(ws, "断开的链接.pdf"))
    os.mkfifo(os.path.join(ws, "命名管道.txt"))

    # Nested folders: projects by year and month, a photo folder, a download folder.
    for year in (2022, 2023, 2024):
        for month in range(1, 13):
            folder = os.path.join(ws, "项目资料", str(year), f"{month:02d}月")
            os.makedirs(folder)
            for i in range(rng.randint(15, 25)):
                ext = rng.choice(["docx", "xlsx", "pdf", "png", "txt"])
                write_file(os.path.join(folder, f"{year}{month:02d}_文档{i:02d}.{ext}"), rng.randint(0, 8192), rng)
                total += 1
    photos = os.path.join(ws, "照片备份")
    os.makedirs(photos)
    for i in range(2400):
        if i % 20 == 0:
            name = f"合同扫描_{i:04d}.pdf"
        elif i % 3 == 0:
            name = f"微信图片_2023{i:06d}.jpg"
        elif i % 3 == 1:
            name = f"IMG_{20230000 + i}_{i:06d}.JPG"
        else:
            name = f"Screenshot 2024-01-{i % 28 + 1:02d} at {i % 24:02d}.{i % 60:02d}.png"
        write_file(os.path.join(photos, name), rng.randint(0, 2048), rng)
        total += 1
    downloads = os.path.join(ws, "下载")
    os.makedirs(downloads)
    for i in range(5001):
        write_file(os.path.join(downloads, f"download ({i}).tmp"), i % 7, rng)
        total += 1
    return total


def take_inventory(root):
    """path (bytes, relative) -> description of every entry below root, links not followed."""
    out = {}
    rootb = os.fsencode(root)
    for dirpath, dirnames, filenames in os.walk(rootb, followlinks=False):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, rootb)
            st = os.lstat(full)
            if stat.S_ISLNK(st.st_mode):
                out[rel] = ("link", os.readlink(full))
            elif stat.S_ISDIR(st.st_mode):
                out[rel] = ("dir", stat.S_IMODE(st.st_mode))
            elif stat.S_ISREG(st.st_mode):
                with open(full, "rb") as f:
                    digest = hashlib.file_digest(f, "sha256").hexdigest()
                out[rel] = ("file", digest, st.st_size, st.st_mtime_ns, stat.S_IMODE(st.st_mode))
            else:
                out[rel] = ("other", stat.S_IFMT(st.st_mode), st.st_mtime_ns)
    return out


# ---- What the tasks should see -------------------------------------------------------------

def replace_invalid(raw):
    """The name as the client writes it into JSON: each byte that does not begin a valid UTF-8
    sequence becomes U+FFFD."""
    out = []
    i = 0
    while i < len(raw):
        for n in (1, 2, 3, 4):
            try:
                out.append(raw[i:i + n].decode("utf-8"))
                i += n
                break
            except UnicodeDecodeError:
                continue
        else:
            out.append("\ufffd")
            i += 1
    return "".join(out)


def category(name):
    dot = name.rfind(".")
    if dot < 0:
        return "其他"
    return EXTENSION_CATEGORY.get(name[dot + 1:].lower(), "其他")


def guard(field):
    """The formula guard: an apostrophe in front of a field that a spreadsheet could read as a
    formula: = + - @ first (also after leading white space), or TAB, CR or LF first."""
    stripped = field.lstrip(" \t\r\n")
    if (stripped[:1] in ("=", "+", "-", "@")) or field[:1] in ("\t", "\r", "\n"):
        return "'" + field
    return field


def local_seconds_text(mtime_ns):
    seconds = mtime_ns // 1_000_000_000  # floor, also before 1970
    return datetime.fromtimestamp(seconds, tz=SH).isoformat()


def rfc3339_ns(text):
    m = re.fullmatch(r"(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(?:\.(\d{1,9}))?(Z|[+-]\d\d:\d\d)", text)
    if not m:
        return None
    y, mo, d, h, mi, s = (int(m.group(i)) for i in range(1, 7))
    frac = int((m.group(7) or "").ljust(9, "0") or 0)
    zone = m.group(8)
    offset = 0 if zone == "Z" else (1 if zone[0] == "+" else -1) * (int(zone[1:3]) * 3600 + int(zone[4:6]) * 60)
    return (calendar.timegm((y, mo, d, h, mi, s)) - offset) * 1_000_000_000 + frac


def expected_plan(folder, keyword=""):
    """The files and the skip count that planning should find on the top level of folder."""
    folderb = os.fsencode(folder)
    files, skipped = [], 0
    for name in sorted(os.listdir(folderb)):
        st = os.lstat(os.path.join(folderb, name))
        if name.startswith(b".") or not stat.S_ISREG(st.st_mode):
            skipped += 1
            continue
        if keyword and keyword.lower() not in name.decode("utf-8", "surrogateescape").lower():
            continue
        files.append((name, st.st_size, st.st_mtime_ns))
    return files, skipped


# ---- HTTP ------------------------------------------------------------------------------------

class Client:
    """One HTTP(S) client with a cookie jar and the Origin header of its server."""

    def __init__(self, port, context=None, pin=None):
        self.port = port
        self.context = context
        self.pin = pin
        self.cookies = {}
        scheme = "https" if context else "http"
        self.origin = f"{scheme}://127.0.0.1:{port}"
        self.conn = None

    def _connect(self):
        if self.context:
            conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.context, timeout=30)
        else:
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        conn.connect()
        if self.pin:
            der = conn.sock.getpeercert(binary_form=True)
            if hashlib.sha256(der).hexdigest() != self.pin:
                raise ssl.SSLError("certificate fingerprint changed")
        return conn

    def request(self, method, path, body=None):
        headers = {}
        data = None
        if body is not None:
            data = json.dumps(body, ensure_ascii=False).encode()
            headers["Content-Type"] = "application/json"
        if method == "POST":
            headers["Origin"] = self.origin
        if self.cookies:
            headers["Cookie"] = "; ".join(f"{k}={v}" for k, v in self.cookies.items())
        for attempt in (0, 1):
            if self.conn is None:
                self.conn = self._connect()
            try:
                self.conn.request(method, path, body=data, headers=headers)
                response = self.conn.getresponse()
                payload = response.read()
                break
            except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError):
                # A kept-alive connection the server closed meanwhile: once more on a new one.
                self.conn.close()
                self.conn = None
                if attempt:
                    raise
        for line in response.headers.get_all("Set-Cookie") or []:
            pair = line.split(";", 1)[0]
            name, _, value = pair.partition("=")
            attributes = line.lower()
            if "max-age=0" in attributes or not value:
                self.cookies.pop(name, None)
            else:
                self.cookies[name] = value
        return response.status, response.headers, payload

    def json(self, method, path, body=None):
        status, headers, payload = self.request(method, path, body)
        try:
            value = json.loads(payload)
        except ValueError:
            value = {"raw": payload.decode("utf-8", "replace")}
        return status, value

    def close(self):
        if self.conn:
            self.conn.close()
            self.conn = None


def pinned_context(port, fingerprint):
    """An SSL context that trusts exactly the certificate whose SHA-256 is fingerprint.

    The certificate is fetched once without verification only to compare its fingerprint with
    the one the console (a loopback channel opened with the key) shows; once it matches, it is
    the only trust anchor, and host name checking stays on."""
    probe = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    probe.check_hostname = False
    probe.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
        with probe.wrap_socket(raw, server_hostname="127.0.0.1") as tls:
            der = tls.getpeercert(binary_form=True)
            version = tls.version()
    got = hashlib.sha256(der).hexdigest()
    if got != fingerprint:
        raise SystemExit(f"certificate fingerprint {got} differs from the console's {fingerprint}")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)  # CERT_REQUIRED, host names checked
    context.load_verify_locations(cadata=der)
    return context, version, der


# ---- Spreadsheet check --------------------------------------------------------------------

NS = {
    "table": "urn:oasis:names:tc:opendocument:xmlns:table:1.0",
    "office": "urn:oasis:names:tc:opendocument:xmlns:office:1.0",
    "text": "urn:oasis:names:tc:opendocument:xmlns:text:1.0",
}


def q(prefix, name):
    return "{%s}%s" % (NS[prefix], name)


def paragraph_text(element):
    parts = [element.text or ""]
    for child in element:
        if child.tag == q("text", "s"):
            parts.append(" " * int(child.get(q("text", "c"), "1")))
        elif child.tag == q("text", "tab"):
            parts.append("\t")
        elif child.tag == q("text", "line-break"):
            parts.append("\n")
        else:
            parts.append(paragraph_text(child))
        parts.append(child.tail or "")
    return "".join(parts)


def fods_cells(path):
    """Rows of (kind, text, value, formula) per cell of the first sheet; trailing empty cells
    and rows dropped."""
    tree = ET.parse(path)
    table = tree.getroot().find(".//table:table", NS)
    rows = []
    for row in table.iter(q("table", "table-row")):
        cells = []
        for cell in row:
            if cell.tag not in (q("table", "table-cell"), q("table", "covered-table-cell")):
                continue
            repeat = int(cell.get(q("table", "number-columns-repeated"), "1"))
            kind = cell.get(q("office", "value-type"), "")
            paragraphs = cell.findall("text:p", NS)
            text = "\n".join(paragraph_text(p) for p in paragraphs)
            entry = (kind, text, cell.get(q("office", "value")), cell.get(q("table", "formula")))
            cells.extend([entry] * min(repeat, 16))
        while cells and cells[-1][0] == "" and cells[-1][1] == "":
            cells.pop()
        repeat_rows = int(row.get(q("table", "number-rows-repeated"), "1"))
        rows.extend([cells] * min(repeat_rows, 4))
    while rows and not rows[-1]:
        rows.pop()
    return rows


NUMBER = re.compile(r"[0-9]+")


def libreoffice_check(csv_path, rows, workdir, label):
    """LibreOffice reads the inventory into the same cells as the csv module."""
    profile = "file://" + os.path.join(workdir, "lo-profile")
    readings = {
        # As a user would open it: UTF-8 (the byte-order mark), comma, double quote, standard
        # column types, formulas evaluated.
        "as opened": "CSV:44,34,76,1,,0,false,true,false,false,false,-1,true",
        # With name, time, category and output place as text columns.
        "text columns": "CSV:44,34,76,1,1/2/2/1/3/2/4/2/5/2,0,false,true,false,false,false,-1,true",
    }
    for reading, options in readings.items():
        out = os.path.join(workdir, "lo-" + re.sub(r"\W", "", reading))
        t = Timer()
        result = subprocess.run(
            ["soffice", "-env:UserInstallation=" + profile, "--headless", "--infilter=" + options,
             "--convert-to", "fods", "--outdir", out, csv_path],
            capture_output=True, text=True, timeout=180)
        produced = os.path.join(out, os.path.splitext(os.path.basename(csv_path))[0] + ".fods")
        if not check(result.returncode == 0 and os.path.exists(produced),
                     f"{label}: soffice failed: {result.stdout} {result.stderr}"):
            continue
        cells = fods_cells(produced)
        mismatches, numbers, formulas, carriage_returns = [], [], [], []
        check(len(cells) == len(rows), f"{label} ({reading}): LibreOffice read {len(cells)} rows, csv {len(rows)}")
        for r, (want, got) in enumerate(zip(rows, cells)):
            width = max(len(want), len(got))
            for c in range(width):
                w = want[c] if c < len(want) else ""
                kind, text, value, formula = got[c] if c < len(got) else ("", "", None, None)
                if formula:
                    formulas.append((r, c, formula))
                if kind == "float" and c == 1 and r > 0:
                    same = value is not None and w == value
                elif kind == "float" and reading == "as opened" and c == 0 and NUMBER.fullmatch(w):
                    # A name that is a plain number: a spreadsheet cell holds the number.
                    numbers.append(w)
                    same = float(value) == float(w)
                else:
                    # LibreOffice keeps a line break inside a cell as LF: a CR in a quoted field
                    # (a file name with a carriage return) comes back as LF.
                    same = text == w.replace("\r\n", "\n").replace("\r", "\n") and kind in ("string", "")
                    if same and "\r" in w:
                        carriage_returns.append(w)
                if not same:
                    mismatches.append((r, c, w, kind, text))
        check(not formulas, f"{label} ({reading}): formula cells {formulas[:5]}")
        check(not mismatches, f"{label} ({reading}): {len(mismatches)} cells differ, first {mismatches[:5]}")
        note = f"; number-like names read as numbers: {numbers}" if numbers else ""
        if carriage_returns:
            note += f"; {len(carriage_returns)} cells with CR read with LF"
        log(f"  LibreOffice ({reading}): {len(cells)} rows, {sum(len(c) for c in cells)} cells, "
            f"same as csv{' ' if not mismatches else ' NOT '}and no formula cells{note} ({t.ms():.0f} ms)")


# ---- The walkthrough -------------------------------------------------------------------------

class Walkthrough:
    def __init__(self, program, root, seed):
        self.program = program
        self.root = root
        self.rng = random.Random(seed)
        self.ws = os.path.join(root, "我的 工作区")
        self.state = os.path.join(root, "state")
        self.timings = {}
        self.result_dirs = set()

    # -- start-up, console, pairing --

    def start(self):
        env = dict(os.environ, TZ=TZ)
        t = Timer()
        self.child = subprocess.Popen([self.program, "-headless", "-state-dir", self.state, "-workspace", self.ws],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        line = self.child.stdout.readline()
        self.timings["start to headless line"] = t.ms()
        info = json.loads(line)
        self.local_url = info["local_url"]
        self.phone_port = info["phone_port"]
        self.local_port = urllib.parse.urlsplit(self.local_url).port
        log(f"started {os.path.basename(self.program)} (pid {self.child.pid}): console port {self.local_port}, "
            f"phone port {self.phone_port}, headless line after {t.ms():.0f} ms (fresh state, new certificate)")

    def console_login(self):
        self.console = Client(self.local_port)
        split = urllib.parse.urlsplit(self.local_url)
        status, headers, _ = self.console.request("GET", split.path + "?" + split.query)
        check(status == 303 and headers.get("Location") == "/", f"console key: {status} {headers.get('Location')}")
        check("zelt_pc_owner" in self.console.cookies, "console key sets the owner cookie")
        status, state = self.console.json("GET", "/api/local/state")
        check(status == 200, f"console state: {status}")
        log(f"console: key accepted (303 to /), owner cookie set; workspace {state['workspace']!r}")
        return state

    def console_state(self):
        status, state = self.console.json("GET", "/api/local/state")
        check(status == 200, f"console state: {status} {state}")
        return state

    def pair(self, name="小米 14 Pro"):
        t = Timer()
        state = self.console_state()
        code = state["code"]
        check(re.fullmatch(r"\d{6}", code or "") is not None, f"pairing code {code!r}")
        if not hasattr(self, "context"):
            self.fingerprint = state["fingerprint"]
            self.context, version, der = pinned_context(self.phone_port, self.fingerprint)
            with open(os.path.join(self.state, "server.crt")) as f:
                stored = ssl.PEM_cert_to_DER_cert(f.read())
            check(stored == der, "the served certificate is the one in the state folder")
            log(f"TLS: {version}, certificate SHA-256 {self.fingerprint[:16]}… matches the console; "
                f"pinned as the only trust anchor, host name 127.0.0.1 verified")
        self.phone = Client(self.phone_port, self.context, self.fingerprint)
        status, headers, _ = self.phone.request("GET", "/")
        check(status == 302 and headers.get("Location") == "/phone", f"phone / redirects: {status}")
        status, reply = self.phone.json("POST", "/api/pair", {"code": code, "name": f"  {name}  "})
        check(status == 200 and reply == {"state": "waiting"}, f"pair: {status} {reply}")
        status, reply = self.phone.json("GET", "/api/pair/status")
        check(status == 200 and reply == {"state": "waiting"}, f"pair status before approval: {status} {reply}")
        pending = self.console_state()["pending"]
        check(pending == {"name": name, "peer": "127.0.0.1"}, f"console sees the request: {pending}")
        status, reply = self.console.json("POST", "/api/local/approve", {"allow": True})
        check(status == 200 and reply == {"ok": True}, f"approve: {status} {reply}")
        status, reply = self.phone.json("GET", "/api/pair/status")
        check(status == 200 and reply == {"state": "approved"}, f"pair status after approval: {status} {reply}")
        check("zelt_phone" in self.phone.cookies and "zelt_pair_pending" not in self.phone.cookies,
              f"session cookie handed over: {sorted(self.phone.cookies)}")
        status, reply = self.phone.json("GET", "/api/status")
        check(status == 200 and reply.get("name") == name and reply.get("tasks") == [],
              f"status after pairing: {status} {reply}")
        self.timings.setdefault("pairing", []).append(t.ms())
        log(f"phone {name!r} paired over HTTPS (code {code}, approved on the console) in {t.ms():.0f} ms")

    # -- tasks --

    def status_tasks(self):
        status, reply = self.phone.json("GET", "/api/status")
        check(status == 200, f"status: {status} {reply}")
        return {task["id"]: task for task in reply.get("tasks", [])}

    def plan(self, command, expect_error=None):
        t = Timer()
        status, reply = self.phone.json("POST", "/api/tasks/plan", {"command": command})
        ms = t.ms()
        if expect_error:
            check(status == 400 and reply.get("error") == expect_error,
                  f"plan {command!r}: expected 400 {expect_error!r}, got {status} {reply}")
            log(f"plan {command!r}: refused as expected, {reply.get('error')!r} ({ms:.0f} ms)")
            return None
        check(status == 200 and reply.get("state") == "planned", f"plan {command!r}: {status} {reply}")
        return reply, ms

    def check_plan(self, task, folder, keyword=""):
        files, skipped = expected_plan(folder, keyword)
        got = task["files"]
        check(len(got) == len(files), f"{task['command']}: planned {len(got)} files, folder has {len(files)}")
        bad = []
        for (name, size, mtime), snap in zip(files, got):
            if snap["name"] != replace_invalid(name) or snap["size"] != size or rfc3339_ns(snap["modified"]) != mtime:
                bad.append((name, size, mtime, snap))
        check(not bad, f"{task['command']}: {len(bad)} snapshots differ from the files, first {bad[:3]}")
        check(task["skipped"] == skipped, f"{task['command']}: skipped {task['skipped']}, expected {skipped}")
        message = f"处理当前目录的 {len(files)} 个文件；跳过 {skipped} 项子目录、隐藏文件及链接"
        check(task["message"] == message, f"{task['command']}: message {task['message']!r}")
        return files

    def run_task(self, task_id, stop_from_console=False):
        t = Timer()
        status, reply = self.phone.json("POST", "/api/tasks/start", {"id": task_id})
        check(status == 200 and reply == {"ok": True}, f"start: {status} {reply}")
        if stop_from_console:
            status, reply = self.console.json("POST", "/api/local/stop", {})
            check(status == 200 and reply == {"ok": True}, f"console stop: {status} {reply}")
        polls, progress = 0, []
        while True:
            task = self.status_tasks().get(task_id)
            polls += 1
            if task is None:
                check(False, "the started task is missing from the status")
                return None, t.ms(), polls
            if not progress or progress[-1] != task["progress"]:
                progress.append(task["progress"])
            if task["state"] not in ("planned", "running"):
                break
            if t.ms() > 60_000:
                check(False, f"task {task['command']} still {task['state']} after 60 s")
                return task, t.ms(), polls
            time.sleep(0.005)
        task["_progress_seen"] = progress
        return task, t.ms(), polls

    def download(self, task_id):
        t = Timer()
        status, headers, payload = self.phone.request("GET", "/api/result?id=" + urllib.parse.quote(task_id))
        check(status == 200, f"result download: {status} {payload[:200]!r}")
        check(headers.get("Content-Type") == "text/csv; charset=utf-8", f"Content-Type {headers.get('Content-Type')}")
        disposition = headers.get("Content-Disposition", "")
        m = re.fullmatch(r"attachment; filename\*=utf-8''(\S+)", disposition)
        check(m is not None and urllib.parse.unquote(m.group(1)) == INVENTORY, f"Content-Disposition {disposition!r}")
        return payload, t.ms()

    def check_inventory(self, payload, files, classify, label):
        """The CSV against the planned files; returns the rows read by the csv module."""
        check(payload.startswith(b"\xef\xbb\xbf"), f"{label}: byte-order mark")
        try:
            text = payload.decode("utf-8")
        except UnicodeDecodeError as e:
            check(False, f"{label}: the inventory is not UTF-8: {e}")
            text = payload.decode("utf-8", "replace")
        text = text.removeprefix("\ufeff")
        rows = list(csv.reader(io.StringIO(text, newline="")))
        # Line ends are LF: every CR in the file belongs to a quoted name.
        in_names = sum(replace_invalid(n).count("\r") for n, _, _ in files) * (2 if classify else 1)
        check(text.count("\r") == in_names, f"{label}: CR outside names")
        check(text.endswith("\n") and not text.endswith("\r\n"), f"{label}: ends with LF")
        check(rows[:1] == [HEADER], f"{label}: header {rows[:1]}")
        check(len(rows) == len(files) + 1, f"{label}: {len(rows) - 1} rows for {len(files)} files")
        bad = []
        guarded = 0
        for (name, size, mtime), row in zip(files, rows[1:]):
            shown = replace_invalid(name)
            kind = category(shown)
            want = [guard(shown), str(size), local_seconds_text(mtime), kind, guard(kind + "/" + shown) if classify else ""]
            guarded += want[0] != shown
            if row != want:
                bad.append((row, want))
        check(not bad, f"{label}: {len(bad)} rows differ, first {bad[:3]}")
        return rows, guarded

    def check_result_folder(self, task, files, classify, before):
        """The result folder: its name, modes, and (classify) the copies."""
        result = task.get("result", "")
        folder, _, leaf = result.rpartition("/")
        check(leaf == INVENTORY, f"result path {result!r}")
        m = re.fullmatch(r"AI-结果-(\d{8})-(\d{6})-([0-9a-f]{8})", folder)
        check(m is not None and m.group(3) == task["id"][:8], f"result folder name {folder!r}")
        if m:
            made = datetime.strptime(m.group(1) + m.group(2), "%Y%m%d%H%M%S").replace(tzinfo=SH).timestamp()
            check(before - 2 <= made <= time.time() + 1, f"result folder time {folder!r} is not local time now")
        path = os.path.join(self.ws, folder)
        self.result_dirs.add(os.fsencode(folder))
        check(stat.S_IMODE(os.lstat(path).st_mode) == 0o700, "result folder mode 0700")
        check(stat.S_IMODE(os.lstat(os.path.join(path, INVENTORY)).st_mode) == 0o600, "inventory mode 0600")
        entries = set(os.listdir(path))
        if not classify:
            check(entries == {INVENTORY}, f"report folder holds {entries}")
            return
        wanted = {category(replace_invalid(n)) for n, _, _ in files} | {INVENTORY}
        check(entries == wanted, f"classify folder holds {sorted(entries)}, expected {sorted(wanted)}")
        bad = []
        for name, size, _ in files:
            copy = os.path.join(os.fsencode(path), category(replace_invalid(name)).encode(), name)
            source = os.path.join(os.fsencode(self.ws), name)
            try:
                st = os.lstat(copy)
                with open(copy, "rb") as a, open(source, "rb") as b:
                    same = hashlib.file_digest(a, "sha256").digest() == hashlib.file_digest(b, "sha256").digest()
                if not (stat.S_ISREG(st.st_mode) and st.st_size == size and same and stat.S_IMODE(st.st_mode) == 0o600):
                    bad.append(name)
            except OSError as e:
                bad.append((name, str(e)))
        check(not bad, f"classify copies differ: {bad[:5]}")
        copies = sum(len(os.listdir(os.path.join(path, c))) for c in entries if c != INVENTORY)
        check(copies == len(files), f"classify made {copies} copies for {len(files)} files")

    def task(self, command, folder, keyword="", output=None, csv_dir=None):
        """Plans, starts and checks one task of the phone; returns the task."""
        planned = self.plan(command)
        if not planned:
            return None
        task, plan_ms = planned
        files = self.check_plan(task, folder, keyword)
        before = time.time()
        done, run_ms, polls = self.run_task(task["id"])
        if done is None:
            return None
        check(done["state"] == "done" and done["progress"] == 100, f"{command}: ended {done['state']} {done['message']}")
        check(done["message"] == f"已完成，共 {len(files)} 个文件", f"{command}: message {done['message']!r}")
        kind = task["kind"]
        line = (f"{kind:8s} {command!r}: {len(files)} files, {task['skipped']} skipped; plan {plan_ms:.0f} ms, "
                f"start to done {run_ms:.0f} ms ({polls} status polls")
        if kind in ("list", "search"):
            check("result" not in done, f"{command}: a {kind} task has no result")
            status, reply = self.phone.json("GET", "/api/result?id=" + task["id"])
            check(status == 404 and reply.get("error") == "结果不可用", f"{command}: result of a {kind}: {status} {reply}")
            log(line + ")")
        else:
            payload, download_ms = self.download(task["id"])
            rows, guarded = self.check_inventory(payload, files, kind == "classify", command)
            self.check_result_folder(done, files, kind == "classify", before)
            if kind == "classify":
                seen = done.get("_progress_seen", [])
                check(seen == sorted(seen), f"progress went back: {seen}")
                total = sum(size for _, size, _ in files)
                line += f", {total / MiB:.1f} MiB copied, {total / MiB / (run_ms / 1000):.0f} MiB/s"
            log(line + f"); CSV {len(payload)} bytes, {len(rows) - 1} rows ({guarded} names guarded), "
                f"downloaded in {download_ms:.0f} ms")
            if csv_dir:
                path = os.path.join(csv_dir, f"{kind}-{INVENTORY}")
                with open(path, "wb") as f:
                    f.write(payload)
                libreoffice_check(path, rows, csv_dir, command)
        self.timings.setdefault("tasks", []).append((command, plan_ms, run_ms))
        return done

    def stopped_classify(self):
        """A classify stopped from the console at once ends cancelled with its output removed, or
        (when it was quicker than the stop) done with all of it."""
        task, _ = self.plan("按类型分类")
        before = set(os.listdir(self.ws))
        done, run_ms, _ = self.run_task(task["id"], stop_from_console=True)
        after = set(os.listdir(self.ws))
        new = after - before
        if done["state"] == "cancelled":
            check(done["message"] == STOPPED, f"stopped classify message {done['message']!r}")
            check(not new, f"a stopped classify left {new}")
            log(f"classify stopped from the console: cancelled, {done['message']!r}, nothing left behind "
                f"({run_ms:.0f} ms)")
        else:
            check(done["state"] == "done" and len(new) == 1, f"stopped classify ended {done['state']} with {new}")
            self.result_dirs |= {os.fsencode(n) for n in new}
            log(f"classify stopped from the console: it finished first ({done['state']}), one result folder")

    def changed_after_planning(self):
        """A file saved again between planning and starting fails the task with its name and leaves
        no result folder; the file is then put back byte for byte, time included."""
        name = "预算.XLSX"
        path = os.path.join(self.ws, name)
        task, _ = self.plan("生成报告")
        st = os.lstat(path)
        before = set(os.listdir(self.ws))
        with open(path, "ab") as f:
            f.write(b"!")
        try:
            done, run_ms, _ = self.run_task(task["id"])
        finally:
            os.truncate(path, st.st_size)
            os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))
        message = f"文件 {name} 已变化，请重新生成计划"
        check(done["state"] == "failed" and done["message"] == message, f"changed file: {done['state']} {done['message']!r}")
        check(set(os.listdir(self.ws)) == before, "a failed report left a folder behind")
        log(f"a file saved again after planning: the report failed with {done['message']!r}, "
            f"nothing left behind ({run_ms:.0f} ms)")

    def refusals(self):
        """What a new user types wrong, and ids that are not theirs."""
        self.plan("查找合同", expect_error=VOCABULARY)
        self.plan("帮我把文件整理一下", expect_error=VOCABULARY)
        self.plan("查找 " + "长" * 34, expect_error=VOCABULARY)  # 102 bytes of keyword
        task, _ = self.plan("列出文件")
        status, reply = self.phone.json("POST", "/api/tasks/cancel", {"id": task["id"]})
        check(status == 200 and self.status_tasks()[task["id"]]["message"] == "已取消", f"cancel: {status} {reply}")
        status, reply = self.phone.json("POST", "/api/tasks/start", {"id": task["id"]})
        check(status == 409 and reply.get("error") == "任务已失效或有其他任务正在执行", f"start cancelled: {status} {reply}")
        status, reply = self.phone.json("POST", "/api/tasks/cancel", {"id": "0" * 64})
        check(status == 404 and reply.get("error") == "任务不存在", f"cancel unknown: {status} {reply}")
        status, reply = self.phone.json("GET", "/api/result?id=" + "0" * 64)
        check(status == 404 and reply.get("error") == "结果不可用", f"result unknown: {status} {reply}")
        first, _ = self.plan("生成报告")
        second, _ = self.plan("生成报告")
        tasks = self.status_tasks()
        check(tasks[first["id"]]["state"] == "cancelled" and tasks[first["id"]]["message"] == "已被新的任务计划替代",
              "a new plan replaces the planned one")
        status, reply = self.phone.json("POST", "/api/tasks/cancel", {"id": second["id"]})
        check(status == 200, f"cancel second plan: {status} {reply}")
        log("refusals: phrases outside the vocabulary, cancel, start of a cancelled plan, unknown ids, "
            "replaced plan: each with its message")

    def switch_workspace(self, folder):
        t = Timer()
        status, reply = self.console.json("POST", "/api/local/workspace", {"path": folder})
        check(status == 200 and reply == {"ok": True}, f"workspace switch: {status} {reply}")
        state = self.console_state()
        check(state["workspace"] == folder and state["phone"] is None and state["tasks"] == [],
              f"after the switch: {state['workspace']} {state['phone']} {len(state['tasks'])} tasks")
        status, reply = self.phone.json("GET", "/api/status")
        check(status == 401, f"the old session after a switch: {status} {reply}")
        log(f"console switched the workspace to {os.path.relpath(folder, self.ws)!r} ({t.ms():.0f} ms); "
            "the phone session ended")

    def quit(self):
        t = Timer()
        status, reply = self.console.json("POST", "/api/local/quit", {})
        check(status == 200 and reply == {"ok": True}, f"quit: {status} {reply}")
        self.phone.close()
        self.console.close()
        try:
            code = self.child.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.child.kill()
            code = self.child.wait()
            check(False, "the client did not exit within 30 s of quit")
        self.timings["quit to exit"] = t.ms()
        err = self.child.stderr.read().decode("utf-8", "replace")
        check(code == 0, f"exit status {code}; stderr: {err}")
        log(f"quit through the console: exit status {code} after {t.ms():.0f} ms" + (f"; stderr: {err!r}" if err else ""))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("program", nargs="?", default="build/release/src/zelt-desktop")
    parser.add_argument("--keep", action="store_true", help="keep the temporary folder")
    parser.add_argument("--seed", type=int, default=7)
    args = parser.parse_args()
    program = os.path.abspath(args.program)
    if not os.access(program, os.X_OK):
        sys.exit(f"no program at {program}")
    if not shutil.which("soffice"):
        sys.exit("soffice (LibreOffice) is needed for the spreadsheet check")

    root = tempfile.mkdtemp(prefix="zelt-walkthrough-")
    w = Walkthrough(program, root, args.seed)
    try:
        t = Timer()
        count = build_workspace(w.ws, w.rng)
        log(f"workspace {w.ws!r}: {count} files in nested folders ({t.ms():.0f} ms)")
        t = Timer()
        before = take_inventory(w.ws)
        size = sum(v[2] for v in before.values() if v[0] == "file")
        log(f"SHA-256 of {sum(v[0] == 'file' for v in before.values())} files, {size / MiB:.1f} MiB "
            f"({t.ms():.0f} ms)")

        w.start()
        w.console_login()
        w.pair()
        csv_dir = os.path.join(root, "downloads")
        os.makedirs(csv_dir)

        w.task("列出文件", w.ws)
        w.task("查找 合同", w.ws, "合同")
        w.task("搜索：résumé", w.ws, "résumé")  # "Résumé" in the name
        w.task("查找 été", w.ws, "été")  # "ÉTÉ été Été"
        w.task("查找 🎉", w.ws, "🎉")
        w.task("查找 ｆｕｌｌ", w.ws, "ｆｕｌｌ")
        w.task("搜索 没有这个名字", w.ws, "没有这个名字")
        w.task("生成报告", w.ws, csv_dir=csv_dir)
        w.task("分类整理", w.ws, csv_dir=csv_dir)
        w.stopped_classify()
        w.changed_after_planning()
        w.refusals()

        w.switch_workspace(os.path.join(w.ws, "照片备份"))
        w.pair("小米 14 Pro")
        w.plan("列出文件", expect_error=TOO_MANY_MATCHES)
        w.plan("查找 img", expect_error=TOO_MANY_MATCHES)
        w.task("查找 合同扫描", os.path.join(w.ws, "照片备份"), "合同扫描")

        w.switch_workspace(os.path.join(w.ws, "下载"))
        w.pair("小米 14 Pro")
        for command in ("列出文件", "查找 download (1)", "生成报告"):
            w.plan(command, expect_error=TOO_MANY_ENTRIES)

        w.quit()

        t = Timer()
        after = take_inventory(w.ws)
        changed = [k for k in before if after.get(k) != before[k]]
        new = [k for k in after if k not in before and k.split(b"/")[0] not in w.result_dirs]
        check(not changed, f"{len(changed)} entries changed, first {changed[:5]}")
        check(not new, f"{len(new)} unexpected new entries, first {new[:5]}")
        log(f"after exit: {len(before)} entries compared by SHA-256, size, time and mode: "
            f"{len(changed)} changed; new entries only in {len(w.result_dirs)} result folders ({t.ms():.0f} ms)")
    finally:
        if getattr(w, "child", None) and w.child.poll() is None:
            w.child.kill()
            w.child.wait()
        if args.keep:
            print(f"kept {root}")
        else:
            shutil.rmtree(root, ignore_errors=True)

    print()
    print("timings:")
    for key, value in w.timings.items():
        if key == "tasks":
            for command, plan_ms, run_ms in value:
                print(f"  {command:16s} plan {plan_ms:6.1f} ms   start to done {run_ms:7.1f} ms")
        elif isinstance(value, list):
            print(f"  {key}: " + ", ".join(f"{v:.0f} ms" for v in value))
        else:
            print(f"  {key}: {value:.0f} ms")
    print(f"  whole walkthrough: {time.perf_counter() - started_at:.1f} s")
    if failures:
        print(f"\n{len(failures)} checks FAILED:")
        for f in failures:
            print("  - " + f)
        sys.exit(1)
    print("\nall checks passed")


if __name__ == "__main__":
    main()
