#!/usr/bin/env python3
"""A small stand-in for an Immich server, for the slideshow's tests, on loopback.

It answers the endpoints panelshow uses with the shapes of Immich's typed client, from
DIR/library.json, read again whenever it was replaced, so that a test changes the library by
writing that file (aside, then renamed in):

  {"key": "...",
   "assets": {"ID": {"picture": "FILE in DIR/pictures", "checksum": "...", "favourite": true,
                     "file": "IMG_1.jpg", "exif": {...ExifResponseDto...}, "people": ["ID"],
                     "tags": ["ID"]}},
   "albums": [{"id": "...", "name": "...", "assets": ["ID", ...]}],
   "people": [{"id": "...", "name": "..."}],
   "tags": [{"id": "...", "name": "..."}],
   "memories": [{"year": 2023, "assets": ["ID"]}],
   "hostile": {"PATH": {"body": "...", "status": 200, "declared": BYTES, "redirect": "URL"}}}

Without the key in x-api-key it answers 401. Every request is logged to DIR/requests.log as
"METHOD PATH BODY". While DIR/hold-ID exists, the picture of ID is held back (DIR/waiting-ID
says so); DIR/hold-page-N holds back page N of a search the same way. The port is written to DIR/port once listening.
"""

import argparse
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse

STAMP = "2024-01-01T00:00:00.000Z"


def asset_dto(asset_id, asset):
    exif = dict(asset.get("exif", {}))
    return {
        "checksum": asset.get("checksum", "sum" + asset_id),
        "createdAt": STAMP,
        "duration": None,
        "exifInfo": exif,
        "fileCreatedAt": exif.get("dateTimeOriginal") or STAMP,
        "fileModifiedAt": STAMP,
        "hasMetadata": True,
        "height": asset.get("height"),
        "id": asset_id,
        "isArchived": False,
        "isEdited": False,
        "isFavorite": bool(asset.get("favourite")),
        "isOffline": False,
        "isTrashed": False,
        "localDateTime": exif.get("dateTimeOriginal") or STAMP,
        "originalFileName": asset.get("file", asset_id + ".jpg"),
        "originalPath": "/photos/" + asset.get("file", asset_id + ".jpg"),
        "ownerId": "owner",
        "thumbhash": None,
        "type": asset.get("type", "IMAGE"),
        "updatedAt": STAMP,
        "visibility": "timeline",
        "width": asset.get("width"),
    }


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def library(self):
        # Read again only when it was replaced: a large library is read once, not per request.
        path = os.path.join(self.server.dir, "library.json")
        with self.server.lock:
            stat = os.stat(path)
            stamp = (stat.st_ino, stat.st_mtime_ns, stat.st_size)
            if self.server.library_stamp != stamp:
                with open(path, encoding="utf-8") as f:
                    self.server.library = json.load(f)
                self.server.library_stamp = stamp
            return self.server.library

    def send(self, status, body, content_type="application/json", headers=()):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def hostile(self, answer):
        if "redirect" in answer:
            self.send(302, b"", headers=[("Location", answer["redirect"])])
            return
        body = answer.get("body", "").encode()
        if "declared" in answer:
            self.send_response(answer.get("status", 200))
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(answer["declared"]))
            self.end_headers()
            self.wfile.write(body)
            self.close_connection = True
            return
        self.send(answer.get("status", 200), body)

    def do_GET(self):
        self.answer("GET", b"")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        self.answer("POST", self.rfile.read(length))

    def answer(self, method, body):
        with self.server.lock:
            with open(os.path.join(self.server.dir, "requests.log"), "a", encoding="utf-8") as log:
                log.write("%s %s %s\n" % (method, self.path, body.decode(errors="replace")))
        library = self.library()
        if self.headers.get("x-api-key") != library["key"]:
            self.send(401, {"message": "Invalid API key", "statusCode": 401})
            return
        url = urlparse(self.path)
        hostile = library.get("hostile", {}).get(url.path)
        if hostile is not None:
            self.hostile(hostile)
            return
        assets = library.get("assets", {})
        if url.path == "/api/server/version":
            self.send(200, library.get("version", {"major": 2, "minor": 3, "patch": 1,
                                                   "prerelease": None}))
        elif url.path == "/api/albums":
            self.send(200, [{"albumName": a["name"], "albumThumbnailAssetId": None,
                             "albumUsers": [], "assetCount": len(a["assets"]),
                             "createdAt": STAMP, "description": "", "hasSharedLink": False,
                             "id": a["id"], "isActivityEnabled": False, "shared": False,
                             "updatedAt": STAMP} for a in library.get("albums", [])])
        elif url.path == "/api/people":
            query = parse_qs(url.query)
            page = int(query.get("page", ["1"])[0])
            size = int(query.get("size", ["500"])[0])
            everyone = library.get("people", [])
            people = [{"birthDate": None, "id": p["id"], "isHidden": False, "name": p["name"],
                       "thumbnailPath": ""} for p in everyone[(page - 1) * size:page * size]]
            self.send(200, {"hidden": 0, "people": people, "total": len(everyone),
                            "hasNextPage": page * size < len(everyone)})
        elif url.path == "/api/tags":
            self.send(200, [{"createdAt": STAMP, "id": t["id"], "name": t["name"],
                             "updatedAt": STAMP, "value": t["name"]}
                            for t in library.get("tags", [])])
        elif url.path == "/api/search/metadata" and method == "POST":
            self.search(library, json.loads(body or b"{}"))
        elif url.path == "/api/memories":
            parse_qs(url.query)["for"]  # asked for a day
            self.send(200, [{"assets": [asset_dto(i, assets[i]) for i in m["assets"] if i in assets],
                             "createdAt": STAMP, "data": {"year": m["year"]}, "id": "m%d" % n,
                             "isSaved": False, "memoryAt": STAMP, "ownerId": "owner",
                             "type": "on_this_day", "updatedAt": STAMP}
                            for n, m in enumerate(library.get("memories", []))])
        elif url.path.startswith("/api/assets/") and url.path.endswith("/thumbnail"):
            self.picture(assets, url.path.split("/")[3])
        else:
            self.send(404, {"message": "Not found"})

    def search(self, library, query):
        assets = library.get("assets", {})
        ids = list(assets)
        for album_id in query.get("albumIds", []):
            album = [set(a["assets"]) for a in library.get("albums", []) if a["id"] == album_id]
            ids = [i for i in ids if album and i in album[0]]
        for person in query.get("personIds", []):
            ids = [i for i in ids if person in assets[i].get("people", [])]
        for tag in query.get("tagIds", None) or []:
            ids = [i for i in ids if tag in assets[i].get("tags", [])]
        if query.get("isFavorite"):
            ids = [i for i in ids if assets[i].get("favourite")]
        if query.get("type"):
            ids = [i for i in ids if assets[i].get("type", "IMAGE") == query["type"]]
        page = int(query.get("page", 1))
        size = int(query.get("size", 250))
        self.hold("page-%d" % page)
        items = ids[(page - 1) * size:page * size]
        more = page * size < len(ids)
        self.send(200, {"albums": {"count": 0, "facets": [], "items": [], "total": 0},
                        "assets": {"count": len(items), "facets": [],
                                   "items": [asset_dto(i, assets[i]) for i in items],
                                   "nextCursor": None,
                                   "nextPage": str(page + 1) if more else None,
                                   "total": len(ids)}})

    def hold(self, name):
        hold = os.path.join(self.server.dir, "hold-" + name)
        if os.path.exists(hold):
            open(os.path.join(self.server.dir, "waiting-" + name), "w").close()
            while os.path.exists(hold):
                time.sleep(0.01)

    def picture(self, assets, asset_id):
        if asset_id not in assets:
            self.send(404, {"message": "Not found"})
            return
        self.hold(asset_id)
        path = os.path.join(self.server.dir, "pictures", assets[asset_id].get("picture", ""))
        if not os.path.isfile(path):
            self.send(404, {"message": "Not found"})
            return
        with open(path, "rb") as f:
            self.send(200, f.read(), "image/jpeg")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.dir = args.dir
    server.lock = threading.Lock()
    server.library, server.library_stamp = None, None
    port_file = os.path.join(args.dir, "port")
    with open(port_file + ".new", "w", encoding="utf-8") as f:
        f.write(str(server.server_address[1]))
    os.rename(port_file + ".new", port_file)
    sys.stdout.close()
    server.serve_forever()


if __name__ == "__main__":
    main()
