#!/usr/bin/env python3
"""The application list of a Wine prefix, worked out independently of the client.

The Windows launch test asks the client for its application list ("apps") and runs this script on
the Linux side to make the same list from the same folders, read through their Unix paths: the
eight built-in entries, the shortcuts of the two Start menus and the two desktops (lexical order,
one count of 5000 visited entries over all roots, at most 500 entries, folders walked into, links
and everything not named ".lnk" skipped, names from a folder's desktop.ini where it gives one), the
well-known programs found at their install paths unless an entry of the same name exists, and the
stable sort by the lower-cased name.

Usage: start_menu_walk.py REQUEST.json
The request (UTF-8 JSON) holds:
  "out"              where to write the list (a JSON array of names), written whole then renamed
  "dosdevices"       the prefix's dosdevices folder (drive letters to Unix folders)
  "variables"        APPDATA, ProgramData, USERPROFILE, PUBLIC, LOCALAPPDATA as Windows paths
  "strings"          the test-window program's resource script (its string table)
  "strings_module"   the test-window program's Windows path, whose strings the table gives
"""

import json
import os
import re
import stat
import sys

BUILTINS = [
    "默认浏览器",
    "文件资源管理器",
    "记事本",
    "计算器",
    "Windows 设置",
    "服务器管理器",
    "控制面板",
    "Microsoft 应用安装程序",
]

# (name, candidates); a candidate is a fixed Windows path or (variable, path under it).
WELL_KNOWN = [
    ("谷歌浏览器", [r"C:\Program Files\Google\Chrome\Application\chrome.exe",
                    r"C:\Program Files (x86)\Google\Chrome\Application\chrome.exe",
                    ("LOCALAPPDATA", r"Google\Chrome\Application\chrome.exe")]),
    ("Microsoft Edge", [r"C:\Program Files (x86)\Microsoft\Edge\Application\msedge.exe",
                        r"C:\Program Files\Microsoft\Edge\Application\msedge.exe"]),
    ("火狐浏览器", [r"C:\Program Files\Mozilla Firefox\firefox.exe",
                    r"C:\Program Files (x86)\Mozilla Firefox\firefox.exe"]),
    ("微信", [r"C:\Program Files\Tencent\Weixin\Weixin.exe",
              r"C:\Program Files (x86)\Tencent\Weixin\Weixin.exe",
              r"C:\Program Files\Tencent\WeChat\WeChat.exe",
              r"C:\Program Files (x86)\Tencent\WeChat\WeChat.exe"]),
    ("腾讯QQ", [r"C:\Program Files\Tencent\QQNT\QQ.exe",
                r"C:\Program Files (x86)\Tencent\QQ\Bin\QQ.exe"]),
    ("Visual Studio Code", [("LOCALAPPDATA", r"Programs\Microsoft VS Code\Code.exe"),
                            r"C:\Program Files\Microsoft VS Code\Code.exe"]),
]

MAX_VISITED = 5000
MAX_LISTED = 500


class Prefix:
    def __init__(self, dosdevices):
        self.dosdevices = dosdevices.encode("utf-8")

    def unix(self, windows_path):
        """The Unix path (bytes) of "X:\\..." through the prefix's drive links."""
        if len(windows_path) < 3 or windows_path[1] != ":" or windows_path[2] != "\\":
            raise ValueError("not an absolute Windows path: %r" % windows_path)
        drive = windows_path[0].lower() + ":"
        rest = windows_path[3:].replace("\\", "/")
        return os.path.join(self.dosdevices, drive.encode("utf-8"), rest.encode("utf-8"))


def read_strings(script):
    """The string table of a resource script: id -> text."""
    table = {}
    with open(script, encoding="utf-8") as f:
        for line in f:
            m = re.match(r'^\s*(\d+)\s*,?\s*L?"([^"]*)"\s*$', line)
            if m:
                table[int(m.group(1))] = m.group(2)
    return table


def ini_text(data):
    if data.startswith(b"\xff\xfe"):
        return data[2:].decode("utf-16-le", errors="replace")
    if data.startswith(b"\xef\xbb\xbf"):
        data = data[3:]
    return data.decode("utf-8", errors="replace")


class Walk:
    def __init__(self, prefix, strings, strings_module):
        self.prefix = prefix
        self.strings = strings
        self.strings_module = strings_module.lower()
        self.visited = 0
        self.stopped = False
        self.entries = []  # names of the shortcuts, in walk order

    def visit(self):
        if self.stopped:
            return False
        self.visited += 1
        if self.visited > MAX_VISITED or len(BUILTINS) + len(self.entries) >= MAX_LISTED:
            self.stopped = True
        return not self.stopped

    def indirect(self, value):
        """The text of "@module,-id", or None when it names nothing."""
        module, _, index = value[1:].rpartition(",")
        if not module or not index.startswith("-") or not index[1:].isdigit():
            return None
        if module.lower() == self.strings_module:
            return self.strings.get(int(index[1:]))
        if not os.path.exists(self.prefix.unix(module)):
            return None
        raise ValueError("an indirect string of a module this walk cannot read: %r" % value)

    def localized(self, folder):
        try:
            with open(os.path.join(folder, b"desktop.ini"), "rb") as f:
                data = f.read(64 * 1024 + 1)
        except OSError:
            return {}
        if len(data) > 64 * 1024:
            return {}
        names = {}
        section = False
        for raw in ini_text(data).split("\n"):
            line = raw.strip()
            if not line or line.startswith(";"):
                continue
            if line.startswith("["):
                section = line.endswith("]") and line[1:-1].strip().lower() == "localizedfilenames"
                continue
            if not section or "=" not in line:
                continue
            key, _, value = line.partition("=")
            key, value = key.strip().lower(), value.strip()
            if not key or not value or key in names:
                continue
            if value.startswith("@"):
                value = self.indirect(value)
                if value is None:
                    continue
                value = value.strip()
                if not value:
                    continue
            names[key] = value
        return names

    def root(self, folder):
        if not self.visit():
            return False
        return self.folder(folder)

    def folder(self, folder):
        try:
            listed = os.listdir(folder)
        except OSError:
            return True
        names = []
        for raw in listed:
            try:
                names.append((raw.decode("utf-8"), raw))
            except UnicodeDecodeError:
                continue  # no exact name a request could give
        names.sort(key=lambda n: n[0].encode("utf-8"))
        shown = None
        for name, raw in names:
            if not self.visit():
                return False
            path = os.path.join(folder, raw)
            try:
                st = os.lstat(path)
            except OSError:
                continue
            if stat.S_ISLNK(st.st_mode):
                continue
            if stat.S_ISDIR(st.st_mode):
                if not self.folder(path):
                    return False
                continue
            ext = name[-4:]
            if len(name) < 4 or ext[0] != "." or ext[1:].lower() != "lnk" or not ext[1:].isascii():
                continue
            if not stat.S_ISREG(st.st_mode):
                continue
            if shown is None:
                shown = self.localized(folder)
            self.entries.append(shown.get(name.lower(), name[:-4]))
        return True


def listing(request):
    prefix = Prefix(request["dosdevices"])
    variables = request["variables"]
    walk = Walk(prefix, read_strings(request["strings"]), request["strings_module"])

    roots = [("APPDATA", r"Microsoft\Windows\Start Menu\Programs"),
             ("ProgramData", r"Microsoft\Windows\Start Menu\Programs"),
             ("USERPROFILE", "Desktop"),
             ("PUBLIC", "Desktop")]
    for variable, under in roots:
        base = variables.get(variable, "")
        if not base:
            continue
        if not walk.root(prefix.unix(base.rstrip("\\") + "\\" + under)):
            break

    names = BUILTINS + walk.entries
    taken = {n.lower() for n in names}
    for name, candidates in WELL_KNOWN:
        if name.lower() in taken:
            continue
        for candidate in candidates:
            if isinstance(candidate, tuple):
                base = variables.get(candidate[0], "")
                if not base:
                    continue
                candidate = base.rstrip("\\") + "\\" + candidate[1]
            if os.path.isfile(prefix.unix(candidate)):
                names.append(name)
                taken.add(name.lower())
                break

    return sorted(names, key=lambda n: n.lower())[:MAX_LISTED]


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        request = json.load(f)
    try:
        result = listing(request)
    except Exception as e:  # the test shows it instead of waiting for a list that never comes
        result = {"error": "%s: %s" % (type(e).__name__, e)}
    out = request["out"]
    with open(out + ".part", "w", encoding="utf-8") as f:
        json.dump(result, f, ensure_ascii=False)
    os.rename(out + ".part", out)


if __name__ == "__main__":
    main()
