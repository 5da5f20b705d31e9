"""A chat client of its own over TLS, made with Python's ssl module with the
server's certificate and host name verified: prints the common name of the
server's certificate, then sends each request line given and prints the
reply to it.

    python3 tls_chat.py CA_FILE HOST PORT [LINE]...
"""

import socket
import ssl
import sys

# No reply in this long is a failed test, not a wait for ever.
TIMEOUT_SECONDS = 20


def main():
    ca_file, host, port, *lines = sys.argv[1:]
    # Verification and the host name check are on in a default context.
    context = ssl.create_default_context(cafile=ca_file)
    with socket.create_connection((host, int(port)), timeout=TIMEOUT_SECONDS) as raw:
        with context.wrap_socket(raw, server_hostname=host) as tls:
            subject = dict(field[0] for field in tls.getpeercert()["subject"])
            print("common name:", subject["commonName"], flush=True)
            replies = tls.makefile("r", encoding="utf-8", newline="\n")
            for line in lines:
                tls.sendall((line + "\n").encode("utf-8"))
                print(replies.readline().rstrip("\n"), flush=True)


if __name__ == "__main__":
    main()
