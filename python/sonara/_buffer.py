# SPDX-License-Identifier: Apache-2.0
"""Borrowing the bytes of a Python buffer for the length of a C call, without copying.

ctypes reaches a buffer's memory without CPython's C API: a ``bytes`` object is handed as the
``c_char_p`` that points into the object itself, and a writable buffer (``bytearray``, a
writable ``memoryview``, ``mmap``) through ``from_buffer``, which holds the buffer's export, so
a bytearray can't be resized while it is borrowed. A read-only view that is not a whole
``bytes`` object (a slice of one, a read-only ``mmap``) has no such road and is copied once, as
is a buffer that is not contiguous.
"""

from __future__ import annotations

import ctypes
from typing import Any, Optional, Union

Content = Union[bytes, bytearray, memoryview]


class Borrowed:
    """The address and size of a buffer's bytes, held until :meth:`release` (or the end of a
    ``with`` block); ``pointer`` is None for an empty buffer, as the libraries expect of "no
    content"."""

    def __init__(self, content: Content) -> None:
        self._view: Optional[memoryview] = None
        self._keep: Any = None  # what keeps the address valid
        data: Any = content
        if not isinstance(data, bytes):
            view = memoryview(data)
            if not view.c_contiguous:
                data = view.tobytes()
            elif view.readonly:
                whole = isinstance(view.obj, bytes) and view.nbytes == len(view.obj)
                data = view.obj if whole else view.tobytes()
            else:
                self._view = view.cast("B") if view.format != "B" or view.ndim != 1 else view
        if self._view is not None:
            self.size = self._view.nbytes
            if self.size:
                self._keep = (ctypes.c_char * self.size).from_buffer(self._view)
            self.pointer: Optional[int] = ctypes.addressof(self._keep) if self.size else None
        else:
            self.size = len(data)
            self._keep = ctypes.c_char_p(data)  # the bytes object's own storage
            self.pointer = ctypes.cast(self._keep, ctypes.c_void_p).value if self.size else None

    def release(self) -> None:
        """Lets go of the buffer (once): a bytearray can be resized again."""
        self._keep = None
        if self._view is not None:
            view, self._view = self._view, None
            view.release()

    def __enter__(self) -> "Borrowed":
        return self

    def __exit__(self, *exc: object) -> None:
        self.release()
