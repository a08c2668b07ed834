import gi
gi.require_version("Tarvel", "0")
from gi.repository import GLib, Tarvel

registry = Tarvel.Registry.new(None)   # or a list of directories
for item in registry.list_services():
    print(item.name, item.user, item.dup_files())
    for obj in item.dup_objects():
        for iface in obj.dup_interfaces():
            print("  ", obj.name, iface.name, iface.major, iface.minor)

registry.connect("service-added", lambda r, item: print("added", item.name))
registry.connect("service-removed", lambda r, item: print("removed", item.name, item.dup_files()))
registry.rescan()   # reads files edited in place again

found, major, minor, user = Tarvel.Registry.find_addon_api(None, "org.example.Codecs.Video")
GLib.MainLoop().run()
