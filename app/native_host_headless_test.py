#!/usr/bin/python3
# kelp-headless in both of its roles: one runs the gateway, others are started the way a browser
# starts the extension's native-messaging host and talk to it over framed standard input/output.
#   native_host_headless_test.py <kelp-headless>
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

BINARY = os.path.realpath(sys.argv[1])
ORIGIN = 'chrome-extension://abcdefghijklmnopabcdefghijklmnop/'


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


def main():
    with tempfile.TemporaryDirectory() as d:
        config, data, xdg = (os.path.join(d, n) for n in ('config', 'data', 'xdg'))
        os.makedirs(config)
        os.makedirs(os.path.join(xdg, 'chromium'))
        port = free_port()
        with open(os.path.join(config, 'config.yaml'), 'w') as f:
            f.write(f'proxy:\n  port: {port}\nvault:\n  key_storage: file\nnetwork:\n  outbound_proxy: none\n')
        env = dict(os.environ, KELP_CONFIG_DIR=config, KELP_DATA_DIR=data, XDG_CONFIG_HOME=xdg, HOME=d)

        kelp = subprocess.Popen([BINARY], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            out = b''
            while b'Kelp is listening on' not in out:
                line = kelp.stdout.readline()
                assert line, 'kelp-headless ended: ' + out.decode()
                out += line

            # Registered at start, for the one browser whose profile root exists.
            manifest = json.load(open(os.path.join(xdg, 'chromium', 'NativeMessagingHosts', 'com.kelp.app.native.json')))
            assert manifest['path'] == BINARY, manifest
            assert manifest['type'] == 'stdio' and manifest['name'] == 'com.kelp.app.native', manifest
            assert sorted(os.listdir(xdg)) == ['chromium'], os.listdir(xdg)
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
        finally:
            kelp.send_signal(signal.SIGTERM)
            kelp.wait(timeout=30)

        # Nothing listens: the exchange fails quickly, and "open" starts the app on its own.
        started = time.time()
        replies, _ = host(env, frame({'id': 6, 'op': 'status'}))
        assert replies == [{'id': 6, 'ok': False, 'error': 'not_running'}], replies
        assert time.time() - started < 5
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
