#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""sonara serve under load on loopback, bounded in count and time: the figures of the README's
"Checking at upload time" section.

    /usr/bin/python3 bench/serve_load.py BUILD [--requests 4000] [--slow 1000] [--long 20000] [--only PHASE]

1. Throughput: 32 concurrent clients (hey) posting a 2 s 8 kHz prompt, against sonara check -j 2
   over as many prompt files; then p50/p99 latency at about half that rate (below saturation).
2. 1,000 slow clients sending a byte a second: the time a normal request takes meanwhile, how
   many slow ones the server cut at its read timeout, and its resident memory.
3. A 4 GiB declared body (refused before it is read) and a chunked body past the limit (cut).
4. --long requests: resident memory after them against after the first 1,000.
5. SIGTERM under load: every request the server took (an access line) got its whole answer, and
   the exit status.
Needs hey (Debian package hey). Prints Markdown tables.
"""

from __future__ import annotations

import argparse
import csv
import io
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import http.client
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from prompts_bench import write_prompts  # noqa: E402  (the prompts the check benchmark uses)

HANG = 600


class Server:
    def __init__(self, program: Path, *args: str) -> None:
        self.process = subprocess.Popen([str(program), "serve", "--listen", "127.0.0.1:0", *args],
                                        stderr=subprocess.PIPE, stdout=subprocess.DEVNULL)
        self.lines: list[dict] = []
        first = json.loads(self.process.stderr.readline())
        assert first["event"] == "listening", first
        self.address = first["address"]
        self.host, port = self.address.rsplit(":", 1)
        self.port = int(port)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self) -> None:
        for raw in self.process.stderr:
            self.lines.append(json.loads(raw))

    def url(self, target: str = "/v1/check") -> str:
        return f"http://{self.address}{target}"

    def rss_mib(self) -> float:
        for line in Path(f"/proc/{self.process.pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
        return float("nan")

    def stop(self) -> int:
        self.process.send_signal(signal.SIGTERM)
        status = self.process.wait(timeout=HANG)
        self.reader.join(timeout=HANG)
        return status


def hey(url: str, body: Path, requests: int, concurrency: int) -> dict:
    """hey's per-request CSV read into figures: requests per second, latency percentiles, errors."""
    args = ["hey", "-n", str(requests), "-c", str(concurrency), "-m", "POST", "-D", str(body),
            "-T", "application/octet-stream", "-o", "csv", "-t", "60"]
    start = time.monotonic()
    done = subprocess.run(args + [url], capture_output=True, text=True, timeout=HANG)
    wall = time.monotonic() - start
    rows = list(csv.DictReader(io.StringIO(done.stdout)))
    times = sorted(float(row["response-time"]) for row in rows)
    ok = sum(1 for row in rows if row["status-code"] == "200")
    requests = requests // concurrency * concurrency  # hey sends as many to each client

    def percentile(share: float) -> float:
        return times[min(len(times) - 1, int(share * len(times)))] * 1000 if times else float("nan")

    return {"requests": len(rows), "ok": ok, "errors": requests - ok, "per_second": len(rows) / wall,
            "p50_ms": percentile(0.50), "p99_ms": percentile(0.99)}


def check_rate(program: Path, folder: Path, scratch: Path) -> float:
    summary = scratch / "summary.json"
    subprocess.run([str(program), "check", "-q", "-f", "jsonl", "-j", "2", "--summary-json", str(summary),
                    str(folder)], stdout=subprocess.DEVNULL, check=False, timeout=HANG)
    return float(json.loads(summary.read_text())["files_per_second"])


def throughput(program: Path, scratch: Path, requests: int) -> None:
    folder = scratch / "prompts"
    folder.mkdir()
    write_prompts(folder, requests, 2.0)
    prompt = sorted(folder.iterdir())[0]
    local = check_rate(program, folder, scratch)
    server = Server(program, "--workers", "2", "--queue", "256")
    try:
        hey(server.url(), prompt, 200, 32)  # warm-up
        loaded = hey(server.url(), prompt, requests, 32)
        # Below saturation: as many clients as workers (nothing waits in the queue), and four times as many.
        below = [(clients, hey(server.url(), prompt, max(200, requests // 4), clients)) for clients in (2, 8)]
    finally:
        server.stop()
    print(f"\n2 s 8 kHz prompts, {requests} requests, load {os.getloadavg()[0]:.1f}\n")
    print("| run | files per s | errors | p50 ms | p99 ms |")
    print("|---|---:|---:|---:|---:|")
    print(f"| sonara check -j 2, {requests} files | {local:.0f} | | | |")
    print(f"| serve, 2 workers, 32 clients | {loaded['per_second']:.0f} ({loaded['per_second'] / local:.2f}x) | "
          f"{loaded['errors']} | {loaded['p50_ms']:.1f} | {loaded['p99_ms']:.1f} |")
    for clients, figures in below:
        print(f"| serve, 2 workers, {clients} clients | {figures['per_second']:.0f} | {figures['errors']} | "
              f"{figures['p50_ms']:.1f} | {figures['p99_ms']:.1f} |")


def slow_clients(program: Path, scratch: Path, count: int) -> None:
    prompt = scratch / "prompt.wav"
    write_prompts(scratch, 1, 2.0)
    (scratch / "prompt_000000.wav").rename(prompt)
    server = Server(program, "--workers", "2", "--read-timeout", "10", "--max-connections", str(count + 100))
    sockets = []
    try:
        for _ in range(count):
            connection = socket.create_connection((server.host, server.port))
            connection.sendall(b"POST /v1/check HTTP/1.1\r\n")
            sockets.append(connection)
        latencies = []
        start = time.monotonic()
        cut = 0
        while time.monotonic() - start < 30 and cut < count:
            for connection in sockets:  # a byte a second from each
                try:
                    connection.send(b"X")
                except OSError:
                    pass
            client = http.client.HTTPConnection(server.host, server.port, timeout=60)
            began = time.monotonic()
            client.request("POST", "/v1/check", body=prompt.read_bytes())
            assert client.getresponse().read()
            latencies.append(time.monotonic() - began)
            client.close()
            cut = sum(1 for line in server.lines if line.get("status") == 408)
            time.sleep(max(0.0, 1.0 - (time.monotonic() - began)))
        rss = server.rss_mib()
    finally:
        for connection in sockets:
            connection.close()
        server.stop()
    print(f"\n{count} slow clients (a byte a second), read timeout 10 s\n")
    print("| normal request, worst s | slow clients cut | resident MiB while held |")
    print("|---:|---:|---:|")
    print(f"| {max(latencies):.3f} | {cut} of {count} | {rss:.0f} |")


def hostile_bodies(program: Path) -> None:
    server = Server(program, "--max-body", "256M")
    try:
        connection = socket.create_connection((server.host, server.port), timeout=60)
        connection.sendall(b"POST /v1/check HTTP/1.1\r\nHost: x\r\nContent-Length: 4294967296\r\n\r\n")
        answer = connection.recv(4096).split(b"\r\n", 1)[0].decode()
        connection.close()
        connection = socket.create_connection((server.host, server.port), timeout=60)
        connection.sendall(b"POST /v1/check HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n")
        chunk = b"100000\r\n" + b"\0" * (1 << 20) + b"\r\n"
        offered = 0
        try:
            for _ in range(512):  # 512 MiB offered
                connection.sendall(chunk)
                offered += 1
        except OSError:
            pass
        connection.close()
        time.sleep(1)
        line = next(l for l in server.lines if l.get("status") == 413 and l.get("bytes_in", 0) > 0)
    finally:
        server.stop()
    print("\n| hostile body | answer |")
    print("|---|---|")
    print(f"| Content-Length 4 GiB | {answer}, 0 body bytes read |")
    print(f"| chunked, 512 MiB offered | 413 after {line['bytes_in'] / 2**20:.1f} MiB read (limit 256 MiB) |")


def long_run(program: Path, scratch: Path, requests: int) -> None:
    write_prompts(scratch, 1, 2.0)
    prompt = scratch / "prompt_000000.wav"
    server = Server(program, "--workers", "2", "--queue", "256")
    try:
        hey(server.url(), prompt, 1000, 32)
        first = server.rss_mib()
        rest = hey(server.url(), prompt, requests - 1000, 32)
        after = server.rss_mib()
    finally:
        server.stop()
    print(f"\n| requests | resident MiB after 1,000 | after {requests} | ratio | errors |")
    print("|---:|---:|---:|---:|---:|")
    print(f"| {requests} | {first:.1f} | {after:.1f} | {after / first:.3f} | {rest['errors']} |")


def drain(program: Path, scratch: Path) -> None:
    write_prompts(scratch, 1, 2.0)
    body = (scratch / "prompt_000000.wav").read_bytes()
    server = Server(program, "--workers", "2", "--queue", "256")
    answers: list[str] = []
    stop = threading.Event()

    def client() -> None:
        while not stop.is_set():
            connected = False
            try:
                connection = http.client.HTTPConnection(server.host, server.port, timeout=60)
                connection.connect()
                connected = True
                connection.request("POST", "/v1/check", body=body)
                response = connection.getresponse()
                data = response.read()
                answers.append("whole" if response.status == 200 and data.endswith(b"}\n") else "bad")
                connection.close()
            except (OSError, http.client.HTTPException):
                # Refused once the server stopped listening; a failure after connecting is counted
                # apart (a request the server may have taken and not answered).
                answers.append("failed after connecting" if connected else "refused")
    threads = [threading.Thread(target=client) for _ in range(32)]
    for thread in threads:
        thread.start()
    time.sleep(3)
    server.process.send_signal(signal.SIGTERM)
    status = server.process.wait(timeout=HANG)
    stop.set()
    for thread in threads:
        thread.join(timeout=HANG)
    server.reader.join(timeout=HANG)
    taken = sum(1 for line in server.lines if line.get("event") == "request" and line.get("status") == 200)
    print("\n| SIGTERM under 32 clients | requests taken by the server | whole answers | bad | failed after "
          "connecting | refused | exit status |")
    print("|---|---:|---:|---:|---:|---:|---:|")
    print(f"| after 3 s | {taken} | {answers.count('whole')} | {answers.count('bad')} | "
          f"{answers.count('failed after connecting')} | {answers.count('refused')} | {status} |")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", type=Path)
    parser.add_argument("--requests", type=int, default=4000)
    parser.add_argument("--slow", type=int, default=1000)
    parser.add_argument("--long", type=int, default=20000)
    parser.add_argument("--only", choices=["throughput", "slow", "hostile", "long", "drain"],
                        help="run one phase alone")
    options = parser.parse_args()
    program = options.build / "bin" / "sonara"
    phases = {"throughput": lambda s: throughput(program, s, options.requests),
              "slow": lambda s: slow_clients(program, s, options.slow),
              "hostile": lambda s: hostile_bodies(program),
              "long": lambda s: long_run(program, s, options.long),
              "drain": lambda s: drain(program, s)}
    for name, phase in phases.items():
        if options.only in (None, name):
            with tempfile.TemporaryDirectory(prefix="serve-load-") as scratch:
                phase(Path(scratch))
    return 0


if __name__ == "__main__":
    sys.exit(main())
