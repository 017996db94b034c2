#!/usr/bin/python3
# kelp-headless serving the admin API on its second listener, tested from outside over real
# sockets on temporary directories: the printed settings address and the token command, the guard,
# method dispatch, body limits, broken bodies, the provider check through a loopback fake
# provider, the status stream, a prompt stop with many streams open, --no-admin, and a taken port.
#   admin_api_headless_test.py <kelp-headless>
import http.client
import http.server
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

BINARY = os.path.realpath(sys.argv[1])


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


class FakeProvider(http.server.BaseHTTPRequestHandler):
    """An Anthropic Messages endpoint that answers with the text of the prompt it received."""
    seen = []

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers['content-length'])))
        prompt = body['messages'][0]['content']
        FakeProvider.seen.append(prompt)
        out = json.dumps({'id': 'msg_1', 'type': 'message', 'role': 'assistant', 'model': body['model'],
                          'content': [{'type': 'text', 'text': prompt.split(': ', 1)[1]}],
                          'stop_reason': 'end_turn', 'usage': {'input_tokens': 1, 'output_tokens': 1}}).encode()
        self.send_response(200)
        self.send_header('content-type', 'application/json')
        self.send_header('content-length', str(len(out)))
        self.end_headers()
        self.wfile.write(out)

    def log_message(self, *args):
        pass


class Kelp:
    def __init__(self, root, upstream, args=(), admin_port=None):
        self.config, self.data, home = (os.path.join(root, n) for n in ('config', 'data', 'home'))
        for d in (self.config, self.data, home):
            os.makedirs(d, exist_ok=True)
        self.port = free_port()
        self.admin_port = admin_port or free_port()
        with open(os.path.join(self.config, 'config.yaml'), 'w') as f:
            f.write(f'proxy:\n  port: {self.port}\nadmin:\n  port: {self.admin_port}\nvault:\n  key_storage: file\n'
                    f'network:\n  outbound_proxy: none\nproviders:\n  anthropic:\n    upstream: {upstream}\n')
        self.env = dict(os.environ, KELP_CONFIG_DIR=self.config, KELP_DATA_DIR=self.data, HOME=home)
        self.proc = subprocess.Popen([BINARY, *args], env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True)
        self.lines, self.errors = [], []
        # Both streams are read as they come: the log on standard error must never fill its pipe.
        self.readers = [threading.Thread(target=self._read, args=(s, l), daemon=True)
                        for s, l in ((self.proc.stdout, self.lines), (self.proc.stderr, self.errors))]
        for r in self.readers:
            r.start()

    @staticmethod
    def _read(stream, into):
        for line in stream:
            into.append(line)

    def error_text(self):
        """Standard error once the process has ended."""
        self.proc.wait(timeout=30)
        for r in self.readers:
            r.join(timeout=30)
        return ''.join(self.errors)

    def printed(self, prefix):
        return [l for l in self.lines if l.startswith(prefix)]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        return self.proc.wait(timeout=30)


def ask(port, method, path, body=None, headers=None, host=None, token=None, origin=None):
    """One request with exactly the Host, Origin and Authorization given: (status, headers, body)."""
    c = http.client.HTTPConnection('127.0.0.1', port, timeout=30)
    c.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
    if host is not None:
        c.putheader('Host', host)
    if origin is not None:
        c.putheader('Origin', origin)
    if token is not None:
        c.putheader('Authorization', 'Bearer ' + token)
    for k, v in (headers or {}).items():
        c.putheader(k, v)
    if body is not None:
        c.putheader('Content-Length', str(len(body)))
    c.endheaders()
    if body is not None:
        try:
            c.send(body)
        except (BrokenPipeError, ConnectionResetError):
            pass  # refused on its announced length: the answer is already there
    r = c.getresponse()
    out = (r.status, {k.lower(): v for k, v in r.getheaders()}, r.read())
    c.close()
    return out


def check(what, got, want):
    if got != want:
        raise AssertionError(f'{what}: got {got!r}, want {want!r}')


def main():
    fake = http.server.ThreadingHTTPServer(('127.0.0.1', 0), FakeProvider)
    threading.Thread(target=fake.serve_forever, daemon=True).start()
    upstream = f'http://127.0.0.1:{fake.server_address[1]}'
    with tempfile.TemporaryDirectory() as root:
        first_token_makes_private_folders(root)
        kelp = Kelp(os.path.join(root, 'one'), upstream)
        try:
            wait_until('the settings address', lambda: kelp.printed('Settings: '))
            token = open(os.path.join(kelp.data, 'admin.token')).read().strip()
            check('settings line', kelp.printed('Settings: ')[0].strip(),
                  f'Settings: http://127.0.0.1:{kelp.admin_port}/?token={token}')
            printed = subprocess.run([BINARY, 'token'], env=kelp.env, capture_output=True, text=True, timeout=30)
            check('token command', (printed.returncode, printed.stdout.strip()), (0, token))
            served(kelp, token)
            streams_and_stop(kelp, token)
            err = kelp.error_text()
            if 'Sanitizer' in err:
                raise AssertionError('kelp-headless: ' + err)
        finally:
            kelp.stop()

        # Without the admin API nothing listens at the admin port.
        plain = Kelp(os.path.join(root, 'two'), upstream, args=('--no-admin',))
        try:
            wait_until('the gateway', lambda: plain.printed('  OpenAI'))
            check('settings line without admin', plain.printed('Settings: '), [])
            try:
                socket.create_connection(('127.0.0.1', plain.admin_port), timeout=1).close()
                raise AssertionError('--no-admin still listens at the admin port')
            except ConnectionRefusedError:
                pass
        finally:
            plain.stop()

        # A taken admin port ends the start with the message and the hint.
        with socket.socket() as taken:
            taken.bind(('127.0.0.1', 0))
            taken.listen()
            port = taken.getsockname()[1]
            blocked = Kelp(os.path.join(root, 'three'), upstream, admin_port=port)
            code = blocked.proc.wait(timeout=30)
            err = blocked.error_text()
            check('exit code with a taken port', code, 1)
            if f'cannot listen on 127.0.0.1:{port}: ' not in err or '--no-admin' not in err:
                raise AssertionError('taken port message: ' + err)
            check('gateway not served either', blocked.printed('Kelp is listening'), [])
    fake.shutdown()
    print('ok')


def first_token_makes_private_folders(root):
    """A first `token`, before Kelp ever ran, makes the data folder: the owner's alone, whatever the umask."""
    data = os.path.join(root, 'first', 'share', 'kelp')
    env = dict(os.environ, KELP_CONFIG_DIR=os.path.join(root, 'first', 'config'), KELP_DATA_DIR=data,
               HOME=os.path.join(root, 'first'))
    old = os.umask(0o022)
    try:
        printed = subprocess.run([BINARY, 'token'], env=env, capture_output=True, text=True, timeout=30)
    finally:
        os.umask(old)
    check('first token', (printed.returncode, len(printed.stdout.strip())), (0, 64))
    for folder in (data, os.path.dirname(data)):
        check('mode of ' + folder, oct(os.stat(folder).st_mode & 0o777), oct(0o700))
    check('mode of the token', oct(os.stat(os.path.join(data, 'admin.token')).st_mode & 0o777), oct(0o600))


def served(kelp, token):
    port = kelp.admin_port
    host = f'127.0.0.1:{port}'
    api = lambda method, path, body=None, headers=None: ask(port, method, path, body, headers, host, token)
    json_type = {'Content-Type': 'application/json'}

    # The guard, in its order: Host, then Origin, then the token.
    for what, h, origin, tok, status, text in [
        ('wrong host', 'localhost', None, token, 403, b'{"error":"unexpected Host header"}'),
        ('wrong host and token', 'example.com:80', None, 'x', 403, b'{"error":"unexpected Host header"}'),
        ('foreign origin', host, 'http://example.com', token, 403, b'{"error":"cross-origin requests are not allowed"}'),
        ('no token', host, None, None, 401, b'{"error":"missing or wrong admin token"}'),
        ('own origin', f'[::1]:{port}', f'http://[::1]:{port}', token, 200, None),
    ]:
        status, headers, body = ask(port, 'GET', '/api/status', None, None, h, tok, origin)
        if text is not None:
            check(what, (status, headers['content-type'], body), (status, 'application/json', text))
        else:
            check(what, status, 200)
    check('OPTIONS without token', ask(port, 'OPTIONS', '/api/config', host=host)[0], 401)
    status, headers, body = ask(port, 'GET', '/api/x', host=host)
    check('unknown api path without token', (status, headers['content-type']), (404, 'text/plain; charset=utf-8'))
    # The settings pages: the front-end's addresses load index.html, without a token.
    status, headers, index = ask(port, 'GET', '/rules', host=host)
    check('page path', (status, headers['content-type'], headers['referrer-policy']),
          (200, 'text/html; charset=utf-8', 'no-referrer'))
    check('index.html', ask(port, 'GET', '/index.html', host=host)[2], index)
    status, headers, packed = ask(port, 'GET', '/', headers={'Accept-Encoding': 'br'}, host=host)
    check('Brotli page', (status, headers.get('content-encoding')), (200, 'br'))
    if packed == index or 'content-security-policy' not in headers:
        raise AssertionError('the page was not served compressed with its policy')
    check('page path, wrong host', ask(port, 'GET', '/rules', host='example.com')[0], 403)

    # Dispatch: 405 with Allow, and HEAD with the GET's head but no body.
    status, headers, body = api('DELETE', '/api/status')
    check('DELETE status', (status, headers.get('allow'), body), (405, 'GET,HEAD', b''))
    with socket.create_connection(('127.0.0.1', port)) as s:
        s.sendall(f'HEAD /api/status HTTP/1.1\r\nHost: {host}\r\nAuthorization: Bearer {token}\r\n'
                  f'Connection: close\r\n\r\n'.encode())
        raw = b''
        while chunk := s.recv(65536):
            raw += chunk
    head, _, rest = raw.partition(b'\r\n\r\n')
    check('HEAD status line', head.split(b'\r\n')[0], b'HTTP/1.1 200 OK')
    check('HEAD body', rest, b'')

    # Bodies: limits, syntax, shape, broken uploads.
    check('2 MiB rules', api('PUT', '/api/rules', b'{}' + b' ' * (2097152 - 2), json_type)[0], 200)
    status, headers, body = api('PUT', '/api/rules', b'{}' + b' ' * (2097153 - 2), json_type)
    check('2 MiB + 1 rules', (status, body), (413, b'Failed to buffer the request body: length limit exceeded'))
    check('3 MiB document read', api('POST', '/api/docs/read', b'{"data":"aGVsbG8="}' + b' ' * (3 << 20), json_type)[0], 400)
    check('64 MiB + 1 document read', api('POST', '/api/docs/read', b' ' * 67108865, json_type)[0], 413)
    status, headers, body = api('PATCH', '/api/config', b'{', json_type)
    check('lone brace', (status, headers['content-type']), (400, 'text/plain; charset=utf-8'))
    status, headers, body = api('PUT', '/api/rules', b'5', json_type)
    check('bare number', (status, headers['content-type']), (422, 'text/plain; charset=utf-8'))
    check('129 deep', api('PATCH', '/api/config', b'[' * 129 + b']' * 129, json_type)[0], 400)
    check('repeated query', api('POST', '/api/rules/import?replace=true&replace=false', b'allowlist: []\n')[0], 400)
    check('invalid UTF-8 schema name', api('GET', '/api/schema/%C3%28')[::2],
          (400, b'Invalid URL: Invalid UTF-8 in `name`'))
    check('schema config', api('GET', '/api/schema/config')[0], 200)
    check('schema Config', api('GET', '/api/schema/Config')[::2], (404, b''))
    rules_before = api('GET', '/api/rules')[2]
    with socket.create_connection(('127.0.0.1', port)) as s:  # a body shorter than its length
        s.sendall(f'PUT /api/rules HTTP/1.1\r\nHost: {host}\r\nAuthorization: Bearer {token}\r\n'
                  f'Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n{{"allowlist": ['.encode())
        s.shutdown(socket.SHUT_WR)
        s.recv(65536)
    check('rules after a cut body', api('GET', '/api/rules')[2], rules_before)

    # Running: only a boolean member counts.
    for body in [b'{"running":"true"}', b'{"running":1}', b'{}', b'[]', b'null']:
        check(f'running {body!r}', api('POST', '/api/running', body, json_type)[::2],
              (400, b'{"error":"expected {\\"running\\": true|false}"}'))
    check('still running', json.loads(api('GET', '/api/status')[2])['running'], True)

    # The vault, then the provider check through the gateway to the fake provider.
    check('vault clear', api('POST', '/api/vault/clear')[::2], (204, b''))
    check('vault entries', json.loads(api('GET', '/api/vault')[2])['entries'], 0)
    status, _, body = api('POST', '/api/verify', json.dumps({'provider': 'anthropic', 'api_key': 'sk-test'}).encode(),
                          json_type)
    verdict = json.loads(body)
    check('verify', (status, verdict['ok']), (200, True))
    if '@' in FakeProvider.seen[-1].split(': ', 1)[1]:
        raise AssertionError('the provider saw the test address: ' + FakeProvider.seen[-1])


def open_stream(port, token):
    s = socket.create_connection(('127.0.0.1', port), timeout=10)
    s.sendall(f'GET /api/status/stream HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n'
              f'Authorization: Bearer {token}\r\n\r\n'.encode())
    return s


def events(sock, buffered, want):
    """Reads until `want` complete events have arrived; the events' JSON and what is left."""
    while buffered.count(b'\n\n') < want:  # the head ends in CR LF CR LF, an event in LF LF
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError('stream ended: ' + buffered.decode())
        buffered += chunk
    found = [json.loads(m) for m in re.findall(rb'data: (.*)\n', buffered)]
    return found, buffered


def streams_and_stop(kelp, token):
    port = kelp.admin_port
    host = f'127.0.0.1:{port}'
    status, _, body = ask(port, 'GET', '/api/status/stream', host=host)
    check('stream without token', (status, b'data:' in body), (401, False))
    s = open_stream(port, token)
    found, buf = events(s, b'', 1)
    check('first event', found[0]['running'], True)
    ask(port, 'POST', '/api/running', b'{"running":false}', {'Content-Type': 'application/json'}, host, token)
    found, buf = events(s, buf, 2)
    check('paused event', found[-1]['running'], False)
    s.close()

    others = [open_stream(port, token) for _ in range(100)]
    for o in others:
        events(o, b'', 1)
    started = time.time()
    check('exit code', kelp.stop(), 0)
    took = time.time() - started
    # Open streams never end by themselves: a stop that waited for them would not end at all.
    # The bound leaves room for a busy machine running the sanitizer build.
    print(f'figure: stopping with 100 streams open took {took:.2f} s')
    if took > 15.0:
        raise AssertionError(f'stopping with 100 streams took {took:.2f} s')
    for o in others:
        o.close()


if __name__ == '__main__':
    main()
