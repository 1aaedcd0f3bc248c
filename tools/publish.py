#!/usr/bin/env python3
"""Publishes one release of a product for the updater, into a folder any static web server serves.

Takes an installer (or a ZIP archive), the product's SKU and the version, and writes:

  OUT/api/resources/soft/SKU/PLATFORM/CHANNEL  the resources answer: {"resources": [{...}]}
                                               (CHANNEL: "latest" unless --channel names another)
  OUT/files/SKU/VERSION/FILE                   the file itself (its URL is the answer's "permalink")

The item carries "product_sku", "name", "permalink", "version", "size", "checksum" (MD5, lower-case
hex), "sha256" (lower-case hex) and "resources_site_link" (the product page; the updater requires
one). Files are written under a temporary name and renamed, so a server never hands out
half-written content, and the answer is written last, so it never points at a file that is not
there yet.

Release policy:
  --channel NAME      writes the answer under that channel's path (1-32 of a-z, 0-9, '.', '_', '-')
  --rollout PERCENT   offers the release to that share of machines first: "rollout" (0-100)
  --expires DAYS|TIME "expires": the release is refused after that time, given as days from now
                      or as an RFC 3339 time (2027-01-31T00:00:00Z); written in UTC

Delta updates:
  --delta-from OLD_FILE  (repeatable: one per earlier release) writes a patch that makes the
                      release out of OLD_FILE with `zstd --patch-from` next to the file,
                      FILE.from-<first 16 hex digits of OLD_FILE's SHA-256>.zst, and lists it in
                      the item: "deltas": [{"from_sha256", "permalink", "size", "sha256"}]. An
                      updater that kept OLD_FILE after installing it downloads the patch instead;
                      it checks what the patch makes against the item's own size and digests, so
                      "deltas" need not be signed. Long-distance matching is sized to the larger
                      file (files up to 2 GiB); a patch that is not smaller than the release is
                      left out.

Signed releases (for an updater built with UPDATER_RELEASE_PUBLIC_KEYS):
  tools/publish.py --new-key release-key.pem
      writes a new Ed25519 private key (PEM, mode 0600; an existing file is never replaced) and
      prints its public key in the form the build setting takes. Keep the private key offline.
  tools/publish.py --sign release-key.pem ...
      adds "signature": the base64 Ed25519 signature of this UTF-8 text, each line ending in "\\n":
          updater-release-v1
          product_sku=<SKU>
          version=<version>
          size=<size in bytes, decimal>
          sha256=<lower-case hex SHA-256 of the file>
      With --expires the signed text is version 2: its first line is "updater-release-v2" and one
      more line "expires=<the item's expires>" follows the sha256 line.
The signing is done by the `openssl` command (OpenSSL 3).

Example:
  tools/publish.py --out /srv/www --sku ABC-123 --version 2.1.0.7 \
      --base-url https://downloads.example.com --sign release-key.pem Setup.exe
"""

import argparse
import base64
import datetime
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import urllib.parse

SAFE_SEGMENT = re.compile(r"^[A-Za-z0-9][A-Za-z0-9._-]*$")
CHANNEL_NAME = re.compile(r"^[a-z0-9._-]{1,32}$")
RFC3339_TIME = re.compile(r"^\d{4}-\d{2}-\d{2}[Tt]\d{2}:\d{2}:\d{2}(\.\d+)?([Zz]|[+-]\d{2}:\d{2})$")
DAYS = re.compile(r"^\d+(\.\d+)?$")


# zstd's compression level for patches: on the 2-core development machine a patch between two
# 128 MiB releases takes about 3.5 s at this level (a 1 GiB release well under two minutes), while
# level 15 takes five times as long and 19 over ten times, for little gain on installers.
PATCH_LEVEL = 12
# zstd's largest window (2 GiB): a patch must see all of the earlier file.
MAX_WINDOW_LOG = 31

# An Ed25519 public key in DER form: this fixed header, then the 32 key bytes.
ED25519_PUBLIC_DER_HEADER = bytes.fromhex("302a300506032b6570032100")


def digest_of(path, algorithm):
    digest = hashlib.new(algorithm)
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            digest.update(chunk)
    return digest.hexdigest()


def openssl(arguments, data=None):
    try:
        result = subprocess.run(["openssl"] + arguments, input=data, capture_output=True, check=False)
    except FileNotFoundError:
        raise SystemExit("publish: the openssl command is needed for release keys and signatures")
    if result.returncode != 0:
        message = result.stderr.decode("utf-8", "replace").strip()
        raise SystemExit(f"publish: openssl {arguments[0]} failed: {message}")
    return result.stdout


def public_key_of(private_pem):
    """The Ed25519 public key of a PEM private key, as the build setting takes it."""
    der = openssl(["pkey", "-pubout", "-outform", "DER"], private_pem)
    if len(der) != 44 or not der.startswith(ED25519_PUBLIC_DER_HEADER):
        raise SystemExit("publish: the key is not an Ed25519 key")
    return base64.b64encode(der[12:]).decode("ascii")


def new_key(path):
    # The key is made in memory and written through O_EXCL with mode 0600: an existing file (an
    # older key, perhaps the only copy) is never replaced, and no one else can read the new one.
    pem = openssl(["genpkey", "-algorithm", "ed25519"])
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    except FileExistsError:
        raise SystemExit(f"publish: {path!r} already exists; not replacing it (choose another file name)")
    with os.fdopen(fd, "wb") as out:
        out.write(pem)
    print(public_key_of(pem))


def release_message(sku, version, size, sha256, expires=None):
    fields = f"\nproduct_sku={sku}\nversion={version}\nsize={size}\nsha256={sha256}\n"
    if expires is None:
        return ("updater-release-v1" + fields).encode("utf-8")
    return ("updater-release-v2" + fields + f"expires={expires}\n").encode("utf-8")


def make_patch(old_path, new_path, patch_path):
    """Writes the zstd patch that makes new_path out of old_path to patch_path (via a temporary name)."""
    largest = max(os.path.getsize(old_path), os.path.getsize(new_path), 1024)
    window_log = max(10, (largest - 1).bit_length())
    if window_log > MAX_WINDOW_LOG:
        raise SystemExit(f"publish: {old_path!r} or the release is larger than 2 GiB; zstd cannot make a patch")
    temp = patch_path + ".tmp"
    try:
        result = subprocess.run(["zstd", "-q", "-f", f"-{PATCH_LEVEL}", f"--long={window_log}",
                                 f"--patch-from={old_path}", new_path, "-o", temp],
                                capture_output=True, check=False)
    except FileNotFoundError:
        raise SystemExit("publish: the zstd command is needed for --delta-from")
    if result.returncode != 0:
        if os.path.exists(temp):
            os.unlink(temp)
        message = result.stderr.decode("utf-8", "replace").strip()
        raise SystemExit(f"publish: zstd could not make a patch from {old_path!r}: {message}")
    os.chmod(temp, 0o644)
    os.replace(temp, patch_path)


def channel_name(value):
    if not CHANNEL_NAME.match(value) or value in (".", ".."):
        raise SystemExit(f"publish: channel {value!r} must be 1 to 32 of a-z, 0-9, '.', '_' or '-'")
    return value


def rollout_percent(value):
    if not re.match(r"^\d{1,3}$", value) or int(value) > 100:
        raise SystemExit(f"publish: --rollout {value!r} must be a whole percentage from 0 to 100")
    return int(value)


def expiry_time(value, now):
    """The expiry as the item states it: UTC, RFC 3339, whole seconds."""
    if DAYS.match(value):
        when = now + datetime.timedelta(days=float(value))
    elif RFC3339_TIME.match(value):
        when = datetime.datetime.fromisoformat(value.upper().replace("Z", "+00:00"))
    else:
        raise SystemExit(f"publish: --expires {value!r} must be a number of days or an RFC 3339 time "
                         "such as 2027-01-31T00:00:00Z")
    when = when.astimezone(datetime.timezone.utc).replace(microsecond=0)
    if when <= now:
        raise SystemExit(f"publish: --expires {value!r} is not in the future")
    return when.strftime("%Y-%m-%dT%H:%M:%SZ")


def sign(key_path, message):
    """The base64 Ed25519 signature of `message` by the private key in `key_path`, and its public key."""
    try:
        with open(key_path, "rb") as f:
            pem = f.read()
    except OSError as e:
        raise SystemExit(f"publish: cannot read the signing key {key_path!r}: {e.strerror}")
    public_key = public_key_of(pem)
    with tempfile.TemporaryDirectory(prefix="publish-") as work:
        message_file = os.path.join(work, "message")
        with open(message_file, "wb") as f:
            f.write(message)
        signature = openssl(["pkeyutl", "-sign", "-rawin", "-inkey", key_path, "-in", message_file])
    if len(signature) != 64:
        raise SystemExit("publish: openssl gave no Ed25519 signature")
    return base64.b64encode(signature).decode("ascii"), public_key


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
    parser.add_argument("file", nargs="?", help="installer or ZIP archive to publish")
    parser.add_argument("--sku", help="the product's SKU")
    parser.add_argument("--version", help="the release's version, e.g. 1.2.0.0")
    parser.add_argument("--name", help="display name (default: the SKU)")
    parser.add_argument("--base-url", help="URL under which OUT is served, e.g. http://127.0.0.1:8000")
    parser.add_argument("--out", help="folder to publish into (created)")
    parser.add_argument("--platform", default="windows",
                        help="platform segment of the resources path (default: windows)")
    parser.add_argument("--page-url", help="product page (default: the base URL)")
    parser.add_argument("--sign", metavar="KEY", help="Ed25519 private key (PEM) to sign the release with")
    parser.add_argument("--channel", default="latest",
                        help="release channel: the answer's last path segment (default: latest)")
    parser.add_argument("--rollout", metavar="PERCENT",
                        help="offer the release to this percentage (0-100) of machines first")
    parser.add_argument("--expires", metavar="DAYS|TIME",
                        help="refuse the release after this many days, or after this RFC 3339 time")
    parser.add_argument("--delta-from", metavar="OLD_FILE", action="append", default=[],
                        help="an earlier release's file: also publish a patch that makes this release out "
                             "of it (repeatable)")
    parser.add_argument("--new-key", metavar="KEY",
                        help="write a new Ed25519 private key to KEY (never replacing a file), print its "
                             "public key for UPDATER_RELEASE_PUBLIC_KEYS, and publish nothing")
    args = parser.parse_args(argv)

    if args.new_key:
        new_key(args.new_key)
        return 0
    missing = [option for option, value in (("FILE", args.file), ("--sku", args.sku), ("--version", args.version),
                                            ("--base-url", args.base_url), ("--out", args.out)) if not value]
    if missing:
        parser.error("missing " + ", ".join(missing))

    sku = segment(args.sku, "SKU")
    version = segment(args.version, "version")
    platform = segment(args.platform, "platform")
    channel = channel_name(args.channel)
    rollout = None if args.rollout is None else rollout_percent(args.rollout)
    expires = None if args.expires is None else expiry_time(args.expires,
                                                            datetime.datetime.now(datetime.timezone.utc))
    if not os.path.isfile(args.file):
        raise SystemExit(f"publish: {args.file!r} is not a file")
    for old_file in args.delta_from:
        if not os.path.isfile(old_file):
            raise SystemExit(f"publish: --delta-from {old_file!r} is not a file")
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

    size = os.path.getsize(target)
    sha256 = digest_of(target, "sha256")
    item = {
        "product_sku": sku,
        "name": args.name or sku,
        "permalink": f"{base_url}/files/{sku}/{version}/{urllib.parse.quote(file_name)}",
        "version": version,
        "size": size,
        "checksum": digest_of(target, "md5"),
        "sha256": sha256,
        "resources_site_link": args.page_url or base_url + "/",
    }
    deltas = []
    for old_file in args.delta_from:
        from_sha256 = digest_of(old_file, "sha256")
        if from_sha256 == sha256:
            print(f"publish: {old_file} is this release itself; no patch")
            continue
        patch_name = f"{file_name}.from-{from_sha256[:16]}.zst"
        patch_path = os.path.join(out, "files", sku, version, patch_name)
        make_patch(old_file, target, patch_path)
        patch_size = os.path.getsize(patch_path)
        if patch_size >= size:
            os.unlink(patch_path)
            print(f"publish: the patch from {old_file} is not smaller than the release; left out")
            continue
        deltas.append({
            "from_sha256": from_sha256,
            "permalink": f"{base_url}/files/{sku}/{version}/{urllib.parse.quote(patch_name)}",
            "size": patch_size,
            "sha256": digest_of(patch_path, "sha256"),
        })
        print(f"publish: patch from {old_file} (sha256 {from_sha256}): {patch_size} bytes -> {patch_path}")
    if deltas:
        item["deltas"] = deltas
    if expires is not None:
        item["expires"] = expires
    if rollout is not None:
        item["rollout"] = rollout
    public_key = None
    if args.sign:
        item["signature"], public_key = sign(args.sign, release_message(sku, version, size, sha256, expires))
    answer = json.dumps({"resources": [item]}, indent=2).encode("utf-8") + b"\n"
    answer_path = os.path.join(out, "api", "resources", "soft", sku, platform, channel)
    write_atomically(answer_path, lambda dest: dest.write(answer))

    print(f"publish: {sku} {version} -> {answer_path}")
    print(f"publish: permalink {item['permalink']} ({item['size']} bytes, md5 {item['checksum']}, "
          f"sha256 {sha256})")
    if expires is not None or rollout is not None:
        print(f"publish: expires {expires or 'never'}, rollout {100 if rollout is None else rollout} %")
    if public_key:
        print(f"publish: signed; the updater must be built with the public key {public_key}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
