"""Borrowing the bytes of a Python buffer for the length of a C call, without copying."""

from __future__ import annotations

import ctypes
from typing import Optional, Union

Content = Union[bytes, bytearray, memoryview]


class _PyBuffer(ctypes.Structure):
    """CPython's Py_buffer, enough of it to borrow a buffer's address."""

    _fields_ = [
        ("buf", ctypes.c_void_p),
        ("obj", ctypes.py_object),
        ("len", ctypes.c_ssize_t),
        ("itemsize", ctypes.c_ssize_t),
        ("readonly", ctypes.c_int),
        ("ndim", ctypes.c_int),
        ("format", ctypes.c_char_p),
        ("shape", ctypes.c_void_p),
        ("strides", ctypes.c_void_p),
        ("suboffsets", ctypes.c_void_p),
        ("internal", ctypes.c_void_p),
    ]


_get_buffer = ctypes.pythonapi.PyObject_GetBuffer
_get_buffer.argtypes = [ctypes.py_object, ctypes.POINTER(_PyBuffer), ctypes.c_int]
_get_buffer.restype = ctypes.c_int
_release_buffer = ctypes.pythonapi.PyBuffer_Release
_release_buffer.argtypes = [ctypes.POINTER(_PyBuffer)]
_release_buffer.restype = None


class Borrowed:
    """The address and size of a contiguous buffer's bytes, held for the length of a call,
    without copying (a buffer that is not contiguous is copied first)."""

    def __init__(self, content: Union[bytes, bytearray, memoryview]) -> None:
        self._view = _PyBuffer()
        try:
            _get_buffer(content, ctypes.byref(self._view), 0)  # PyBUF_SIMPLE: contiguous bytes
        except BufferError:
            content = memoryview(content).tobytes()
            _get_buffer(content, ctypes.byref(self._view), 0)
        self.size = int(self._view.len)
        # An empty buffer goes as a null pointer, as the library expects of "no content".
        self.pointer: Optional[int] = self._view.buf if self.size else None
        self._held = True

    def release(self) -> None:
        """Lets go of the buffer (once): a bytearray can be resized again."""
        if self._held:
            self._held = False
            _release_buffer(ctypes.byref(self._view))

    def __enter__(self) -> "Borrowed":
        return self

    def __exit__(self, *exc: object) -> None:
        self.release()

    def __del__(self) -> None:
        try:
            self.release()
        except Exception:
            pass
