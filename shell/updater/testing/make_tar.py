"""Writes a gzip-compressed (or, with "plain", uncompressed) tar archive.

Usage: make_tar.py OUT.tar.gz ENTRIES.json [plain]
ENTRIES is a list of {"name", "type": file|dir|symlink|hardlink|chardev|fifo,
"data", "link", "mode"} objects, written in order.
"""
import io
import json
import sys
import tarfile

out, spec = sys.argv[1], sys.argv[2]
mode = "w" if len(sys.argv) > 3 and sys.argv[3] == "plain" else "w:gz"
types = {
    "file": tarfile.REGTYPE,
    "dir": tarfile.DIRTYPE,
    "symlink": tarfile.SYMTYPE,
    "hardlink": tarfile.LNKTYPE,
    "chardev": tarfile.CHRTYPE,
    "fifo": tarfile.FIFOTYPE,
}
with open(spec, encoding="utf-8") as f:
    entries = json.load(f)
with tarfile.open(out, mode, format=tarfile.PAX_FORMAT) as tar:
    for e in entries:
        info = tarfile.TarInfo(e["name"])
        info.type = types[e.get("type", "file")]
        info.mode = int(e.get("mode", "755" if info.type == tarfile.DIRTYPE else "644"), 8)
        info.linkname = e.get("link", "")
        if info.type == tarfile.CHRTYPE:
            info.devmajor, info.devminor = 1, 3
        data = e.get("data", "").encode() if info.type == tarfile.REGTYPE else b""
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data) if data else None)
