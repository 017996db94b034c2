#!/usr/bin/python3
# The desktop interception through kelp-headless itself, on temporary directories: "cert setup"
# makes and trusts the local authority (NSS database in a temporary HOME), the running program's
# CONNECT listener then serves curl as the desktop app would (a chat call redacted on its way to
# the site and restored on its way back, a document upload rewritten, another tunnel passed byte
# for byte, the 405 for a plain request), a headless Chromium started by "kelp-headless open
# claude" loads a Claude page through it without a certificate error, and a stop closes the
# listener's connections while a new start binds again at once. The Claude site is a
# loopback HTTPS fake reached through a CONNECT router named as the user's proxy, under a test
# authority named as an extra root.
#   desktop_headless_test.py <kelp-headless>
import http.server
import os
import shutil
import signal
import socket
import socketserver
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time

BINARY = os.path.realpath(sys.argv[1])
CHAT_ID = b'0b5c7a1e-8f3d-4c2a-9e6b-1d2f3a4b5c6d'
PAGE_MARK = 'fake-claude-page-7f3a'
NOT_CONNECT = b'HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n'
ESTABLISHED = b'HTTP/1.1 200 Connection Established\r\n\r\n'


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def wait_until(what, check, seconds=30):
    until = time.time() + seconds
    while time.time() < until:
        if check():
            return
        time.sleep(0.05)
    raise AssertionError('timed out: ' + what)


def check(what, got, want):
    if got != want:
        raise AssertionError(f'{what}: got {got!r}, want {want!r}')


def run(*args, **kw):
    return subprocess.run(list(args), capture_output=True, timeout=60, **kw)


# --- the chat call's wire form: length-prefixed frames of protobuf messages -------------------

def varint(n):
    out = b''
    while True:
        b = n & 0x7f
        n >>= 7
        if n:
            out += bytes([b | 0x80])
        else:
            return out + bytes([b])


def field(number, data):
    return varint(number << 3 | 2) + varint(len(data)) + data


def frame(payload, flags=0):
    return bytes([flags]) + struct.pack('>I', len(payload)) + payload


def frames_of(body):
    out = []
    while body:
        (n,) = struct.unpack('>I', body[1:5])
        out.append(body[5:5 + n])
        body = body[5 + n:]
    return out


def strings_of(message):
    """The length-delimited fields of a message, one level deep: (number, bytes)."""
    out, at = [], 0
    while at < len(message):
        key, at = read_varint(message, at)
        if key & 7 == 0:
            _, at = read_varint(message, at)
            continue
        n, at = read_varint(message, at)
        out.append((key >> 3, message[at:at + n]))
        at += n
    return out


def read_varint(data, at):
    shift = n = 0
    while True:
        b = data[at]
        at += 1
        n |= (b & 0x7f) << shift
        shift += 7
        if not b & 0x80:
            return n, at


def chat_call(text):
    return frame(field(1, CHAT_ID) + field(2, text.encode()))


def texts_of_reply(body):
    """The reply's texts: field 2.2 of each frame."""
    out = []
    for payload in frames_of(body):
        for number, inner in strings_of(payload):
            if number == 2:
                out += [t.decode() for n, t in strings_of(inner) if n == 2]
    return out


# --- the fake Claude site, the CONNECT router in front of it, an echo server -----------------

class FakeSite(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    seen = []

    def answer(self, status, body, content_type):
        self.send_response(status)
        self.send_header('content-type', content_type)
        self.send_header('content-length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        FakeSite.seen.append(('GET', self.path, b''))
        self.answer(200, f'<html><body><p>{PAGE_MARK}</p></body></html>'.encode(), 'text/html')

    def do_POST(self):
        body = self.rfile.read(int(self.headers['content-length']))
        FakeSite.seen.append(('POST', self.path, body))
        if self.path.endswith('/PerformAction'):
            said = [t for n, t in strings_of(frames_of(body)[0]) if n == 2][0]
            reply = field(1, CHAT_ID) + field(2, varint(8) + varint(0) + field(2, b'You wrote: ' + said))
            self.answer(200, frame(reply), 'application/connect+proto')
        else:
            self.answer(200, b'{"file_uuid":"f-1"}', 'application/json')

    def log_message(self, *args):
        pass


class Tunnel(socketserver.BaseRequestHandler):
    """Answers a CONNECT with 200 and joins the client to one local port, whatever it named."""
    target = None

    def handle(self):
        head = b''
        while b'\r\n\r\n' not in head:
            got = self.request.recv(4096)
            if not got:
                return
            head += got
        self.request.sendall(b'HTTP/1.1 200 Connection established\r\n\r\n')
        rest = head.split(b'\r\n\r\n', 1)[1]
        pipe(self.request, socket.create_connection(('127.0.0.1', Tunnel.target)), rest)


class Echo(socketserver.BaseRequestHandler):
    def handle(self):
        while True:
            got = self.request.recv(65536)
            if not got:
                return
            self.request.sendall(got)


def pipe(a, b, first=b''):
    if first:
        b.sendall(first)

    def one_way(src, dst):
        try:
            while True:
                got = src.recv(65536)
                if not got:
                    break
                dst.sendall(got)
        except OSError:
            pass
        for s in (dst,):
            try:
                s.shutdown(socket.SHUT_WR)
            except OSError:
                pass

    t = threading.Thread(target=one_way, args=(b, a), daemon=True)
    t.start()
    one_way(a, b)
    t.join()


class Threaded(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True


def serve(handler):
    server = Threaded(('127.0.0.1', 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def test_authority(folder):
    """A throwaway authority and one leaf for the sites' names: (CA file, leaf, key)."""
    ca_key, ca, key, csr, leaf = (os.path.join(folder, n) for n in ('ca.key', 'ca.pem', 'leaf.key', 'leaf.csr', 'leaf.pem'))
    ext = os.path.join(folder, 'leaf.ext')
    with open(ext, 'w') as f:
        f.write('subjectAltName=DNS:claude.ai,DNS:api.anthropic.com,DNS:chatgpt.com\n')
    ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes']
    for cmd in (['openssl', 'req', '-x509', *ec, '-subj', '/CN=Kelp test sites', '-days', '2', '-keyout', ca_key,
                 '-out', ca, '-addext', 'basicConstraints=critical,CA:TRUE',
                 '-addext', 'keyUsage=critical,keyCertSign,cRLSign'],
                ['openssl', 'req', *ec, '-subj', '/CN=claude.ai', '-keyout', key, '-out', csr],
                ['openssl', 'x509', '-req', '-in', csr, '-CA', ca, '-CAkey', ca_key, '-CAcreateserial', '-days', '2',
                 '-extfile', ext, '-out', leaf]):
        r = run(*cmd)
        check(' '.join(cmd[:3]), r.returncode, 0)
    return ca, leaf, key


# --- kelp-headless ----------------------------------------------------------------------------

class Kelp:
    def __init__(self, root, router_port, test_ca):
        self.root = root
        self.config, self.data, self.home = (os.path.join(root, n) for n in ('config', 'data', 'home'))
        for d in (self.config, self.data, self.home, os.path.join(root, 'share', 'applications'),
                  os.path.join(root, 'tmp')):
            os.makedirs(d, exist_ok=True)
        self.port, self.admin_port, self.listen_port = free_port(), free_port(), free_port()
        with open(os.path.join(self.config, 'config.yaml'), 'w') as f:
            f.write(f'proxy:\n  port: {self.port}\nadmin:\n  port: {self.admin_port}\n'
                    f'vault:\n  key_storage: file\n'
                    f'network:\n  outbound_proxy: custom\n  proxy_url: http://127.0.0.1:{router_port}\n'
                    f'  extra_ca_file: {test_ca}\n'
                    f'interception:\n  port: {self.listen_port}\n')
        self.env = dict(os.environ, KELP_CONFIG_DIR=self.config, KELP_DATA_DIR=self.data, HOME=self.home,
                        TMPDIR=os.path.join(root, 'tmp'), XDG_DATA_HOME=os.path.join(root, 'share'),
                        XDG_DATA_DIRS=os.path.join(root, 'none'))
        self.proc = None
        self.lines = []

    def command(self, *args):
        r = run(BINARY, *args, env=self.env, text=True)
        if r.returncode != 0:
            raise AssertionError(f'kelp-headless {" ".join(args)}: {r.returncode} {r.stdout} {r.stderr}')
        return r.stdout

    def start(self):
        self.proc = subprocess.Popen([BINARY], env=self.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line)

    def logged(self, text):
        return any(text in l for l in self.lines)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        return self.proc.wait(timeout=30) if self.proc else 0


def curl(kelp, *args):
    ca = os.path.join(kelp.data, 'interception', 'kelp-ca.pem')
    r = run('curl', '-sS', '--max-time', '30', '--proxy', f'http://127.0.0.1:{kelp.listen_port}', '--cacert', ca,
            '-o', '-', '-w', '\n%{http_code}', *args)
    if r.returncode != 0:
        raise AssertionError(f'curl {args}: {r.returncode} {r.stderr!r}')
    body, _, status = r.stdout.rpartition(b'\n')
    return int(status), body


def raw(port, data, want=None):
    """Sends bytes to the listener and reads until it closes, or until `want` bytes came."""
    with socket.create_connection(('127.0.0.1', port), timeout=10) as s:
        s.sendall(data)
        got = b''
        while want is None or len(got) < want:
            piece = s.recv(65536)
            if not piece:
                break
            got += piece
        return got


def chats_redacted_and_restored(kelp):
    FakeSite.seen.clear()
    status, body = chat_through_curl(kelp, 'Please mail alice@example.com today')
    check('chat status', status, 200)
    sent = [b for m, p, b in FakeSite.seen if p.endswith('/PerformAction')]
    check('chat calls at the site', len(sent), 1)
    said = [t for n, t in strings_of(frames_of(sent[0])[0]) if n == 2][0]
    check('what the site got', said, b'Please mail [EMAIL_1] today')
    check('what the app got', texts_of_reply(body), ['You wrote: Please mail alice@example.com today'])


def chat_through_curl(kelp, text):
    path = os.path.join(kelp.root, 'chat.bin')
    with open(path, 'wb') as f:
        f.write(chat_call(text))
    return curl(kelp, '-H', 'content-type: application/connect+proto', '--data-binary', '@' + path,
                'https://claude.ai/api/organizations/o/PerformAction')


def upload_rewritten(kelp):
    FakeSite.seen.clear()
    doc = os.path.join(kelp.root, 'notes.txt')
    with open(doc, 'w') as f:
        f.write('Call bob@example.com about the contract.\n')
    status, _ = curl(kelp, '-F', f'file=@{doc};type=text/plain', '-F', 'orgId=org-1',
                     'https://claude.ai/api/org-1/upload')
    check('upload status', status, 200)
    sent = [b for m, p, b in FakeSite.seen if p.endswith('/upload')]
    check('uploads at the site', len(sent), 1)
    if b'bob@example.com' in sent[0] or b'[EMAIL_' not in sent[0]:
        raise AssertionError(f'upload not redacted: {sent[0]!r}')
    if b'filename="notes (redacted).txt"' not in sent[0] or b'name="orgId"\r\n\r\norg-1\r\n' not in sent[0]:
        raise AssertionError(f'upload not rewritten as expected: {sent[0]!r}')


def tunnel_unchanged(kelp, echo_port):
    payload = bytes(range(256)) * 16
    head = f'CONNECT 127.0.0.1:{echo_port} HTTP/1.1\r\nHost: 127.0.0.1:{echo_port}\r\n\r\n'.encode()
    # The first bytes ride with the head, as a client in a hurry sends them.
    got = raw(kelp.listen_port, head + payload, want=len(ESTABLISHED) + len(payload))
    check('tunnel answer', got[:len(ESTABLISHED)], ESTABLISHED)
    if got[len(ESTABLISHED):] != payload:
        raise AssertionError('the tunnel changed the bytes')


def not_connect(kelp):
    check('plain request', raw(kelp.listen_port, b'GET / HTTP/1.1\r\nHost: claude.ai\r\n\r\n'), NOT_CONNECT)


def chromium_loads_the_page(kelp):
    if not shutil.which('chromium'):
        raise AssertionError("Debian's chromium is a test dependency (scripts/install-deps.sh)")
    dom = os.path.join(kelp.root, 'page.dom')
    wrapper = os.path.join(kelp.root, 'bin', 'claude-desktop')
    os.makedirs(os.path.dirname(wrapper), exist_ok=True)
    with open(wrapper, 'w') as f:
        f.write('#!/bin/sh\n'
                f'chromium --headless --no-sandbox --disable-gpu --no-first-run '
                f'--user-data-dir="{kelp.root}/profile" "$@" --dump-dom https://claude.ai/ '
                f'> "{dom}.tmp" 2>"{dom}.err"; mv "{dom}.tmp" "{dom}"\n')
    os.chmod(wrapper, 0o700)
    with open(os.path.join(kelp.root, 'share', 'applications', 'claude.desktop'), 'w') as f:
        f.write(f'[Desktop Entry]\nType=Application\nName=Claude\nExec={wrapper}\n')
    printed = kelp.command('open', 'claude')
    if f'opened through Kelp on 127.0.0.1:{kelp.listen_port}' not in printed:
        raise AssertionError('open claude printed: ' + printed)
    wait_until('the page from Chromium', lambda: os.path.exists(dom), seconds=90)
    page = open(dom).read()
    if PAGE_MARK not in page:
        raise AssertionError(f'Chromium did not show the page: {page!r} {open(dom + ".err").read()[-2000:]}')
    if not any(m == 'GET' and p == '/' for m, p, _ in FakeSite.seen):
        raise AssertionError('the page did not come from the fake site')


def main():
    with tempfile.TemporaryDirectory() as root:
        ca, leaf, key = test_authority(root)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(leaf, key)
        site = http.server.ThreadingHTTPServer(('127.0.0.1', 0), FakeSite)
        site.daemon_threads = True
        site.socket = context.wrap_socket(site.socket, server_side=True)
        threading.Thread(target=site.serve_forever, daemon=True).start()
        Tunnel.target = site.server_address[1]
        router = serve(Tunnel)
        echo = serve(Echo)

        kelp = Kelp(os.path.join(root, 'kelp'), router.server_address[1], ca)
        kelp.command('cert', 'setup')
        kelp.start()
        listening = f'desktop interception listening port={kelp.listen_port}'
        try:
            wait_until('the interception listener', lambda: kelp.logged(listening))
            chats_redacted_and_restored(kelp)
            upload_rewritten(kelp)
            tunnel_unchanged(kelp, echo.server_address[1])
            not_connect(kelp)
            chromium_loads_the_page(kelp)
            # Stopping closes the open tunnels with the listener; a new start binds again at once.
            held = socket.create_connection(('127.0.0.1', kelp.listen_port), timeout=10)
            held.sendall(f'CONNECT 127.0.0.1:{echo.server_address[1]} HTTP/1.1\r\n\r\n'.encode())
            check('held tunnel', held.recv(len(ESTABLISHED)), ESTABLISHED)
            check('exit status', kelp.stop(), 0)
            try:
                after = held.recv(10)
            except ConnectionResetError:
                after = b''
            check('held tunnel after the stop', after, b'')
            held.close()
            kelp.lines.clear()
            kelp.start()
            wait_until('the listener after a restart', lambda: kelp.logged(listening), seconds=60)
            tunnel_unchanged(kelp, echo.server_address[1])
        except BaseException:
            sys.stderr.write(''.join(kelp.lines[-60:]))
            raise
        finally:
            check('exit status', kelp.stop(), 0)
        if any('Sanitizer' in l for l in kelp.lines):
            raise AssertionError('kelp-headless: ' + ''.join(kelp.lines))
    print('ok')


if __name__ == '__main__':
    main()
