#!/usr/bin/env python3
# Stands in for a helper that does not hold the token: dials, greets with a
# wrong one, then waits to be killed.
import socket
import sys
import time

conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
conn.connect(sys.argv[1])
conn.sendall(b'{"hello":"' + b"0" * 64 + b'"}\n')
time.sleep(60)
