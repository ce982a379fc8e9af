#!/usr/bin/env python3
"""Scheduled prompts in the real program, signed in at the development center.

Tasks are added through the console's schedule routes, "schedules.json" is read back with
Python's json, the program is restarted and the console shows what loading made of the file. This
build has no desktop control, so every run of a task ends with the fixed refusal on the task and
no prompt reaches the center.

  schedules_walkthrough.py --root SOURCE --build BUILD
"""
import argparse
import json
import pathlib
import shutil
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from dev_center_walkthrough import Console, Failure, Walk, check, until  # noqa: E402

REFUSED = "执行失败：电脑控制已停止，请手动恢复控制后再运行定时任务"
KEYS = ["id", "spec", "kind", "hour", "minute", "interval_sec", "prompt", "enabled", "next_run_at",
        "last_run_at", "last_state", "last_message", "last_conv_id", "run_count", "created_at"]


def started(w, folder):
    client = until(lambda: (folder / "client.json").exists() and (folder / "client.json").read_text().strip(),
                   "the client's line", timeout=60)
    console = Console(json.loads(client.splitlines()[0])["local_url"])
    until(lambda: console.state()["cloud"]["online"], "the client online at the center")
    return console


def schedules(console):
    return console.state()["schedules"]


def by_prompt(state, prompt):
    return next(t for t in state["tasks"] if t["prompt"] == prompt)


def walk(root, build, folder):
    (folder / "workspace").mkdir(parents=True)
    state_file = folder / "state" / "schedules.json"
    w = Walk(root, build, folder)
    try:
        console = started(w, folder)
        status, reply = console.post("schedules/add", {"spec": "每 10 秒", "prompt": "查看邮件"})
        check(status == 200, f"add: {status} {reply}")
        check(reply["task"]["spec"] == "每 10 秒" and reply["task"]["interval_sec"] == 10, f"task: {reply}")
        status, reply = console.post("schedules/add", {"spec": "15秒后", "prompt": "提醒我喝水"})
        check(status == 200 and reply["task"]["kind"] == "once", f"once: {status} {reply}")
        status, reply = console.post("schedules/add", {"spec": "每天 25:00", "prompt": "x"})
        check(status == 400 and reply["error"] == "每天定时的小时需在 0-23 之间，分钟需在 0-59 之间", f"bad: {reply}")
        long_prompt = "字" * 1000
        status, reply = console.post("schedules/add", {"spec": "每天 9:00", "prompt": long_prompt})
        check(status == 200 and reply["task"]["prompt"] == long_prompt, f"1000 characters: {status}")
        status, reply = console.post("schedules/delete", {"id": reply["task"]["id"]})
        check(status == 200 and reply["ok"] is True, f"delete: {status} {reply}")

        # The file as Python reads it: a list, newest first, keys in their order.
        tasks = json.loads(state_file.read_text(encoding="utf-8"))
        check([t["prompt"] for t in tasks] == ["提醒我喝水", "查看邮件"], f"file: {tasks}")
        for t in tasks:
            check(list(t) == [k for k in KEYS if k in t], f"key order: {list(t)}")
        check((state_file.stat().st_mode & 0o777) == 0o600, "the file is private")

        # Runs: the refusal of desktop control on the task, nothing sent to the center.
        every = until(lambda: (lambda t: t if t["run_count"] >= 2 else None)(by_prompt(schedules(console), "查看邮件")),
                      "two runs of the interval task", timeout=40)
        check(every["last_state"] == "failed" and every["last_message"] == REFUSED, f"run: {every}")
        once = until(lambda: (lambda t: t if t["run_count"] == 1 else None)(by_prompt(schedules(console), "提醒我喝水")),
                     "the one-time task's run", timeout=30)
        check(once["enabled"] is False and once["last_message"] == REFUSED, f"once: {once}")
        status, reply = console.post("schedules/run", {"id": once["id"]})
        check(status == 200 and reply["ok"] is True, f"run now: {status} {reply}")
        until(lambda: by_prompt(schedules(console), "提醒我喝水")["run_count"] == 2, "the manual run")
        ai = [e for e in w.record() if e["kind"] == "call" and e["name"] == "ai"]
        check(ai == [], f"nothing reaches the center: {ai}")

        # A one-time task due while the program is closed.
        status, reply = console.post("schedules/add", {"spec": "8秒后", "prompt": "错过的"})
        check(status == 200, f"add: {status} {reply}")
    finally:
        w.stop()

    time.sleep(9)
    # The line of the program that ended must not be taken for the new one's.
    (folder / "client.json").unlink()
    w = Walk(root, build, folder)
    try:
        console = started(w, folder)
        loaded = schedules(console)
        missed = by_prompt(loaded, "错过的")
        check(missed["enabled"] is False and missed["last_state"] == "interrupted"
              and missed["last_message"] == "单次任务已过期，未自动补执行" and missed["run_count"] == 0, f"missed: {missed}")
        every = by_prompt(loaded, "查看邮件")
        check(every["enabled"] is True and every["run_count"] >= 2, f"kept: {every}")
        time.sleep(3)
        check(by_prompt(schedules(console), "错过的")["run_count"] == 0, "the missed task never runs")
    finally:
        w.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", type=pathlib.Path, required=True)
    parser.add_argument("--build", type=pathlib.Path, required=True)
    args = parser.parse_args()
    folder = pathlib.Path(tempfile.mkdtemp(prefix="zelt-schedules-"))
    try:
        walk(args.root.resolve(), args.build.resolve(), folder)
    except Failure as e:
        print(f"FAILED: {e}")
        return 1
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    print("the scheduled prompts passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
