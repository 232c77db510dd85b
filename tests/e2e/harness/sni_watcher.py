"""A minimal StatusNotifierWatcher for the tests: it owns the watcher's name
on the session bus, accepts item registrations and prints one line for each
("registered <bus name> <object path>") on standard output. Needs PyGObject
(python3-gi).

A tray host counts as registered with it unless it is started with
--no-host. A line on standard input changes that: "host" registers one,
"no-host" takes it away, each with the watcher's signal; it answers "host on"
or "host off" once done."""
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

XML = """<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>"""

items = []
host = ["--no-host" not in sys.argv[1:]]


def on_call(conn, sender, path, iface, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        service = params.unpack()[0]
        # A path means "the sender at this path"; a name means its default path.
        name, obj = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
        items.append(f"{name}{obj}")
        invocation.return_value(None)
        conn.emit_signal(None, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                         "StatusNotifierItemRegistered", GLib.Variant("(s)", (f"{name}{obj}",)))
        print(f"registered {name} {obj}", flush=True)
    else:
        invocation.return_value(None)


def on_get(conn, sender, path, iface, prop):
    if prop == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", items)
    if prop == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", host[0])
    return GLib.Variant("i", 0)


def main():
    loop = GLib.MainLoop()
    node = Gio.DBusNodeInfo.new_for_xml(XML)
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    bus.register_object("/StatusNotifierWatcher", node.interfaces[0], on_call, on_get, None)

    def acquired(*_):
        print("watching", flush=True)

    def lost(*_):
        print("lost the watcher name", flush=True)
        loop.quit()

    def on_input(channel, condition):
        line = sys.stdin.readline()
        if not line:
            return False
        wanted = line.strip() == "host"
        if wanted != host[0]:
            host[0] = wanted
            conn_signal = "StatusNotifierHostRegistered" if wanted else "StatusNotifierHostUnregistered"
            bus.emit_signal(None, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher", conn_signal, None)
        print("host on" if wanted else "host off", flush=True)
        return True

    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                      GLib.IOCondition.IN | GLib.IOCondition.HUP, on_input)
    Gio.bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE, acquired, lost)
    loop.run()
    return 1


if __name__ == "__main__":
    sys.exit(main())
