#!/usr/bin/env python3
# A GTK3 text view with numbered lines, for the tests: a real toolkit
# window on Wayland (GDK_BACKEND=wayland) or X11. The cursor does not blink,
# so two grabs of the same moment are alike.
import sys

import gi

gi.require_version('Gtk', '3.0')
from gi.repository import GLib, Gtk  # noqa: E402

lines = int(sys.argv[1]) if len(sys.argv) > 1 else 200
# The Wayland app id (and X class) is the program name.
GLib.set_prgname(sys.argv[2] if len(sys.argv) > 2 else 'dcap-text-view')
Gtk.Settings.get_default().set_property('gtk-cursor-blink', False)
win = Gtk.Window(title='dcap text view')
win.set_default_size(600, 400)
scroll = Gtk.ScrolledWindow()
view = Gtk.TextView()
view.get_buffer().set_text('\n'.join(f'line {i:04d} of the document' for i in range(1, lines + 1)))
scroll.add(view)
win.add(scroll)
win.connect('destroy', Gtk.main_quit)


win.show_all()
Gtk.main()
