#!/usr/bin/env python3
"""A minimal LSP client, the yardstick for local_lsp's definition latency.

Usage: lsp_client.py SERVER ROOT FILE LINE COL WANT_FILE N
Starts SERVER --stdio, initializes it on ROOT, opens FILE, asks textDocument/definition at the
1-based LINE:COL until the answer leads into WANT_FILE (the project is loaded), then times N more
requests and prints {"mean_ms": …, "p50_ms": …} on one line.
"""
import json
import os
import statistics
import subprocess
import sys
import time
import urllib.parse

server, root, path, line, col, want, n = sys.argv[1:8]
line, col, n = int(line), int(col), int(n)
proc = subprocess.Popen([server, "--stdio"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
next_id = 0


def uri(p):
    return "file://" + urllib.parse.quote(p)


def send(obj):
    body = json.dumps(obj, separators=(",", ":")).encode()
    proc.stdin.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
    proc.stdin.flush()


def read():
    length = None
    while True:
        h = proc.stdout.readline()
        if not h:
            raise SystemExit("server ended")
        h = h.strip()
        if not h:
            break
        if h.startswith(b"Content-Length:"):
            length = int(h[15:].strip())
    return json.loads(proc.stdout.read(length))


def request(method, params):
    global next_id
    next_id += 1
    send({"jsonrpc": "2.0", "id": next_id, "method": method, "params": params})
    while True:
        m = read()
        if m.get("id") == next_id and "method" not in m:
            return m.get("result")


request("initialize", {"processId": os.getpid(), "rootUri": uri(root),
                       "capabilities": {"textDocument": {"callHierarchy": {"dynamicRegistration": False},
                                                         "documentSymbol": {"hierarchicalDocumentSymbolSupport": True}}},
                       "workspaceFolders": [{"uri": uri(root), "name": "root"}]})
send({"jsonrpc": "2.0", "method": "initialized", "params": {}})
send({"jsonrpc": "2.0", "method": "textDocument/didOpen",
      "params": {"textDocument": {"uri": uri(path), "languageId": "typescript", "version": 1,
                                  "text": open(path, encoding="utf-8").read()}}})
params = {"textDocument": {"uri": uri(path)}, "position": {"line": line - 1, "character": col - 1}}
deadline = time.monotonic() + 120
while True:
    r = request("textDocument/definition", params)
    if json.dumps(r).find(uri(want)) >= 0 or time.monotonic() > deadline:
        break
times = []
for _ in range(n):
    t = time.perf_counter()
    request("textDocument/definition", params)
    times.append((time.perf_counter() - t) * 1000)
proc.kill()
print(json.dumps({"mean_ms": statistics.mean(times), "p50_ms": statistics.median(times)}))
