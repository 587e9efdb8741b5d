'''A desktop portal stand-in for the tests: ScreenCast and GlobalShortcuts.

Parameters (dbusmock's -p JSON):
  remote   the PipeWire socket that OpenPipeWireRemote connects to
  node     the node id that Start answers with
  size     [width, height] of the stream, left out when absent
  start    "ok", "cancel" (the user closes the picker), "fail" (the portal's other error),
           "refuse" (SelectSources answers a D-Bus error) or "hang" (the picker never answers)
  shortcuts  false: no GlobalShortcuts interface

The interface org.freedesktop.portal.Mock on the same object lets a test look and act:
  RestoreTokens() -> as   the restore tokens SelectSources was given, in order
  PersistModes() -> au    the persist modes SelectSources was given, in order (0: none)
  Starts() -> u           how many Start calls came
  Closed() -> as          the sessions and requests closed by the client, in order
  Bound() -> a(ss)        the shortcuts bound: id and preferred trigger
  Press(s id, b down)     Activated (down) or Deactivated for the last shortcuts session
'''

import socket

import dbus
import dbus.lowlevel

BUS_NAME = 'org.freedesktop.portal.Desktop'
MAIN_OBJ = '/org/freedesktop/portal/desktop'
MAIN_IFACE = 'org.freedesktop.portal.ScreenCast'
SYSTEM_BUS = False

CAST = 'org.freedesktop.portal.ScreenCast'
KEYS = 'org.freedesktop.portal.GlobalShortcuts'
REQUEST = 'org.freedesktop.portal.Request'
SESSION = 'org.freedesktop.portal.Session'
CONTROL = 'org.freedesktop.portal.Mock'


def _request_path(sender, options):
    token = str(options.get('handle_token', 'request'))
    return '/org/freedesktop/portal/desktop/request/%s/%s' % (sender[1:].replace('.', '_'), token)


def _closer(mock, path, iface):
    '''An object at path whose Close the mock notes.'''
    def close(_self):
        mock.closed.append(path)
    mock.AddObject(path, iface, {}, [('Close', '', '', close)])


def _session_path(mock, sender, options):
    token = str(options.get('session_handle_token', 'session'))
    path = '/org/freedesktop/portal/desktop/session/%s/%s' % (sender[1:].replace('.', '_'), token)
    if path not in mock.sessions:
        _closer(mock, path, SESSION)
        mock.sessions.add(path)
    return path


def _respond(mock, path, code, results):
    message = dbus.lowlevel.SignalMessage(path, REQUEST, 'Response')
    message.append(dbus.UInt32(code), dbus.Dictionary(results, signature='sv'), signature='ua{sv}')
    mock.connection.send_message(message)


def _method(mock, iface, name, in_sig, out_sig, fn):
    decorated = dbus.service.method(iface, in_signature=in_sig, out_signature=out_sig, sender_keyword='sender')(fn)
    mock.methods.setdefault(iface, {})[name] = (in_sig, out_sig, '', decorated)


def load(mock, parameters):
    mock.params = parameters
    mock.sessions = set()
    mock.tokens = []
    mock.persist = []
    mock.starts = 0
    mock.closed = []
    mock.bound = []
    mock.keys_session = None
    mock.casts = 0

    mock.AddProperties(CAST, {
        'version': dbus.UInt32(4),
        'AvailableSourceTypes': dbus.UInt32(3),
        'AvailableCursorModes': dbus.UInt32(7),
    })

    def create_session(self, options, sender=None):
        path = _request_path(sender, options)
        _respond(self, path, 0, {'session_handle': dbus.String(_session_path(self, sender, options))})
        return dbus.ObjectPath(path)

    def select_sources(self, session, options, sender=None):
        if self.params.get('start') == 'refuse':
            raise dbus.exceptions.DBusException('the screen cast is not allowed here',
                                                name='org.freedesktop.portal.Error.NotAllowed')
        self.tokens.append(str(options.get('restore_token', '')))
        self.persist.append(int(options.get('persist_mode', 0)))
        path = _request_path(sender, options)
        _respond(self, path, 0, {})
        return dbus.ObjectPath(path)

    def start(self, session, parent, options, sender=None):
        path = _request_path(sender, options)
        how = self.params.get('start', 'ok')
        self.starts += 1
        if how == 'hang':
            # The picker stays open: the request object is there to be closed, and no
            # Response comes.
            _closer(self, path, REQUEST)
        elif how == 'cancel':
            _respond(self, path, 1, {})
        elif how == 'fail':
            _respond(self, path, 2, {})
        else:
            self.casts += 1
            props = {'source_type': dbus.UInt32(1)}
            if 'size' in self.params:
                props['size'] = dbus.Struct((dbus.Int32(self.params['size'][0]), dbus.Int32(self.params['size'][1])),
                                            signature='ii')
            streams = dbus.Array([dbus.Struct((dbus.UInt32(self.params['node']), dbus.Dictionary(props, signature='sv')),
                                              signature=None)], signature='(ua{sv})')
            _respond(self, path, 0, {'streams': streams, 'restore_token': dbus.String('token-%d' % self.casts)})
        return dbus.ObjectPath(path)

    def open_remote(self, session, options, sender=None):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(self.params['remote'])
        fd = dbus.types.UnixFd(s.fileno())
        s.close()
        return fd

    _method(mock, CAST, 'CreateSession', 'a{sv}', 'o', create_session)
    _method(mock, CAST, 'SelectSources', 'oa{sv}', 'o', select_sources)
    _method(mock, CAST, 'Start', 'osa{sv}', 'o', start)
    _method(mock, CAST, 'OpenPipeWireRemote', 'oa{sv}', 'h', open_remote)

    if parameters.get('shortcuts', True):
        mock.AddProperties(KEYS, {'version': dbus.UInt32(1)})

        def keys_session(self, options, sender=None):
            path = _request_path(sender, options)
            self.keys_session = _session_path(self, sender, options)
            _respond(self, path, 0, {'session_handle': dbus.String(self.keys_session)})
            return dbus.ObjectPath(path)

        def bind(self, session, shortcuts, parent, options, sender=None):
            path = _request_path(sender, options)
            out = []
            for sid, props in shortcuts:
                trigger = str(props.get('preferred_trigger', ''))
                self.bound.append((str(sid), trigger))
                out.append(dbus.Struct((dbus.String(sid), dbus.Dictionary({
                    'description': dbus.String(props.get('description', '')),
                    'trigger_description': dbus.String(trigger),
                }, signature='sv')), signature=None))
            _respond(self, path, 0, {'shortcuts': dbus.Array(out, signature='(sa{sv})')})
            return dbus.ObjectPath(path)

        _method(mock, KEYS, 'CreateSession', 'a{sv}', 'o', keys_session)
        _method(mock, KEYS, 'BindShortcuts', 'oa(sa{sv})sa{sv}', 'o', bind)

    def restore_tokens(self, sender=None):
        return dbus.Array(self.tokens, signature='s')

    def bound(self, sender=None):
        return dbus.Array([dbus.Struct(b, signature='ss') for b in self.bound], signature='(ss)')

    def press(self, sid, down, sender=None):
        self.EmitSignal(KEYS, 'Activated' if down else 'Deactivated', 'osta{sv}',
                        [dbus.ObjectPath(self.keys_session), sid, dbus.UInt64(0), dbus.Dictionary({}, signature='sv')])

    def persist_modes(self, sender=None):
        return dbus.Array(self.persist, signature='u')

    def starts(self, sender=None):
        return dbus.UInt32(self.starts)

    def closed(self, sender=None):
        return dbus.Array(self.closed, signature='s')

    _method(mock, CONTROL, 'RestoreTokens', '', 'as', restore_tokens)
    _method(mock, CONTROL, 'PersistModes', '', 'au', persist_modes)
    _method(mock, CONTROL, 'Starts', '', 'u', starts)
    _method(mock, CONTROL, 'Closed', '', 'as', closed)
    _method(mock, CONTROL, 'Bound', '', 'a(ss)', bound)
    _method(mock, CONTROL, 'Press', 'sb', '', press)
