# SPDX-License-Identifier: LGPL-2.1-or-later
import os

import gi
gi.require_version("Tarvel", "0")
from gi.repository import GLib, Tarvel

registry = Tarvel.Registry.new(None)   # or a list of directories
for service in registry:               # a Gio.ListModel, sorted by name
    print(service.props.name, service.props.user, service.props.files)
    for name, interfaces in service.props.objects.unpack():
        for iface, major, minor, path, emits in interfaces:
            # A file name is a bytestring: its bytes, then a NUL.
            print("  ", name, iface, major, minor, os.fsdecode(bytes(path[:-1])))

registry.connect("service-added", lambda r, s: print("added", s.props.name))
registry.connect("service-changed", lambda r, s: print("changed", s.props.name, s.props.files))
registry.connect("service-removed", lambda r, s: print("removed", s.props.name))
registry.rescan()   # reads again what no report told of (a network filesystem, say)

found, provider, major, minor, user = Tarvel.Registry.find_addon_api(None, "org.example.Codecs.Video")
GLib.MainLoop().run()
