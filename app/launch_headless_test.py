#!/usr/bin/python3
# A desktop app that the running kelp-headless starts (through the admin API's
# /api/interception/open) holds none of Kelp's descriptors, and Kelp stopped and started again
# while the app runs binds the same gateway, admin and interception ports at once. Every
# descriptor of the running kelp-headless is close-on-exec, so that no other road to a child
# passes one on either. On temporary folders, with a stand-in app found through its desktop
# entry; the local authority is set up by "kelp-headless cert setup" into a temporary NSS database.
#   launch_headless_test.py <kelp-headless>
import http.client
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
O_CLOEXEC = 0o2000000


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def wait_until(what, check, seconds=60):
    until = time.time() + seconds
    while time.time() < until:
        got = check()
        if got:
            return got
        time.sleep(0.05)
    raise AssertionError('timed out: ' + what)


def check(what, got, want):
    if got != want:
        raise AssertionError(f'{what}: got {got!r}, want {want!r}')


def descriptors(pid):
    """The process's open descriptors: {number: what it names}."""
    folder = f'/proc/{pid}/fd'
    out = {}
    for name in os.listdir(folder):
        try:
            out[int(name)] = os.readlink(os.path.join(folder, name))
        except FileNotFoundError:
            pass  # closed while it was read
    return out


def fd_flags(pid, fd):
    with open(f'/proc/{pid}/fdinfo/{fd}') as f:
        for line in f:
            if line.startswith('flags:'):
                return int(line.split()[1], 8)
    return 0


class Kelp:
    def __init__(self, root):
        self.root = root
        self.config, self.data, self.home, self.share = (os.path.join(root, n) for n in ('config', 'data', 'home', 'share'))
        for d in (self.config, self.data, self.home, os.path.join(self.share, 'applications')):
            os.makedirs(d, exist_ok=True)
        self.choose_ports()
        self.env = dict(os.environ, KELP_CONFIG_DIR=self.config, KELP_DATA_DIR=self.data, HOME=self.home,
                        XDG_DATA_HOME=self.share, XDG_DATA_DIRS=os.path.join(root, 'none'))
        self.proc = None
        self.lines = []

    def choose_ports(self):
        path = os.path.join(self.config, 'config.yaml')
        old = (self.port, self.admin_port, self.listen_port) if os.path.exists(path) else None
        self.port, self.admin_port, self.listen_port = free_port(), free_port(), free_port()
        if old:
            # Kelp has written the file since (cert setup): only the ports change.
            with open(path) as f:
                text = f.read()
            for was, now in zip(old, (self.port, self.admin_port, self.listen_port)):
                text = re.sub(rf'(\bport: ){was}\b', rf'\g<1>{now}', text)
            with open(path, 'w') as f:
                f.write(text)
            return
        with open(path, 'w') as f:
            f.write(f'proxy:\n  port: {self.port}\nadmin:\n  port: {self.admin_port}\nvault:\n  key_storage: file\n'
                    f'network:\n  outbound_proxy: none\ninterception:\n  port: {self.listen_port}\n')

    def first_start(self):
        """Starts on free ports. A port found free can be taken by another suite's connection
        before Kelp binds it: then other free ports are chosen and Kelp starts again."""
        for _ in range(5):
            try:
                return self.start()
            except AssertionError as e:
                if 'Address already in use' not in str(e):
                    raise
                self.stop()
                self.choose_ports()
        return self.start()

    def command(self, *args):
        r = subprocess.run([BINARY, *args], env=self.env, capture_output=True, text=True, timeout=60)
        if r.returncode != 0:
            raise AssertionError(f'kelp-headless {" ".join(args)}: {r.returncode} {r.stdout} {r.stderr}')
        return r.stdout

    def start(self):
        self.lines = []
        self.proc = subprocess.Popen([BINARY], env=self.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        threading.Thread(target=self._read, args=(self.proc, self.lines), daemon=True).start()
        for what, text in (('the admin API', f'admin API listening on http://127.0.0.1:{self.admin_port}'),
                           ('the interception listener', f'desktop interception listening port={self.listen_port}')):
            wait_until(what, lambda: self.logged(text))

    @staticmethod
    def _read(proc, lines):
        for line in proc.stdout:
            lines.append(line)

    def logged(self, text):
        if self.proc.poll() is not None:
            raise AssertionError('kelp-headless ended: ' + ''.join(self.lines[-30:]))
        if any('could not bind' in l for l in self.lines):
            raise AssertionError('a listener of kelp-headless could not bind: ' + ''.join(self.lines[-30:]))
        return any(text in l for l in self.lines)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
        return self.proc.wait(timeout=30)

    def api(self, method, path):
        token = self.command('token').strip()
        c = http.client.HTTPConnection('127.0.0.1', self.admin_port, timeout=60)
        c.request(method, path, headers={'Host': f'127.0.0.1:{self.admin_port}', 'Authorization': 'Bearer ' + token})
        r = c.getresponse()
        out = r.status, r.read()
        c.close()
        return out


def healthz(port):
    c = http.client.HTTPConnection('127.0.0.1', port, timeout=60)
    c.request('GET', '/healthz', headers={'Host': f'127.0.0.1:{port}'})
    status = c.getresponse().status
    c.close()
    return status


def main():
    with tempfile.TemporaryDirectory() as root:
        kelp = Kelp(os.path.join(root, 'kelp'))
        # The stand-in app: it writes down its process id and becomes a plain sleeper, holding
        # only what it was started with.
        app = os.path.join(root, 'bin', 'claude-desktop')
        pid_file = os.path.join(root, 'app.pid')
        os.makedirs(os.path.dirname(app))
        with open(app, 'w') as f:
            f.write(f'#!/bin/sh\necho $$ > "{pid_file}.tmp"\nmv "{pid_file}.tmp" "{pid_file}"\nexec sleep 600\n')
        os.chmod(app, 0o700)
        with open(os.path.join(kelp.share, 'applications', 'claude.desktop'), 'w') as f:
            f.write(f'[Desktop Entry]\nType=Application\nName=Claude\nExec={app} %U\n')
        kelp.command('cert', 'setup')
        app_pid = None
        kelp.first_start()
        try:
            own = descriptors(kelp.proc.pid)
            inherited = [(fd, what) for fd, what in own.items() if fd > 2 and not fd_flags(kelp.proc.pid, fd) & O_CLOEXEC]
            check('descriptors of kelp-headless a started program would inherit', inherited, [])

            status, body = kelp.api('POST', '/api/interception/open')
            check('open through the admin API', (status, json.loads(body)['installed']), (200, True))
            wait_until('the app started', lambda: os.path.exists(pid_file))
            app_pid = int(open(pid_file).read())
            wait_until('the app became the sleeper', lambda: os.readlink(f'/proc/{app_pid}/exe').endswith('/sleep'))
            held = descriptors(app_pid)
            check('descriptors of the app', sorted(held), [0, 1, 2])
            kelp_sockets = {what for what in descriptors(kelp.proc.pid).values() if what.startswith('socket:')}
            check("Kelp's sockets the app holds", kelp_sockets & set(held.values()), set())

            # Stopped while the app runs, Kelp starts again on the same ports at once.
            check('exit status', kelp.stop(), 0)
            for port in (kelp.port, kelp.admin_port, kelp.listen_port):
                try:
                    socket.create_connection(('127.0.0.1', port), timeout=10).close()
                    raise AssertionError(f'127.0.0.1:{port} still takes connections after the stop')
                except ConnectionRefusedError:
                    pass
            kelp.start()
            check('the gateway after the restart', healthz(kelp.port), 200)
            check('the admin API after the restart', kelp.api('GET', '/api/status')[0], 200)
            check('the app still runs', os.path.exists(f'/proc/{app_pid}'), True)
        except BaseException:
            sys.stderr.write(''.join(kelp.lines[-60:]))
            raise
        finally:
            if app_pid:
                os.kill(app_pid, signal.SIGKILL)
            kelp.stop()
        if any('Sanitizer' in l for l in kelp.lines):
            raise AssertionError('kelp-headless: ' + ''.join(kelp.lines))
    print('ok')


if __name__ == '__main__':
    main()
