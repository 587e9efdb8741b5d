#!/usr/bin/python3
# Asks an X window to close the way a window manager's close button does: the
# WM_DELETE_WINDOW message of the ICCCM, sent with python-xlib, which knows nothing of GTK.
#   close_window.py <window id>
import sys

from Xlib import X, display
from Xlib.protocol import event

d = display.Display()
win = d.create_resource_object("window", int(sys.argv[1]))
protocols = d.intern_atom("WM_PROTOCOLS")
delete = d.intern_atom("WM_DELETE_WINDOW")
if delete not in (win.get_wm_protocols() or []):
    sys.exit("the window does not take WM_DELETE_WINDOW")
msg = event.ClientMessage(window=win, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0]))
win.send_event(msg, event_mask=X.NoEventMask)
d.flush()
