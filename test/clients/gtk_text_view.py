#!/usr/bin/env python3
# A GTK3 text view with numbered lines, for the tests: a real toolkit
# window on Wayland (GDK_BACKEND=wayland) or X11. The cursor does not blink,
# so two grabs of the same moment are alike. Arguments: the number of lines,
# the program name, and the height of a monitor to show it full-screen on.
import sys

import gi

gi.require_version('Gdk', '3.0')
gi.require_version('Gtk', '3.0')
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

lines = int(sys.argv[1]) if len(sys.argv) > 1 else 200
# The Wayland app id (and X class) is the program name.
GLib.set_prgname(sys.argv[2] if len(sys.argv) > 2 else 'dcap-text-view')
Gtk.Settings.get_default().set_property('gtk-cursor-blink', False)
# The same colours focused or not (the theme greys the text of windows in
# the background), so that two instances show the same pixels.
css = Gtk.CssProvider()
css.load_from_data(b'textview text, textview text:backdrop { color: #000000; background-color: #ffffff; }')
Gtk.StyleContext.add_provider_for_screen(Gdk.Screen.get_default(), css,
                                         Gtk.STYLE_PROVIDER_PRIORITY_APPLICATION)
win = Gtk.Window(title='dcap text view')
win.set_default_size(600, 400)
scroll = Gtk.ScrolledWindow()
view = Gtk.TextView()
view.get_buffer().set_text('\n'.join(f'line {i:04d} of the document' for i in range(1, lines + 1)))
scroll.add(view)
win.add(scroll)
win.connect('destroy', Gtk.main_quit)


win.show_all()
if len(sys.argv) > 3:
    # Two instances compared row for row: no caret in either.
    view.set_cursor_visible(False)
    display = win.get_display()
    for i in range(display.get_n_monitors()):
        if display.get_monitor(i).get_geometry().height == int(sys.argv[3]):
            win.fullscreen_on_monitor(win.get_screen(), i)
Gtk.main()
