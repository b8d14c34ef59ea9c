'''A desktop panel's status notifier watcher, as a python-dbusmock template.

It keeps the items that register, tells hosts about them and answers the
watcher's properties; the calls it receives are recorded by dbusmock, so a test
reads them back with GetMethodCalls.
'''

import dbus

BUS_NAME = 'org.kde.StatusNotifierWatcher'
MAIN_OBJ = '/StatusNotifierWatcher'
MAIN_IFACE = 'org.kde.StatusNotifierWatcher'
SYSTEM_BUS = False

# Items register by their bus name.
REGISTER = '''
service = args[0]
items = list(self.Get("org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"))
if service not in items:
    items.append(service)
self.Set("org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems", dbus.Array(items, signature="s"))
self.EmitSignal("org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered", "s", [service])
'''


def load(mock, parameters):
    mock.AddMethods(MAIN_IFACE, [
        ('RegisterStatusNotifierItem', 's', '', REGISTER),
        ('RegisterStatusNotifierHost', 's', '', ''),
    ])
    mock.AddProperties(MAIN_IFACE, dbus.Dictionary({
        'RegisteredStatusNotifierItems': dbus.Array([], signature='s'),
        'IsStatusNotifierHostRegistered': True,
        'ProtocolVersion': dbus.Int32(0),
    }, signature='sv'))
