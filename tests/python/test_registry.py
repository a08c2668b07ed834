#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""The library from Python through GObject introspection: a registry over
real temporary directories, real file changes and a GLib main loop.

Runs against whatever typelib GI_TYPELIB_PATH (and LD_LIBRARY_PATH) point
at: the build tree's in the suite, an installed prefix's in the install
test."""
import os
import shutil
import tempfile
import unittest

import gi

gi.require_version('GLib', '2.0')
gi.require_version('Tarvel', '0')
from gi.repository import GLib, Tarvel  # noqa: E402

# Long enough for a loaded machine; the loop stops as soon as the
# condition holds, so a passing test never waits for it.
DEADLINE_S = 10


def conf(name, objects, user=None):
    """The text of a description: objects is a list of (object name,
    [(interface, major, minor, emits)])."""
    user_attr = f' user="{user}"' if user else ''
    parts = [f'<service name="{name}"{user_attr}>', '  <objects>']
    for obj, interfaces in objects:
        parts.append(f'    <object name="{obj}">')
        parts.append('      <interfaces>')
        for iface, major, minor, emits in interfaces:
            attrs = f'name="{iface}"'
            if major is not None:
                attrs += f' major="{major}"'
            if minor is not None:
                attrs += f' minor="{minor}"'
            if emits:
                attrs += ' emitspropertieschanged="TRUE"'
            parts.append(f'        <interface {attrs}/>')
        parts.append('      </interfaces>')
        parts.append('    </object>')
    parts += ['  </objects>', '</service>', '']
    return '\n'.join(parts)


def write(path, text):
    with open(path, 'w') as f:
        f.write(text)


def replace(path, text):
    """Writes path the way writers must: NAME.conf.tmp, then a rename."""
    write(path + '.tmp', text)
    os.rename(path + '.tmp', path)


class RegistryTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix='tarvel-python-')
        self.first = os.path.realpath(os.path.join(self.root, 'first'))
        self.second = os.path.realpath(os.path.join(self.root, 'second'))
        os.mkdir(self.first)
        os.mkdir(self.second)
        self.events = []

    def tearDown(self):
        shutil.rmtree(self.root)

    def watch(self, registry):
        registry.connect('service-added',
                         lambda r, item: self.events.append(('added', item.name, item.dup_files())))
        registry.connect('service-removed',
                         lambda r, item: self.events.append(('removed', item.name, item.dup_files())))

    def run_until(self, condition):
        """Iterates the default main context until condition() holds or
        the deadline passes; returns whether it held."""
        loop = GLib.MainLoop()
        timed_out = []

        def check():
            if condition():
                loop.quit()
                return GLib.SOURCE_REMOVE
            return GLib.SOURCE_CONTINUE

        def give_up():
            timed_out.append(True)
            loop.quit()
            return GLib.SOURCE_REMOVE

        poll = GLib.timeout_add(5, check)
        deadline = GLib.timeout_add_seconds(DEADLINE_S, give_up)
        if not condition():
            loop.run()
        for source in (poll, deadline):
            if GLib.MainContext.default().find_source_by_id(source):
                GLib.source_remove(source)
        return condition()

    # Catches records lost or reordered on the way to Python: objects and
    # interfaces in reverse document order, merged across two directories,
    # with each interface's file and flag.
    def test_snapshot_lists_services_objects_and_interfaces(self):
        write(os.path.join(self.first, 'media.conf'), conf('org.example.Media', [
            ('/org/example/Player', [('org.example.Player', '2', '1', True),
                                     ('org.example.Playlist', '1', '0', False)]),
            ('/org/example/Library', [('org.example.Library', '1', '3', False)]),
        ], user='media'))
        write(os.path.join(self.second, 'media.conf'), conf('org.example.Media', [
            ('/org/example/Extra', [('org.example.Extra', '0', '9', False)]),
        ], user='other'))
        write(os.path.join(self.second, 'net.conf'), conf('org.example.Net', []))
        registry = Tarvel.Registry.new([self.first, self.second])

        items = {item.name: item for item in registry.list_services()}
        self.assertEqual(sorted(items), ['org.example.Media', 'org.example.Net'])
        media = items['org.example.Media']
        self.assertEqual(media.user, 'media')
        first_file = os.path.join(self.first, 'media.conf')
        second_file = os.path.join(self.second, 'media.conf')
        self.assertEqual(media.dup_files(), [first_file, second_file])
        objects = media.dup_objects()
        self.assertEqual([o.name for o in objects],
                         ['/org/example/Extra', '/org/example/Library', '/org/example/Player'])
        player = objects[2].dup_interfaces()
        self.assertEqual([(i.name, i.major, i.minor, i.emits_properties_changed, i.file) for i in player],
                         [('org.example.Playlist', '1', '0', False, first_file),
                          ('org.example.Player', '2', '1', True, first_file)])
        self.assertEqual(objects[0].dup_interfaces()[0].file, second_file)
        self.assertIsNone(items['org.example.Net'].user)
        self.assertEqual(items['org.example.Net'].dup_objects(), [])
        self.assertEqual(registry.lookup_service('org.example.Net').name, 'org.example.Net')
        self.assertIsNone(registry.lookup_service('org.example.Absent'))
        self.assertEqual(registry.get_paths(), [self.first, self.second])

    # Catches a copy outliving its item badly: records copied out of an
    # item own their strings after the registry and the item are gone.
    def test_copies_outlive_the_registry(self):
        write(os.path.join(self.first, 'a.conf'), conf('a', [('/a', [('org.A', '1', '2', False)])]))
        registry = Tarvel.Registry.new([self.first])
        interface = registry.list_services()[0].dup_objects()[0].dup_interfaces()[0]
        del registry
        self.assertEqual((interface.name, interface.file), ('org.A', os.path.join(self.first, 'a.conf')))

    # Catches notifications that do not reach Python, come in the wrong
    # order, or show stale files: a new file, a .tmp replacement (removal
    # first, then the new content) and a deletion, in a real main loop.
    def test_signals_follow_file_changes(self):
        registry = Tarvel.Registry.new([self.first])
        self.watch(registry)
        path = os.path.join(self.first, 'svc.conf')

        write(path, conf('svc', [('/o', [('org.Svc', '1', '0', False)])]))
        self.assertTrue(self.run_until(lambda: len(self.events) >= 1), self.events)
        self.assertEqual(self.events[0], ('added', 'svc', [path]))

        replace(path, conf('svc', [('/o', [('org.Svc', '1', '1', False)])]))
        self.assertTrue(self.run_until(lambda: len(self.events) >= 3), self.events)
        self.assertEqual(self.events[1:3], [('removed', 'svc', []), ('added', 'svc', [path])])
        item = registry.lookup_service('svc')
        self.assertEqual(item.dup_objects()[0].dup_interfaces()[0].minor, '1')

        os.unlink(path)
        self.assertTrue(self.run_until(lambda: len(self.events) >= 4), self.events)
        self.assertEqual(self.events[3], ('removed', 'svc', []))
        self.assertEqual(registry.list_services(), [])

    # Catches a rescan that does not reach the handle or whose signals are
    # lost: a file edited in place (which no monitor report makes the
    # registry read) is read again on rescan, and a rescan with nothing
    # changed says nothing.
    def test_rescan_reads_a_file_edited_in_place(self):
        path = os.path.join(self.first, 'svc.conf')
        write(path, conf('svc', [('/o', [('org.Svc', '1', '0', False)])]))
        registry = Tarvel.Registry.new([self.first])
        self.watch(registry)
        with open(path, 'w') as f:
            f.write(conf('svc', [('/o', [('org.Svc', '1', '22', False)])]))
        self.assertTrue(registry.rescan())
        self.assertTrue(self.run_until(
            lambda: ('added', 'svc', [path]) in self.events), self.events)
        minor = registry.lookup_service('svc').dup_objects()[0].dup_interfaces()[0].minor
        self.assertEqual(minor, '22')
        seen = len(self.events)
        self.assertTrue(registry.rescan())
        ctx = GLib.MainContext.default()
        while ctx.iteration(False):
            pass
        self.assertEqual(len(self.events), seen, self.events)

    # Catches an item handed to Python as a copy rather than the live
    # item: a held item gains the objects of a second file of its service.
    def test_held_item_is_live(self):
        write(os.path.join(self.first, 'a.conf'), conf('a', [('/one', [('org.One', '1', '0', False)])]))
        registry = Tarvel.Registry.new([self.first, self.second])
        self.watch(registry)
        item = registry.lookup_service('a')
        write(os.path.join(self.second, 'a.conf'), conf('a', [('/two', [('org.Two', '1', '0', False)])]))
        self.assertTrue(self.run_until(lambda: self.events), self.events)
        self.assertEqual(sorted(o.name for o in item.dup_objects()), ['/one', '/two'])

    # Catches the handle being freed inside its own change handling when a
    # handler drops the last reference to the registry.
    def test_dropping_the_registry_inside_a_handler(self):
        holder = {'registry': Tarvel.Registry.new([self.first])}
        seen = []

        def on_added(registry, item):
            seen.append(item.name)
            holder.clear()

        holder['registry'].connect('service-added', on_added)
        write(os.path.join(self.first, 'a.conf'), conf('a', []))
        self.assertTrue(self.run_until(lambda: seen), seen)
        # The deferred release runs on the next iterations.
        ctx = GLib.MainContext.default()
        for _ in range(10):
            ctx.iteration(False)
        self.assertEqual(seen, ['a'])

    # Catches the add-on query's three outcomes getting mixed up in the
    # binding: found with versions, found without them (None, no
    # exception), not found, and a bad name as an exception.
    def test_addon_query(self):
        write(os.path.join(self.first, 'addon.conf'), conf('addon', [
            ('/x', [('org.Versioned', '3', '7', False), ('org.Unversioned', None, '1', False)]),
        ], user='addons'))
        paths = [self.first]
        self.assertEqual(Tarvel.Registry.find_addon_api(paths, 'org.Versioned'), (True, '3', '7', 'addons'))
        self.assertEqual(Tarvel.Registry.find_addon_api(paths, 'org.Unversioned'), (True, None, None, 'addons'))
        self.assertEqual(Tarvel.Registry.find_addon_api(paths, 'org.Absent'), (False, None, None, None))
        with self.assertRaises(GLib.Error) as raised:
            Tarvel.Registry.find_addon_api(paths, '')
        self.assertTrue(raised.exception.matches(Tarvel.error_quark(), Tarvel.Error.ADDON_API))

    # Catches the version macros and the typelib disagreeing about the
    # enumerations a binding sees.
    def test_enumerations(self):
        self.assertEqual(int(Tarvel.UpdateKind.ADDED), 0)
        self.assertEqual(int(Tarvel.UpdateKind.REMOVED), 1)
        self.assertEqual(int(Tarvel.Error.INVALID_PARAMETERS), 2)
        self.assertGreaterEqual(Tarvel.MAJOR_VERSION, 0)


if __name__ == '__main__':
    unittest.main(verbosity=2)
