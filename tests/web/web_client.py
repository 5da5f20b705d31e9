"""WebSocket clients of other makes for the web port's tests: Debian's
python3-websockets for what a well-behaved client does, and frames built on a
raw socket for what such a client never sends. Each runs the steps given and
prints one line for each thing the server sent, for the test to compare.

    web_client.py ws URL [--origin ORIGIN] [--ca CA_FILE] STEP...
        send:TEXT          send TEXT as one text message
        parts:A|B|C        send one text message in fragments A, B and C
        binary:TEXT        send TEXT's bytes as a binary message
        recv               print the next message as "< TEXT"
        ping:DATA          ping, and print "pong" once the answer came
        close              close (code 1000) and print what the server answered
      a refused upgrade prints "refused STATUS"; a connection the server
      closes prints "closed CODE REASON" where the next step finds it so.

    web_client.py get URL [--ca CA_FILE]
        prints the response's status and its Content-Security-Policy

    web_client.py raw HOST PORT STEP...
        the upgrade by hand (any failure prints "refused" and what came), then
        frame:OPCODE:FLAGS:PAYLOAD  one frame; FLAGS is a string of "u"
                           (unmasked), "c" (not final), "1", "2", "3"
                           (reserved bits); PAYLOAD is text, "hex=.." or
                           "repeat=N*C"
        recv               print the next frame as "text T", "binary", "pong P",
                           "close CODE REASON" (then "end" when the server
                           closes the TCP connection after it) or "end"
"""

import asyncio
import base64
import os
import socket
import ssl
import struct
import sys

# No answer in this long is a failed test, not a wait for ever.
TIMEOUT_SECONDS = 20


def closed_line(error):
    code = error.rcvd.code if error.rcvd is not None else "none"
    reason = error.rcvd.reason if error.rcvd is not None else ""
    return f"closed {code} {reason}".rstrip()


async def run_ws(url, origin, ca_file, steps):
    import websockets

    context = None
    if url.startswith("wss:"):
        context = ssl.create_default_context(cafile=ca_file)
    try:
        connection = await asyncio.wait_for(
            websockets.connect(url, origin=origin, ssl=context, max_size=None, compression=None),
            TIMEOUT_SECONDS,
        )
    except websockets.InvalidStatusCode as error:
        print("refused", error.status_code, flush=True)
        return
    try:
        for step in steps:
            kind, _, argument = step.partition(":")
            if kind == "send":
                await connection.send(argument)
            elif kind == "parts":
                await connection.send(iter(argument.split("|")))
            elif kind == "binary":
                await connection.send(argument.encode("utf-8"))
            elif kind == "recv":
                message = await asyncio.wait_for(connection.recv(), TIMEOUT_SECONDS)
                print("<", message, flush=True)
            elif kind == "ping":
                pong = await connection.ping(argument)
                await asyncio.wait_for(pong, TIMEOUT_SECONDS)
                print("pong", flush=True)
            elif kind == "close":
                await asyncio.wait_for(connection.close(), TIMEOUT_SECONDS)
                print(f"closed {connection.close_code} {connection.close_reason}".rstrip(),
                      flush=True)
                return
            else:
                raise SystemExit(f"unknown step {step}")
    except websockets.ConnectionClosed as error:
        print(closed_line(error), flush=True)
        return
    await connection.close()


def payload_of(text):
    if text.startswith("hex="):
        return bytes.fromhex(text[4:])
    if text.startswith("repeat="):
        count, _, character = text[7:].partition("*")
        return character.encode("utf-8") * int(count)
    return text.encode("utf-8")


def frame(opcode, payload, flags):
    first = (0 if "c" in flags else 0x80) | opcode
    for bit, flag in ((0x40, "1"), (0x20, "2"), (0x10, "3")):
        if flag in flags:
            first |= bit
    masked = "u" not in flags
    length = len(payload)
    header = bytes([first])
    mask_bit = 0x80 if masked else 0
    if length < 126:
        header += bytes([mask_bit | length])
    elif length < 65536:
        header += bytes([mask_bit | 126]) + struct.pack("!H", length)
    else:
        header += bytes([mask_bit | 127]) + struct.pack("!Q", length)
    if not masked:
        return header + payload
    key = os.urandom(4)
    return header + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def read_exactly(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_frame(sock):
    """(opcode, payload) of the server's next frame, or None at the end."""
    try:
        head = read_exactly(sock, 2)
        if head is None:
            return None
        length = head[1] & 0x7F
        if length == 126:
            length = struct.unpack("!H", read_exactly(sock, 2))[0]
        elif length == 127:
            length = struct.unpack("!Q", read_exactly(sock, 8))[0]
        payload = read_exactly(sock, length) if length else b""
        return head[0] & 0x0F, payload
    except (ConnectionResetError, TypeError):
        return None


def run_raw(host, port, steps):
    sock = socket.create_connection((host, int(port)), timeout=TIMEOUT_SECONDS)
    key = base64.b64encode(os.urandom(16)).decode("ascii")
    sock.sendall(
        (
            f"GET /ws HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\n"
            f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
            "Sec-WebSocket-Version: 13\r\n\r\n"
        ).encode("ascii")
    )
    response = b""
    while b"\r\n\r\n" not in response:
        chunk = sock.recv(4096)
        if not chunk:
            break
        response += chunk
    if not response.startswith(b"HTTP/1.1 101"):
        print("refused", response.decode("latin-1").split("\r\n")[0], flush=True)
        return
    for step in steps:
        kind, _, argument = step.partition(":")
        if kind == "frame":
            opcode, flags, payload = argument.split(":", 2)
            try:
                sock.sendall(frame(int(opcode), payload_of(payload), flags))
            except (BrokenPipeError, ConnectionResetError):
                pass  # what the server sent before it closed is read next
        elif kind == "recv":
            got = read_frame(sock)
            if got is None:
                print("end", flush=True)
                continue
            opcode, payload = got
            if opcode == 1:
                print("text", payload.decode("utf-8"), flush=True)
            elif opcode == 2:
                print("binary", flush=True)
            elif opcode == 10:
                print("pong", payload.decode("utf-8"), flush=True)
            elif opcode == 8:
                code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else "none"
                print(f"close {code} {payload[2:].decode('utf-8')}".rstrip(), flush=True)
                if read_frame(sock) is None:
                    print("end", flush=True)
            else:
                print("opcode", opcode, flush=True)
        else:
            raise SystemExit(f"unknown step {step}")
    sock.close()


def run_get(url, ca_file):
    import urllib.error
    import urllib.request

    context = ssl.create_default_context(cafile=ca_file) if ca_file else None
    try:
        with urllib.request.urlopen(url, timeout=TIMEOUT_SECONDS, context=context) as response:
            status = response.status
            policy = response.headers.get("Content-Security-Policy")
    except urllib.error.HTTPError as error:
        status = error.code
        policy = error.headers.get("Content-Security-Policy")
    print(status, flush=True)
    print(policy, flush=True)


def main():
    mode, *rest = sys.argv[1:]
    if mode == "get":
        run_get(rest[0], rest[2] if len(rest) > 2 and rest[1] == "--ca" else None)
        return
    if mode == "raw":
        run_raw(rest[0], rest[1], rest[2:])
        return
    url, *rest = rest
    origin = None
    ca_file = None
    while rest and rest[0] in ("--origin", "--ca"):
        if rest[0] == "--origin":
            origin = rest[1]
        else:
            ca_file = rest[1]
        rest = rest[2:]
    asyncio.run(run_ws(url, origin, ca_file, rest))


if __name__ == "__main__":
    main()
