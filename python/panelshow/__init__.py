"""Pictures on the 240 x 320 USB panel display, through libpanelshow.

    import panelshow
    for d in panelshow.displays():
        print(d.path, d.serial)
    with panelshow.open() as panel:                  # device=..., wait=True
        panel.show("photo.jpg", photo=True)          # keywords are the command line's options
        panel.show(pil_image, dither="diffusion")    # a Pillow image
        panel.show(array)                            # H x W x 3 or 4 uint8 (H x W: grey)
        panel.send_frame(frame_bytes)
    frame = panelshow.render("photo.jpg", photo=True)  # 153600 bytes
    panelshow.frame_to_image(frame)                  # a Pillow image of what the panel shows

The keyword options are the panelshow command's long options, with the same values and the
same messages for bad ones: ``photo``, ``exif`` and ``icc`` take True; ``fit``, ``rotate``,
``resample``, ``dither``, ``background`` (``"#102030"`` or an ``(r, g, b)`` tuple) and
``type`` take their value (``OPTIONS`` lists them, from the library). Failures raise
``panelshow.Error`` subclasses carrying the library's message and code; the codes
(``ERROR_BUSY``, ...) and the pixel formats (``RGB24``, ``RGBA32``, ``BGRA32``, ``GREY8``) are
the library's own.

Threads: a Panel is used by one thread at a time; different panels and render() from any.
"""

from __future__ import annotations

import ctypes
import os
import warnings
from typing import Any, Dict, List, NamedTuple, Optional, Tuple, Union

__all__ = [
    "WIDTH", "HEIGHT", "FRAME_BYTES", "Display", "Panel", "displays", "open", "render",
    "frame_to_image", "library_version", "Error", "NoDisplayError", "AccessError", "BusyError",
    "DisplayLostError", "PictureError", "ArgumentError", "OutOfMemoryError", "InternalError",
    "WaitInterruptedError", "Option", "OPTIONS", "OptionValue",
]

WIDTH = 240
HEIGHT = 320
FRAME_BYTES = WIDTH * HEIGHT * 2

_NO_WAIT = 1


class Error(Exception):
    """A failure of libpanelshow: ``code`` is its PANELSHOW_ERROR_* value, the message its
    own words."""

    code = 0

    def __init__(self, message: str, code: Optional[int] = None) -> None:
        super().__init__(message)
        if code is not None:
            self.code = code


class NoDisplayError(Error):
    """No display is attached, or not the one asked for."""


class AccessError(Error, PermissionError):
    """The display may not be opened by this user (see the udev rule)."""


class BusyError(Error):
    """wait=False, and another program is drawing on the display."""


class DisplayLostError(Error):
    """The display was unplugged or stopped taking reports; the next show looks for it again."""


class PictureError(Error):
    """The picture cannot be read or decoded."""


class ArgumentError(Error, ValueError):
    """A bad argument: an option or value the command line refuses, a size, a format."""


class OutOfMemoryError(Error, MemoryError):
    """Memory ran out."""


class InternalError(Error):
    """A fault of the library itself."""


class WaitInterruptedError(Error, InterruptedError):
    """A signal ended the wait for the display (a Ctrl-C, raised as KeyboardInterrupt once
    Python's handler runs)."""


# Each class by the library's name of its code; the codes themselves come from the library.
_ERROR_CLASSES = {
    "ERROR_NO_DISPLAY": NoDisplayError, "ERROR_ACCESS": AccessError, "ERROR_BUSY": BusyError,
    "ERROR_DISPLAY_LOST": DisplayLostError, "ERROR_PICTURE": PictureError,
    "ERROR_ARGUMENT": ArgumentError, "ERROR_MEMORY": OutOfMemoryError,
    "ERROR_INTERNAL": InternalError, "ERROR_INTERRUPTED": WaitInterruptedError,
}


class _DisplayInfo(ctypes.Structure):
    pass


_DisplayInfo._fields_ = [("path", ctypes.c_char_p), ("serial", ctypes.c_char_p),
                         ("next", ctypes.POINTER(_DisplayInfo))]


class _OptionDescription(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char_p), ("kind", ctypes.c_int),
                ("values", ctypes.POINTER(ctypes.c_char_p)), ("value_name", ctypes.c_char_p),
                ("help", ctypes.c_char_p)]

_Frame = ctypes.c_ubyte * FRAME_BYTES


_SONAME = "libpanelshow.so.1"


def _open_library() -> ctypes.CDLL:
    # By soname first (the loader's cache, LD_LIBRARY_PATH), then beside the package, where an
    # install below a prefix the loader does not search links it.
    try:
        return ctypes.CDLL(_SONAME)
    except OSError as error:
        reason = str(error)
    beside = os.path.join(os.path.dirname(os.path.abspath(__file__)), _SONAME)
    if os.path.exists(beside):
        try:
            return ctypes.CDLL(beside)
        except OSError as error:
            reason = str(error)
    raise ImportError(
        f"panelshow needs the C library {_SONAME}, which could not be loaded ({reason}). "
        "Install it (the libpanelshow1 package, or `sudo cmake --install BUILD_DIR`, which "
        "runs ldconfig), or name its folder in LD_LIBRARY_PATH.", name=__name__) from None


def _load() -> ctypes.CDLL:
    lib = _open_library()
    handle = ctypes.c_void_p
    signatures = {
        "panelshow_version": (ctypes.c_char_p, []),
        "panelshow_last_error": (ctypes.c_char_p, []),
        "panelshow_enumerate": (ctypes.POINTER(_DisplayInfo), []),
        "panelshow_free_enumeration": (None, [ctypes.POINTER(_DisplayInfo)]),
        "panelshow_open": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_uint,
                                          ctypes.POINTER(handle)]),
        "panelshow_close": (None, [handle]),
        "panelshow_set_lock_timeout": (ctypes.c_int, [handle, ctypes.c_int]),
        "panelshow_options_new": (handle, []),
        "panelshow_options_set": (ctypes.c_int, [handle, ctypes.c_char_p, ctypes.c_char_p]),
        "panelshow_options_free": (None, [handle]),
        "panelshow_option_count": (ctypes.c_int, []),
        "panelshow_option_info": (ctypes.POINTER(_OptionDescription), [ctypes.c_int]),
        "panelshow_error_name": (ctypes.c_char_p, [ctypes.c_int]),
        "panelshow_pixel_format_name": (ctypes.c_char_p, [ctypes.c_int]),
        "panelshow_show_file": (ctypes.c_int, [handle, ctypes.c_char_p, handle]),
        "panelshow_show_pixels": (ctypes.c_int, [handle, ctypes.c_void_p, ctypes.c_int,
                                                 ctypes.c_int, ctypes.c_size_t, ctypes.c_int,
                                                 handle]),
        "panelshow_send_frame": (ctypes.c_int, [handle, ctypes.c_void_p]),
        "panelshow_render_file": (ctypes.c_int, [ctypes.c_char_p, handle, ctypes.c_void_p]),
        "panelshow_render_pixels": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                                   ctypes.c_size_t, ctypes.c_int, handle,
                                                   ctypes.c_void_p]),
    }
    for name, (restype, argtypes) in signatures.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes
    return lib


_lib = _load()


class Option(NamedTuple):
    """A keyword option, as the library describes it: ``kind`` is "flag" (True), "choice" (one
    of ``values``) or "text"."""
    name: str
    kind: str
    values: Tuple[str, ...]
    help: str


def _described_options() -> dict:
    kinds = {1: "flag", 2: "choice", 3: "text"}
    found = {}
    for index in range(_lib.panelshow_option_count()):
        d = _lib.panelshow_option_info(index).contents
        values = []
        if d.values:
            while d.values[len(values)] is not None:
                values.append(d.values[len(values)].decode())
        name = d.name.decode()
        found[name] = Option(name, kinds.get(d.kind, "text"), tuple(values), d.help.decode())
    return found


#: The keyword options of show() and render(), by name, from the library itself.
OPTIONS = _described_options()


def _listed_constants() -> dict:
    """The error codes (-1 down) and pixel formats (1 up) by the library's names, each run
    listed until a value has none."""
    found = {}
    code = -1
    while (name := _lib.panelshow_error_name(code).decode()) != "PANELSHOW_ERROR_UNKNOWN":
        found[name.removeprefix("PANELSHOW_")] = code
        code -= 1
    fmt = 1
    while (format_name := _lib.panelshow_pixel_format_name(fmt)) is not None:
        found[format_name.decode().removeprefix("PANELSHOW_")] = fmt
        fmt += 1
    return found


# ERROR_BUSY and the other error codes, RGB24 and the other pixel formats, as module constants.
_CONSTANTS = _listed_constants()
globals().update(_CONSTANTS)
__all__ += list(_CONSTANTS)
try:
    for _name, _class in _ERROR_CLASSES.items():
        _class.code = _CONSTANTS[_name]
    # The format of each kind of pixels taken: RGB, RGBA, grey (Pillow's "L", H x W arrays).
    _FORMAT_FOR_CHANNELS = {3: _CONSTANTS["RGB24"], 4: _CONSTANTS["RGBA32"],
                            1: _CONSTANTS["GREY8"]}
except KeyError as _missing:
    raise ImportError(f"the {_SONAME} loaded names no PANELSHOW_{_missing.args[0]}: it is older "
                      f"than this panelshow package ({_lib.panelshow_version().decode()})",
                      name=__name__) from None
_ERRORS = {cls.code: cls for cls in _ERROR_CLASSES.values()}
del _name, _class


def _check(status: int) -> None:
    if status != 0:
        message = (_lib.panelshow_last_error() or b"").decode("utf-8", "replace")
        raise _ERRORS.get(status, Error)(message, status)


def library_version() -> str:
    """The version of the libpanelshow loaded, such as "1.0.0"."""
    return _lib.panelshow_version().decode()


class Display(NamedTuple):
    """An attached display: its node and its serial number ("" when it gives none)."""
    path: str
    serial: str


def displays() -> List[Display]:
    """The attached displays, as ``panelshow --list`` lists them; empty when there are none."""
    first = _lib.panelshow_enumerate()
    found = []
    node = first
    while node:
        found.append(Display(os.fsdecode(node.contents.path), node.contents.serial.decode()))
        node = node.contents.next
    _lib.panelshow_free_enumeration(first)
    return found


def _c_string(text: bytes) -> bytes:
    """Bytes for a C string: one with a NUL inside would be cut there, silently."""
    if b"\0" in text:
        raise ArgumentError("embedded null byte", ArgumentError.code)
    return text


def _path(path: Union[str, "os.PathLike[str]"]) -> bytes:
    return _c_string(os.fsencode(path))


#: What an option keyword takes: True for a flag (False or None leave any option out), one of a
#: choice's values (a number as an int too, as ``rotate=90``), a text; ``background`` also an
#: ``(r, g, b)`` tuple.
OptionValue = Union[bool, int, str, Tuple[int, int, int], None]


def _option_value(name: str, value: OptionValue) -> Optional[bytes]:
    option = OPTIONS.get(name)
    if option is not None and option.kind == "flag":
        if value is not True:
            raise ArgumentError(f"option '--{name}' takes True, not {value!r}",
                                ArgumentError.code)
        return None
    # A float or an object would reach the library as its str(), and be refused by the words
    # of that instead of by its type.
    takes = (bool, int, str, tuple, list) if name == "background" else (bool, int, str)
    if not isinstance(value, takes):
        raise ArgumentError(f"option '--{name}' takes a text or a number, not "
                            f"{type(value).__name__}", ArgumentError.code)
    if value is True:
        if option is not None:
            raise ArgumentError(f"option '--{name}' requires an argument", ArgumentError.code)
        return None
    if name == "background" and isinstance(value, (tuple, list)):
        if len(value) != 3 or not all(isinstance(c, int) and 0 <= c <= 255 for c in value):
            raise ArgumentError(f"invalid value {value!r} for --background "
                                "(expected RRGGBB in hex)", ArgumentError.code)
        value = "#%02x%02x%02x" % tuple(value)
    return _c_string(str(value).encode())


class _Options:
    """A panelshow_options made from keywords, freed when the block ends."""

    def __init__(self, options: Dict[str, OptionValue]) -> None:
        self.handle: Optional[int] = None
        if not options:
            return
        self.handle = _lib.panelshow_options_new()
        if not self.handle:
            raise OutOfMemoryError("not enough memory", OutOfMemoryError.code)
        try:
            for name, value in options.items():
                if value is False or value is None:
                    continue  # an option left out
                name = name.replace("_", "-")
                _check(_lib.panelshow_options_set(self.handle, _c_string(name.encode()),
                                                  _option_value(name, value)))
        except BaseException:
            self.close()
            raise

    def close(self) -> None:
        if self.handle:
            _lib.panelshow_options_free(self.handle)
            self.handle = None

    def __enter__(self) -> Optional[int]:
        return self.handle

    def __exit__(self, *exc: object) -> None:
        self.close()


# A path, a Pillow image, or H x W x 3/4 bytes (NumPy or any buffer).
PictureSource = Union[str, "os.PathLike[str]", Any]


def _pillow_rows(image: Any, row_bytes: int) -> Optional[int]:
    """Where a Pillow image's pixels are, when its rows lie one after the other in memory (as
    they do but for huge images): they are read there, without tobytes()' copy, which costs
    more than the whole frame for RGBA. None where this Pillow does not tell."""
    try:
        image.load()
        with warnings.catch_warnings():  # newer Pillows name it otherwise, and warn
            warnings.simplefilter("ignore", DeprecationWarning)
            pointers = dict(image.im.unsafe_ptrs)
    except (AttributeError, TypeError, ValueError):
        return None
    table = pointers.get("image8" if row_bytes == image.size[0] else "image32")
    if not table:
        return None
    rows = (ctypes.c_void_p * image.size[1]).from_address(table)[:]
    first = rows[0]
    # Compared as one list: a Python loop over the rows was half of what this layer adds to
    # a call of 1 ms.
    if rows != list(range(first, first + len(rows) * row_bytes, row_bytes)):
        return None
    return first


def _as_shown(picture: Any) -> Any:
    """A Pillow image in a mode the library takes: RGB, RGBA or L. 16-bit grey ("I", "I;16")
    comes down by 1/257 and floating grey ("F", 0.0 to 1.0) up by 255, as a 16-bit file's
    grey does, instead of being cut off at 255."""
    mode = picture.mode
    if 0 in picture.size:
        raise ArgumentError(f"a picture of {picture.size[0]} x {picture.size[1]} pixels "
                            "(each side 1 to 16384)", ArgumentError.code)
    if mode in ("RGB", "RGBA", "L"):
        return picture
    try:
        if mode == "F":
            return picture.point(lambda v: v * 255 + 0.5).convert("L")
        if mode == "I" or mode.startswith("I;"):
            if mode != "I":
                picture = picture.convert("I")
            return picture.point(lambda v: v * (1 / 257) + 0.5).convert("L")
        has_alpha = "A" in picture.getbands() or "transparency" in picture.info
        return picture.convert("RGBA" if has_alpha else "RGB")
    except (ValueError, TypeError, OSError) as e:
        raise ArgumentError(f"a Pillow image of mode {mode} cannot be shown ({e})",
                            ArgumentError.code) from e


def _pixels_of(picture: Any) -> Tuple[Any, int, int, int, int, Any]:
    """(pointer, width, height, stride, format, keep-alive) for a Pillow image or an
    H x W x 3/4 (or H x W grey) uint8 buffer."""
    if hasattr(picture, "getbands") and hasattr(picture, "tobytes"):  # a Pillow image
        picture = _as_shown(picture)
        channels = {"RGB": 3, "RGBA": 4, "L": 1}[picture.mode]
        width, height = picture.size
        fmt = _FORMAT_FOR_CHANNELS[channels]
        if channels != 3:  # Pillow keeps RGB as 4 bytes a pixel, the 4th not always 255
            rows = _pillow_rows(picture, width * channels)
            if rows is not None:
                return ctypes.c_void_p(rows), width, height, width * channels, fmt, picture
        data = picture.tobytes()  # bytes pass by pointer without a further copy
        return ctypes.c_char_p(data), width, height, width * channels, fmt, data
    try:
        view = memoryview(picture)
    except TypeError as e:
        raise ArgumentError(f"not a picture: {e}", ArgumentError.code) from e
    # H x W is grey, as Pillow's "L" is.
    if (view.ndim not in (2, 3) or (view.ndim == 3 and view.shape[2] not in (3, 4))
            or view.itemsize != 1):
        raise ArgumentError("pixels must be H x W x 3 or H x W x 4 bytes (uint8), or H x W "
                            f"grey, not shape {view.shape} of {view.format!r}",
                            ArgumentError.code)
    height, width = view.shape[0], view.shape[1]
    channels = view.shape[2] if view.ndim == 3 else 1
    if width == 0 or height == 0:
        raise ArgumentError(f"a picture of {width} x {height} pixels (each side 1 to 16384)",
                            ArgumentError.code)
    if (view.strides[-1] != 1 or
            (view.ndim == 3 and view.strides[1] != channels) or
            view.strides[0] < width * channels):
        raise ArgumentError("pixels must be rows of packed pixels (a C-ordered array, or "
                            "rows with padding at their ends)", ArgumentError.code)
    interface = getattr(picture, "__array_interface__", None)
    if isinstance(interface, dict) and isinstance(interface.get("data"), tuple):
        # NumPy and its kin say where their memory is: rows with padding, read-only arrays.
        pointer: Any = ctypes.c_void_p(interface["data"][0])
    elif isinstance(picture, bytes):
        pointer = ctypes.c_char_p(picture)
    elif not view.c_contiguous:
        raise ArgumentError("pixels with padding between rows must come as an array "
                            "(__array_interface__)", ArgumentError.code)
    elif view.readonly:  # ctypes cannot point into a read-only buffer it did not make
        pointer = (ctypes.c_char * view.nbytes).from_buffer_copy(view)
    else:
        pointer = (ctypes.c_char * view.nbytes).from_buffer(view)
    fmt = _FORMAT_FOR_CHANNELS[channels]
    return pointer, width, height, view.strides[0], fmt, view


class Panel:
    """An open display. Use it in a ``with`` block, or close() it."""

    def __init__(self, device: Optional[str] = None, wait: Union[bool, float] = True) -> None:
        self._handle: Optional[int] = None
        self._device = device
        handle = ctypes.c_void_p()
        _check(_lib.panelshow_open(None if device is None else _path(device),
                                   0 if wait is not False else _NO_WAIT, ctypes.byref(handle)))
        self._handle = handle.value
        if wait is not True and wait is not False:
            if not isinstance(wait, (int, float)) or wait < 0:
                self.close()
                raise ArgumentError(f"wait={wait!r} (expected True, False or seconds)",
                                    ArgumentError.code)
            _check(_lib.panelshow_set_lock_timeout(self._handle, round(wait * 1000)))

    def _open_handle(self) -> int:
        if not self._handle:
            raise ArgumentError("the display is closed", ArgumentError.code)
        return self._handle

    def show(self, picture: PictureSource, **options: OptionValue) -> None:
        """Shows a picture file (a path), a Pillow image (any mode; alpha is composed onto
        ``background``), or H x W x 3 (RGB) or 4 (RGBA, straight alpha) uint8 pixels (a NumPy
        array or any buffer; passed without a copy). Keywords are the command line's options.
        Waits its turn while another program draws, unless the panel was opened with
        wait=False (then BusyError)."""
        handle = self._open_handle()
        with _Options(options) as opts:
            if isinstance(picture, (str, os.PathLike)):
                _check(_lib.panelshow_show_file(handle, _path(picture), opts))
                return
            pointer, width, height, stride, fmt, keep = _pixels_of(picture)
            _check(_lib.panelshow_show_pixels(handle, pointer, width, height, stride, fmt, opts))
            del keep

    def send_frame(self, frame: Union[bytes, bytearray, memoryview]) -> None:
        """Sends a ready frame: 153600 bytes of RGB565, high byte first, rows from the top."""
        handle = self._open_handle()
        data = bytes(frame)
        if len(data) != FRAME_BYTES:
            raise ArgumentError(f"a frame is {FRAME_BYTES} bytes, not {len(data)}",
                                ArgumentError.code)
        _check(_lib.panelshow_send_frame(handle, ctypes.c_char_p(data)))

    def close(self) -> None:
        """Closes the display; what it shows stays on it."""
        if self._handle:
            _lib.panelshow_close(self._handle)
            self._handle = None

    def __repr__(self) -> str:
        device = "first display" if self._device is None else repr(self._device)
        return f"<panelshow.Panel {device}, {'open' if self._handle else 'closed'}>"

    def __enter__(self) -> "Panel":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        self.close()


def open(device: Optional[str] = None,  # noqa: A001
         wait: Union[bool, float] = True) -> Panel:
    """Opens a display: the first one, or ``device`` (a node path or a serial number, as
    ``panelshow --device`` takes). NoDisplayError or AccessError when it cannot be opened.
    While another program draws, a show waits its turn (``wait=True``), fails at once with
    BusyError (``False``), or waits at most that many seconds (a number)."""
    return Panel(device, wait)


def render(picture: PictureSource, **options: OptionValue) -> bytes:
    """The frame show() would send for this picture and these options (153600 bytes of
    RGB565, high byte first), without a display."""
    frame = _Frame()
    with _Options(options) as opts:
        if isinstance(picture, (str, os.PathLike)):
            _check(_lib.panelshow_render_file(_path(picture), opts, frame))
        else:
            pointer, width, height, stride, fmt, keep = _pixels_of(picture)
            _check(_lib.panelshow_render_pixels(pointer, width, height, stride, fmt, opts, frame))
            del keep
    return bytes(frame)


def _widen_table(bits: int, shift: int) -> bytes:
    """From a byte, the field of `bits` bits at `shift` widened to 8 by bit replication."""
    mask = (1 << bits) - 1
    table = bytearray(256)
    for byte in range(256):
        value = (byte >> shift) & mask
        wide = value << (8 - bits)
        table[byte] = wide | (wide >> bits)
    return bytes(table)


def frame_to_image(frame: Union[bytes, bytearray, memoryview]) -> Any:
    """A frame as a 240 x 320 RGB Pillow image: each RGB565 field widened to 8 bits by bit
    replication, as the display shows it."""
    from PIL import Image, ImageChops

    data = bytes(frame)
    if len(data) != FRAME_BYTES:
        raise ArgumentError(f"a frame is {FRAME_BYTES} bytes, not {len(data)}",
                            ArgumentError.code)
    high, low = data[0::2], data[1::2]
    size = (WIDTH, HEIGHT)
    red = Image.frombytes("L", size, high.translate(_widen_table(5, 3)))
    blue = Image.frombytes("L", size, low.translate(_widen_table(5, 0)))
    # Green is 3 bits of the high byte over 3 of the low one: put together, then widened.
    green_high = Image.frombytes("L", size, high.translate(bytes((b & 7) << 3 for b in range(256))))
    green_low = Image.frombytes("L", size, low.translate(bytes(b >> 5 for b in range(256))))
    green6 = ImageChops.add(green_high, green_low)
    green = green6.point([(v << 2 | v >> 4) if v < 64 else 0 for v in range(256)])
    return Image.merge("RGB", (red, green, blue))
