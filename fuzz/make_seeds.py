#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/<target>/ from the
recorded c-icap exchanges (tests/fixtures/c-icap) and the example configurations.
Each seed carries the knob bytes its target reads first (see the target's header)."""
import os
import struct
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FIX = os.path.join(ROOT, "tests", "fixtures", "c-icap")
OUT = os.path.join(ROOT, "fuzz", "corpus")


def fixture(name):
    with open(os.path.join(FIX, name), "rb") as f:
        return f.read()


def head_end(data):
    """Offset just past the first empty line, or -1."""
    for term in (b"\r\n\r\n", b"\n\n"):
        at = data.find(term)
        if at >= 0:
            return at + len(term)
    return -1


def split(message):
    """ICAP head, and what follows it."""
    at = head_end(message)
    return message[:at], message[at:]


def put(target, name, data):
    folder = os.path.join(OUT, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def parent_message(http_text, body=b"", user=b"", dom=b"", kind=0):
    chunked = b""
    if body:
        chunked = b"%05x\r\n" % len(body) + body + b"\r\n0\r\n\r\n"
    text = http_text + b"\0"
    head = struct.pack("<iIIi41s31sii", 96 + len(text) + len(chunked), 7, 0x0702000a,
                       len(text), user, dom, len(chunked), kind)
    return head + text + chunked


def framed(message):
    return struct.pack("<H", len(message)) + message


REPLIES = sorted(n for n in os.listdir(FIX) if n.endswith(".reply"))
REQUESTS = sorted(n for n in os.listdir(FIX) if n.endswith(".request"))


def main():
    for n in REPLIES:
        stem = n[:-len(".reply")]
        reply = fixture(n)
        put("fuzz_reply_head", stem, b"\x00" + reply)
        _, rest = split(reply)
        if rest.startswith(b"HTTP/") or rest[:4] in (b"GET ", b"POST"):
            put("fuzz_http_response", stem + "-http10", b"\x02\x00" + rest)
            put("fuzz_http_response", stem + "-http11", b"\x33\x02" + rest)
        options = stem.startswith("options")
        k0 = 0x04 if options else 0x00
        put("fuzz_receive", stem + "-whole", bytes([k0, 0xf2, 1]) + reply)
        put("fuzz_receive", stem + "-bytes", bytes([k0 | 0x08, 0x01, 7]) + reply)
    put("fuzz_receive", "pipelined", bytes([0x01, 0x63, 3]) +
        fixture("echo-get-204.reply") + fixture("url_check-blocked-403.reply"))
    put("fuzz_receive", "options-then-block", bytes([0x05, 0x52, 9]) +
        fixture("options-url_check.reply") + fixture("virus_scan-eicar-403.reply"))

    for n in REQUESTS:
        stem = n[:-len(".request")]
        request = fixture(n)
        if request.startswith(b"OPTIONS"):
            continue
        _, rest = split(request)
        http_at = head_end(rest)
        http, body = rest[:http_at], rest[http_at:]
        put("fuzz_http_request", stem, b"\x03\x02" + http)
        put("fuzz_http_request", stem + "-switches", b"\x0f\x10" + http)
        data = b""
        if body:
            # the recorded body is already chunked: take the data back out
            size_end = body.find(b"\r\n")
            size = int(body[:size_end], 16)
            data = body[size_end + 2:size_end + 2 + size]
        msg = parent_message(http, data, b"alice", b"CORP")
        put("fuzz_intake", stem, b"\x07\x23" + framed(msg))
        put("fuzz_intake", stem + "-virus", b"\x1a\x58" + framed(parent_message(http, data, kind=1)))
    get = b"GET http://www.example.com/ HTTP/1.1\r\nHost: www.example.com\r\n" \
          b"Proxy-Authorization: Basic Ym9iOnNlY3JldA==\r\nX-Forwarded-For: 10.0.0.1\r\n\r\n"
    put("fuzz_http_request", "proxy-auth", b"\x07\x05" + get)
    put("fuzz_intake", "two-messages", b"\x6d\x0a" + framed(parent_message(get)) +
        framed(parent_message(b"CONNECT www-host:443 HTTP/1.1\r\nHost: www-host:443\r\n\r\n", kind=2)))

    for n in sorted(os.listdir(os.path.join(ROOT, "examples"))):
        path = os.path.join(ROOT, "examples", n)
        if n.endswith(".conf") and os.path.isfile(path):
            with open(path, "rb") as f:
                put("fuzz_config_line", n, f.read())

    put("fuzz_base64", "credentials", b"Ym9iOnNlY3JldA==")
    put("fuzz_base64", "winnt", b"WINNT://CORP/alice")
    put("fuzz_base64", "spaced", b"YWJ j\r\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
