#!/usr/bin/env python3
"""Floods against the real program, as someone on the local network (here: on loopback) could
send them, with what the program does meanwhile.

    bench/flood_bench.py [zelt-desktop] [seconds-per-flood] [new-connections-per-second]
    bench/flood_bench.py build/release/src/zelt-desktop 10 1000

Starts the program headless on a fresh state folder and workspace, signs in to the console with
its key, sends two requests that never end (an endless chunk extension through TLS to the phone
port, with a foreign Host; endless trailers to the console), and then floods from 127.0.0.1, one
flood after another:

  phone port:  silent TCP connections (no TLS handshake ever starts)
               TLS handshakes that stop after the ClientHello
               TLS connections that trickle a request header, one line a second
  console:     silent TCP connections
               plain connections that trickle a request header, one line a second

Each flood opens new connections at the given rate for the given time and keeps every one of
them open until the program closes it. Meanwhile:
  - the program's resident memory and open descriptors (its connections) are sampled every 20 ms,
    and its peak memory read from VmHWM at the end;
  - a second client asks the console for "/api/local/state" every 50 ms, each time on a new
    connection from 127.0.0.1, the console browser's own address;
  - half-way through each phone flood, a phone at another loopback address (127.0.0.2, .3, ...)
    pairs over HTTPS: code, console approval, session, "/api/status".
For each flood it prints how long the flooding connections lived (median, max, and against the
deadline that cuts them), the console's latency (median, p99, max), the pairing time, and the
memory. Exits with status 1 when a bar is missed: memory at or above 64 MB, a console answer of
100 ms or more (or none), a pairing that fails, or a flooding connection that outlives its
deadline by more than a second.
"""
import hashlib
import http.client
import json
import multiprocessing
import os
import resource
import selectors
import shutil
import signal
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

program = sys.argv[1] if len(sys.argv) > 1 else "build/release/src/zelt-desktop"
seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
rate = float(sys.argv[3]) if len(sys.argv) > 3 else 1000.0

RSS_BAR_MB = 64.0
LATENCY_BAR_MS = 100.0
# The program's deadlines (src/app/run.cpp): TLS handshake, first byte, whole header.
HANDSHAKE_S, FIRST_BYTE_S, HEADER_S = 3.0, 2.0, 5.0

soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
MAX_OPEN = min(hard - 200, 6000)  # flooding sockets this script keeps at once

failures = []


def fail(text):
    failures.append(text)
    print("  MISSED: " + text, flush=True)


def pct(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


# ---- The program ---------------------------------------------------------------------------

class Program:
    def __init__(self, root):
        self.root = root
        self.child = subprocess.Popen(
            [program, "-headless", "-state-dir", os.path.join(root, "state"), "-workspace", os.path.join(root, "ws")],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        info = json.loads(self.child.stdout.readline())
        self.local_url = info["local_url"]
        self.console_port = urllib.parse.urlsplit(self.local_url).port
        self.phone_port = info["phone_port"]

    def rss_mb(self):
        return self.status_field("VmRSS")

    def peak_mb(self):
        return self.status_field("VmHWM")

    def status_field(self, name):
        with open(f"/proc/{self.child.pid}/status") as f:
            for line in f:
                if line.startswith(name + ":"):
                    return int(line.split()[1]) / 1024.0
        return 0.0

    def stop(self):
        self.child.send_signal(signal.SIGINT)
        return self.child.wait(timeout=15)


class Client:
    """HTTP(S) on a new connection per request, from a chosen loopback address, with cookies."""

    def __init__(self, port, source="127.0.0.1", context=None):
        self.port, self.source, self.context = port, source, context
        self.cookies = {}
        self.origin = f"{'https' if context else 'http'}://127.0.0.1:{port}"

    def request(self, method, path, body=None, timeout=5.0):
        if self.context:
            conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.context, timeout=timeout,
                                               source_address=(self.source, 0))
        else:
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout, source_address=(self.source, 0))
        headers = {}
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        if method == "POST":
            headers["Origin"] = self.origin
        if self.cookies:
            headers["Cookie"] = "; ".join(f"{k}={v}" for k, v in self.cookies.items())
        try:
            conn.request(method, path, body=data, headers=headers)
            response = conn.getresponse()
            payload = response.read()
        finally:
            conn.close()
        for line in response.headers.get_all("Set-Cookie") or []:
            name, _, value = line.split(";", 1)[0].partition("=")
            if "max-age=0" in line.lower() or not value:
                self.cookies.pop(name, None)
            else:
                self.cookies[name] = value
        try:
            value = json.loads(payload)
        except ValueError:
            value = None
        return response.status, value


# ---- Watchers: memory and the console ---------------------------------------------------------

class Watch:
    """Samples memory and console latency in the background; collect() returns and resets."""

    def __init__(self, prog, console):
        self.prog, self.console = prog, console
        self.lock = threading.Lock()
        self.rss, self.latency, self.errors, self.fds = [], [], [], []
        self.done = threading.Event()
        self.threads = [threading.Thread(target=self.memory, daemon=True),
                        threading.Thread(target=self.probe, daemon=True)]
        for t in self.threads:
            t.start()

    def memory(self):
        while not self.done.is_set():
            try:
                value = self.prog.rss_mb()
                fds = len(os.listdir(f"/proc/{self.prog.child.pid}/fd"))
            except OSError:
                return
            with self.lock:
                self.rss.append(value)
                self.fds.append(fds)
            time.sleep(0.02)

    def probe(self):
        while not self.done.is_set():
            begin = time.perf_counter()
            try:
                status, _ = self.console.request("GET", "/api/local/state", timeout=2.0)
                ms = (time.perf_counter() - begin) * 1000
                with self.lock:
                    self.latency.append(ms)
                    if status != 200:
                        self.errors.append(f"status {status}")
            except OSError as e:
                with self.lock:
                    self.errors.append(repr(e))
            time.sleep(0.05)

    def collect(self):
        with self.lock:
            out = (self.rss, self.latency, self.errors, self.fds)
            self.rss, self.latency, self.errors, self.fds = [], [], [], []
        return out

    def stop(self):
        self.done.set()
        for t in self.threads:
            t.join()


# ---- Floods --------------------------------------------------------------------------------

def client_hello():
    """The first flight of a TLS client: a ClientHello, after which this client says nothing."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(incoming, outgoing)
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


HELLO = client_hello()
TRUST_NOTHING = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
TRUST_NOTHING.check_hostname = False
TRUST_NOTHING.verify_mode = ssl.CERT_NONE


class Flood:
    """Opens connections of one kind at `rate` for `seconds`, keeps them until the program
    closes them, and records how long each lived."""

    def __init__(self, kind, port, deadline):
        self.kind, self.port, self.deadline = kind, port, deadline
        self.selector = selectors.DefaultSelector()
        self.open = {}  # socket -> [opened, next trickle]
        self.lifetimes = []
        self.attempted = 0
        self.refused = 0

    def start_one(self):
        self.attempted += 1
        raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        raw.bind(("127.0.0.1", 0))
        try:
            raw.connect(("127.0.0.1", self.port))
            sock = raw
            if self.kind == "hello":
                sock.sendall(HELLO)
            elif self.kind == "tls-trickle":
                sock = TRUST_NOTHING.wrap_socket(raw, do_handshake_on_connect=True)
                sock.sendall(b"GET / HTTP/1.1\r\n")
            elif self.kind == "trickle":
                sock.sendall(b"GET / HTTP/1.1\r\n")
        except (OSError, ssl.SSLError):
            raw.close()
            self.refused += 1  # closed before it got going: evicted or refused at once
            return
        sock.setblocking(False)
        now = time.monotonic()
        self.open[sock] = [now, now + 1.0]
        self.selector.register(sock, selectors.EVENT_READ)

    def close(self, sock, now):
        opened = self.open.pop(sock)[0]
        self.lifetimes.append(now - opened)
        self.selector.unregister(sock)
        sock.close()

    def service(self, timeout):
        for key, _ in self.selector.select(timeout):
            sock = key.fileobj
            try:
                data = sock.recv(65536)
            except (ssl.SSLWantReadError, BlockingIOError):
                continue
            except (OSError, ssl.SSLError):
                data = b""
            if not data:
                self.close(sock, time.monotonic())
        if self.kind in ("trickle", "tls-trickle"):
            now = time.monotonic()
            for sock, times in list(self.open.items()):
                if now >= times[1]:
                    times[1] = now + 1.0
                    try:
                        sock.send(b"X-Slow: 1\r\n")
                    except (ssl.SSLWantWriteError, BlockingIOError):
                        pass
                    except (OSError, ssl.SSLError):
                        self.close(sock, now)

    def run(self):
        begin = time.monotonic()
        opened = 0
        while time.monotonic() - begin < seconds:
            due = int((time.monotonic() - begin) * rate)
            # A few at a time, so that closes are seen when they happen even when opening is slow
            # (a TLS handshake here costs about a millisecond).
            batch = 0
            while opened < due and len(self.open) < MAX_OPEN and batch < 20:
                self.start_one()
                opened += 1
                batch += 1
            self.service(0.001)
        # Stop opening; wait for the program to close what is left, up to the deadline and a bit.
        end = time.monotonic() + self.deadline + 2.0
        while self.open and time.monotonic() < end:
            self.service(0.05)
        left = len(self.open)
        now = time.monotonic()
        overdue = [now - t[0] for t in self.open.values()]
        for sock in list(self.open):
            self.close(sock, now)
        return left, overdue


def flood_process(kind, port, deadline, results):
    """Runs one flood in a process of its own, so that the measuring threads of the main process
    never wait for the flood's interpreter lock."""
    flood = Flood(kind, port, deadline)
    left, _ = flood.run()
    results.put({"attempted": flood.attempted, "refused": flood.refused, "lifetimes": flood.lifetimes, "left": left})


# ---- One endless request ------------------------------------------------------------------------

def endless(port, tls, head, fill, total):
    """Sends head and then fill bytes until `total` bytes are out or the program closes the
    connection; returns (bytes sent, seconds, reply status line or None)."""
    raw = socket.create_connection(("127.0.0.1", port), timeout=10)
    sock = TRUST_NOTHING.wrap_socket(raw) if tls else raw
    piece = fill * 65536
    sent = 0
    begin = time.monotonic()
    try:
        sock.sendall(head)
        while sent < total:
            sock.sendall(piece)
            sent += len(piece)
    except (OSError, ssl.SSLError):
        pass
    elapsed = time.monotonic() - begin
    status = None
    try:
        sock.settimeout(2)
        reply = sock.recv(4096)
        status = reply.split(b"\r\n", 1)[0].decode(errors="replace") if reply else None
    except (OSError, ssl.SSLError):
        pass
    sock.close()
    return sent, elapsed, status


# ---- Pairing from another address ------------------------------------------------------------

def pinned_context(port):
    probe = socket.create_connection(("127.0.0.1", port), timeout=5)
    with TRUST_NOTHING.wrap_socket(probe) as tls:
        der = tls.getpeercert(binary_form=True)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.load_verify_locations(cadata=der)
    return context, hashlib.sha256(der).hexdigest()


def pair(console, phone_port, context, source, result):
    begin = time.perf_counter()
    try:
        status, state = console.request("GET", "/api/local/state")
        code = state["code"]
        phone = Client(phone_port, source, context)
        status, reply = phone.request("POST", "/api/pair", {"code": code, "name": f"phone at {source}"})
        assert status == 200 and reply == {"state": "waiting"}, f"pair: {status} {reply}"
        status, reply = console.request("POST", "/api/local/approve", {"allow": True})
        assert status == 200, f"approve: {status} {reply}"
        status, reply = phone.request("GET", "/api/pair/status")
        assert status == 200 and reply == {"state": "approved"}, f"pair status: {status} {reply}"
        status, reply = phone.request("GET", "/api/status")
        assert status == 200 and reply.get("name") == f"phone at {source}", f"status: {status} {reply}"
        result["ms"] = (time.perf_counter() - begin) * 1000
    except Exception as e:  # reported, not raised: this runs beside the flood
        result["error"] = repr(e)


def unpair(console):
    console.request("POST", "/api/local/revoke", {})
    console.request("POST", "/api/local/code", {})


# ---- Main ------------------------------------------------------------------------------------

def main():
    root = tempfile.mkdtemp(prefix="zelt-flood-")
    prog = Program(root)
    try:
        console = Client(prog.console_port)
        split = urllib.parse.urlsplit(prog.local_url)
        status, _ = console.request("GET", split.path + "?" + split.query)
        if status != 303 or "zelt_pc_owner" not in console.cookies:
            sys.exit(f"console key refused: {status}")
        context, fingerprint = pinned_context(prog.phone_port)
        status, state = console.request("GET", "/api/local/state")
        if state.get("fingerprint") != fingerprint:
            sys.exit("the phone port serves another certificate than the console shows")
        time.sleep(0.5)
        print(f"program pid {prog.child.pid}: console port {prog.console_port}, phone port {prog.phone_port}; "
              f"resident {prog.rss_mb():.1f} MB at rest", flush=True)
        print(f"each flood: {rate:.0f} new connections/s from 127.0.0.1 for {seconds:.0f} s "
              f"(at most {MAX_OPEN} held by this script)\n", flush=True)

        rest_fds = len(os.listdir(f"/proc/{prog.child.pid}/fd"))
        watch = Watch(prog, console)
        # The same measurements with no flood: what this machine gives the second client anyway.
        time.sleep(seconds)
        rss, latency, errors, fds = watch.collect()
        print(f"no flood: console state {len(latency)} answers, median {statistics.median(latency):.1f} ms, "
              f"p99 {pct(latency, 0.99):.1f} ms, max {max(latency):.1f} ms; resident memory max {max(rss):.1f} MB\n",
              flush=True)
        # The requests that were buffered whole before any check: an endless chunk extension
        # through TLS with a foreign Host, and endless trailers to the console.
        huge = [
            ("phone: endless chunk extension (TLS, foreign Host)", prog.phone_port, True,
             b"POST /api/pair HTTP/1.1\r\nHost: evil.example\r\nTransfer-Encoding: chunked\r\n\r\n1;", b"x",
             200 << 20),
            ("console: endless trailers", prog.console_port, False,
             b"POST /api/local/state HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: ", b"y",
             300 << 20),
        ]
        for label, port, tls, head, fill, total in huge:
            watch.collect()
            sent, elapsed, status = endless(port, tls, head, fill, total)
            time.sleep(0.2)
            rss, latency, errors, fds = watch.collect()
            print(f"{label}")
            print(f"  offered {total >> 20} MiB; the program answered {status!r} and closed after "
                  f"{sent / 1024:.0f} KiB had been written to the socket, in {elapsed * 1000:.0f} ms")
            print(f"  resident memory: max {max(rss):.1f} MB sampled; console state max "
                  f"{max(latency) if latency else float('nan'):.1f} ms", flush=True)
            if max(rss) >= RSS_BAR_MB:
                fail(f"{label}: resident memory {max(rss):.1f} MB")
            if sent >= total:
                fail(f"{label}: the program took all {total >> 20} MiB")
            print(flush=True)

        floods = [
            ("phone: silent TCP", "silent", prog.phone_port, HANDSHAKE_S),
            ("phone: TLS stopped after ClientHello", "hello", prog.phone_port, HANDSHAKE_S),
            ("phone: TLS, header trickled", "tls-trickle", prog.phone_port, HEADER_S),
            ("console: silent TCP", "silent", prog.console_port, FIRST_BYTE_S),
            ("console: header trickled", "trickle", prog.console_port, HEADER_S),
        ]
        for index, (label, kind, port, deadline) in enumerate(floods):
            watch.collect()
            pairing = {}
            halfway = None
            if port == prog.phone_port:
                source = f"127.0.0.{index + 2}"
                unpair(console)
                halfway = lambda: pair(console, prog.phone_port, context, source, pairing)  # noqa: E731
            results = multiprocessing.Queue()
            worker = multiprocessing.Process(target=flood_process, args=(kind, port, deadline, results))
            worker.start()
            if halfway:
                time.sleep(seconds / 2)
                halfway()
            outcome = results.get()
            worker.join()
            time.sleep(0.2)
            rss, latency, errors, fds = watch.collect()
            lives = outcome["lifetimes"]
            left = outcome["left"]
            late = sum(1 for t in lives if t > deadline + 0.25)
            print(f"{label}")
            print(f"  connections: {outcome['attempted']} opened, {outcome['refused']} closed before they got going; "
                  f"lifetime median {statistics.median(lives) * 1000:.0f} ms, p99 {pct(lives, 0.99) * 1000:.0f} ms, "
                  f"max {max(lives) * 1000:.0f} ms (deadline {deadline * 1000:.0f} ms; {late} seen closed more than "
                  f"250 ms after it); {left} still open at deadline + 2 s")
            if latency:
                print(f"  console state from a second client: {len(latency)} answers, median "
                      f"{statistics.median(latency):.1f} ms, p99 {pct(latency, 0.99):.1f} ms, max {max(latency):.1f} ms"
                      f"{', errors: ' + '; '.join(errors[:3]) if errors else ''}")
            print(f"  resident memory: max {max(rss):.1f} MB sampled; open descriptors of the program: max "
                  f"{max(fds)} (at rest {rest_fds})", flush=True)
            if halfway:
                if "ms" in pairing:
                    print(f"  phone at {source} paired during the flood in {pairing['ms']:.0f} ms")
                else:
                    fail(f"{label}: pairing from {source} failed: {pairing.get('error', 'did not finish')}")
            if max(rss) >= RSS_BAR_MB:
                fail(f"{label}: resident memory {max(rss):.1f} MB")
            if not latency or errors or max(latency) >= LATENCY_BAR_MS:
                fail(f"{label}: console latency max {max(latency) if latency else float('nan'):.1f} ms, "
                     f"{len(errors)} errors")
            if left or max(lives) > deadline + 1.0:
                fail(f"{label}: connections outlived the deadline ({left} left, max {max(lives):.2f} s)")
            print(flush=True)
        watch.stop()
        print(f"peak resident memory of the whole run (VmHWM): {prog.peak_mb():.1f} MB")
    finally:
        status = prog.stop()
        shutil.rmtree(root, ignore_errors=True)
    if status != 0:
        fail(f"exit status {status}")
    print("all bars met" if not failures else f"{len(failures)} bar(s) missed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
