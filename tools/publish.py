#!/usr/bin/env python3
"""Publishes one release of a product for the updater, into a folder any static web server serves.

Takes an installer (or a ZIP archive), the product's SKU and the version, and writes:

  OUT/api/resources/soft/SKU/PLATFORM/latest   the resources answer: {"resources": [{...}]}
  OUT/files/SKU/VERSION/FILE                   the file itself (its URL is the answer's "permalink")

The item carries "product_sku", "name", "permalink", "version", "size", "checksum" (MD5, lower-case
hex) and "resources_site_link" (the product page; the updater requires one). Files are written
under a temporary name and renamed, so a server never hands out half-written content, and the
answer is written last, so it never points at a file that is not there yet.

Example:
  tools/publish.py --out /srv/www --sku ABC-123 --version 2.1.0.7 \
      --base-url https://downloads.example.com Setup.exe
"""

import argparse
import hashlib
import json
import os
import re
import shutil
import sys
import tempfile
import urllib.parse

SAFE_SEGMENT = re.compile(r"^[A-Za-z0-9][A-Za-z0-9._-]*$")


def md5_of(path):
    digest = hashlib.md5()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            digest.update(chunk)
    return digest.hexdigest()


def write_atomically(path, writer):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    fd, temp = tempfile.mkstemp(dir=os.path.dirname(path), prefix=".publish-")
    try:
        with os.fdopen(fd, "wb") as out:
            writer(out)
        os.chmod(temp, 0o644)
        os.replace(temp, path)
    except BaseException:
        if os.path.exists(temp):
            os.unlink(temp)
        raise


def segment(value, what):
    # SKU, version and platform become folder names: keep them to one plain path segment.
    if not SAFE_SEGMENT.match(value) or value in (".", ".."):
        raise SystemExit(f"publish: {what} {value!r} must be letters, digits, '.', '_' or '-'")
    return value


def main(argv):
    parser = argparse.ArgumentParser(description="Publish a release for the updater.")
    parser.add_argument("file", help="installer or ZIP archive to publish")
    parser.add_argument("--sku", required=True, help="the product's SKU")
    parser.add_argument("--version", required=True, help="the release's version, e.g. 1.2.0.0")
    parser.add_argument("--name", help="display name (default: the SKU)")
    parser.add_argument("--base-url", required=True,
                        help="URL under which OUT is served, e.g. http://127.0.0.1:8000")
    parser.add_argument("--out", required=True, help="folder to publish into (created)")
    parser.add_argument("--platform", default="windows",
                        help="platform segment of the resources path (default: windows)")
    parser.add_argument("--page-url", help="product page (default: the base URL)")
    args = parser.parse_args(argv)

    sku = segment(args.sku, "SKU")
    version = segment(args.version, "version")
    platform = segment(args.platform, "platform")
    if not os.path.isfile(args.file):
        raise SystemExit(f"publish: {args.file!r} is not a file")
    file_name = os.path.basename(args.file)
    if file_name in ("", ".", ".."):
        raise SystemExit(f"publish: {args.file!r} has no usable file name")

    base_url = args.base_url.rstrip("/")
    out = os.path.abspath(args.out)
    target = os.path.join(out, "files", sku, version, file_name)

    def copy_file(dest):
        with open(args.file, "rb") as src:
            shutil.copyfileobj(src, dest)

    write_atomically(target, copy_file)

    item = {
        "product_sku": sku,
        "name": args.name or sku,
        "permalink": f"{base_url}/files/{sku}/{version}/{urllib.parse.quote(file_name)}",
        "version": version,
        "size": os.path.getsize(target),
        "checksum": md5_of(target),
        "resources_site_link": args.page_url or base_url + "/",
    }
    answer = json.dumps({"resources": [item]}, indent=2).encode("utf-8") + b"\n"
    answer_path = os.path.join(out, "api", "resources", "soft", sku, platform, "latest")
    write_atomically(answer_path, lambda dest: dest.write(answer))

    print(f"publish: {sku} {version} -> {answer_path}")
    print(f"publish: permalink {item['permalink']} ({item['size']} bytes, md5 {item['checksum']})")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
