# SPDX-License-Identifier: Apache-2.0
"""sonara serve end to end: a real server on 127.0.0.1 (a free port), started here, driven by real
clients (http.client, raw sockets, sonara.Client). Records equal sonara check -f jsonl's byte for
byte; hostile clients meet the bounds (413 before the body, a chunked body cut at the limit, a
slow client cut at the read timeout, 503 with Retry-After); SIGTERM drains, SIGHUP reloads.
Timeouts here only keep a broken server from hanging the test; nothing is timed."""

from __future__ import annotations

import http.client
import json
import math
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Iterator, Optional

import pytest

SONARA = os.environ["SONARA"]
SOURCE = Path(os.environ["SONARA_SOURCE_DIR"])
SAMPLES = SOURCE / "samples"
CONFIG = SOURCE / "config" / "cv_configuration.json"
sys.path.insert(0, str(SOURCE / "python"))

import sonara  # noqa: E402  (the package under test, from the source tree)

HANG = 120  # seconds before a wait is a failure: only a broken server gets there


def wav(seconds: float, rate: int = 16000, channels: int = 1, seed: int = 1) -> bytes:
    """A 16-bit PCM WAV of a tone with a little noise: speech enough for the detector to judge."""
    frames = int(seconds * rate)
    samples = bytearray()
    state = seed
    for i in range(frames):
        state = (state * 1103515245 + 12345) & 0x7FFFFFFF
        noise = (state % 2001 - 1000) * 0.5
        value = int(8000 * math.sin(2 * math.pi * 220 * i / rate) * (1 if (i // rate) % 2 == 0 else 0.1) + noise)
        samples += struct.pack("<h", value) * channels
    data = bytes(samples)
    header = struct.pack("<4sI4s4sIHHIIHH4sI", b"RIFF", 36 + len(data), b"WAVE", b"fmt ", 16, 1, channels, rate,
                         rate * channels * 2, channels * 2, 16, b"data", len(data))
    return header + data


class Server:
    def __init__(self, *args: str, config: Path = CONFIG) -> None:
        self.process = subprocess.Popen([SONARA, "serve", "--listen", "127.0.0.1:0", "-c", str(config), *args],
                                        stderr=subprocess.PIPE, stdout=subprocess.DEVNULL)
        self.lines: list[dict] = []
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        first = self.wait_for(lambda line: line.get("event") in ("listening", "error"))
        assert first["event"] == "listening", first
        self.host, port = first["address"].rsplit(":", 1)
        self.port = int(port)

    def _read(self) -> None:
        assert self.process.stderr is not None
        for raw in self.process.stderr:
            line = json.loads(raw)  # every line the server writes on standard error is JSON
            with self.changed:
                self.lines.append(line)
                self.changed.notify_all()

    def wait_for(self, matches, after: int = 0) -> dict:
        deadline = time.monotonic() + HANG
        with self.changed:
            while True:
                for line in self.lines[after:]:
                    if matches(line):
                        return line
                left = deadline - time.monotonic()
                assert left > 0 and self.process.poll() is None or any(matches(l) for l in self.lines[after:]), \
                    f"no such line; the server wrote {self.lines}"
                self.changed.wait(min(left, 0.5))

    def connection(self) -> http.client.HTTPConnection:
        return http.client.HTTPConnection(self.host, self.port, timeout=HANG)

    def request(self, method: str, target: str, body: Optional[bytes] = None,
                headers: Optional[dict] = None) -> tuple[int, dict, bytes]:
        connection = self.connection()
        try:
            connection.request(method, target, body=body, headers=headers or {})
            response = connection.getresponse()
            return response.status, {k.lower(): v for k, v in response.getheaders()}, response.read()
        finally:
            connection.close()

    def metrics(self) -> str:
        status, _, text = self.request("GET", "/metrics")
        assert status == 200, text
        return text.decode()

    def metric(self, name: str, text: Optional[str] = None) -> float:
        """One value of the metrics, from text or from a fresh /metrics request (which counts
        itself only once it is answered)."""
        found = re.search(r"^" + re.escape(name) + r" (\S+)$", self.metrics() if text is None else text, re.M)
        return float(found.group(1)) if found else 0.0

    def raw(self) -> socket.socket:
        return socket.create_connection((self.host, self.port), timeout=HANG)

    def stop(self) -> int:
        # A SIGTERM on top of one already sent (as a supervisor may send) is harmless too.
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        status = self.process.wait(timeout=HANG)
        self.reader.join(timeout=HANG)
        return status


@pytest.fixture()
def server() -> Iterator[Server]:
    running = Server("--workers", "2")
    yield running
    assert running.stop() == 0


def reference(folder: Path, name: str, *options: str) -> bytes:
    done = subprocess.run([SONARA, "check", "-q", "-f", "jsonl", "-c", str(CONFIG), *options, name], cwd=folder,
                          capture_output=True, timeout=HANG)
    assert done.returncode in (0, 1), done.stderr
    return done.stdout


def read_until_closed(connection: socket.socket) -> bytes:
    data = b""
    while True:
        try:
            piece = connection.recv(65536)
        except ConnectionResetError:
            return data
        if not piece:
            return data
        data += piece


# --- records -------------------------------------------------------------------------------------


@pytest.mark.parametrize("sample", sorted(p.name for p in SAMPLES.glob("*.wav")))
def test_a_record_is_byte_identical_to_sonara_check(server: Server, sample: str) -> None:
    body = (SAMPLES / sample).read_bytes()
    status, headers, record = server.request("POST", f"/v1/check?name={sample}", body)
    assert status == 200 and headers["content-type"] == "application/json"
    assert record == reference(SAMPLES, sample)
    # Without a name the path is null, the rest unchanged.
    status, _, unnamed = server.request("POST", "/v1/check", body)
    assert json.loads(unnamed) == {**json.loads(record), "path": None}


@pytest.mark.parametrize("query, options", [("all=1", ["--all"]), ("segments=true", ["--segments"]),
                                            ("all&segments=1", ["--all", "--segments"])])
def test_query_options_reach_the_engine(server: Server, query: str, options: list[str]) -> None:
    sample = "clean_8000_stereo.wav"
    status, _, record = server.request("POST", f"/v1/check?name={sample}&{query}", (SAMPLES / sample).read_bytes())
    assert status == 200
    assert record == reference(SAMPLES, sample, *options)


def test_a_spooled_body_takes_the_file_road_with_the_same_record(tmp_path: Path) -> None:
    """Above --spool-above the body goes to an unlinked temporary file, checked from there: the
    record stays the same, and the spool folder stays empty."""
    spool = tmp_path / "spool"
    spool.mkdir()
    running = Server("--workers", "1", "--spool-above", "1K", "--spool-dir", str(spool))
    try:
        (tmp_path / "long.wav").write_bytes(wav(4.0))
        body = (tmp_path / "long.wav").read_bytes()
        status, _, record = running.request("POST", "/v1/check?name=long.wav", body)
        assert status == 200 and record == reference(tmp_path, "long.wav")
        # Chunked, with no Content-Length: spooled once it passes the threshold.
        connection = running.connection()
        connection.request("POST", "/v1/check?name=long.wav", body=iter([body[:700], body[700:]]),
                           encode_chunked=True)
        assert connection.getresponse().read() == record
        connection.close()
        # A multipart body spooled whole, its large part copied to a file of its own.
        small = (SAMPLES / "clean_8000_stereo.wav").read_bytes()
        answers = sonara.Client(f"http://{running.host}:{running.port}").check_many(
            [("long.wav", body), ("clean_8000_stereo.wav", small)])
        assert [a.to_dict() for a in answers] == [json.loads(record),
                                                 json.loads(reference(SAMPLES, "clean_8000_stereo.wav"))]
        assert list(spool.iterdir()) == []
    finally:
        assert running.stop() == 0


def test_multipart_gives_one_record_a_file_in_order(server: Server) -> None:
    names = ["near_silence_16000_mono.wav", "clean_16000_mono.wav", "clipped_44100_mono.wav"]
    boundary = "x-boundary-7"
    body = b"preamble to ignore\r\n"
    for name in names:
        body += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"f\"; filename=\"{name}\"\r\n"
                 "Content-Type: audio/wav\r\n\r\n").encode() + (SAMPLES / name).read_bytes() + b"\r\n"
    body += f"--{boundary}--\r\n".encode()
    status, headers, answer = server.request("POST", "/v1/check", body,
                                             {"Content-Type": f"multipart/form-data; boundary=\"{boundary}\""})
    assert status == 200 and headers["content-type"] == "application/x-ndjson"
    assert answer == b"".join(reference(SAMPLES, name) for name in names)
    # The same through curl, as the README shows it.
    curl = subprocess.run(["curl", "-sS", *sum((["-F", f"file=@{SAMPLES / n}"] for n in names), []),
                           f"http://{server.host}:{server.port}/v1/check"], capture_output=True, timeout=HANG)
    assert curl.stdout == answer


# --- answers to bad requests ---------------------------------------------------------------------


BAD_REQUESTS = [
    # (method, target, headers, body, status, words in the error)
    ("POST", "/v1/check?color=red", {}, b"x", 400, "unknown query parameter 'color'"),
    ("POST", "/v1/check?all=maybe", {}, b"x", 400, "all: 'maybe'"),
    ("POST", "/v1/check?name=a&name=b", {}, b"x", 400, "given twice"),
    ("POST", "/v1/check?name=%zz", {}, b"x", 400, "%-escape"),
    ("POST", "/v1/check?policy=broadcast", {}, b"x", 400, "broadcast"),
    ("POST", "/v1/check?policy=%2Fetc%2Fpasswd", {}, b"x", 400, "policy: give a preset name"),
    ("POST", "/v1/check?policy=mine.json", {}, b"x", 400, "policy: give a preset name"),
    ("POST", "/v1/check", {"Content-Type": "multipart/form-data"}, b"x", 400, "boundary"),
    ("POST", "/v1/check", {"Content-Type": "multipart/form-data; boundary=b"}, b"--b\r\nno end", 400, "multipart"),
    ("POST", "/v1/check", {"Content-Type": "multipart/form-data; boundary=b"}, b"--b--\r\n", 400, "without a part"),
    ("GET", "/v1/check", {}, None, 405, "use POST"),
    ("POST", "/metrics", {}, b"", 405, "use GET"),
    ("GET", "/v2/anything", {}, None, 404, "no such resource"),
]


@pytest.mark.parametrize("method, target, headers, body, status, words", BAD_REQUESTS)
def test_bad_requests_get_a_json_error(server: Server, method, target, headers, body, status, words) -> None:
    got, response_headers, answer = server.request(method, target, body, headers)
    error = json.loads(answer)
    assert (got, error["status"]) == (status, status) and words in error["error"], error
    assert response_headers["content-type"] == "application/json"


def test_header_limits_answer_431() -> None:
    running = Server("--max-headers", "10", "--max-header-bytes", "2K")
    try:
        many = {f"X-Field-{i}": "1" for i in range(20)}
        status, _, answer = running.request("GET", "/healthz", headers=many)
        assert status == 431 and "header fields" in json.loads(answer)["error"]
        status, _, answer = running.request("GET", "/healthz", headers={"X-Long": "a" * 4000})
        assert status == 431 and json.loads(answer)["status"] == 431
        assert running.request("GET", "/healthz")[0] == 200
    finally:
        assert running.stop() == 0


def test_a_client_that_sends_its_whole_body_before_reading_still_reads_the_refusal() -> None:
    """http.client (as most clients) writes the whole body before it reads: a refusal sent after
    the headers must reach it, not a reset that breaks its write."""
    running = Server("--max-body", "1M")
    try:
        status, _, answer = running.request("POST", "/v1/check", bytes(16 << 20))
        assert status == 413 and json.loads(answer)["status"] == 413, answer
    finally:
        assert running.stop() == 0


def test_a_declared_body_past_the_limit_is_refused_before_it_is_read(server: Server) -> None:
    connection = server.raw()
    connection.sendall(b"POST /v1/check HTTP/1.1\r\nHost: x\r\nContent-Length: 4294967296\r\n\r\n")
    answer = read_until_closed(connection)  # answered and closed with no body byte sent
    assert answer.startswith(b"HTTP/1.1 413 ")
    assert b'"status":413' in answer and b"4294967296" in answer
    assert server.metric("sonara_received_bytes_total") == 0
    assert server.metric('sonara_rejected_requests_total{reason="body_too_large"}') == 1


def test_a_chunked_body_is_cut_at_the_limit() -> None:
    running = Server("--max-body", "100K")
    try:
        connection = running.raw()
        connection.sendall(b"POST /v1/check HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n")
        chunk = b"%x\r\n" % 8192 + b"\0" * 8192 + b"\r\n"
        sent = 0
        try:
            for _ in range(1000):  # 8 MiB offered; the server stops taking it at 100 KiB
                connection.sendall(chunk)
                sent += 8192
        except (BrokenPipeError, ConnectionResetError):
            pass
        answer = read_until_closed(connection)
        assert answer == b"" or answer.startswith(b"HTTP/1.1 413 "), answer[:200]
        line = running.wait_for(lambda l: l.get("event") == "request" and l.get("status") == 413)
        assert 100 * 1024 < line["bytes_in"] <= 100 * 1024 + 64 * 1024
        assert running.metric("sonara_received_bytes_total") <= 100 * 1024 + 64 * 1024
    finally:
        assert running.stop() == 0


def test_a_slow_client_is_cut_at_the_read_timeout() -> None:
    running = Server("--read-timeout", "1")
    try:
        slow = running.raw()
        slow.sendall(b"POST /v1/check HTTP/1.1\r\n")
        cut = False
        for _ in range(HANG * 4):  # a byte every quarter second, for as long as the server takes them
            try:
                slow.sendall(b"X")
                if slow.recv(1, socket.MSG_DONTWAIT) == b"":
                    cut = True
                    break
            except BlockingIOError:
                pass
            except (BrokenPipeError, ConnectionResetError):
                cut = True
                break
            time.sleep(0.25)
        assert cut
        line = running.wait_for(lambda l: l.get("status") == 408)
        assert "read timeout" in line["error"]
        # Meanwhile, and after, a normal request is answered.
        assert running.request("GET", "/healthz")[0] == 200
        assert running.metric('sonara_rejected_requests_total{reason="timeout"}') == 1
    finally:
        assert running.stop() == 0


def test_a_full_queue_answers_503_with_retry_after(tmp_path: Path) -> None:
    running = Server("--workers", "1", "--queue", "1", "--evidence")
    try:
        body = wav(30.0, rate=48000)
        with ThreadPoolExecutor(8) as pool:
            answers = list(pool.map(lambda _: running.request("POST", "/v1/check", body), range(8)))
        statuses = sorted(status for status, _, _ in answers)
        assert 503 in statuses and 200 in statuses and set(statuses) == {200, 503}, statuses
        for status, headers, answer in answers:
            if status == 503:
                assert headers["retry-after"] == "1" and "queue is full" in json.loads(answer)["error"]
        text = running.metrics()
        assert running.metric('sonara_rejected_requests_total{reason="queue_full"}', text) == statuses.count(503)
        assert running.metric('sonara_requests_total{status="200"}', text) == statuses.count(200)
        assert running.metric('sonara_requests_total{status="503"}', text) == statuses.count(503)
    finally:
        assert running.stop() == 0


def test_connections_past_the_cap_are_answered_503() -> None:
    running = Server("--max-connections", "2")
    try:
        held = []
        for _ in range(2):  # each answered once, and kept open
            connection = running.raw()
            connection.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
            assert connection.recv(65536).startswith(b"HTTP/1.1 200 ")
            held.append(connection)
        answer = read_until_closed(running.raw())
        assert answer.startswith(b"HTTP/1.1 503 ") and b"Retry-After: 1" in answer
        assert json.loads(answer.split(b"\r\n\r\n", 1)[1])["error"] == "too many connections: try again"
        rejected = 'sonara_rejected_requests_total{reason="connections"}'
        held.pop().close()
        deadline = time.monotonic() + HANG
        while True:  # the freed place is taken again once the server has seen the close
            try:
                text = running.metrics()
                break
            except (AssertionError, http.client.HTTPException, ConnectionError):
                assert time.monotonic() < deadline
                time.sleep(0.05)
        assert running.metric(rejected, text) >= 1
    finally:
        assert running.stop() == 0


# --- operations ----------------------------------------------------------------------------------


def test_endpoints_and_metrics_counters(server: Server) -> None:
    status, headers, answer = server.request("GET", "/healthz")
    assert status == 200 and json.loads(answer) == {"status": "alive"}
    status, _, answer = server.request("GET", "/readyz")
    assert status == 200 and json.loads(answer) == {"status": "ready"}
    version = json.loads(server.request("GET", "/v1/version")[2])
    assert version["sonara"] == sonara.__version__ and version["results_schema"] == sonara.SCHEMA
    before = server.request("GET", "/metrics")
    assert before[1]["content-type"].startswith("text/plain; version=0.0.4")
    body = (SAMPLES / "clean_16000_mono.wav").read_bytes()
    failing = (SAMPLES / "near_silence_16000_mono.wav").read_bytes()
    assert server.request("POST", "/v1/check", body)[0] == 200
    assert server.request("POST", "/v1/check", failing)[0] == 200
    assert server.request("POST", "/v1/check", b"")[0] == 200  # an empty file is a record, state 103
    assert server.request("GET", "/nowhere")[0] == 404
    failing_state = json.loads(server.request("POST", "/v1/check", failing)[2])["state"]
    after = server.metrics()
    assert server.metric('sonara_records_total{state="0"}', after) == 1
    assert server.metric(f'sonara_records_total{{state="{failing_state}"}}', after) == 2
    assert server.metric('sonara_records_total{state="103"}', after) == 1
    # Between the two snapshots: the four checks, and the first /metrics request itself.
    assert (server.metric('sonara_requests_total{status="200"}', after)
            - server.metric('sonara_requests_total{status="200"}', before[2].decode())) == 5
    assert server.metric('sonara_requests_total{status="404"}', after) == 1
    assert server.metric("sonara_received_bytes_total", after) == len(body) + 2 * len(failing)
    assert server.metric("sonara_check_duration_seconds_count", after) == 4
    assert server.metric('sonara_check_duration_seconds_bucket{le="+Inf"}', after) == 4
    assert server.metric("sonara_request_duration_seconds_count", after) == 9
    # Every request has its access line, in order.
    # (healthz, readyz, version, metrics, three checks, the 404, the fourth check, metrics)
    server.wait_for(lambda l: sum(1 for x in server.lines if x.get("event") == "request") >= 10)
    lines = [l for l in server.lines if l.get("event") == "request"]
    assert [l["status"] for l in lines] == [200] * 7 + [404, 200, 200]
    assert [l["target"] for l in lines][:4] == ["/healthz", "/readyz", "/v1/version", "/metrics"]
    assert all({"time", "remote", "method", "target", "status", "bytes_in", "bytes_out", "seconds"} <= l.keys()
               for l in lines)


def test_sigterm_answers_every_accepted_request_and_exits_0() -> None:
    running = Server("--workers", "1", "--queue", "16", "--evidence")
    body = wav(10.0, rate=48000)
    with ThreadPoolExecutor(6) as pool:
        futures = [pool.submit(running.request, "POST", "/v1/check", body) for _ in range(6)]
        deadline = time.monotonic() + HANG
        while running.metric("sonara_received_bytes_total") < 6 * len(body):
            assert time.monotonic() < deadline
            time.sleep(0.05)
        running.process.send_signal(signal.SIGTERM)
        answers = [future.result(timeout=HANG) for future in futures]
    assert [status for status, _, _ in answers] == [200] * 6
    assert all(json.loads(answer)["schema"] == sonara.SCHEMA for _, _, answer in answers)
    assert running.stop() == 0
    with pytest.raises(OSError):
        socket.create_connection((running.host, running.port), timeout=5).close()
    events = [l["event"] for l in running.lines]
    assert "draining" in events and events[-1] == "stopped"


def test_repeated_sigterms_still_end_in_exit_0() -> None:
    """A supervisor that sends SIGTERM again while the server drains and exits does not turn the
    exit into a death by signal."""
    running = Server()
    assert running.request("GET", "/healthz")[0] == 200
    deadline = time.monotonic() + HANG
    while running.process.poll() is None:
        running.process.send_signal(signal.SIGTERM)
        assert time.monotonic() < deadline
        time.sleep(0.0005)
    assert running.stop() == 0


def test_a_drain_ends_at_drain_seconds_with_a_request_still_in_hand() -> None:
    """A client that never finishes its body does not hold the server past --drain-seconds: it
    exits 0 all the same (and, under the sanitizers, frees the connection it dropped)."""
    running = Server("--read-timeout", "600", "--drain-seconds", "0.5")
    stuck = running.raw()
    stuck.sendall(b"POST /v1/check HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nRIFF")
    deadline = time.monotonic() + HANG
    while running.metric("sonara_received_bytes_total") < 4:  # the server holds the request
        assert time.monotonic() < deadline
        time.sleep(0.05)
    running.process.send_signal(signal.SIGTERM)
    assert running.stop() == 0
    assert [l["event"] for l in running.lines][-3:] == ["draining", "drain_timeout", "stopped"]
    stuck.close()


def test_sighup_reloads_and_a_refused_reload_keeps_the_running_configuration(tmp_path: Path) -> None:
    config = tmp_path / "cv_configuration.json"
    shutil.copy(CONFIG, config)
    running = Server("--workers", "2", config=tmp_path)
    try:
        body = (SAMPLES / "clean_16000_mono.wav").read_bytes()
        first = json.loads(running.request("POST", "/v1/check", body)[2])
        changed = json.loads(CONFIG.read_text())
        changed["version"] = "reloaded"
        config.write_text(json.dumps(changed))
        seen = len(running.lines)
        running.process.send_signal(signal.SIGHUP)
        assert running.wait_for(lambda l: l.get("event") == "reload", seen)["accepted"] is True
        second = json.loads(running.request("POST", "/v1/check", body)[2])
        assert second["config_version"] == "reloaded" and second["config_hash"] != first["config_hash"]
        config.write_text("{ not a configuration")
        seen = len(running.lines)
        running.process.send_signal(signal.SIGHUP)
        refused = running.wait_for(lambda l: l.get("event") == "reload", seen)
        assert refused["accepted"] is False and "keeping the running configuration" in refused["message"]
        third = json.loads(running.request("POST", "/v1/check", body)[2])
        assert third == second
        assert running.metric('sonara_reloads_total{outcome="refused"}') == 1
        assert running.metric('sonara_reloads_total{outcome="accepted"}') == 1
    finally:
        assert running.stop() == 0


def test_a_policy_judges_uploads_as_sonara_check_does_and_reloads_with_sighup(tmp_path: Path) -> None:
    """A request's preset and the server's --policy give the record sonara check gives under the
    same policy; a SIGHUP reads the policy file again, and a refused one keeps the running one."""
    policy = tmp_path / "gate.json"
    policy.write_text(json.dumps({"name": "gate", "rules": {"min_duration_seconds": 1}}))
    running = Server("--workers", "2", "--policy", str(policy))
    try:
        name = "clean_16000_mono.wav"
        body = (SAMPLES / name).read_bytes()
        records = []
        for target, given in ((f"/v1/check?name={name}", str(policy)), (f"/v1/check?name={name}&policy=prompts", "prompts")):
            status, _, answer = running.request("POST", target, body)
            assert status == 200, answer
            assert answer == reference(SAMPLES, name, "--policy", given), target
            records.append(json.loads(answer))
        assert [r["policy"]["name"] for r in records] == ["gate", "prompts"]
        status, _, answer = running.request("POST", "/v1/check?policy=nonesuch", body)
        assert status == 400 and b"nonesuch" in answer, answer
        # The file changes: a reload takes it; a refused one keeps it.
        policy.write_text(json.dumps({"name": "gate", "rules": {"min_duration_seconds": 1000}}))
        seen = len(running.lines)
        running.process.send_signal(signal.SIGHUP)
        assert running.wait_for(lambda l: l.get("event") == "reload", seen)["accepted"] is True
        record = json.loads(running.request("POST", "/v1/check", body)[2])
        assert record["policy"]["passed"] is False and "min 1000" in record["policy"]["reasons"][0], record
        records.append(record)
        policy.write_text(json.dumps({"name": "gate", "rules": {"min_duration_ms": 1}}))
        seen = len(running.lines)
        running.process.send_signal(signal.SIGHUP)
        refused = running.wait_for(lambda l: l.get("event") == "reload", seen)
        assert refused["accepted"] is False and "min_duration_ms" in refused["error"], refused
        records.append(json.loads(running.request("POST", "/v1/check", body)[2]))
        assert records[-1] == record
        failed = sum(1 for r in records if not r["policy"]["passed"])
        assert running.metric("sonara_policy_failures_total") == failed >= 2
    finally:
        assert running.stop() == 0


def test_store_keeps_the_served_records(tmp_path: Path) -> None:
    store = tmp_path / "results.sqlite"
    running = Server("--store", str(store))
    try:
        for name in ("clean_16000_mono.wav", "near_silence_16000_mono.wav"):
            assert running.request("POST", f"/v1/check?name={name}", (SAMPLES / name).read_bytes())[0] == 200
    finally:
        assert running.stop() == 0
    done = subprocess.run([SONARA, "results", "--store", str(store), "-f", "jsonl"], capture_output=True,
                          timeout=HANG)
    assert done.returncode == 0, done.stderr
    assert done.stdout == reference(SAMPLES, "clean_16000_mono.wav") + reference(SAMPLES, "near_silence_16000_mono.wav")


def test_python_client(server: Server) -> None:
    with sonara.Client(f"http://{server.host}:{server.port}") as client:
        assert client.health() and client.ready()
        result = client.check_file(SAMPLES / "clean_16000_mono.wav")
        assert result.to_dict() == json.loads(reference(SAMPLES, "clean_16000_mono.wav"))
        assert result.path == "clean_16000_mono.wav" and result.passed
        unnamed = client.check((SAMPLES / "clean_8000_stereo.wav").read_bytes(), all=True)
        assert unnamed.path is None
        with pytest.raises(sonara.ServerError) as refused:
            client.check(b"x", policy="broadcast")
        assert refused.value.status == 400
        assert "sonara_requests_total" in client.metrics()
        assert client.version()["sonara"] == sonara.__version__


def test_the_readme_client_example_runs(server: Server) -> None:
    text = (SOURCE / "README.md").read_text(encoding="utf-8")
    section = text.split("## Checking at upload time", 1)[1]
    example = re.search(r"```py\n(.*?)```", section, flags=re.S).group(1)
    example = example.replace("http://127.0.0.1:8080", f"http://{server.host}:{server.port}")
    run = subprocess.run([sys.executable, "-c", example], cwd=SOURCE, capture_output=True, text=True, timeout=HANG,
                         env=dict(os.environ, PYTHONPATH=str(SOURCE / "python")))
    assert run.returncode == 0, run.stderr
    refused = json.loads(server.request("POST", "/v1/check", b"not a recording")[2])["state_name"]
    assert run.stdout == f"True STATE_OK [('a.wav', 'STATE_OK'), ('b.wav', '{refused}')]\n"
