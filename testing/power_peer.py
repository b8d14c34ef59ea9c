#!/usr/bin/python3
"""Stand-ins for the system services that tell power and network state, for tests.

Run as `power_peer.py ADDRESS SERVICE...` with SERVICE among "upower",
"networkmanager" and "logind": connects to the bus at ADDRESS, takes the name of
each service asked for, prints "ready" once it owns them all, and then obeys
one command per line on its standard input (it ends when that closes):

  battery true|false     UPower's OnBattery (initially false)
  battery text           OnBattery becomes a string, which no reader may trust
  metered N              NetworkManager's Metered (initially 0, "unknown")
  sleep true|false       logind emits PrepareForSleep(b) from its own name
  forged false           PrepareForSleep(false) from another connection, at
                         logind's path and interface, which a reader must ignore

After each command it prints "ok".
"""

import sys
import threading

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

PROPS = "org.freedesktop.DBus.Properties"
UPOWER = "org.freedesktop.UPower"
NM = "org.freedesktop.NetworkManager"
LOGIN1 = "org.freedesktop.login1"
LOGIN1_MANAGER = "org.freedesktop.login1.Manager"


class Properties(dbus.service.Object):
    def __init__(self, bus, path, iface, values):
        super().__init__(bus, path)
        self.iface = iface
        self.values = values

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, iface, name):
        if iface != self.iface or name not in self.values:
            raise dbus.exceptions.DBusException("no such property",
                                                name="org.freedesktop.DBus.Error.UnknownProperty")
        return self.values[name]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, iface):
        return dict(self.values) if iface == self.iface else {}


class Manager(dbus.service.Object):
    @dbus.service.signal(LOGIN1_MANAGER, signature="b")
    def PrepareForSleep(self, sleeping):
        pass


def main():
    DBusGMainLoop(set_as_default=True)
    address, services = sys.argv[1], sys.argv[2:]
    bus = dbus.bus.BusConnection(address)
    names = []
    upower = nm = manager = None
    if "upower" in services:
        names.append(dbus.service.BusName(UPOWER, bus))
        upower = Properties(bus, "/org/freedesktop/UPower", UPOWER,
                            {"OnBattery": dbus.Boolean(False)})
    if "networkmanager" in services:
        names.append(dbus.service.BusName(NM, bus))
        nm = Properties(bus, "/org/freedesktop/NetworkManager", NM,
                        {"Metered": dbus.UInt32(0)})
    if "logind" in services:
        names.append(dbus.service.BusName(LOGIN1, bus))
        manager = Manager(bus, "/org/freedesktop/login1")
    # Another connection, to forge logind's signal.
    other = dbus.bus.BusConnection(address)
    forger = Manager(other, "/org/freedesktop/login1")

    loop = GLib.MainLoop()

    def obey(line):
        word, _, arg = line.strip().partition(" ")
        if word == "battery":
            upower.values["OnBattery"] = (dbus.String("yes") if arg == "text"
                                          else dbus.Boolean(arg == "true"))
        elif word == "metered":
            nm.values["Metered"] = dbus.UInt32(int(arg))
        elif word == "sleep":
            manager.PrepareForSleep(arg == "true")
        elif word == "forged":
            forger.PrepareForSleep(arg == "true")
        print("ok", flush=True)
        return False

    def read():
        for line in sys.stdin:
            GLib.idle_add(obey, line)
        GLib.idle_add(loop.quit)

    threading.Thread(target=read, daemon=True).start()
    print("ready", flush=True)
    loop.run()


if __name__ == "__main__":
    main()
