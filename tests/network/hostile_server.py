#!/usr/bin/env python3
"""A TCP server on 127.0.0.1 that misbehaves in one way, for the loader's robustness tests.

Usage: hostile_server.py MODE [SECONDS]

Prints the port it listens on, then "connected" once the loader has connected. Serves one
connection and ends after SECONDS (default 30) whatever happens, or when the loader goes.

  unanswered   connections are never answered (a listener whose queue is full)
  silent       accepts, reads what comes, never answers the Telnet requests
  toggles      agrees to port control, then switches an option on and off without end,
               never reading our answers
  late-toggles the same once the load has begun
  payload      agrees to port control, then sends device output without end
  answers      agrees to port control, then sends SET-CONTROL answers without end
  raw-payload  raw TCP: sends device output without end
"""
import socket
import sys
import time

IAC, SB, SE, WILL, WONT, DO = 255, 250, 240, 251, 252, 253
BINARY, SGA, COM_PORT = 0, 3, 44


def sub(code, *value):
    return bytes([IAC, SB, COM_PORT, code, *value, IAC, SE])


# Our answers to the loader's opening requests, and the settings confirmed as ser2net would.
OPENING = (bytes([IAC, DO, BINARY, IAC, WILL, BINARY, IAC, DO, SGA, IAC, WILL, SGA,
                  IAC, DO, COM_PORT])
           + sub(101, 0, 1, 0xC2, 0) + sub(102, 8) + sub(103, 1) + sub(104, 1) + sub(105, 2))

STREAMS = {
    'toggles': bytes([IAC, WONT, BINARY, IAC, WILL, BINARY]) * 10000,
    'late-toggles': bytes([IAC, WONT, BINARY, IAC, WILL, BINARY]) * 10000,
    'payload': (b'0123456789ABCDEF' * 4 + b'\r\n') * 1000,
    'answers': b''.join(sub(105, v) for v in (1, 2, 5, 6, 8, 9, 11, 12, 14, 15)) * 1000,
    'raw-payload': (b'0123456789ABCDEF' * 4 + b'\r\n') * 1000,
}


def main():
    mode = sys.argv[1]
    deadline = time.monotonic() + (float(sys.argv[2]) if len(sys.argv) > 2 else 30.0)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(('127.0.0.1', 0))
    listener.listen(0)
    port = listener.getsockname()[1]
    fillers = []
    if mode == 'unanswered':
        # Fill the queue, never accept: further connection requests go unanswered.
        for _ in range(2):
            filler = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            filler.setblocking(False)
            filler.connect_ex(('127.0.0.1', port))
            fillers.append(filler)
        time.sleep(0.2)
    print(port, flush=True)
    if mode == 'unanswered':
        time.sleep(max(0.0, deadline - time.monotonic()))
        return
    listener.settimeout(max(0.1, deadline - time.monotonic()))
    try:
        conn, _ = listener.accept()
    except socket.timeout:
        return
    print('connected', flush=True)
    conn.settimeout(0.5)
    try:
        if mode == 'silent':
            while time.monotonic() < deadline:
                try:
                    if not conn.recv(65536):
                        return
                except socket.timeout:
                    pass
            return
        if mode != 'raw-payload':
            conn.sendall(OPENING)
        if mode == 'late-toggles':
            time.sleep(1.0)
        stream = memoryview(STREAMS[mode] * 2)
        period = len(STREAMS[mode])
        offset = 0  # whole commands only, however much each send takes
        while time.monotonic() < deadline:
            try:
                offset = (offset + conn.send(stream[offset:offset + period])) % period
            except socket.timeout:
                pass  # the loader is not reading: keep offering until the time is up
    except OSError:
        pass  # the loader closed the connection
    finally:
        conn.close()


if __name__ == '__main__':
    main()
