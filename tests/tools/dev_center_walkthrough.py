#!/usr/bin/env python3
"""A newcomer's walk through the development center, as the README tells it.

tools/dev-center/start signs the client in with the code the center sent; the example files of
tools/dev-center/examples/ are dropped into the center's inbox one by one and their results read
from the center's record: a report is planned, started and fetched (its bytes are the workspace's
inventory), a planned task is cancelled, "status" lists the tasks, an unknown action is refused,
a chat step makes a report, and revoking the device signs the client out. A second sign-in is then ended on the console:
exactly one "revoke" follows, then no call at all.

A second, short walk runs the test build of the client (the same client, whose classify can be
held after each copied file while a file exists): a chat step classifies the workspace, the
console shows it "executing", and the console's stop, pressed while the classify is surely under
way, makes the step's receipt "cancelled".

  dev_center_walkthrough.py --root SOURCE --build BUILD
"""
import argparse
import http.cookiejar
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

PHONE = "13800000000"


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


def until(predicate, what, timeout=30.0):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(f"{what}: not within {timeout:.0f} s")
        time.sleep(0.1)


class Console:
    """The console page's requests: the owner cookie from the console address, then JSON."""

    def __init__(self, url):
        parts = urllib.parse.urlsplit(url)
        self.origin = f"{parts.scheme}://{parts.netloc}"
        self.opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()))
        self.opener.open(url, timeout=10).read()

    def state(self):
        with self.opener.open(self.origin + "/api/local/state", timeout=10) as reply:
            return json.load(reply)

    def post(self, path, body):
        request = urllib.request.Request(
            self.origin + "/api/local/" + path,
            data=json.dumps(body).encode(),
            headers={"Content-Type": "application/json", "Origin": self.origin},
        )
        try:
            with self.opener.open(request, timeout=30) as reply:
                return reply.status, json.load(reply)
        except urllib.error.HTTPError as e:
            return e.code, json.load(e)


class Walk:
    def __init__(self, root, build, folder, desktop=None, env_extra=None, start_args=()):
        self.root = root
        self.folder = folder
        self.center = folder / "center"
        self.inbox = self.center / "inbox"
        self.workspace = folder / "workspace"
        self.dropped = 0
        self.output = []
        env = dict(os.environ, TZ="Asia/Shanghai", HOME=str(folder / "home"))
        for name in ("ZELT_DEV_CENTER_CA", "ZELT_UPDATE_URL", "ZELT_CENTER_DIAL_ADDR", "ZELT_CRASH_AT",
                     "ZELT_HOLD_CLASSIFY"):
            env.pop(name, None)
        env.update(env_extra or {})
        self.start = subprocess.Popen(
            [str(root / "tools/dev-center/start"), "--build", str(build), "--dir", str(folder),
             "--sign-in", PHONE, "--no-browser", "--no-build"] + (["--desktop", str(desktop)] if desktop else [])
            + list(start_args),
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, start_new_session=True, text=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.start.stdout:
            self.output.append(line)

    def stop(self):
        if self.start.poll() is None:
            os.killpg(self.start.pid, signal.SIGINT)
            try:
                self.start.wait(30)
            except subprocess.TimeoutExpired:
                os.killpg(self.start.pid, signal.SIGKILL)
                self.start.wait()
                raise Failure("Ctrl+C did not stop the center and the client within 30 s")
        return self.start.returncode

    def record(self):
        path = self.center / "record.jsonl"
        if not path.exists():
            return []
        return [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines()]

    def drop(self, example, document=None):
        """Copies an example (or writes the document under that name) into the inbox; the work the
        center made of it."""
        self.dropped += 1
        name = f"{self.dropped:03d}-{example}"
        # Written beside the inbox, then moved in whole: the center never reads half a file.
        part = self.center / (name + ".part")
        if document is None:
            shutil.copyfile(self.root / "tools/dev-center/examples" / example, part)
        else:
            part.write_text(json.dumps(document, ensure_ascii=False), encoding="utf-8")
        part.rename(self.inbox / name)
        event = until(lambda: next((e for e in self.record() if e["kind"] == "inbox" and e["file"] == name), None),
                      f"the center taking {example}")
        check("refused" not in event, f"{example} refused: {event.get('refused')}")
        return event["work"]

    def result(self, work):
        """The result the client posted for a dropped command."""
        rid = work["request"]["request_id"]
        event = until(lambda: next((e for e in self.record()
                                    if e["kind"] == "result" and e["body"].get("request_id") == rid), None),
                      f"the result of {work['request']['action']}")
        return event["body"]

    def command(self, example):
        return self.result(self.drop(example))


def walk(root, build, folder):
    (folder / "workspace").mkdir(parents=True)
    (folder / "workspace" / "说明.txt").write_text("开发中心的示例文件\n", encoding="utf-8")
    (folder / "workspace" / "data.csv").write_text("a,b\n1,2\n", encoding="utf-8")
    (folder / "workspace" / "图.png").write_bytes(b"\x89PNG\r\n\x1a\n" + bytes(range(64)))
    w = Walk(root, build, folder)
    try:
        client = until(lambda: (folder / "client.json").exists() and (folder / "client.json").read_text().strip(),
                       "the client's line", timeout=60)
        console = Console(json.loads(client.splitlines()[0])["local_url"])

        # Signed in by the start script with the printed code: enabled, online, the device's name.
        cloud = until(lambda: (lambda c: c if c["enabled"] and c["online"] and c["device_name"] else None)(
            console.state()["cloud"]), "the client online at the center")
        devices = [e for e in w.record() if e["kind"] == "register"]
        check(len(devices) == 1, f"one sign-in, not {len(devices)}")
        check(cloud["device_id"] == devices[0]["device_id"], "the console shows the registered device")
        check(cloud["device_name"] == devices[0]["name"] != "", "the device's name is the client's host name")
        check(cloud["phone"] == PHONE, "the console shows the phone")

        # A report: planned, started, done, fetched; the fetched bytes are the workspace's file.
        planned = w.command("01-plan-report.json")
        check(planned["status"] == 200 and planned["result"]["state"] == "planned", f"plan: {planned}")
        task = planned["result"]["id"]
        started = w.command("02-start-last-task.json")
        check(started == {"request_id": started["request_id"], "status": 200, "result": {"ok": True}}, f"start: {started}")

        def done():
            status = w.command("03-status.json")
            check(status["status"] == 200, f"status: {status}")
            mine = [t for t in status["result"]["tasks"] if t["id"] == task]
            check(len(mine) == 1, "status lists the task")
            return mine[0] if mine[0]["state"] == "done" else None
        report = until(done, "the report done")
        check(len(report["files"]) == 3, f"the report's files: {report['files']}")
        fetched = w.command("04-fetch-result.json")
        check(fetched["status"] == 200 and fetched["result"]["filename"] == "文件清单.csv", f"result: {fetched}")
        saved = w.center / "results" / f"{fetched['request_id']}-文件清单.csv"
        until(saved.exists, "the fetched result saved by the center")
        check(saved.read_bytes() == (w.workspace / report["result"]).read_bytes(),
              "the fetched inventory is the workspace's, byte for byte")

        # A planned task cancelled; an unknown action refused.
        classify = w.command("05-plan-classify.json")
        check(classify["status"] == 200 and classify["result"]["state"] == "planned", f"plan: {classify}")
        cancelled = w.command("06-cancel-last-task.json")
        check(cancelled["status"] == 200 and cancelled["result"] == {"ok": True}, f"cancel: {cancelled}")
        status = w.command("03-status.json")
        mine = [t for t in status["result"]["tasks"] if t["id"] == classify["result"]["id"]]
        check(len(mine) == 1 and mine[0]["state"] == "cancelled" and mine[0]["message"] == "已取消", f"cancelled: {mine}")
        unknown = w.command("07-unknown-action.json")
        check(unknown["status"] == 400 and unknown["result"] == {"error": "不支持的电脑操作"}, f"unknown: {unknown}")

        # A desktop command: this system has no desktop control, so the console shows it
        # unavailable and the command is refused by the control's own permission check.
        desktop = console.state()["desktop"]
        check(desktop["available"] is False and desktop["enabled"] is False, f"desktop: {desktop}")
        screen = w.command("11-desktop-screen.json")
        check(screen["status"] == 400 and screen["result"] == {"error": "请先在电脑端开启桌面控制"}, f"screen: {screen}")
        apps = w.command("13-desktop-apps.json")
        check(apps["status"] == 400 and apps["result"] == {"error": "请先在电脑端开启桌面控制"}, f"apps: {apps}")

        # A chat step: a report made in the workspace, "executing" then "done" on the console, its
        # receipt at the center, and the stored receipt gone once the center acknowledged it.
        step = w.drop("08-chat-step-report.json")["step"]
        receipt = until(lambda: next((e["receipt"] for e in w.record()
                                      if e["kind"] == "receipt" and e["receipt"]["receipt"] == step["receipt"]), None),
                        "the chat step's receipt")
        check(receipt["state"] == "done" and receipt["message"].startswith("生成报告："), f"receipt: {receipt}")
        check("；报告已保存在工作目录" in receipt["message"], f"receipt message: {receipt['message']!r}")
        progress = until(lambda: (lambda p: p if p["phase"] == "done" else None)(console.state()["cloud"]["progress"]),
                         "the step's progress on the console")
        check(progress["message"] == receipt["message"], "the console shows the receipt's message")
        until(lambda: not (folder / "state" / "chat-receipt.json").exists(), "the stored receipt removed")
        reports = [p for p in w.workspace.iterdir() if p.name.startswith("AI-结果-")]
        check(len(reports) == 2, f"two report folders (the command's and the step's): {reports}")

        # A chat step on the desktop: opening Notepad reaches desktop control, which is off here.
        opened = w.drop("15-chat-open-notepad.json")["step"]
        receipt = until(lambda: next((e["receipt"] for e in w.record()
                                      if e["kind"] == "receipt" and e["receipt"]["receipt"] == opened["receipt"]), None),
                        "the desktop step's receipt")
        check(receipt["state"] == "failed" and receipt["message"] == "请先在电脑端开启桌面控制", f"receipt: {receipt}")

        # Revoked at the center: the next round signs the client out with the fixed message.
        w.drop("10-revoke-device.json")
        cloud = until(lambda: (lambda c: c if not c["enabled"] else None)(console.state()["cloud"]),
                      "the client signed out after the revocation")
        check(cloud["message"] == "登录已失效，请重新登录", f"sign-out message: {cloud['message']!r}")

        # Signed in again on the console, then out: one "revoke", then no call of that device.
        status, reply = console.post("cloud/sms/send", {"phone": PHONE})
        check(status == 200, f"sms/send: {status} {reply}")
        code = until(lambda: [e["code"] for e in w.record() if e["kind"] == "sms"][1:], "the second code")[-1]
        status, reply = console.post("cloud/login", {"phone": PHONE, "code": code, "allow": True})
        check(status == 200, f"login: {status} {reply}")
        second = until(lambda: [e for e in w.record() if e["kind"] == "register"][1:], "the second sign-in")[0]["device_id"]
        until(lambda: console.state()["cloud"]["online"], "the second sign-in online")
        status, reply = console.post("cloud/logout", {})
        check(status == 200, f"logout: {status} {reply}")
        time.sleep(5)  # two and a half rounds of polling, had they gone on
        calls = [e for e in w.record() if e["kind"] == "call" and e["device_id"] == second]
        revokes = [i for i, e in enumerate(calls) if e["name"] == "revoke"]
        check(len(revokes) == 1, f"one revoke after the sign-out, not {len(revokes)}")
        check(revokes[0] == len(calls) - 1, f"calls after the revoke: {[e['name'] for e in calls[revokes[0] + 1:]]}")
        check(not console.state()["cloud"]["enabled"], "signed out")

        status = w.stop()
        check(status == 130, f"start ended with {status} on Ctrl+C")
        check(not any(p for p in subprocess.run(["pgrep", "-f", str(folder / "center")], capture_output=True,
                                                  text=True).stdout.split()), "the center still runs")
    except BaseException:
        sys.stdout.write("---- start's output ----\n" + "".join(w.output))
        raise
    finally:
        w.stop()


def stop_during_classify(root, build, folder):
    workspace = folder / "workspace"
    workspace.mkdir(parents=True)
    for i in range(6):
        (workspace / f"资料{i}.txt").write_text("资料\n" * (i + 1), encoding="utf-8")
    hold = folder / "hold-classify"
    hold.write_text("")
    w = Walk(root, build, folder, desktop=build / "tests" / "zelt-desktop-crashable",
             env_extra={"ZELT_HOLD_CLASSIFY": str(hold)})
    try:
        client = until(lambda: (folder / "client.json").exists() and (folder / "client.json").read_text().strip(),
                       "the client's line", timeout=60)
        console = Console(json.loads(client.splitlines()[0])["local_url"])
        until(lambda: console.state()["cloud"]["online"], "the client online at the center")

        step = w.drop("classify-step.json", {"step": {"step": {"action": "files", "command": "分类整理"}}})["step"]
        until(lambda: console.state()["cloud"]["progress"]["phase"] == "executing", "the step executing on the console")
        # Under way: the first file copied into the result folder, the task held after it.
        until(lambda: list(workspace.glob("AI-结果-*/*/资料*.txt")), "the classify's first copy")
        status, reply = console.post("cloud/stop", {})
        check(status == 200, f"stop: {status} {reply}")
        receipt = until(lambda: next((e["receipt"] for e in w.record()
                                      if e["kind"] == "receipt" and e["receipt"]["receipt"] == step["receipt"]), None),
                        "the stopped step's receipt")
        check(receipt["state"] == "cancelled", f"receipt: {receipt}")
        check(receipt["message"] == "已请求停止；请核对电脑，已经完成的操作不会撤销", f"receipt message: {receipt['message']!r}")
        check(console.state()["cloud"]["progress"]["phase"] == "stopped", "the console still shows the stop")
        # Let go, the stopped classify ends and takes its half-made result folder with it.
        hold.unlink()
        until(lambda: not list(workspace.glob("AI-结果-*")), "the stopped classify's result folder removed")
        receipts = [e for e in w.record() if e["kind"] == "receipt"]
        check(len(receipts) == 1, f"one receipt, not {len(receipts)}")

        status = w.stop()
        check(status == 130, f"start ended with {status} on Ctrl+C")
    except BaseException:
        sys.stdout.write("---- start's output ----\n" + "".join(w.output))
        raise
    finally:
        if hold.exists():
            hold.unlink()
        w.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", type=pathlib.Path, required=True)
    parser.add_argument("--build", type=pathlib.Path, required=True)
    args = parser.parse_args()
    for run in (walk, stop_during_classify):
        folder = pathlib.Path(tempfile.mkdtemp(prefix="zelt-dev-center-"))
        try:
            run(args.root.resolve(), args.build.resolve(), folder)
        except Failure as e:
            print(f"FAILED ({run.__name__}): {e}")
            return 1
        finally:
            shutil.rmtree(folder, ignore_errors=True)
    print("the walk through the development center passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
