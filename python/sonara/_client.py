# SPDX-License-Identifier: Apache-2.0
"""A client of ``sonara serve``, on the standard library's :mod:`http.client` alone::

    client = sonara.Client("http://127.0.0.1:8080")
    result = client.check(Path("call.wav").read_bytes(), name="call.wav")
    results = client.check_files(["a.wav", "b.flac"])

The server's records are read into the package's one :class:`Result` type, the same a local
check gives.
"""

from __future__ import annotations

import http.client
import json
import os
import uuid
from pathlib import Path
from typing import Any, Iterable, Optional, Union
from urllib.parse import urlencode, urlsplit

from ._result import Result

__all__ = ["Client", "ServerError"]


class ServerError(Exception):
    """The server answered with an error: ``status`` (HTTP) and ``message`` (its JSON error)."""

    def __init__(self, status: int, message: str, retry_after: Optional[float] = None) -> None:
        super().__init__(f"{status}: {message}")
        self.status = status
        self.message = message
        self.retry_after = retry_after


def _query(name: Optional[str], all: bool, segments: bool, policy: Optional[str]) -> str:
    fields: list[tuple[str, str]] = []
    if name is not None:
        fields.append(("name", name))
    if all:
        fields.append(("all", "1"))
    if segments:
        fields.append(("segments", "1"))
    if policy is not None:
        fields.append(("policy", policy))
    return "?" + urlencode(fields) if fields else ""


def _multipart(files: Iterable[tuple[Optional[str], bytes]]) -> tuple[str, bytes]:
    boundary = "sonara-" + uuid.uuid4().hex
    pieces: list[bytes] = []
    for name, data in files:
        if name is None:
            disposition = 'form-data; name="file"'
        else:
            quoted = name.replace("\\", "\\\\").replace('"', '\\"')
            disposition = f'form-data; name="file"; filename="{quoted}"'
        pieces += [f"--{boundary}\r\nContent-Disposition: {disposition}\r\n"
                   "Content-Type: application/octet-stream\r\n\r\n".encode("utf-8"), data, b"\r\n"]
    pieces.append(f"--{boundary}--\r\n".encode("ascii"))
    return f"multipart/form-data; boundary={boundary}", b"".join(pieces)


class Client:
    """Talks to one ``sonara serve`` at ``url`` (``http://HOST:PORT``), one connection kept open.

    Every call raises :class:`ServerError` for an error answer and :class:`OSError` when the
    server can't be reached; ``timeout`` bounds each socket operation, in seconds.
    """

    def __init__(self, url: str = "http://127.0.0.1:8080", timeout: float = 60.0) -> None:
        parts = urlsplit(url)
        if parts.scheme != "http" or not parts.hostname:
            raise ValueError(f"not an http://HOST:PORT address: {url!r}")
        self._host = parts.hostname
        self._port = parts.port or 80
        self._timeout = timeout
        self._connection: Optional[http.client.HTTPConnection] = None

    def close(self) -> None:
        if self._connection is not None:
            self._connection.close()
            self._connection = None

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, *_: Any) -> None:
        self.close()

    def _request(self, method: str, target: str, body: Optional[bytes] = None,
                 headers: Optional[dict[str, str]] = None) -> tuple[int, bytes]:
        # A kept-alive connection the server closed meanwhile is opened again once.
        for attempt in (0, 1):
            if self._connection is None:
                self._connection = http.client.HTTPConnection(self._host, self._port, timeout=self._timeout)
            try:
                self._connection.request(method, target, body=body, headers=headers or {})
                response = self._connection.getresponse()
                data = response.read()
            except (http.client.RemoteDisconnected, BrokenPipeError, ConnectionResetError):
                self.close()
                if attempt == 1:
                    raise
                continue
            if response.getheader("Connection", "").lower() == "close":
                self.close()
            if response.status >= 400:
                try:
                    message = str(json.loads(data)["error"])
                except (ValueError, KeyError, TypeError):
                    message = data.decode("utf-8", "replace")
                retry = response.getheader("Retry-After")
                raise ServerError(response.status, message, float(retry) if retry else None)
            return response.status, data
        raise AssertionError("unreachable")

    def check(self, data: bytes, *, name: Optional[str] = None, all: bool = False, segments: bool = False,
              policy: Optional[str] = None) -> Result:
        """The record of one recording held in memory (its path: name, or None)."""
        _, body = self._request("POST", "/v1/check" + _query(name, all, segments, policy), bytes(data),
                                {"Content-Type": "application/octet-stream"})
        return Result.from_json(body.decode("utf-8"))

    def check_file(self, path: Union[str, os.PathLike[str]], *, name: Optional[str] = None, all: bool = False,
                   segments: bool = False, policy: Optional[str] = None) -> Result:
        """The record of the file at path, sent as the body (its record's path: name, else the
        file's name)."""
        file = Path(path)
        return self.check(file.read_bytes(), name=file.name if name is None else name, all=all,
                          segments=segments, policy=policy)

    def check_many(self, files: Iterable[tuple[Optional[str], bytes]], *, all: bool = False,
                   segments: bool = False, policy: Optional[str] = None) -> list[Result]:
        """One record per (name, bytes), in order, from one multipart/form-data request."""
        content_type, body = _multipart(files)
        _, answer = self._request("POST", "/v1/check" + _query(None, all, segments, policy), body,
                                  {"Content-Type": content_type})
        return [Result.from_json(line) for line in answer.decode("utf-8").splitlines() if line]

    def health(self) -> bool:
        """True when the server answers /healthz."""
        return self._request("GET", "/healthz")[0] == 200

    def ready(self) -> bool:
        """True when the configuration is loaded and a worker or a queue place is free."""
        try:
            return self._request("GET", "/readyz")[0] == 200
        except ServerError as error:
            if error.status == 503:
                return False
            raise

    def metrics(self) -> str:
        """The /metrics text (the Prometheus text format)."""
        return self._request("GET", "/metrics")[1].decode("utf-8")

    def version(self) -> dict[str, Any]:
        """The server's versions: sonara, libsonara, vendor, results_schema, configuration."""
        answer: dict[str, Any] = json.loads(self._request("GET", "/v1/version")[1])
        return answer
