"""The panelshow package on libpanelshow and the virtual panel (run under its launcher, with the
built library on LD_LIBRARY_PATH): what it sends against the panelshow command's frames, its
exceptions, and the dashboard example's first frame."""

import os
import subprocess
import sys

import pytest
from PIL import Image

import panelshow

PANELSHOW = os.environ["PANELSHOW_BINARY"]
EXAMPLES = os.environ["PANELSHOW_EXAMPLES"]
TEST_CARD = os.path.join(EXAMPLES, "test-card.png")


def frames_in_log(path):
    """The frames the virtual panel took whole: the data reports between a hello and an end."""
    frames, frame = [], None
    with open(path) as log:
        for line in log:
            words = line.split()
            if words[0] != "write" or "failed" in words:
                continue
            report = bytes.fromhex(words[2])
            if report[1] == 1:
                frame = bytearray()
            elif report[1] == 2 and frame is not None:
                frame += report[3:3 + report[2]]
            elif report[1] == 3 and frame is not None:
                frames.append(bytes(frame))
                frame = None
    return frames


@pytest.fixture
def panel(tmp_path, monkeypatch):
    """A virtual panel of the test's own; the library reads its settings at each open."""
    monkeypatch.setenv("VIRTUAL_PANEL_DIR", str(tmp_path / "panel"))
    monkeypatch.setenv("VIRTUAL_PANEL_LOG", str(tmp_path / "panel.log"))
    monkeypatch.delenv("VIRTUAL_PANEL_FAULT", raising=False)
    monkeypatch.delenv("VIRTUAL_PANEL_DISPLAYS", raising=False)
    return tmp_path


def command_frame(tmp_path, *args):
    """The frame the panelshow command sends for these arguments, on a panel of its own."""
    log = tmp_path / "command.log"
    env = dict(os.environ, VIRTUAL_PANEL_LOG=str(log),
               VIRTUAL_PANEL_DIR=str(tmp_path / "command-panel"))
    env.pop("VIRTUAL_PANEL_FAULT", None)
    run = subprocess.run([PANELSHOW, "-n", *args], env=env, capture_output=True,
                         stdin=subprocess.DEVNULL, check=False)
    assert run.returncode == 0, run.stderr
    frames = frames_in_log(log)
    log.unlink()
    assert len(frames) == 1
    return frames[0]


def command_message(*args):
    run = subprocess.run([PANELSHOW, *args], capture_output=True, text=True,
                         stdin=subprocess.DEVNULL, check=False)
    return run.stderr.splitlines()[0].removeprefix("panelshow: ")


def rgba_image(width=45, height=31):
    """Clear and opaque pixels: composed exactly as the PNG loader composes them (partly clear
    ones may differ by a step of rounding, see the C API's tests)."""
    image = Image.new("RGBA", (width, height))
    image.putdata([(x * 255 // width, y * 255 // height, (x + y) * 7 % 256,
                    0 if (x * 3 + y * 5) % 7 == 0 else 255)
                   for y in range(height) for x in range(width)])
    return image


def test_shows_what_the_command_shows(panel):
    with panelshow.open() as display:
        display.show(TEST_CARD, photo=True)
        display.show(TEST_CARD, fit="contain", background=(16, 32, 48), rotate=90)
    assert frames_in_log(panel / "panel.log") == [
        command_frame(panel, "--photo", TEST_CARD),
        command_frame(panel, "--fit", "contain", "--background", "102030", "--rotate", "90",
                      TEST_CARD),
    ]


def test_a_pillow_image_array_and_buffer_give_the_frame_of_the_same_png(panel):
    image = rgba_image()
    path = panel / "same.png"
    image.save(path)
    expected = command_frame(panel, "--background", "#203040", "--dither", "diffusion",
                             str(path))
    options = {"background": "#203040", "dither": "diffusion"}
    assert panelshow.render(image, **options) == expected
    assert panelshow.render(str(path), **options) == expected

    grey = image.convert("L")  # read in place, as RGBA is
    assert panelshow.render(grey) == panelshow.render(grey.convert("RGB"))

    numpy = pytest.importorskip("numpy")
    array = numpy.asarray(image)
    assert panelshow.render(array, **options) == expected
    # Rows with padding at their ends (a slice of a wider array) are read as they lie.
    wide = numpy.zeros((array.shape[0], array.shape[1] + 5, 4), dtype=numpy.uint8)
    wide[:, :array.shape[1]] = array
    assert panelshow.render(wide[:, :array.shape[1]], **options) == expected
    with panelshow.open() as display:
        display.show(array, **options)
        display.show(image.convert("P"))  # any mode Pillow converts
    frames = frames_in_log(panel / "panel.log")
    assert frames[0] == expected
    assert frames[1] == panelshow.render(image.convert("P").convert("RGB"))


def test_buffers_must_be_rows_of_bytes():
    numpy = pytest.importorskip("numpy")
    with pytest.raises(panelshow.ArgumentError):
        panelshow.render(numpy.zeros((4, 4, 2), dtype=numpy.uint8))
    with pytest.raises(panelshow.ArgumentError):
        panelshow.render(numpy.zeros((4, 4, 3), dtype=numpy.uint16))
    with pytest.raises(panelshow.ArgumentError):
        panelshow.render(numpy.zeros((4, 4, 3), dtype=numpy.uint8)[:, ::2])


def test_pillow_modes_as_their_files_and_pixels_it_cannot_take(tmp_path):
    numpy = pytest.importorskip("numpy")
    grey16 = Image.new("I;16", (40, 30))
    grey16.putdata([(x * 1601 + y * 53) % 65536 for y in range(30) for x in range(40)])
    grey16.putpixel((20, 15), 30000)
    path = tmp_path / "grey16.png"
    grey16.save(path)
    from_file = panelshow.render(str(path))
    # 16-bit grey comes down by 1/257 as the file's grey does, in every mode Pillow gives it.
    assert panelshow.render(Image.open(path)) == from_file  # mode "I"
    assert panelshow.render(grey16) == from_file
    grey = Image.open(path).point(lambda v: v * (1 / 257) + 0.5).convert("L")
    assert panelshow.render(grey) == from_file
    # Floating grey from 0.0 to 1.0, and H x W bytes as "L".
    assert panelshow.render(grey.point(lambda v: v / 255, "F")) == from_file
    assert panelshow.render(numpy.asarray(grey)) == from_file

    for bad in (Image.new("La", (4, 4)), Image.new("I;16N", (4, 4)), Image.new("RGB", (0, 4)),
                numpy.zeros((0, 4, 3), dtype=numpy.uint8), numpy.zeros((4, 0), dtype=numpy.uint8),
                str(path) + "\0.jpg"):
        with pytest.raises(panelshow.ArgumentError):
            panelshow.render(bad)
    with pytest.raises(panelshow.ArgumentError, match="embedded null byte"):
        panelshow.render(str(path), fit="contain\0junk")


def test_frame_to_image_is_what_the_panel_shows(panel, monkeypatch):
    snapshot = panel / "snapshot.png"
    monkeypatch.setenv("VIRTUAL_PANEL_SNAPSHOT", str(snapshot))
    frame = panelshow.render(TEST_CARD, dither="ordered")
    with panelshow.open() as display:
        display.send_frame(frame)
    assert frames_in_log(panel / "panel.log") == [frame]
    shown = Image.open(snapshot)
    assert shown.size == (panelshow.WIDTH, panelshow.HEIGHT)
    assert panelshow.frame_to_image(frame).tobytes() == shown.convert("RGB").tobytes()


def test_captions_are_keywords_written_as_the_command_writes_them(panel):
    picture = panel / "harbour.png"
    picture.write_bytes(open(TEST_CARD, "rb").read())
    captioned = panelshow.render(str(picture), caption="{name}\\n{date}",
                                 caption_date_fallback="file", caption_size=20,
                                 caption_position="top", photo=True)
    assert captioned != panelshow.render(str(picture), photo=True)
    assert captioned == command_frame(panel, "--caption", "{name}\\n{date}",
                                      "--caption-date-fallback", "file", "--caption-size", "20",
                                      "--caption-position", "top", "--photo", str(picture))
    assert panelshow.OPTIONS["caption-position"].values == ("bottom", "top")


def test_a_caption_without_its_module_is_an_error_not_a_frame_without_it(tmp_path):
    # The library copied alone into a folder of its own: no caption module beside it.
    built = next(os.path.join(folder, "libpanelshow.so.1")
                 for folder in os.environ["LD_LIBRARY_PATH"].split(":")
                 if os.path.exists(os.path.join(folder, "libpanelshow.so.1")))
    alone = tmp_path / "libpanelshow.so.1"
    alone.write_bytes(open(built, "rb").read())
    script = ("import panelshow\n"
              "try:\n"
              f"    panelshow.render({TEST_CARD!r}, caption='{{name}}')\n"
              "except panelshow.InternalError as error:\n"
              "    print(error.code, error)\n")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          env=dict(os.environ, LD_LIBRARY_PATH=str(tmp_path)))
    assert done.stderr == ""
    assert done.stdout.startswith("-8 captions cannot be written: no caption module: tried ")
    assert str(tmp_path / "panelshow-captions.so") in done.stdout
    # Without a caption the library needs no module.
    script = f"import panelshow\nprint(len(panelshow.render({TEST_CARD!r})))\n"
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          env=dict(os.environ, LD_LIBRARY_PATH=str(tmp_path)))
    assert done.stdout == "153600\n", done.stderr


@pytest.mark.parametrize("name, value, args", [
    ("fit", "squash", ["--fit", "squash"]),
    ("rotate", 45, ["--rotate", "45"]),
    ("background", "#12345", ["--background", "#12345"]),
    ("type", "tiff", ["--type", "tiff"]),
    ("bogus", True, ["--bogus"]),
    ("caption", "{when}", ["--caption", "{when}"]),
])
def test_bad_options_raise_the_command_lines_message(name, value, args):
    with pytest.raises(panelshow.ArgumentError) as raised:
        panelshow.render(TEST_CARD, **{name: value})
    assert raised.value.code == -6
    assert str(raised.value) == command_message(*args, TEST_CARD)
    assert isinstance(raised.value, ValueError)


def test_options_and_codes_come_from_the_library():
    assert panelshow.OPTIONS["fit"].values == ("stretch", "contain", "cover")
    assert panelshow.OPTIONS["photo"].kind == "flag"
    for option in panelshow.OPTIONS.values():  # every value it lists, the library takes
        values = option.values or ((True,) if option.kind == "flag" else ())
        if option.name == "type":  # a type names the picture's format: the test card's
            values = ("auto", "png")
        for value in values:
            panelshow.render(TEST_CARD, **{option.name: value})
    assert panelshow.render(TEST_CARD, rotate=90) == panelshow.render(TEST_CARD, rotate="90")
    # Every code and pixel format of the header, listed by the library, with each error class
    # carrying its code.
    classes = {"ERROR_NO_DISPLAY": (-1, panelshow.NoDisplayError),
               "ERROR_ACCESS": (-2, panelshow.AccessError),
               "ERROR_BUSY": (-3, panelshow.BusyError),
               "ERROR_DISPLAY_LOST": (-4, panelshow.DisplayLostError),
               "ERROR_PICTURE": (-5, panelshow.PictureError),
               "ERROR_ARGUMENT": (-6, panelshow.ArgumentError),
               "ERROR_MEMORY": (-7, panelshow.OutOfMemoryError),
               "ERROR_INTERNAL": (-8, panelshow.InternalError),
               "ERROR_INTERRUPTED": (-9, panelshow.WaitInterruptedError)}
    assert [name for name in panelshow.__all__ if name.startswith("ERROR_")] == list(classes)
    for name, (code, cls) in classes.items():
        assert getattr(panelshow, name) == cls.code == code
        assert panelshow._ERRORS[code] is cls
    assert (panelshow.RGB24, panelshow.RGBA32, panelshow.BGRA32, panelshow.GREY8) == (1, 2, 3, 4)
    with pytest.raises(panelshow.ArgumentError, match="takes True"):
        panelshow.render(TEST_CARD, photo="yes")
    with pytest.raises(panelshow.ArgumentError, match="requires an argument"):
        panelshow.render(TEST_CARD, fit=True)
    with pytest.raises(panelshow.ArgumentError, match="takes a text or a number, not float"):
        panelshow.render(TEST_CARD, fit=1.5)


def test_pictures_that_cannot_be_read(tmp_path):
    cut = tmp_path / "cut.png"
    cut.write_bytes(open(TEST_CARD, "rb").read()[:100])
    with pytest.raises(panelshow.PictureError, match="^pngdecode: error: "):  # the loader's own
        panelshow.render(str(cut))
    with pytest.raises(panelshow.PictureError, match="No such file or directory"):
        panelshow.render(str(tmp_path / "none.png"))
    notes = tmp_path / "notes.txt"
    notes.write_text("not a picture\n")
    with pytest.raises(panelshow.PictureError, match="holds no JPEG, .* picture"):
        panelshow.render(str(notes))
    # The type is told by the content, whatever the name says.
    named_otherwise = tmp_path / "IMG_0001.JPG"
    named_otherwise.write_bytes(open(TEST_CARD, "rb").read())
    assert panelshow.render(str(named_otherwise)) == panelshow.render(TEST_CARD)


def test_errors_of_the_display(panel, monkeypatch):
    assert [d.serial for d in panelshow.displays()] == ["VP0001"]
    monkeypatch.setenv("VIRTUAL_PANEL_FAULT", "absent")
    assert panelshow.displays() == []
    with pytest.raises(panelshow.NoDisplayError, match="unable to open device") as raised:
        panelshow.open()
    assert raised.value.code == -1
    with pytest.raises(panelshow.ArgumentError, match="embedded null byte"):
        panelshow.open("VP0001\0junk")

    # A node this user may not open, in a process that file modes bind as they bind a user
    # who is not root: AccessError, which is a PermissionError too.
    monkeypatch.delenv("VIRTUAL_PANEL_FAULT")
    assert panelshow.displays()  # the panel makes its node
    node = panel / "panel" / "hidraw0"
    node.chmod(0)

    def bound_by_file_modes():
        import ctypes
        libc = ctypes.CDLL(None)
        for capability in (1, 2):  # CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH
            libc.prctl(24, capability, 0, 0, 0)  # PR_CAPBSET_DROP: gone at the exec

    script = ("import panelshow\n"
              "try:\n"
              "    panelshow.open()\n"
              "except PermissionError as e:\n"
              "    print(type(e).__name__, e.code, e)\n")
    run = subprocess.run([sys.executable, "-c", script], preexec_fn=bound_by_file_modes,
                         capture_output=True, text=True, stdin=subprocess.DEVNULL, check=False)
    assert run.stdout == ("AccessError -2 unable to open device: Failed to open a device with "
                          f"path '{node}': Permission denied\n"), run.stderr


def test_repr_names_the_display_and_whether_it_is_open(panel):
    display = panelshow.open()
    assert repr(display) == "<panelshow.Panel first display, open>"
    display.close()
    assert repr(display) == "<panelshow.Panel first display, closed>"
    node = str(panel / "panel" / "hidraw0")
    with panelshow.open(node) as display:
        assert repr(display) == f"<panelshow.Panel {node!r}, open>"


@pytest.mark.parametrize("beside", [None, "not a library"])
def test_a_missing_library_is_one_import_error_that_says_what_to_do(tmp_path, beside):
    package = tmp_path / "panelshow"
    package.mkdir()
    (package / "__init__.py").write_bytes(open(panelshow.__file__, "rb").read())
    if beside is not None:
        (package / "libpanelshow.so.1").write_text(beside)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "PYTHONPATH": str(tmp_path)}
    run = subprocess.run([sys.executable, "-c", "import panelshow"], env=env,
                         capture_output=True, text=True, check=False)
    assert run.returncode == 1
    last = run.stderr.splitlines()[-1]
    assert last.startswith("ImportError: panelshow needs the C library libpanelshow.so.1, "
                           "which could not be loaded (")
    # The loader's own reason: nothing found by soname, or what is wrong with the file beside.
    if beside is None:
        assert "libpanelshow.so.1: cannot open shared object file: No such file" in last
    else:
        assert str(package / "libpanelshow.so.1") + ": " in last
    assert "sudo cmake --install BUILD_DIR" in last and "LD_LIBRARY_PATH" in last
    assert "Traceback" in run.stderr and "OSError" not in run.stderr


def test_busy_without_waiting_and_lost_then_found(panel):
    import fcntl

    node = panel / "panel" / "hidraw0"
    with panelshow.open(wait=False) as display:
        with open(node) as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            with pytest.raises(panelshow.BusyError, match="another panelshow is drawing"):
                display.show(TEST_CARD)
        display.show(TEST_CARD)
    with panelshow.open(wait=0.03) as display:
        with open(node) as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            with pytest.raises(panelshow.BusyError, match="still drawing .* after 30 ms"):
                display.show(TEST_CARD)
    with panelshow.open(wait=False) as display:
        display.show(TEST_CARD)

        node.rename(str(node) + ".unplugged")
        with pytest.raises(panelshow.DisplayLostError):
            display.show(TEST_CARD)
        node.touch()
        os.unlink(str(node) + ".unplugged")
        display.show(TEST_CARD)
    assert len(frames_in_log(panel / "panel.log")) == 3


def test_the_dashboard_example_draws_its_first_frame(panel):
    run = subprocess.run([sys.executable, os.path.join(EXAMPLES, "dashboard.py"), "--once"],
                         capture_output=True, text=True, stdin=subprocess.DEVNULL, check=False)
    assert run.returncode == 0, run.stderr
    assert len(frames_in_log(panel / "panel.log")) == 1
