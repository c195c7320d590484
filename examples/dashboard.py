#!/usr/bin/env python3
"""A clock with the machine's load and memory, drawn with Pillow and shown every ten seconds.

    python3 examples/dashboard.py            # until stopped (Ctrl-C)
    python3 examples/dashboard.py --once     # one frame
    virtual-panel python3 examples/dashboard.py --once   # on the virtual panel

A display unplugged meanwhile is waited for: the next frame finds it again.
"""

import sys
import time

from PIL import Image, ImageDraw, ImageFont

import panelshow

INTERVAL = 10  # seconds between frames


def load_average():
    with open("/proc/loadavg") as f:
        return [float(x) for x in f.read().split()[:3]]


def memory_used():
    """Used and total memory in MiB, as `free` counts it (total less available)."""
    info = {}
    with open("/proc/meminfo") as f:
        for line in f:
            key, value = line.split(":", 1)
            info[key] = int(value.split()[0])  # kB
    total = info["MemTotal"]
    return (total - info.get("MemAvailable", info["MemFree"])) / 1024, total / 1024


def font(size):
    try:
        return ImageFont.truetype("DejaVuSans.ttf", size)
    except OSError:
        return ImageFont.load_default()


def draw():
    image = Image.new("RGB", (panelshow.WIDTH, panelshow.HEIGHT), (16, 24, 40))
    d = ImageDraw.Draw(image)
    now = time.localtime()
    d.text((120, 60), time.strftime("%H:%M", now), font=font(64), fill="white", anchor="mm")
    d.text((120, 115), time.strftime("%a %d %b", now), font=font(22), fill=(170, 190, 220),
           anchor="mm")
    one, five, fifteen = load_average()
    d.text((16, 160), "load", font=font(18), fill=(170, 190, 220))
    d.text((16, 184), f"{one:.2f}  {five:.2f}  {fifteen:.2f}", font=font(24), fill="white")
    used, total = memory_used()
    d.text((16, 230), "memory", font=font(18), fill=(170, 190, 220))
    d.text((16, 254), f"{used:.0f} / {total:.0f} MiB", font=font(24), fill="white")
    share = used / total if total else 0
    d.rectangle((16, 290, 224, 304), outline=(170, 190, 220))
    d.rectangle((16, 290, 16 + round(208 * share), 304), fill=(90, 200, 120))
    return image


def main():
    once = "--once" in sys.argv[1:]
    with panelshow.open() as panel:
        while True:
            try:
                panel.show(draw(), dither="diffusion")
            except panelshow.DisplayLostError as e:
                if once:
                    raise
                print(f"dashboard: {e}; trying again", file=sys.stderr)
            if once:
                return
            time.sleep(INTERVAL - time.time() % INTERVAL)


if __name__ == "__main__":
    try:
        main()
    except panelshow.Error as e:
        sys.exit(f"dashboard: {e}")
    except KeyboardInterrupt:
        pass
