#!/usr/bin/env python3
"""The console's execution routes of the real program, driven with curl as a person would.

The program starts headless on a state folder that holds a send interrupted last time: the
state says so and blocks sending. Every validation message comes back for its refused
settings; saved settings report "secret_configured" and no reply ever carries the secret;
"execution.json" is the owner's alone (0600) and holds the secret only behind the seal's
marker; resume turns the interrupted record "uncertain" with its time kept.

  execution_curl.py --desktop PROGRAM
"""
import argparse
import json
import os
import pathlib
import signal
import stat
import subprocess
import sys
import tempfile

SECRET = "curl-secret-91c2"
TASK_KEY = "a" * 64
AT = "2026-12-01T08:00:00.5+08:00"
INTERRUPTED = "上次发送被中断，结果不明；请核对消息后恢复"


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


class Curl:
    """curl with the console's owner cookie in a jar of its own."""

    def __init__(self, folder, url):
        self.jar = str(folder / "cookies.txt")
        parts = url.split("/")
        self.origin = "/".join(parts[:3])
        # The console address sets the owner cookie and redirects to the page.
        self.run(["-o", os.devnull, "-c", self.jar, url])
        self.replies = []

    def run(self, args):
        done = subprocess.run(["curl", "-sS", "--max-time", "20"] + args, capture_output=True, check=True)
        return done.stdout.decode("utf-8")

    def call(self, method, path, body=None, content_type="application/json"):
        args = ["-b", self.jar, "-X", method, "-w", "\n%{http_code}", self.origin + path]
        if body is not None:
            args += ["-H", "Origin: " + self.origin, "-H", "Content-Type: " + content_type, "--data-binary", body]
        out = self.run(args)
        text, _, code = out.rpartition("\n")
        self.replies.append(text)
        return int(code), text

    def json(self, method, path, body=None):
        code, text = self.call(method, path, None if body is None else json.dumps(body, ensure_ascii=False))
        return code, json.loads(text)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--desktop", required=True)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="zelt-execution-curl-") as temporary:
        folder = pathlib.Path(temporary)
        state = folder / "state"
        state.mkdir(mode=0o700)
        ledger = state / "execution.json"
        ledger.write_text(json.dumps({
            "config": {"fallback": "desktop", "interval_seconds": 10},
            "records": {TASK_KEY: {"at": AT, "state": "attempting"}},
            "blocked": "",
            "last_attempt": AT,
        }), encoding="utf-8")
        env = dict(os.environ, HOME=str(folder / "home"), TZ="Asia/Shanghai")
        for name in [n for n in env if n.startswith("ZELT_")]:
            del env[name]
        program = subprocess.Popen(
            [args.desktop, "-headless", "-workspace", str(folder / "workspace"), "-state-dir", str(state),
             "-local-port", "0", "-phone-port", "0", "-center", "https://127.0.0.1:1"],
            stdout=subprocess.PIPE, env=env)
        try:
            line = program.stdout.readline()
            check(line, "the headless line")
            curl = Curl(folder, json.loads(line)["local_url"])

            code, public = curl.json("GET", "/api/local/execution/state")
            check(code == 200 and public["blocked"] == INTERRUPTED, f"blocked at start: {public}")
            check(public["order"] == ["official", "browser_or_desktop"], f"the order: {public}")

            good = {"fallback": "desktop", "interval_seconds": 10, "corp_id": "ww-corp", "agent_id": 1000002,
                    "secret": SECRET, "browser_path": "",
                    "recipients": [{"name": "张三", "provider": "wecom", "id": "zhangsan"},
                                   {"name": "客户", "provider": "wechat_kf", "id": "wm1", "service": "kf1"}]}
            refused = [
                ({"fallback": "phone"}, "请选择桌面或网页备用通道"),
                ({"interval_seconds": 2}, "发送间隔应为 3 至 300 秒"),
                ({"interval_seconds": 301}, "发送间隔应为 3 至 300 秒"),
                ({"corp_id": "c" * 257}, "执行配置过长"),
                ({"browser_path": "bin/chrome"}, "浏览器路径必须是本机完整路径"),
                ({"recipients": [{"name": "张三", "provider": "wecom", "id": "a|b"}]},
                 "官方收件人必须为唯一名称与单个有效 ID，不能使用群发标识"),
                ({"recipients": [{"name": "张三", "provider": "sms", "id": "a"}]}, "官方通道应为 wecom 或 wechat_kf"),
                ({"recipients": [{"name": "客户", "provider": "wechat_kf", "id": "wm1"}]},
                 "请补全官方通道的企业 ID、Secret、应用 ID 或客服 ID"),
            ]
            for change, message in refused:
                code, reply = curl.json("POST", "/api/local/execution/config", {**good, **change})
                check(code == 400 and reply == {"error": message}, f"{change}: {code} {reply}")
            check(not ledger.read_text(encoding="utf-8").count("ww-corp"), "nothing saved by a refusal")

            code, text = curl.call("POST", "/api/local/execution/config", json.dumps(good), "text/plain")
            check(code == 400 and json.loads(text) == {"error": "需要 JSON POST 请求"}, f"a text body: {code} {text}")
            code, text = curl.call("POST", "/api/local/execution/config", json.dumps({**good, "colour": 1}))
            check(code == 400 and json.loads(text) == {"error": "配置格式错误"}, f"an unknown key: {code} {text}")
            code, text = curl.call("GET", "/api/local/execution/nothing")
            check(code == 404 and text.strip() == "404 page not found", f"an unknown path: {code} {text}")

            code, public = curl.json("POST", "/api/local/execution/config", good)
            check(code == 200 and public["secret_configured"] is True, f"saved: {code} {public}")
            check("secret" not in public["config"], f"no secret key: {public}")
            kept = dict(good, secret="", interval_seconds=12)
            code, public = curl.json("POST", "/api/local/execution/config", kept)
            check(code == 200 and public["secret_configured"] is True and public["config"]["interval_seconds"] == 12,
                  f"an empty secret keeps the stored one: {code} {public}")

            mode = stat.S_IMODE(ledger.stat().st_mode)
            check(mode == 0o600, f"execution.json mode {oct(mode)}")
            stored = json.loads(ledger.read_text(encoding="utf-8"))
            check(stored["config"]["secret"].startswith("sealed:"), f"the stored secret: {stored['config']}")
            check(stored["blocked"] == INTERRUPTED, f"the reason saved with the settings: {stored['blocked']}")

            code, public = curl.json("POST", "/api/local/execution/resume", {})
            check(code == 200 and public["blocked"] == "", f"resumed: {code} {public}")
            stored = json.loads(ledger.read_text(encoding="utf-8"))
            check(stored["records"][TASK_KEY] == {"at": AT, "state": "uncertain"}, f"the record: {stored['records']}")
            check(stored["blocked"] == "", "the file is no longer blocked")

            code, state_text = curl.call("GET", "/api/local/state")
            check(code == 200 and json.loads(state_text)["execution"]["secret_configured"] is True, "the console state")
            for reply in curl.replies:
                check(SECRET not in reply, f"a reply with the secret: {reply}")
        finally:
            program.send_signal(signal.SIGINT)
            try:
                program.wait(timeout=20)
            except subprocess.TimeoutExpired:
                program.kill()
                program.wait()
    print("execution routes: ok")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Failure as failure:
        print(f"FAILED: {failure}", file=sys.stderr)
        sys.exit(1)
