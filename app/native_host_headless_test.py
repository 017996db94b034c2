#!/usr/bin/python3
# kelp-headless in both of its roles: one runs the gateway, others are started the way a browser
# starts the extension's native-messaging host and talk to it over framed standard input/output;
# last, a real Chromium (headless) loads a test extension that reaches the gateway through the host:
# its status, then a ChatGPT send whose e-mail address is rewritten and whose reply is restored.
#   native_host_headless_test.py <kelp-headless>
import base64
import hashlib
import http.server
import json
import os
import signal
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import threading
import time

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import rsa

BINARY = os.path.realpath(sys.argv[1])
ORIGIN = 'chrome-extension://abcdefghijklmnopabcdefghijklmnop/'
EMAIL = 'alice@example.com'


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def frame(obj):
    b = json.dumps(obj, separators=(',', ':')).encode()
    return struct.pack('=I', len(b)) + b


def unframe(data):
    out = []
    while data:
        (n,) = struct.unpack('=I', data[:4])
        out.append(json.loads(data[4:4 + n]))
        data = data[4 + n:]
    return out


def host(env, data):
    p = subprocess.run([BINARY, ORIGIN], input=data, env=env, capture_output=True, timeout=60)
    assert p.returncode == 0, p
    return unframe(p.stdout), p.stderr.decode()


def accepts(port):
    try:
        socket.create_connection(('127.0.0.1', port), timeout=0.5).close()
        return True
    except OSError:
        return False


def wait_until(what, check, seconds=30):
    until = time.time() + seconds
    while time.time() < until:
        if check():
            return
        time.sleep(0.05)
    raise AssertionError('timed out: ' + what)


def processes_of(data_dir):
    """Pids of kelp-headless processes started with this data directory."""
    pids = []
    for pid in os.listdir('/proc'):
        if not pid.isdigit():
            continue
        try:
            environ = open(f'/proc/{pid}/environ', 'rb').read().split(b'\0')
            exe = os.readlink(f'/proc/{pid}/exe')
        except OSError:
            continue
        if exe == BINARY and b'KELP_DATA_DIR=' + data_dir.encode() in environ:
            pids.append(int(pid))
    return pids


def extension_key():
    """A new extension key: its public key as the manifest's "key" and the id Chromium derives."""
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    der = key.public_key().public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    ext_id = ''.join(chr(ord('a') + int(c, 16)) for c in hashlib.sha256(der).hexdigest()[:32])
    return base64.b64encode(der).decode(), ext_id


def through_chromium(d, env, user_data):
    """What a test extension in a headless Chromium gets from the host: the replies to a ping, a status,
    a ChatGPT send and its reply's pieces, and the reply as the page would show it."""
    reports = []

    class Report(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            reports.append(json.loads(self.rfile.read(int(self.headers['content-length']))))
            self.send_response(204)
            self.end_headers()

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Report)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    key, ext_id = extension_key()
    ext = os.path.join(d, 'extension')
    os.makedirs(ext)
    with open(os.path.join(ext, 'manifest.json'), 'w') as f:
        json.dump({'manifest_version': 3, 'name': 'kelp test', 'version': '1.4.2', 'key': key,
                   'permissions': ['nativeMessaging'], 'host_permissions': ['http://127.0.0.1/*'],
                   'background': {'service_worker': 'background.js'}}, f)
    # A ChatGPT send naming an e-mail address, and the site's reply cut inside its placeholder.
    send = json.dumps({'action': 'next', 'messages': [{'author': {'role': 'user'}, 'content': {
        'content_type': 'text', 'parts': ['Please write to ' + EMAIL + ' today']}}]})
    reply = ('event: delta\ndata: {"p": "", "o": "add", "v": {"message": {"id": "m1", "author": {"role": '
             '"assistant"}, "content": {"content_type": "text", "parts": [""]}, "status": "in_progress"}, '
             '"conversation_id": "c-1"}, "c": 0}\n\nevent: delta\ndata: {"p": "/message/content/parts/0", '
             '"o": "append", "v": "I wrote to [EMAIL_1] just now."}\n\ndata: [DONE]\n\n')
    cut = reply.index('[EMAIL_1]') + 3
    pieces = [reply[:cut], reply[cut:]]
    with open(os.path.join(ext, 'background.js'), 'w') as f:
        f.write(f"""
const ask = (m) => chrome.runtime.sendNativeMessage('com.kelp.app.native', m)
  .catch((e) => ({{browser_error: String(e && e.message)}}));
(async () => {{
  const replies = [await ask({{id: 1, op: 'ping'}}), await ask({{id: 2, op: 'status', payload: {{extension: '1.4.2'}}}})];
  const decision = await ask({{id: 3, op: 'request', payload: {{site: 'chatgpt.com', method: 'POST',
    path: '/backend-api/conversation', body: btoa({json.dumps(send)})}}}});
  replies.push(decision);
  let shown = '';
  const ticket = decision.result && decision.result.ticket;
  const pieces = {json.dumps(pieces)};
  for (let i = 0; ticket && i <= pieces.length; i++) {{
    const last = i === pieces.length;
    const payload = last ? {{ticket, done: true}}
                         : {{ticket, chunk: btoa(pieces[i]), status: 200, content_type: 'text/event-stream'}};
    const r = await ask({{id: 4 + i, op: 'response', payload}});
    if (!r.ok) {{ shown = 'failed: ' + JSON.stringify(r); break; }}
    shown += atob(r.result.chunk);
    replies.push(r);
  }}
  replies.push({{shown}});
  await fetch('http://127.0.0.1:{server.server_address[1]}/', {{method: 'POST', body: JSON.stringify(replies)}});
}})();
""")
    # The manifest the app registered, allowing the test extension instead of the built-in ones.
    manifest_path = os.path.join(user_data, 'NativeMessagingHosts', 'com.kelp.app.native.json')
    manifest = json.load(open(manifest_path))
    manifest['allowed_origins'] = [f'chrome-extension://{ext_id}/']
    with open(manifest_path, 'w') as f:
        json.dump(manifest, f)
    browser = subprocess.Popen(
        ['chromium', '--headless=new', '--no-sandbox', '--no-first-run', '--disable-gpu',
         f'--user-data-dir={user_data}', f'--load-extension={ext}',
         '--disable-features=DisableLoadExtensionCommandLineSwitch', 'about:blank'],
        env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        # Each message starts a host process of its own; a loaded machine running the
        # sanitizer build takes seconds for each.
        wait_until('the extension reports', lambda: reports, seconds=180)
    finally:
        browser.terminate()
        browser.wait(timeout=30)
        server.shutdown()
    return reports[0]


def extension_rows(data):
    """The activity rows that came by the extension, once the log's writer has stored them."""
    rows = []

    def stored():
        nonlocal rows
        try:
            with sqlite3.connect(f'file:{os.path.join(data, "activity.db")}?mode=ro', uri=True) as db:
                rows = db.execute("SELECT provider, route, outcome, redacted, restored FROM requests "
                                  "WHERE channel = 'extension'").fetchall()
        except sqlite3.Error:
            return False
        return bool(rows)

    wait_until('the exchange is in activity.db', stored)
    return rows


def main():
    with tempfile.TemporaryDirectory() as d:
        config, data, home = (os.path.join(d, n) for n in ('config', 'data', 'home'))
        user_data = os.path.join(home, '.config', 'chromium')
        os.makedirs(config)
        os.makedirs(user_data)
        port = free_port()
        # The app that "open" starts serves the admin API: on a free port, never on the default one
        # that anything else on the machine may hold.
        with open(os.path.join(config, 'config.yaml'), 'w') as f:
            f.write(f'proxy:\n  port: {port}\nadmin:\n  port: {free_port()}\nvault:\n  key_storage: file\n'
                    'network:\n  outbound_proxy: none\n')
        env = dict(os.environ, KELP_CONFIG_DIR=config, KELP_DATA_DIR=data, HOME=home)
        env.pop('XDG_CONFIG_HOME', None)

        kelp = subprocess.Popen([BINARY, '--no-admin'], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            out = b''
            while b'Kelp is listening on' not in out:
                line = kelp.stdout.readline()
                assert line, 'kelp-headless ended: ' + out.decode()
                out += line

            # Registered at start, for the one browser whose profile root exists.
            manifest = json.load(open(os.path.join(user_data, 'NativeMessagingHosts', 'com.kelp.app.native.json')))
            assert manifest['path'] == BINARY, manifest
            assert manifest['type'] == 'stdio' and manifest['name'] == 'com.kelp.app.native', manifest
            assert os.listdir(os.path.join(home, '.config')) == ['chromium'], os.listdir(os.path.join(home, '.config'))
            assert os.stat(os.path.join(data, 'admin.token')).st_mode & 0o777 == 0o600

            replies, err = host(env, frame({'id': 1, 'op': 'ping'}) + frame({'id': 2, 'op': 'status'}) +
                                frame({'id': 3, 'op': 'status', 'payload': {'extension': '1.4.2'}}) +
                                frame({'id': 4, 'op': 'nope'}))
            assert err == '', err
            assert replies[0] == {'id': 1, 'ok': True, 'result': {'host': '0.1.34'}}, replies[0]
            for r in replies[1:3]:
                assert r['ok'] is True, r
                status = r['result']
                assert list(status) == ['version', 'running', 'mode', 'fail_closed', 'sites', 'capture', 'documents'], status
                assert status['running'] is True and status['mode'] == 'redact', status
                assert status['sites'] == {'claude.ai': True, 'chatgpt.com': True}, status
            assert replies[3] == {'id': 4, 'ok': False, 'error': 'unknown_op'}, replies[3]

            # Another user's program on the port would be the same as a stranger: covered by unit
            # tests. A wrong token in the file the app holds is refused, then picked up.
            token_file = os.path.join(data, 'admin.token')
            os.remove(token_file)
            with open(token_file, 'w') as f:
                f.write('n' * 40)
            replies, _ = host(env, frame({'id': 5, 'op': 'status'}))
            assert replies[0]['ok'] is True, replies[0]

            ping, status, decision, *pieces, shown = through_chromium(d, env, user_data)
            assert ping == {'id': 1, 'ok': True, 'result': {'host': '0.1.34'}}, ping
            assert status['ok'] is True and status['result']['running'] is True, status
            # The send went out with the address replaced; the reply came back restored, piece by piece.
            assert decision['ok'] is True and decision['result']['action'] == 'rewrite', decision
            sent = base64.b64decode(decision['result']['body']).decode()
            assert EMAIL not in sent and '[EMAIL_1]' in sent, sent
            assert len(pieces) == 3 and all(p['ok'] for p in pieces), pieces
            first = base64.b64decode(pieces[0]['result']['chunk']).decode()
            assert '[EMA' not in first, first
            assert 'I wrote to ' + EMAIL + ' just now.' in shown['shown'], shown
            assert '[EMAIL_1]' not in shown['shown'], shown
            rows = extension_rows(data)
            assert rows == [('chatgpt.com', 'web_chatgpt_send', 'sent', '{"EMAIL":1}', 1)], rows
        finally:
            kelp.send_signal(signal.SIGTERM)
            kelp.wait(timeout=30)

        # Nothing listens: the exchange fails quickly, and "open" starts the app on its own.
        # "Quickly" is against what a host that only starts and ends costs on this machine now
        # (seconds for the sanitizer build on a busy machine), so no waiting or retrying hides in it.
        started = time.time()
        host(env, b'')
        bare = time.time() - started
        started = time.time()
        replies, _ = host(env, frame({'id': 6, 'op': 'status'}))
        assert replies == [{'id': 6, 'ok': False, 'error': 'not_running'}], replies
        took = time.time() - started
        assert took < 2 * bare + 2, f'not_running took {took:.2f} s where a bare host takes {bare:.2f} s'
        replies, _ = host(env, frame({'id': 7, 'op': 'open'}))
        assert replies == [{'id': 7, 'ok': True, 'result': {'started': True}}], replies
        try:
            wait_until('the opened app listens', lambda: accepts(port))
            pids = processes_of(data)
            assert len(pids) == 1, pids
            assert os.getpgid(pids[0]) == pids[0], 'the app runs in a process group of its own'
            replies, _ = host(env, frame({'id': 8, 'op': 'open'}))
            assert replies == [{'id': 8, 'ok': True, 'result': {'started': False}}], replies
        finally:
            for pid in processes_of(data):
                os.kill(pid, signal.SIGTERM)
            wait_until('the opened app ends', lambda: not processes_of(data))

        # A frame over 64 MiB ends the host with its error on standard error, exit status 0.
        replies, err = host(env, struct.pack('=I', 64 * 1024 * 1024 + 1))
        assert replies == [] and err == 'native host: message too large\n', (replies, err)
    print('ok')


main()
