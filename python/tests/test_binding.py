# SPDX-License-Identifier: Apache-2.0
"""The generated ctypes binding: it says what the headers say, the libraries refuse a binding
whose layout differs from theirs, and bytes handed in are read where they lie."""

from __future__ import annotations

import ctypes
import mmap
import subprocess
import sys
from pathlib import Path

import pytest

from sonara import _ffi
from sonara._buffer import Borrowed
from sonara._library import Functions, SonaraError, library

SOURCE = Path(__file__).resolve().parents[2]
GENERATOR = SOURCE / "python" / "generate_ffi.py"


def _generate(header: Path, output: Path, check: bool = False) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, str(GENERATOR), "--library", f"probe={header}", "--output", str(output)]
                          + (["--check"] if check else []), capture_output=True, text=True)


def test_a_field_added_to_a_header_makes_the_binding_out_of_date_and_lands_in_it(tmp_path: Path) -> None:
    header = tmp_path / "probe.h"
    text = (SOURCE / "modules" / "archive" / "include" / "sonara_archive.h").read_text()
    header.write_text(text)
    output = tmp_path / "_ffi.py"
    assert _generate(header, output).returncode == 0
    assert _generate(header, output, check=True).returncode == 0
    # Added as the structure's last field.
    header.write_text(text.replace("} SonaraArchiveOptions;", "    int32_t added; /* new */\n} SonaraArchiveOptions;", 1))
    stale = _generate(header, output, check=True)
    assert stale.returncode == 1 and "out of date" in stale.stderr
    assert _generate(header, output).returncode == 0
    namespace: dict = {}
    exec(output.read_text(), namespace)
    options = namespace["SonaraArchiveOptions"]
    assert [name for name, _ in options._fields_][-1] == "added"
    assert namespace["PROBE_FUNCTIONS"]["sonara_archive_options_size"] == (ctypes.c_size_t, [])


def test_a_header_read_in_part_gives_its_chosen_functions_and_the_structures_they_take(tmp_path: Path) -> None:
    header = tmp_path / "probe.h"
    header.write_text(
        "void log_log(int level, const char *fmt, ...);\n"  # unreadable, and not chosen
        "typedef struct Unused { long double x; } Unused;\n"
        "typedef struct Inner { int level; } Inner;\n"
        "typedef struct Sink { void (*write)(void *user, const Inner *inner); int min_level; } Sink;\n"
        "const Sink *set_sink(const Sink *sink);\n"
        "int other(int x);\n")
    output = tmp_path / "_ffi.py"
    run = subprocess.run([sys.executable, str(GENERATOR), "--library", f"probe={header}:set_sink",
                          "--output", str(output)], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    namespace: dict = {}
    exec(output.read_text(), namespace)
    assert set(namespace["PROBE_FUNCTIONS"]) == {"set_sink"}
    assert "Unused" not in namespace and "Inner" in namespace
    sink = namespace["Sink"]
    assert [name for name, _ in sink._fields_] == ["write", "min_level"]
    assert namespace["PROBE_FUNCTIONS"]["set_sink"] == (ctypes.POINTER(sink), [ctypes.POINTER(sink)])
    # The package's own: libcommon's per-thread log sink, taken by its logs module.
    assert _ffi.SONARA_FUNCTIONS["log_set_thread_sink"][1] == [ctypes.POINTER(_ffi.LogSink)]


def test_a_header_the_generator_cannot_read_is_refused_by_name(tmp_path: Path) -> None:
    header = tmp_path / "probe.h"
    header.write_text("typedef struct Probe { long double x; } Probe;\n")
    run = _generate(header, tmp_path / "_ffi.py")
    assert run.returncode == 2 and "long double" in run.stderr


def test_every_measured_structure_matches_the_library_and_a_wrong_one_is_refused(monkeypatch) -> None:
    from sonara._archive import archive_library

    engine = archive_library()
    for call, (owner, struct) in _ffi.SIZE_CALLS.items():
        if owner == "sonara_archive":
            assert getattr(engine, call)() == ctypes.sizeof(struct), call

    class Shorter(ctypes.Structure):
        _fields_ = [("kind", ctypes.c_int32)]

    monkeypatch.setitem(_ffi.SIZE_CALLS, "sonara_archive_value_size", ("sonara_archive", Shorter))
    with pytest.raises(SonaraError, match="Shorter is 48 bytes"):
        Functions(engine.path, ctypes.CDLL(engine.path), "sonara_archive")


def test_session_record_is_the_size_its_header_asserts() -> None:
    library()  # loads with the checks
    assert _ffi.FIXED_SIZES[_ffi.Session] == ctypes.sizeof(_ffi.Session) == 304


def _bytes_storage(data: bytes) -> int:
    # CPython keeps a bytes object's storage inside the object, at the end of its fixed part.
    return id(data) + bytes.__basicsize__ - 1


def test_bytes_and_writable_buffers_are_borrowed_where_they_lie() -> None:
    data = bytes(range(256)) * 4
    with Borrowed(data) as borrowed:
        assert borrowed.pointer == _bytes_storage(data) and borrowed.size == len(data)
    whole_view = memoryview(data)
    with Borrowed(whole_view) as borrowed:
        assert borrowed.pointer == _bytes_storage(data)

    buffer = bytearray(data)
    with Borrowed(buffer) as borrowed:
        buffer[3] = 0xEE  # seen through the pointer: the same memory, not a copy
        assert ctypes.string_at(borrowed.pointer, 4) == b"\x00\x01\x02\xee"
        with pytest.raises(BufferError):
            buffer.extend(b"x")  # held while borrowed
    buffer.extend(b"x")  # and let go after

    window = memoryview(buffer)[10:20]
    with Borrowed(window) as borrowed:
        buffer[10] = 0x77
        assert borrowed.size == 10 and ctypes.string_at(borrowed.pointer, 1) == b"\x77"

    with mmap.mmap(-1, 4096) as mapped:
        mapped[:4] = b"RIFF"
        with Borrowed(mapped) as borrowed:
            mapped[4:8] = b"abcd"
            assert ctypes.string_at(borrowed.pointer, 8) == b"RIFFabcd"
        del borrowed  # the mapping can close once nothing holds it


@pytest.mark.parametrize("content", [
    memoryview(b"0123456789")[2:7],                       # read-only slice: copied once
    memoryview(bytearray(b"0123456789"))[::2],            # not contiguous: copied once
    memoryview(bytearray(b"\x01\x00\x02\x00")).cast("H"),  # items wider than a byte
])
def test_other_buffers_give_their_bytes(content: memoryview) -> None:
    with Borrowed(content) as borrowed:
        assert borrowed.size == content.nbytes
        assert ctypes.string_at(borrowed.pointer, borrowed.size) == content.tobytes()


@pytest.mark.parametrize("empty", [b"", bytearray(), memoryview(b"")])
def test_an_empty_buffer_is_no_content(empty) -> None:
    with Borrowed(empty) as borrowed:
        assert borrowed.pointer is None and borrowed.size == 0
