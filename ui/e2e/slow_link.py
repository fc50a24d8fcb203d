"""A slow network link for end-to-end tests: a TCP port on 127.0.0.1 that joins each connection to
a peer's port, handing on what the application sends only `delay` seconds after it arrived (a slow
uplink, bytes kept in order) and what the peer sends at once. Standard library only; its threads
end with `close()` or with the driver."""

import queue
import socket
import threading
import time


class SlowLink:
    def __init__(self, target_port, delay):
        self.delay = delay
        self._target = ("127.0.0.1", target_port)
        self._lock = threading.Lock()
        self._sockets = []
        self._closed = False
        self._server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._server.bind(("127.0.0.1", 0))
        self._server.listen(16)
        self.port = self._server.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def url(self, peer_url):
        """`peer_url` (e.g. ws://127.0.0.1:PORT/path) with the link's port in place of the peer's."""
        head, sep, rest = peer_url.partition(f"127.0.0.1:{self._target[1]}")
        if not sep:
            raise ValueError(f"{peer_url} does not name 127.0.0.1:{self._target[1]}")
        return f"{head}127.0.0.1:{self.port}{rest}"

    def close(self):
        with self._lock:
            self._closed = True
            sockets, self._sockets = self._sockets, []
        for s in [self._server, *sockets]:
            try:
                s.close()
            except OSError:
                pass

    def _keep(self, *sockets):
        with self._lock:
            if self._closed:
                for s in sockets:
                    s.close()
                return False
            self._sockets.extend(sockets)
            return True

    def _accept(self):
        while True:
            try:
                client, _ = self._server.accept()
            except OSError:
                return  # closed
            try:
                peer = socket.create_connection(self._target, timeout=10)
                peer.settimeout(None)
            except OSError:
                client.close()
                continue
            if not self._keep(client, peer):
                return
            pending = queue.Queue()
            threading.Thread(target=self._read_up, args=(client, pending), daemon=True).start()
            threading.Thread(target=self._write_up, args=(pending, peer), daemon=True).start()
            threading.Thread(target=self._down, args=(peer, client), daemon=True).start()

    def _read_up(self, client, pending):
        """What the application sends, stamped with the time it may go on (None: its end)."""
        while True:
            try:
                data = client.recv(65536)
            except OSError:
                data = b""
            pending.put((time.monotonic() + self.delay, data or None))
            if not data:
                return

    @staticmethod
    def _write_up(pending, peer):
        while True:
            due, data = pending.get()
            wait = due - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            try:
                if data is None:
                    peer.shutdown(socket.SHUT_WR)
                    return
                peer.sendall(data)
            except OSError:
                return

    @staticmethod
    def _down(peer, client):
        while True:
            try:
                data = peer.recv(65536)
            except OSError:
                data = b""
            try:
                if not data:
                    client.shutdown(socket.SHUT_WR)
                    return
                client.sendall(data)
            except OSError:
                return
