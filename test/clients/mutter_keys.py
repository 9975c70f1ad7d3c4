#!/usr/bin/env python3
# Presses and releases X keysyms (hex) through mutter's remote-desktop
# service on the session bus, e.g. 0xff1b for Escape: the tests leave
# gnome-shell's overview with it. With --hold the session (and its pointer
# and keyboard) stays until the process is killed: a headless shell has no
# pointer otherwise, and clients that started without one miss the first
# events of a pointer that comes later.
import signal
import sys
import time

from gi.repository import Gio, GLib

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)


def call(path, iface, method, args=None):
    return bus.call_sync('org.gnome.Mutter.RemoteDesktop', path, iface, method, args, None,
                         Gio.DBusCallFlags.NONE, 5000, None)


session = call('/org/gnome/Mutter/RemoteDesktop', 'org.gnome.Mutter.RemoteDesktop',
               'CreateSession').unpack()[0]
iface = 'org.gnome.Mutter.RemoteDesktop.Session'
call(session, iface, 'Start')
hold = '--hold' in sys.argv
for sym in [a for a in sys.argv[1:] if a != '--hold']:
    for pressed in (True, False):
        call(session, iface, 'NotifyKeyboardKeysym', GLib.Variant('(ub)', (int(sym, 16), pressed)))
if hold:
    print('ready', flush=True)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    while True:
        time.sleep(3600)
call(session, iface, 'Stop')
