#!/usr/bin/python3
"""The desktop app `kelp` for real: GTK and WebKitGTK under a private X server (Xvfb, started
here), driven with xdotool and X client messages, with screenshots taken by ImageMagick's
`import` into $KELP_SCREENSHOTS. Each case runs kelp in throwaway HOME, XDG and Kelp folders, on
a free gateway port, with outbound traffic sent to a closed local port so nothing leaves the
machine. A stand-in StatusNotifier watcher on a private session bus plays the tray host.

Usage: desktop_shell_test.py path/to/kelp
"""
import contextlib
import http.client
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import textwrap
import threading
import traceback
import time

KELP = os.path.abspath(sys.argv[1])
SHOTS = os.environ.get('KELP_SCREENSHOTS') or tempfile.mkdtemp(prefix='kelp-shots-')
BUILT_UI = os.environ.get('KELP_UI_BUILT', '')
os.makedirs(SHOTS, exist_ok=True)

FAILURES = []
PASSED = []
STARTED = []  # every kelp process a case started, ended with the case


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


class Display:
    """A private X server for the whole run."""

    def __init__(self):
        r, w = os.pipe()
        self.proc = subprocess.Popen(['Xvfb', '-displayfd', str(w), '-screen', '0', '1280x900x24', '-nolisten', 'tcp'],
                                     pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        number = b''
        while not number.endswith(b'\n'):
            chunk = os.read(r, 16)
            if not chunk:
                raise AssertionError('Xvfb did not start')
            number += chunk
        os.close(r)
        self.name = ':' + number.decode().strip()
        # No key repeats: under load xdotool's press and release can lie further apart than the
        # repeat delay, and a repeated Escape would land in the next dialog and cancel it.
        from Xlib import X, display
        d = display.Display(self.name)
        d.change_keyboard_control(auto_repeat_mode=X.AutoRepeatModeOff)
        d.sync()
        d.close()

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


DISPLAY = None


def xdo(*args, check=False):
    p = subprocess.run(['xdotool', *args], env={**os.environ, 'DISPLAY': DISPLAY.name}, capture_output=True, text=True)
    if check and p.returncode != 0:
        raise AssertionError(f'xdotool {args}: {p.stderr}')
    return p


def visible_windows(name):
    p = xdo('search', '--onlyvisible', '--name', name)
    return [w for w in p.stdout.split() if w]


def screenshot(name):
    path = os.path.join(SHOTS, name + '.png')
    subprocess.run(['import', '-window', 'root', path], env={**os.environ, 'DISPLAY': DISPLAY.name}, check=True)
    return path


def darkest(x, y, width, height):
    """The darkest grey (0 black .. 1 white) in that part of the screen."""
    with tempfile.NamedTemporaryFile(suffix='.png') as f:
        subprocess.run(['import', '-window', 'root', '-crop', f'{width}x{height}+{x}+{y}', f.name],
                       env={**os.environ, 'DISPLAY': DISPLAY.name}, check=True)
        p = subprocess.run(['convert', f.name, '-colorspace', 'Gray', '-format', '%[fx:minima]', 'info:'],
                           capture_output=True, text=True, check=True)
    return float(p.stdout)


def painted_by_the_panel(theme_path, name, sheet=None):
    """Whether a tray host that looks the icon `name` up in `theme_path` (as GTK-based hosts and
    GNOME's do) gets a symbolic icon, which it paints in its panel's text colour: white on a dark
    panel, near black on a light one. With `sheet`, the icon as painted on both panels is kept
    there (a PNG)."""
    import gi
    gi.require_version('Gtk', '3.0')
    gi.require_version('Gdk', '3.0')
    from gi.repository import Gdk, GdkPixbuf, Gtk
    theme = Gtk.IconTheme.new()
    theme.set_search_path([theme_path])
    info = theme.lookup_icon(name, 32, Gtk.IconLookupFlags.FORCE_SIZE)
    if not info or not info.is_symbolic():
        return False
    drawn = []
    for panel, text in (('#1e1e1e', '#ffffff'), ('#f6f5f4', '#2e3436')):
        fg = Gdk.RGBA()
        fg.parse(text)
        icon, _ = info.load_symbolic(fg, fg, fg, fg)
        pixels, n, stride = icon.get_pixels(), icon.get_n_channels(), icon.get_rowstride()
        want = [int(text[i:i + 2], 16) for i in (1, 3, 5)]
        opaque = 0
        for y in range(icon.get_height()):
            for x in range(icon.get_width()):
                at = y * stride + x * n
                if pixels[at + 3] >= 128:
                    opaque += 1
                    if any(abs(pixels[at + c] - want[c]) > 8 for c in range(3)):
                        return False
        if opaque < 100:  # a picture, not a speck
            return False
        drawn.append((panel, icon))
    if sheet:
        canvas = GdkPixbuf.Pixbuf.new(GdkPixbuf.Colorspace.RGB, True, 8, 48 * len(drawn), 48)
        for i, (panel, icon) in enumerate(drawn):
            canvas.new_subpixbuf(48 * i, 0, 48, 48).fill((int(panel[1:], 16) << 8) | 0xff)
            icon.composite(canvas, 48 * i + 8, 8, 32, 32, 48 * i + 8, 8, 1, 1, GdkPixbuf.InterpType.NEAREST, 255)
        canvas.savev(sheet, 'png', [], [])
    return True


def wait_page_drawn():
    """Waits until the main window's page has drawn its text (dark on the light page)."""
    wid = wait_until('the window', lambda: visible_windows('^Kelp$'), 60)[0]
    x, y = [int(v) for v in xdo('getwindowgeometry', wid).stdout.split('Position: ')[1].split(' ')[0].split(',')]
    wait_until('the page drawn', lambda: darkest(x + 20, y + 20, 400, 300) < 0.3, 120)


def close_window(wid):
    """What a window manager sends for the window's close button."""
    from Xlib import X, display, protocol
    d = display.Display(DISPLAY.name)
    w = d.create_resource_object('window', int(wid))
    protocols = d.intern_atom('WM_PROTOCOLS')
    delete = d.intern_atom('WM_DELETE_WINDOW')
    w.send_event(protocol.event.ClientMessage(window=w, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0])),
                 event_mask=X.NoEventMask)
    # A round trip, not just a flush: the X server drops the requests it has not read yet from a
    # client that hung up, and on a loaded machine it reads them only after this process closed.
    d.sync()
    d.close()


def close_main(gone_check=None, name='^Kelp$'):
    """Presses the close button of the window(s) called `name` (the main window unless told) once,
    and waits for it to close: a close the window got and ignored is a fault."""
    for wid in visible_windows(name):
        close_window(wid)
    return wait_until('the window closes', gone_check or (lambda: not visible_windows(name)), 60)


WATCHER = textwrap.dedent('''
    import sys
    from gi.repository import Gio, GLib
    XML = """<node><interface name="org.kde.StatusNotifierWatcher">
      <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
      <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
      <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
      <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
      <property name="ProtocolVersion" type="i" access="read"/>
      <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
      <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
      <signal name="StatusNotifierHostRegistered"/>
    </interface></node>"""
    items = []
    def call(conn, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            item = params.unpack()[0]
            items.append(item)
            print("registered " + sender + " " + item, flush=True)
            conn.emit_signal(None, path, iface, "StatusNotifierItemRegistered", GLib.Variant("(s)", (item,)))
        invocation.return_value(None)
    def prop(conn, sender, path, iface, name):
        return {"RegisteredStatusNotifierItems": GLib.Variant("as", items),
                "IsStatusNotifierHostRegistered": GLib.Variant("b", True),
                "ProtocolVersion": GLib.Variant("i", 0)}[name]
    def on_bus(conn, name):
        info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
        conn.register_object("/StatusNotifierWatcher", info, call, prop, None)
    Gio.bus_own_name(Gio.BusType.SESSION, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE,
                     on_bus, lambda c, n: print("ready", flush=True), None)
    GLib.MainLoop().run()
''')


class TrayHost:
    """A private session bus with a stand-in StatusNotifier watcher on it (or none: a desktop
    without a tray host, as stock GNOME)."""

    def __init__(self, folder, watcher=True):
        conf = os.path.join(folder, 'bus.conf')
        with open(conf, 'w') as f:
            f.write(f'''<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:dir={folder}</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>''')
        self.bus = subprocess.Popen(['dbus-daemon', '--config-file=' + conf, '--nofork', '--print-address=1'],
                                    stdout=subprocess.PIPE, text=True)
        self.address = self.bus.stdout.readline().strip()
        self.senders = []
        self.items = []
        self.watcher = None
        if watcher:
            env = {**os.environ, 'DBUS_SESSION_BUS_ADDRESS': self.address}
            self.watcher = subprocess.Popen(['/usr/bin/python3', '-c', WATCHER], env=env, stdout=subprocess.PIPE, text=True)
            assert self.watcher.stdout.readline().strip() == 'ready'
            threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.watcher.stdout:
            if line.startswith('registered '):
                self.items.append(line.split()[1:3])
                self.senders.append(line.split()[1])

    def item(self, sender, path):
        """The tray item's title and icon, and its menu's entries by label, over the bus."""
        from gi.repository import Gio, GLib
        bus = Gio.DBusConnection.new_for_address_sync(
            self.address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)

        def call(obj, iface, method, args, reply):
            return bus.call_sync(sender, obj, iface, method, args, GLib.VariantType(reply), Gio.DBusCallFlags.NONE, 30000, None).unpack()

        props = {p: call(path, 'org.freedesktop.DBus.Properties', 'Get', GLib.Variant('(ss)', ('org.kde.StatusNotifierItem', p)), '(v)')[0]
                 for p in ('Title', 'IconName', 'Menu')}
        menu = props['Menu']
        _, layout = call(menu, 'com.canonical.dbusmenu', 'GetLayout', GLib.Variant('(iias)', (0, -1, [])), '(u(ia{sv}av))')
        entries = {}
        for child in layout[2]:
            ident, p, _ = child
            if 'label' in p:
                entries[p['label']] = (ident, p.get('enabled', True), p.get('toggle-state', -1))
        bus.close_sync(None)
        return props['Title'], props['IconName'], entries

    def icon(self, sender, path):
        """The tray item's icon name and the folder it names for its icons (its icon theme path)."""
        from gi.repository import Gio, GLib
        bus = Gio.DBusConnection.new_for_address_sync(
            self.address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
        got = [bus.call_sync(sender, path, 'org.freedesktop.DBus.Properties', 'Get',
                             GLib.Variant('(ss)', ('org.kde.StatusNotifierItem', p)), GLib.VariantType('(v)'),
                             Gio.DBusCallFlags.NONE, 30000, None).unpack()[0] for p in ('IconName', 'IconThemePath')]
        bus.close_sync(None)
        return tuple(got)

    def stop_watcher(self):
        """The tray host goes away (its bus name with it); the bus stays."""
        self.watcher.terminate()
        self.watcher.wait()
        self.watcher = None

    def click(self, sender, path, ident):
        from gi.repository import Gio, GLib
        bus = Gio.DBusConnection.new_for_address_sync(
            self.address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
        menu = bus.call_sync(sender, path, 'org.freedesktop.DBus.Properties', 'Get',
                             GLib.Variant('(ss)', ('org.kde.StatusNotifierItem', 'Menu')), GLib.VariantType('(v)'),
                             Gio.DBusCallFlags.NONE, 30000, None).unpack()[0]
        bus.call_sync(sender, menu, 'com.canonical.dbusmenu', 'Event',
                      GLib.Variant('(isvu)', (ident, 'clicked', GLib.Variant('s', ''), 0)), None, Gio.DBusCallFlags.NONE, 30000, None)
        bus.close_sync(None)

    def registered(self, before=0):
        """Waits for an item registered by a bus client other than the first `before` ones."""
        seen = self.senders[:before]
        return wait_until('an item registered with the tray host',
                          lambda: [s for s in self.senders if s not in seen], 60)

    def stop(self):
        for p in (self.watcher, self.bus):
            if p:
                p.terminate()
                p.wait()


@contextlib.contextmanager
def tray_host(folder, watcher=True, name='bus'):
    """A TrayHost in `folder`, stopped when the block ends."""
    bus_dir = os.path.join(folder, name)
    os.makedirs(bus_dir)
    host = TrayHost(bus_dir, watcher)
    try:
        yield host
    finally:
        host.stop()


class Kelp:
    """One start of kelp in its own folders (kept across restarts of the same case)."""

    def __init__(self, folder, config='', ui_dir=None, bus=None, browser=None, program=KELP):
        self.folder = folder
        self.program = program
        self.port = free_port()
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(('XDG_', 'DBUS_', 'KELP_', 'BROWSER'))}
        home = os.path.join(folder, 'home')
        run = os.path.join(folder, 'run')
        os.makedirs(run, mode=0o700, exist_ok=True)
        self.env.update({
            'HOME': home, 'XDG_RUNTIME_DIR': run, 'XDG_CONFIG_HOME': os.path.join(home, '.config'),
            'XDG_DATA_HOME': os.path.join(home, '.local', 'share'), 'XDG_CACHE_HOME': os.path.join(home, '.cache'),
            'KELP_CONFIG_DIR': os.path.join(folder, 'config'), 'KELP_DATA_DIR': os.path.join(folder, 'data'),
            'KELP_POLICY_FILE': os.path.join(folder, 'policy.yaml'),
            'DISPLAY': DISPLAY.name, 'KELP_LOG': os.environ.get('KELP_LOG', 'info'),
            # Nothing leaves the machine: provider checks and downloads meet a closed port.
            'HTTPS_PROXY': 'http://127.0.0.1:9', 'https_proxy': 'http://127.0.0.1:9', 'NO_PROXY': '127.0.0.1,localhost',
            'WEBKIT_DISABLE_COMPOSITING_MODE': '1',
        })
        if ui_dir:
            self.env['KELP_UI_DIR'] = ui_dir
        if bus:
            self.env['DBUS_SESSION_BUS_ADDRESS'] = bus
        else:
            self.env['DBUS_SESSION_BUS_ADDRESS'] = 'unix:path=' + os.path.join(folder, 'no-bus')
        if browser:
            # The desktop's https handler, which xdg-open asks under a display ($BROWSER without one).
            self.env['BROWSER'] = browser
            apps = os.path.join(self.env['XDG_DATA_HOME'], 'applications')
            os.makedirs(apps, exist_ok=True)
            with open(os.path.join(apps, 'recording-browser.desktop'), 'w') as f:
                f.write(f'[Desktop Entry]\nType=Application\nName=Recording browser\nExec={browser} %u\n'
                        'MimeType=x-scheme-handler/https;\n')
            os.makedirs(self.env['XDG_CONFIG_HOME'], exist_ok=True)
            with open(os.path.join(self.env['XDG_CONFIG_HOME'], 'mimeapps.list'), 'w') as f:
                f.write('[Default Applications]\nx-scheme-handler/https=recording-browser.desktop\n')
        os.makedirs(self.env['KELP_CONFIG_DIR'], exist_ok=True)
        self.config_file = os.path.join(self.env['KELP_CONFIG_DIR'], 'config.yaml')
        with open(self.config_file, 'w') as f:
            f.write(config or f'vault:\n  key_storage: file\nproxy:\n  port: {self.port}\n')
        self.proc = None
        self.out_path = None

    def start(self, *args, name='kelp'):
        self.out_path = os.path.join(self.folder, name + '.out')
        self.out = open(self.out_path, 'w')
        self.started = time.time()
        self.proc = subprocess.Popen([self.program, *args], env=self.env, stdout=self.out, stderr=subprocess.STDOUT)
        STARTED.append(self.proc)
        return self

    def output(self):
        with open(self.out_path, errors='replace') as f:
            return f.read()

    def wait_output(self, text, seconds=60):
        return wait_until(f'"{text}" in the output of kelp', lambda: text in self.output(), seconds)

    def wait_page(self, text, stall=90):
        """Waits for the test page to print `text` for as long as it keeps printing: a loaded
        machine makes the page slow, and only a page that stops answering (no line of its own for
        `stall` seconds) fails."""
        seen, since = -1, time.time()
        while True:
            out = self.output()
            if text in out:
                return
            lines = out.count('KELP-TEST ')
            if lines != seen:
                seen, since = lines, time.time()
            elif time.time() - since > stall:
                raise AssertionError(f'timed out: "{text}" in the output of kelp; the page stopped after {seen} lines')
            time.sleep(0.1)

    def run_again(self, *args, timeout=60):
        t = time.time()
        p = subprocess.run([self.program, *args], env=self.env, capture_output=True, timeout=timeout)
        return p, time.time() - t

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()
        return self.proc.returncode

    def autostart(self):
        path = os.path.join(self.env['XDG_CONFIG_HOME'], 'autostart', 'com.kelp.app.desktop')
        return open(path).read() if os.path.exists(path) else None


def case(fn):
    def run():
        folder = tempfile.mkdtemp(prefix='kelp-shell-')
        try:
            fn(folder)
            PASSED.append(fn.__name__)
            print('ok', fn.__name__, flush=True)
        except Exception as e:  # noqa: BLE001 - every failure is reported with its case
            FAILURES.append(fn.__name__)
            print('FAIL', fn.__name__, repr(e), flush=True)
            traceback.print_exc()
            for name in sorted(os.listdir(folder)):
                if name.endswith('.out'):
                    print(f'--- {name}\n' + open(os.path.join(folder, name), errors='replace').read()[-4000:])
        finally:
            while STARTED:
                p = STARTED.pop()
                if p.poll() is None:
                    p.kill()
                    p.wait()
            shutil.rmtree(folder, ignore_errors=True)
    run.__name__ = fn.__name__
    return run


# The page that calls every command through the bridge and prints each answer on the console.
COMMANDS = [
    ['get_status', {}], ['set_running', {'running': False}], ['set_running', {'running': True}], ['get_config', {}],
    ['patch_config', {'patch': {'behavior': {'mode': 'audit'}}}], ['get_rules', {}], ['put_rules', {'rules': {}}],
    ['import_rules', {'yaml': 'version: 1\n', 'replace': False}], ['export_rules', {}],
    ['import_dictionary', {'req': {'text': 'Ann Smith\n', 'format': 'text', 'type': 'NAME'}}],
    ['test_rules', {'req': {'text': 'mail ann@example.com'}}], ['list_activity', {'filter': {}}],
    ['export_activity_csv', {'filter': {}}], ['recent_matches', {}], ['clear_vault', {}], ['export_diagnostics', {}],
    ['verify_provider', {'req': {'provider': 'openai', 'api_key': 'sk-test'}}], ['get_ner', {}], ['ner_download', {}],
    ['ner_remove', {}], ['get_docs', {}], ['docs_download', {}], ['docs_remove', {}], ['docs_read', {'req': {'data': 'aGVsbG8='}}],
    ['interception_status', {}], ['interception_setup', {}], ['interception_open', {}], ['interception_open_normal', {}],
    ['interception_open_chatgpt', {}], ['interception_open_chatgpt_normal', {}], ['interception_uninstall', {}],
    ['reveal_captures', {}], ['open_link', {'url': 'https://example.com/kelp?from=test'}],
    ['Get_status', {}], ['list_activity', {}], ['set_running', {'running': 'no'}],
]
DIALOGS = [['pick_file', {'title': 'Choose a CA certificate (PEM)'}], ['save_text_file', {'name': 'rules.yaml', 'contents': 'a'}]]

PAGE = '''<!doctype html><html><head><meta charset="utf-8"><title>Kelp test page</title>
<style>body{font:16px sans-serif;margin:24px} li{white-space:nowrap;overflow:hidden}</style></head>
<body><h1 id="state">calling</h1><ol id="list"></ol><script>
const say = (kind, obj) => console.log("KELP-TEST " + kind + " " + JSON.stringify(obj));
const show = (text) => { const li = document.createElement("li"); li.textContent = text; document.getElementById("list").appendChild(li); };
const calls = %s;
// Last, a 10 MiB text, made here: written into the page, it made the page slow to load.
calls.push(["test_rules", {req: {text: "x".repeat(10 << 20)}}]);
const dialogs = %s;
async function call(cmd, args) {
  const started = performance.now();
  try {
    const value = await window.__KELP_IPC__.invoke(cmd, args);
    const text = JSON.stringify(value === undefined ? null : value);
    say("reply", {cmd, ok: true, value: text.length > 100000 ? "(long)" : value, ms: performance.now() - started});
    show(cmd + " ok " + text.slice(0, 80));
  } catch (e) {
    say("reply", {cmd, ok: false, error: e, type: typeof e});
    show(cmd + " refused: " + String(e).slice(0, 80));
  }
}
window.__KELP_IPC__.listen("status", (s) => say("event", {name: "status", running: s.running, mode: s.mode}));
(async () => {
  say("bridge", {type: typeof window.__KELP_IPC__, href: location.href});
  for (const [cmd, args] of calls) await call(cmd, args);
  const times = [];
  for (let i = 0; i < 200; i++) { const t = performance.now(); await window.__KELP_IPC__.invoke("get_status", {}); times.push(performance.now() - t); }
  times.sort((a, b) => a - b);
  say("roundtrip", {p50: times[100], p95: times[190]});
  say("calls-done", {});
  for (const [cmd, args] of dialogs) { say("dialog", {cmd}); await call(cmd, args); }
  window.open("https://example.com/popup");
  location.href = "https://example.com/elsewhere";
  setTimeout(() => { say("still", {href: location.href}); document.getElementById("state").textContent = "done"; }, 1500);
})();
</script></body></html>'''


def replies(kelp, kind='reply'):
    out = []
    for line in kelp.output().splitlines():
        at = line.find('KELP-TEST ' + kind + ' ')
        if at >= 0:
            out.append(json.loads(line[at + len('KELP-TEST ' + kind + ' '):]))
    return out


def dismiss_dialog(k, name):
    """Cancels the file dialog of command `name` (Escape in it) and waits for the command's answer.
    A key pressed before the dialog took the focus goes nowhere: while the dialog stays open, it
    is pressed again (never once the dialog is gone, where it could reach the next one)."""
    answered = lambda: [r for r in replies(k) if r['cmd'] == name]  # noqa: E731
    wid = wait_until('a file dialog', lambda: [w for w in visible_windows('.') if w not in MAIN_WINDOWS], 60)[0]
    for _ in range(5):
        xdo('windowfocus', '--sync', wid)
        xdo('key', '--window', wid, 'Escape')
        try:
            wait_until(f'the dialog of {name} closes', lambda: answered() or wid not in visible_windows('.'), 10)
            break
        except AssertionError:
            continue
    return wait_until(f'the answer of {name}', answered, 60)


MAIN_WINDOWS = []


def cloexec(pid, fd):
    try:
        with open(f'/proc/{pid}/fdinfo/{fd}') as f:
            return any(l.startswith('flags:') and int(l.split()[1], 8) & 0o2000000 for l in f)
    except FileNotFoundError:
        return True  # closed meanwhile


def gateway_answers(k):
    """The gateway answers its health check and an API call (refused upstream: nothing leaves)."""
    c = http.client.HTTPConnection('127.0.0.1', k.port, timeout=60)
    c.request('GET', '/healthz', headers={'Host': f'127.0.0.1:{k.port}'})
    r = c.getresponse()
    assert r.status == 200, r.status
    r.read()
    body = json.dumps({'model': 'gpt-4o-mini', 'messages': [{'role': 'user', 'content': 'hi'}]})
    c.request('POST', '/openai/v1/chat/completions', body=body,
              headers={'Host': f'127.0.0.1:{k.port}', 'Content-Type': 'application/json', 'Authorization': 'Bearer sk-test'})
    r = c.getresponse()
    answer = r.read()
    assert r.status >= 400 and b'error' in answer, (r.status, answer)
    c.close()


@case
def bridge_calls_every_command(folder):
    ui = os.path.join(folder, 'ui')
    os.makedirs(ui)
    with open(os.path.join(ui, 'index.html'), 'w') as f:
        f.write(PAGE % (json.dumps(COMMANDS), json.dumps(DIALOGS)))
    opened = os.path.join(folder, 'opened.txt')
    browser = os.path.join(folder, 'browser.sh')
    with open(browser, 'w') as f:
        f.write(f'#!/bin/sh\nls -l /proc/$$/fd > {opened}.fds\nprintf "%s\\n" "$@" >> {opened}\n')
    os.chmod(browser, 0o755)
    k = Kelp(folder, ui_dir=ui, browser=browser).start()
    k.wait_output('KELP-TEST bridge', 180)  # the start, slow on a loaded machine
    k.wait_page('KELP-TEST calls-done')
    got = {}
    for r in replies(k):
        got.setdefault(r['cmd'], []).append(r)
    missing = [c for c, _ in COMMANDS if c not in got]
    assert not missing, missing
    assert got['get_status'][0]['ok'], got['get_status']
    assert got['clear_vault'][0]['ok'] and got['clear_vault'][0]['value'] is None, got['clear_vault']
    assert got['set_running'][0]['value']['running'] is False and got['set_running'][1]['value']['running'] is True
    assert got['patch_config'][0]['value']['settings']['behavior']['mode'] == 'audit', got['patch_config']
    assert got['open_link'][0] == {'cmd': 'open_link', 'ok': True, 'value': None, 'ms': got['open_link'][0]['ms']}, got['open_link']
    assert 'mode: audit' in open(k.config_file).read()
    assert '[EMAIL_1]' in json.dumps(got['test_rules'][0]), got['test_rules'][0]
    assert got['Get_status'][0]['error'] == 'Command Get_status not found'
    assert got['list_activity'][1]['error'] == ('invalid args `filter` for command `list_activity`: '
                                               'command list_activity missing required key filter')
    assert got['set_running'][2]['error'].startswith('invalid args `running` for command `set_running`: invalid type')
    assert len(got['test_rules']) == 2  # the 10 MiB text was answered too
    for r in replies(k):
        assert r['ok'] or r['type'] == 'string', r  # every refusal is a text the window can show
    wait_until('the link reached the browser', lambda: os.path.exists(opened), 10)
    # No socket of kelp's reaches a program it starts: the browser the opener started holds none,
    # and every socket of kelp is close-on-exec (a library's own files may not be, but kelp's
    # launches pass nothing beyond the standard streams).
    held = [line.split(' -> ')[1] for line in open(opened + '.fds') if ' -> ' in line and int(line.split(' -> ')[0].split()[-1]) > 2]
    assert not [h for h in held if h.startswith('socket:')], held
    inherited = [fd for fd in os.listdir(f'/proc/{k.proc.pid}/fd') if int(fd) > 2 and not cloexec(k.proc.pid, fd)]
    sockets = [(fd, what) for fd in inherited if (what := os.readlink(f'/proc/{k.proc.pid}/fd/{fd}')).startswith('socket:')]
    assert not sockets, sockets
    assert 'https://example.com/kelp?from=test\n' in open(opened).read(), open(opened).read()
    events = replies(k, 'event')
    assert events and events[0]['name'] == 'status', events
    MAIN_WINDOWS[:] = visible_windows('^Kelp$')
    for name, _ in DIALOGS:
        k.wait_output('KELP-TEST dialog {"cmd":"' + name + '"}')
        time.sleep(1)
        screenshot(name + '-dialog')
        # While the dialog is open the gateway goes on serving.
        wait_until('a file dialog', lambda: [w for w in visible_windows('.') if w not in MAIN_WINDOWS], 60)
        gateway_answers(k)
        dismiss_dialog(k, name)
    k.wait_output('KELP-TEST still')
    screenshot('bridge-test-page')
    assert replies(k)[-2] == {'cmd': 'pick_file', 'ok': True, 'value': None, 'ms': replies(k)[-2]['ms']}
    assert replies(k)[-1]['cmd'] == 'save_text_file' and replies(k)[-1]['value'] is False
    # The page stayed where it was, and no window opened.
    assert replies(k, 'still')[0]['href'] == 'kelp://app/', replies(k, 'still')
    assert len(visible_windows('.')) == len(MAIN_WINDOWS)
    rt = replies(k, 'roundtrip')[0]
    print(f'figure: get_status round trip through the bridge p50 {rt["p50"]:.2f} ms, p95 {rt["p95"]:.2f} ms')
    # The figure is reported; the bound only catches a bridge gone slow (a loaded machine adds noise).
    assert rt['p95'] < 1000, rt
    assert k.stop() == 0


@case
def hidden_start_then_second_start_shows_the_window(folder):
    with tray_host(folder) as host:
        hidden_start_then_second_start(folder, host)


def hidden_start_then_second_start(folder, host):
    k = Kelp(folder, bus=host.address).start('--hidden')
    k.wait_output('proxy listening')
    k.wait_output('tray host connected')
    assert not visible_windows('^Kelp$')
    screenshot('hidden-start')
    # The times are figures; the bound only catches a second start that hangs.
    p, took = k.run_again()
    print(f'figure: second start (window hidden) ended after {took:.2f} s')
    assert p.returncode == 0 and took < 15, (p, took)
    wait_until('the first window shows', lambda: visible_windows('^Kelp$'), 60)
    p, took = k.run_again('--hidden')
    print(f'figure: second start (window shown) ended after {took:.2f} s')
    assert p.returncode == 0 and took < 15, (p, took)
    assert k.proc.poll() is None
    assert 'proxy listening' not in p.stdout.decode() + p.stderr.decode()
    # The login item starts kelp hidden.
    entry = k.autostart()
    assert entry and f'\nExec={KELP} --hidden\n' in entry, entry
    xdo('key', '--window', visible_windows('^Kelp$')[0], 'ctrl+q')
    wait_until('Ctrl+Q ends kelp', lambda: k.proc.poll() is not None, 30)
    assert k.proc.returncode == 0
    k.stop()


@case
def hidden_start_needs_a_tray_to_stay_hidden(folder):
    """The login item's start (--hidden) hides the window only while a tray host shows the icon:
    with none on the session bus (stock GNOME has none) the window is shown; with one, it stays
    hidden until that host goes away or the icon is turned off, and then it is shown."""
    with tray_host(folder, watcher=False) as bare:
        k = Kelp(os.path.join(folder, 'a'), bus=bare.address).start('--hidden')
        k.wait_output('tray host gone')
        wait_until('the window, with no tray host', lambda: visible_windows('^Kelp$'), 60)
        k.wait_output("no tray shows Kelp's icon, so its window is shown")
        wait_page_drawn()
        screenshot('hidden-start-without-a-tray')
        assert k.stop() == 0
    with tray_host(folder, name='host') as host:
        # The icon turned off (here in the settings file) while the window is hidden: it is shown.
        k = Kelp(os.path.join(folder, 'c'), bus=host.address).start('--hidden')
        k.wait_output('tray host connected')
        k.wait_output('proxy listening')
        assert not visible_windows('^Kelp$')
        with open(k.config_file, 'a') as f:
            f.write('app:\n  show_tray_icon: false\n')
        wait_until('the window, once the icon is off', lambda: visible_windows('^Kelp$'), 60)
        assert k.stop() == 0
        wait_until('the window gone', lambda: not visible_windows('^Kelp$'), 60)
        # The host goes away while the window is hidden: it is shown.
        k = Kelp(os.path.join(folder, 'b'), bus=host.address).start('--hidden')
        k.wait_output('tray host connected')
        k.wait_output('proxy listening')
        assert not visible_windows('^Kelp$')
        host.stop_watcher()
        k.wait_output('tray host gone')
        wait_until('the window, once the tray host is gone', lambda: visible_windows('^Kelp$'), 60)
        assert k.proc.poll() is None
        # Without a host, closing the window ends Kelp: nothing would bring it back.
        time.sleep(1)
        close_main(lambda: k.proc.poll() is not None)
        assert k.proc.returncode == 0, k.proc.returncode
        k.out.close()


@case
def close_with_a_tray_host_hides_and_notices_once(folder):
    bus_dir = os.path.join(folder, 'bus')
    os.makedirs(bus_dir)
    host = TrayHost(bus_dir)
    try:
        k = Kelp(folder, bus=host.address).start()
        host.registered()
        sender, path = host.items[-1]
        # The tray as a host sees it: the status line as the title, its icon, the menu; a mode
        # chosen in the menu is saved and shown.
        title, icon, entries = wait_until('the tray shows the status', lambda: (lambda t: t if t[0].startswith('Redacting') else None)(host.item(sender, path)), 60)
        assert (title, icon) == ('Redacting · 0 values today', 'kelp-protecting-symbolic'), (title, icon)
        # The host finds the icon in the folder the item names, and paints it in the panel's colours.
        name, theme_path = host.icon(sender, path)
        assert painted_by_the_panel(theme_path, name), (name, theme_path)
        assert list(entries)[:3] == ['Redacting · 0 values today', 'Open Kelp', 'Mode'], entries
        assert entries['Redact'][2] == 1 and entries['Audit only'][2] == 0, entries
        host.click(sender, path, entries['Audit only'][0])
        wait_until('the mode saved', lambda: 'mode: audit' in open(k.config_file).read(), 30)
        title, icon, entries = wait_until('the tray follows', lambda: (lambda t: t if t[0].startswith('Audit') else None)(host.item(sender, path)), 30)
        assert (title, icon) == ('Audit only · 0 found today', 'kelp-watching-symbolic'), (title, icon)
        assert entries['Audit only'][2] == 1 and entries['Redact'][2] == 0, entries
        wait_until('the window', lambda: visible_windows('^Kelp$'), 60)
        time.sleep(1)
        close_main()
        notice = wait_until('the notice', lambda: visible_windows('^Kelp is still running$'), 60)
        screenshot('first-close-notice')
        assert k.proc.poll() is None
        marker = os.path.join(k.env['XDG_DATA_HOME'], 'com.kelp.app', 'close-notice-shown')
        assert os.path.exists(marker)
        assert notice
        close_main(name='^Kelp is still running$')
        # Shown again from the tray's "Open Kelp" (a second start does the same), closed again: no notice.
        k.run_again()
        wait_until('the window', lambda: visible_windows('^Kelp$'), 60)
        time.sleep(1)
        close_main()
        time.sleep(1)
        assert not visible_windows('^Kelp is still running$')
        assert k.stop() == 0
        # After a restart the marker holds it back.
        k.start(name='again')
        host.registered(len(host.senders))
        wait_until('the window', lambda: visible_windows('^Kelp$'), 60)
        time.sleep(1)
        close_main()
        time.sleep(1)
        assert not visible_windows('^Kelp is still running$')
        assert k.proc.poll() is None
        assert k.stop() == 0
    finally:
        host.stop()


TRAY_ICONS = ['kelp-protecting-symbolic', 'kelp-watching-symbolic', 'kelp-off-symbolic', 'kelp-error-symbolic']


@case
def installed_kelp_starts_and_quits_from_the_tray(folder):
    """kelp as `cmake --install` lays it out in a prefix: the program, its desktop entry and its
    icons where desktops look for them. Started from there, its tray item names the installed
    icons (each one painted in the panel's colours), its login item names the installed program,
    and "Quit Kelp" in the tray's menu ends it."""
    build = os.environ.get('KELP_BUILD_DIR')
    if not build:
        print('skip: the build folder is not known')
        return
    prefix = os.path.join(folder, 'prefix')
    # The build folder's list of installed files is the user's (the README removes them by it).
    manifest = os.path.join(build, 'install_manifest.txt')
    kept = open(manifest, 'rb').read() if os.path.exists(manifest) else None
    p = subprocess.run(['cmake', '--install', build, '--prefix', prefix], capture_output=True, text=True)
    if kept is None:
        os.remove(manifest)
    else:
        with open(manifest, 'wb') as f:
            f.write(kept)
    assert p.returncode == 0, p.stdout + p.stderr
    program = os.path.join(prefix, 'bin', 'kelp')
    assert os.access(program, os.X_OK), program
    with open(os.path.join(prefix, 'share', 'applications', 'kelp.desktop')) as f:
        entry = f.read()
    assert '\nExec=kelp\n' in entry and '\nIcon=com.kelp.app\n' in entry, entry
    if shutil.which('desktop-file-validate'):
        v = subprocess.run(['desktop-file-validate', os.path.join(prefix, 'share', 'applications', 'kelp.desktop')],
                           capture_output=True, text=True)
        assert v.returncode == 0, v.stdout + v.stderr
    assert os.path.isfile(os.path.join(prefix, 'share', 'icons', 'hicolor', 'scalable', 'apps', 'com.kelp.app.svg'))
    icons = os.path.join(prefix, 'share', 'kelp', 'icons')
    for name in TRAY_ICONS:
        assert painted_by_the_panel(icons, name), name
        assert os.path.isfile(os.path.join(prefix, 'share', 'icons', 'hicolor', 'symbolic', 'apps', name + '.svg')), name

    with tray_host(folder) as host:
        k = Kelp(folder, bus=host.address, program=program).start()
        host.registered()
        sender, path = host.items[-1]
        wait_until('the window', lambda: visible_windows('^Kelp$'), 60)
        name, theme_path = host.icon(sender, path)
        assert (name, theme_path) == ('kelp-protecting-symbolic', icons), (name, theme_path)
        assert painted_by_the_panel(theme_path, name, os.path.join(SHOTS, 'tray-icon-on-dark-and-light-panels.png'))
        k.wait_output('proxy listening')
        entry = k.autostart()
        assert entry and f'\nExec={program} --hidden\n' in entry, entry
        wait_page_drawn()  # the front-end built into the installed program
        screenshot('installed-kelp')
        _, _, entries = wait_until('the menu', lambda: (lambda t: t if 'Quit Kelp' in t[2] else None)(host.item(sender, path)), 30)
        host.click(sender, path, entries['Quit Kelp'][0])
        wait_until('"Quit Kelp" ends kelp', lambda: k.proc.poll() is not None, 30)
        assert k.proc.returncode == 0, k.proc.returncode
        assert 'exiting' in k.output()
        k.out.close()


@case
def a_hidden_window_gets_the_status_when_shown(folder):
    """Status events wait while the window is hidden (each would wake the web view for nothing);
    the latest reaches the page when the window is shown."""
    ui = os.path.join(folder, 'ui')
    os.makedirs(ui)
    with open(os.path.join(ui, 'index.html'), 'w') as f:
        f.write('''<!doctype html><html><body><script>
          window.__KELP_IPC__.listen("status", (s) => console.log("KELP-TEST status " + JSON.stringify({mode: s.mode, t: Date.now()})))
            .then(() => console.log("KELP-TEST listening {}"));
        </script></body></html>''')
    bus_dir = os.path.join(folder, 'bus')
    os.makedirs(bus_dir)
    host = TrayHost(bus_dir)
    try:
        k = Kelp(folder, ui_dir=ui, bus=host.address).start('--hidden')
        host.registered()
        sender, path = host.items[-1]
        wait_until('the page listens', lambda: replies(k, 'listening'), 60)
        wait_until('the tray shows the status', lambda: host.item(sender, path)[0].startswith('Redacting'), 60)
        with open(k.config_file, 'a') as f:
            f.write('behavior:\n  mode: audit\n')
        # The tray's title changes in the same step that hands the page its event, after it.
        wait_until('the tray follows', lambda: host.item(sender, path)[0].startswith('Audit'), 60)
        assert not visible_windows('^Kelp$')
        shown_at = time.time()
        k.run_again()
        got = wait_until('the status once shown', lambda: [r for r in replies(k, 'status') if r['mode'] == 'audit'], 60)
        assert all(r['t'] / 1000 >= shown_at - 0.05 for r in got), (shown_at, got)
        assert k.stop() == 0
    finally:
        host.stop()


@case
def close_ends_kelp_without_a_tray(folder):
    # The icon off: closing ends the app.
    k = Kelp(folder)
    with open(k.config_file, 'a') as f:
        f.write('app:\n  show_tray_icon: false\n')
    k.start('--hidden')  # without the icon, --hidden still shows the window
    wait_until('the window', lambda: visible_windows('^Kelp$'), 60)
    time.sleep(1)
    close_main(lambda: k.proc.poll() is not None)
    assert k.proc.returncode == 0, k.proc.returncode
    k.out.close()
    # The icon on but no tray host to show it: the same.
    k2 = Kelp(os.path.join(folder, 'b'))
    k2.start()
    wait_until('the window', lambda: visible_windows('^Kelp$'), 60)
    time.sleep(1)
    close_main(lambda: k2.proc.poll() is not None)
    assert k2.proc.returncode == 0
    assert 'exiting' in k2.output()
    k2.out.close()


@case
def configuration_that_does_not_load_still_opens_the_window(folder):
    ui = os.path.join(folder, 'ui')
    os.makedirs(ui)
    with open(os.path.join(ui, 'index.html'), 'w') as f:
        f.write('''<!doctype html><html><body><h1>broken configuration</h1><p id="e"></p><script>
          window.__KELP_IPC__.invoke("get_status", {}).then(
            (v) => console.log("KELP-TEST reply " + JSON.stringify({ok: true})),
            (e) => { document.getElementById("e").textContent = e;
                     console.log("KELP-TEST reply " + JSON.stringify({ok: false, error: e})); });
        </script></body></html>''')
    os.makedirs(os.path.join(folder, 'config'), exist_ok=True)
    with tray_host(folder) as host:
        configuration_error_with(folder, ui, host)


def configuration_error_with(folder, ui, host):
    k = Kelp(folder, config='proxy: [this is not a mapping\n', ui_dir=ui, bus=host.address).start('--hidden')
    reply = wait_until('the page asked', lambda: replies(k), 60)[0]
    assert not reply['ok'] and reply['error'].startswith('The configuration could not be loaded: '), reply
    # The defaults keep a --hidden start hidden while a tray host shows the icon; a second start
    # shows the window with the error.
    host.registered()
    k.wait_output('tray host connected')
    assert not visible_windows('^Kelp$')
    k.run_again()
    wait_page_drawn()
    screenshot('configuration-error')
    # The login item is the user's: a failed start does not switch it on.
    assert k.autostart() is None
    assert k.stop() == 0
    # The real front-end shows the error too.
    if BUILT_UI and os.path.exists(os.path.join(BUILT_UI, 'index.html')):
        k.env.pop('KELP_UI_DIR')
        k.start(name='real')
        wait_until('the window', lambda: visible_windows('^Kelp$'), 60)
        time.sleep(3)
        screenshot('configuration-error-real-ui')
        assert k.stop() == 0


@case
def real_front_end_over_ipc(folder):
    if not (BUILT_UI and os.path.exists(os.path.join(BUILT_UI, 'index.html'))):
        print('skip: built without the front-end')
        return
    k = Kelp(folder)
    k.start()
    started = k.started
    k.wait_output('proxy listening')
    wid = wait_until('the window', lambda: visible_windows('^Kelp$'), 60)[0]
    # The mode switch of the dashboard's header: "Audit only", right of the title. It is drawn
    # greyed out until the page has the settings, and a click then does nothing: the click waits
    # for its label in full colour (a loaded machine takes its time to get there).
    geometry = xdo('getwindowgeometry', wid).stdout
    x, y = [int(v) for v in geometry.split('Position: ')[1].split(' ')[0].split(',')]
    wait_until('the mode switch', lambda: darkest(x + 848, y + 35, 80, 20) < 0.48, 120)
    screenshot('real-dashboard')
    xdo('mousemove', '--sync', str(x + 888), str(y + 45))
    xdo('click', '1')
    wait_until('the mode saved', lambda: 'mode: audit' in open(k.config_file).read(), 30)
    time.sleep(1)
    screenshot('real-dashboard-audit')
    print(f'figure: start to window shown {time.time() - started:.2f} s (upper bound, includes the waits)')
    assert k.stop() == 0


def signature(x, y, width, height):
    """A digest of the pixels in that part of the screen."""
    p = subprocess.run(['import', '-window', 'root', '-crop', f'{width}x{height}+{x}+{y}', 'ppm:-'],
                       env={**os.environ, 'DISPLAY': DISPLAY.name}, capture_output=True, check=True)
    return hash(p.stdout)


def drawn_and_still(x, y, width, height, differs_from=None):
    """Waits until that part of the screen differs from `differs_from` (a signature) and then
    stays the same across two looks a moment apart: the page has drawn what it fetched."""
    def settled():
        first = signature(x, y, width, height)
        if first == differs_from:
            return None
        time.sleep(0.4)
        return first if signature(x, y, width, height) == first else None
    return wait_until('the page drawn and still', settled, 120)


# The sidebar's entries with every page shown (advanced settings on), top to bottom, and the
# vertical middle of each in the window: 32 pixels apart, with the second group's heading between.
SETTINGS_PAGES = [('dashboard', 99), ('rules', 131), ('behavior', 163), ('client-setup', 195),
                  ('providers', 264), ('test-playground', 296), ('activity', 328), ('vault', 360), ('general', 392)]


@case
def every_settings_page_in_the_window(folder):
    """A screenshot of each settings page inside the real window, reached through the sidebar."""
    if not (BUILT_UI and os.path.exists(os.path.join(BUILT_UI, 'index.html'))):
        print('skip: built without the front-end')
        return
    port = free_port()
    k = Kelp(folder, config=f'vault:\n  key_storage: file\nproxy:\n  port: {port}\napp:\n  advanced_settings: true\n')
    k.start()
    wid = wait_until('the window', lambda: visible_windows('^Kelp$'), 60)[0]
    geometry = xdo('getwindowgeometry', wid).stdout
    x, y = [int(v) for v in geometry.split('Position: ')[1].split(' ')[0].split(',')]
    # The content right of the sidebar; the sidebar's last entry drawn means the settings arrived.
    content = (x + 240, y, 1100 - 240, 760)
    wait_until('the full sidebar', lambda: darkest(x + 20, y + SETTINGS_PAGES[-1][1] - 8, 80, 16) < 0.5, 120)
    shown = None
    for name, middle in SETTINGS_PAGES:
        if name != 'dashboard':
            xdo('mousemove', '--sync', str(x + 40), str(y + middle))
            xdo('click', '1')
        # The entry clicked is the one marked (grey behind it, right of its label), then the page drawn.
        wait_until(f'{name} marked in the sidebar', lambda: darkest(x + 180, y + middle - 4, 30, 8) < 0.94, 60)
        shown = drawn_and_still(*content, differs_from=shown)
        screenshot('page-' + name)
    assert k.stop() == 0


@case
def page_load_time(folder):
    ui = os.path.join(folder, 'ui')
    os.makedirs(ui)
    with open(os.path.join(ui, 'index.html'), 'w') as f:
        f.write('<!doctype html><html><body><script>console.log("KELP-TEST loaded " + JSON.stringify({t: Date.now()}));</script></body></html>')
    k = Kelp(folder, ui_dir=ui)
    t0 = time.time()
    k.start()
    loaded = wait_until('the page', lambda: replies(k, 'loaded'), 60)[0]['t'] / 1000
    print(f'figure: start to first page load {loaded - t0:.2f} s')
    # The figure is the point; the bound only catches a start that hangs (a loaded machine is slow).
    assert loaded - t0 < 60, loaded - t0
    assert k.stop() == 0


def wakeups(pid):
    """Voluntary context switches (each one a sleep that ended: a wake-up) of every thread of `pid`
    and of its child processes, by process, thread id and thread name."""
    pids = [pid] + [int(c) for c in open(f'/proc/{pid}/task/{pid}/children').read().split()]
    out = {}
    for p in pids:
        try:
            tasks = os.listdir(f'/proc/{p}/task')
        except OSError:
            continue
        for t in tasks:
            try:
                name = open(f'/proc/{p}/task/{t}/comm').read().strip()
                status = open(f'/proc/{p}/task/{t}/status').read()
            except OSError:
                continue
            n = sum(int(line.split()[1]) for line in status.splitlines() if line.startswith('voluntary_ctxt_switches'))
            out[(p, int(t), name)] = n
    return out


def count_wakeups(pid, seconds):
    """Wake-ups per thread over `seconds`, looked at five times a second so that the short-lived
    threads WebKit starts and ends (its compiler and memory workers) are counted too."""
    first = wakeups(pid)
    last = dict(first)
    until = time.time() + seconds
    while time.time() < until:
        time.sleep(0.2)
        last.update(wakeups(pid))
    return {t: last[t] - first.get(t, 0) for t in last if last[t] - first.get(t, 0) > 0}


def describe_wakeups(woke, seconds, parent):
    busiest = ', '.join(f'{"kelp" if p == parent else "web view"}/{name} {n}'
                        for (p, _, name), n in sorted(woke.items(), key=lambda x: -x[1])[:8])
    return f'{sum(woke.values()) / seconds:.1f} per second ({busiest} in {seconds} s)'


@case
def idle_wakeups(folder):
    with tray_host(folder) as host:  # which keeps the window hidden
        idle_wakeups_with(folder, host)


def idle_wakeups_with(folder, host):
    k = Kelp(folder, bus=host.address)
    k.env['KELP_LOG'] = 'debug'  # for "page loaded"
    k.start('--hidden')
    k.wait_output('proxy listening')
    k.wait_output('page loaded')
    k.wait_output('tray host connected')
    assert not visible_windows('^Kelp$')
    # Right after the page loaded WebKit is still settling (script compiled, memory handed back);
    # then what remains is what runs on a clock.
    settling = count_wakeups(k.proc.pid, 10)
    steady = count_wakeups(k.proc.pid, 30)
    print(f'figure: wake-ups while idle (window hidden), the first 10 s after the page loaded: '
          f'{describe_wakeups(settling, 10, k.proc.pid)}')
    print(f'figure: wake-ups while idle (window hidden), the 30 s after: {describe_wakeups(steady, 30, k.proc.pid)}')
    assert k.stop() == 0


@case
def without_a_display(folder):
    k = Kelp(folder)
    env = {kk: v for kk, v in k.env.items() if kk not in ('DISPLAY', 'WAYLAND_DISPLAY')}
    p = subprocess.run([KELP], env=env, capture_output=True, timeout=60, text=True)
    assert p.returncode == 1 and 'kelp-headless' in p.stderr, p


@case
def host_role_writes_only_frames(folder):
    k = Kelp(folder)
    data = b''
    for i, op in enumerate(['ping', 'status', 'nope']):
        body = json.dumps({'id': i, 'op': op}).encode()
        data += struct.pack('=I', len(body)) + body
    p = subprocess.run([KELP, 'chrome-extension://abcdefghijklmnopabcdefghijklmnop/'], input=data, env=k.env,
                       capture_output=True, timeout=60)
    assert p.returncode == 0, p
    out, frames = p.stdout, []
    while out:
        (n,) = struct.unpack('=I', out[:4])
        frames.append(json.loads(out[4:4 + n]))
        out = out[4 + n:]
    assert [f['id'] for f in frames] == [0, 1, 2], frames
    assert all(list(f)[:2] == ['id', 'ok'] for f in frames), frames
    # No window, no lock, no login item.
    assert not visible_windows('^Kelp$')
    assert k.autostart() is None


def main():
    global DISPLAY
    for tool in ('Xvfb', 'xdotool', 'import', 'dbus-daemon'):
        if not shutil.which(tool):
            print(f'skip: {tool} is missing')
            print('0 passed, 0 failed')
            return 0
    DISPLAY = Display()
    try:
        for fn in (bridge_calls_every_command, hidden_start_then_second_start_shows_the_window,
                   hidden_start_needs_a_tray_to_stay_hidden,
                   close_with_a_tray_host_hides_and_notices_once, installed_kelp_starts_and_quits_from_the_tray,
                   a_hidden_window_gets_the_status_when_shown,
                   close_ends_kelp_without_a_tray,
                   configuration_that_does_not_load_still_opens_the_window, real_front_end_over_ipc,
                   every_settings_page_in_the_window,
                   page_load_time, idle_wakeups, without_a_display, host_role_writes_only_frames):
            if not os.environ.get('KELP_CASE') or os.environ['KELP_CASE'] == fn.__name__:
                fn()
    finally:
        DISPLAY.stop()
    print(f'screenshots in {SHOTS}')
    print(f'{len(PASSED)} passed, {len(FAILURES)} failed')
    return 1 if FAILURES else 0


if __name__ == '__main__':
    sys.exit(main())
