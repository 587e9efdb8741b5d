'''Answers GNOME's screen-share dialog (xdg-desktop-portal-gnome's "Screen Share") through the
accessibility bus, as a user clicks it: picks a row and presses "Share", or presses "Cancel".

  answer_share.py monitor          the first monitor, then Share
  answer_share.py window TITLE     the window whose row names TITLE, then Share
  answer_share.py cancel           Cancel
  answer_share.py shown            waits until the dialog shows, and leaves it
  answer_share.py gone             waits until no dialog shows any more

Waits up to 60 s for the dialog (the desktop may be slow to show it on a loaded machine);
prints what it did and exits 0, or prints why not and exits 1.
'''

import sys
import time

import gi

gi.require_version('Atspi', '2.0')
from gi.repository import Atspi  # noqa: E402

APP = 'xdg-desktop-portal-gnome'
WAIT = 60.0


def walk(node, found):
    '''Every accessible under node, depth first.'''
    try:
        count = node.get_child_count()
    except gi.repository.GLib.Error:
        return
    found.append(node)
    for i in range(count):
        child = node.get_child_at_index(i)
        if child is not None:
            walk(child, found)


def dialog():
    '''The share dialog's frame, or None.'''
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None or app.get_name() != APP:
            continue
        for j in range(app.get_child_count()):
            frame = app.get_child_at_index(j)
            if frame is not None and frame.get_role_name() == 'frame':
                return frame
    return None


def button(nodes, label):
    for n in nodes:
        if n.get_role_name() == 'push button' and label in (n.get_name() or '').split():
            return n
    return None


def sensitive(node):
    return node.get_state_set().contains(Atspi.StateType.SENSITIVE)


def press(node):
    action = node.get_action_iface()
    for i in range(action.get_n_actions()):
        if action.get_action_name(i) == 'click':
            return action.do_action(i)
    return False


def pick(nodes, title):
    '''Selects the first row (title None) or the row that names title, in the dialog's lists.'''
    for n in nodes:
        if n.get_role_name() != 'list':
            continue
        rows = [n.get_child_at_index(i) for i in range(n.get_child_count())]
        for index, row in enumerate(rows):
            if row is None:
                continue
            found = []
            walk(row, found)
            texts = ' '.join((x.get_name() or '') for x in found)
            if title is None or title in texts:
                selection = n.get_selection_iface()
                if selection is not None and selection.select_child(index):
                    return texts.strip()
    return None


def main(argv):
    if len(argv) < 2 or argv[1] not in ('monitor', 'window', 'cancel', 'shown', 'gone') or \
            (argv[1] == 'window') != (len(argv) == 3):
        print(__doc__, file=sys.stderr)
        return 2
    what = argv[1]
    title = argv[2] if what == 'window' else None
    end = time.monotonic() + WAIT
    while time.monotonic() < end:
        frame = dialog()
        if what == 'gone':
            if frame is None:
                print('answer_share: no dialog shows')
                return 0
            time.sleep(0.1)
            continue
        if frame is None:
            time.sleep(0.2)
            continue
        if what == 'shown':
            print('answer_share: the dialog shows')
            return 0
        nodes = []
        walk(frame, nodes)
        if what == 'cancel':
            cancel = button(nodes, 'Cancel')
            if cancel is not None and press(cancel):
                print('answer_share: pressed Cancel')
                return 0
            time.sleep(0.2)
            continue
        share = button(nodes, 'Share')
        picked = pick(nodes, title) if share is not None else None
        if picked is None:
            time.sleep(0.2)
            continue
        # The button comes alive once the row is selected.
        while time.monotonic() < end and not sensitive(share):
            time.sleep(0.05)
        if sensitive(share) and press(share):
            print('answer_share: picked %r and pressed Share' % picked)
            return 0
    print('answer_share: no share dialog to answer (%s) within %d s' % (what, WAIT))
    return 1


if __name__ == '__main__':
    sys.exit(main(sys.argv))
