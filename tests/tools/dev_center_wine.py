#!/usr/bin/env python3
"""The Windows client under Wine against the development center, as a newcomer starts it with
tools/dev-center/start --wine: the real zelt-desktop.exe signs in with the code the center sent,
desktop control is switched on through the console, and two chat steps dropped into the center's
inbox open Wine's Notepad in the foreground and type Chinese text into it. What is in front, and
the text of its edit control, are read by the test-window program (a Win32 reader: the window's
class and title, the edit's text through WM_GETTEXT).

Run by the Windows build's CTest inside scripts/test --windows (its Wine prefix and display):

  dev_center_wine.py --root SOURCE --build WINDOWS-BUILD
"""
import argparse
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from dev_center_walkthrough import Console, Failure, Walk, check, until  # noqa: E402

TEXT = "开发中心：你好，世界"  # tools/dev-center/examples/17-chat-type-text.json


def units(values):
    return b"".join(v.to_bytes(2, "little") for v in values).decode("utf-16-le", "replace")


class Desktop:
    """The Wine desktop as a Win32 program sees it."""

    def __init__(self, build, folder):
        self.reader = build / "tests" / "zelt-test-window.exe"
        self.file = folder / "foreground.json"

    def foreground(self):
        """The window in front: {"class", "title", "edit"} (edit None without an edit control)."""
        self.file.unlink(missing_ok=True)
        name = subprocess.run(["wine64", "winepath", "-w", str(self.file)], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, check=True, timeout=60).stdout.strip()
        subprocess.run(["wine64", str(self.reader), "--read-foreground", name], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, timeout=60)
        line = json.loads(self.file.read_text(encoding="utf-8"))
        if not line:
            return None
        return {"class": units(line["class"]), "title": units(line["title"]),
                "edit": None if line["edit"] is None else units(line["edit"])}


def receipt_of(w, step):
    return until(lambda: next((e["receipt"] for e in w.record()
                               if e["kind"] == "receipt" and e["receipt"]["receipt"] == step["receipt"]), None),
                 f"the receipt of {step['step']['action']}", timeout=90)


def walk(root, build, folder):
    # The prefix and display of the run that started this test (scripts/test --windows), never a
    # new prefix under the walk's own home folder.
    prefix = os.environ.get("WINEPREFIX") or os.path.expanduser("~/.cache/zelt-wine")
    w = Walk(root, build, folder, start_args=["--wine"], env_extra={"ZELT_WINEPREFIX": prefix})
    desktop = Desktop(build, folder)
    try:
        client = until(lambda: (folder / "client.json").exists() and (folder / "client.json").read_text().strip(),
                       "the client's line", timeout=120)
        console = Console(json.loads(client.splitlines()[0])["local_url"])
        until(lambda: (lambda c: c["enabled"] and c["online"])(console.state()["cloud"]),
              "the client online at the center", timeout=60)

        # Desktop control: available on Windows, switched on by the console's card.
        check(console.state()["desktop"]["available"] is True, "desktop control available under Wine")
        status, reply = console.post("desktop/permissions", {"enabled": True, "install": False, "full_control": False})
        check(status == 200, f"desktop/permissions: {status} {reply}")
        check(console.state()["desktop"]["enabled"] is True, "desktop control on")

        # "记事本" opens Wine's Notepad, confirmed in front by the client and seen in front here.
        opened = w.drop("15-chat-open-notepad.json")["step"]
        receipt = receipt_of(w, opened)
        check(receipt["state"] == "done" and receipt["message"] == "已确认“记事本”窗口已打开并位于前台",
              f"open_app: {receipt}")
        front = desktop.foreground()
        check(front is not None and front["class"] == "Notepad", f"Notepad in front: {front}")
        check(front["edit"] == "", f"an empty Notepad: {front}")

        # The text typed into it, every character, read back from its edit control.
        typed = w.drop("17-chat-type-text.json")["step"]
        receipt = receipt_of(w, typed)
        check(receipt["state"] == "done" and receipt["message"] == f"已向电脑当前窗口输入 {len(TEXT)} 个字符",
              f"type_text: {receipt}")
        front = until(lambda: (lambda f: f if f and f["edit"] == TEXT else None)(desktop.foreground()),
                      "the text in Notepad", timeout=15)
        check(front["class"] == "Notepad", f"Notepad still in front: {front}")
        print("read back:", front)
    except BaseException:
        sys.stdout.write("---- start's output ----\n" + "".join(w.output))
        raise
    finally:
        subprocess.run(["wine64", "taskkill", "/f", "/im", "notepad.exe"], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        w.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", type=pathlib.Path, required=True)
    parser.add_argument("--build", type=pathlib.Path, required=True)
    args = parser.parse_args()
    os.environ["PATH"] = "/usr/lib/wine:" + os.environ.get("PATH", "")
    folder = pathlib.Path(tempfile.mkdtemp(prefix="zelt-dev-center-wine-"))
    try:
        walk(args.root.resolve(), args.build.resolve(), folder)
    except Failure as e:
        print(f"FAILED: {e}")
        return 1
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    print("the Windows client under Wine opened Notepad and typed into it")
    return 0


if __name__ == "__main__":
    sys.exit(main())
