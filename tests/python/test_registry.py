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
gi.require_version('Gio', '2.0')
gi.require_version('Tarvel', '0')
from gi.repository import Gio, GLib, GObject, Tarvel  # noqa: E402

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


def unpack_objects(value):
    """An objects value as plain Python values, each file name (a
    bytestring: its bytes and a NUL) as the str that os.fsdecode() gives,
    as the files property gives it."""
    return [(name, [(iface, major, minor, os.fsdecode(bytes(path[:-1])), emits)
                    for iface, major, minor, path, emits in interfaces])
            for name, interfaces in value.unpack()]


def objects_of(service):
    """The objects property as plain Python values."""
    return unpack_objects(service.props.objects)


def interfaces_of(service, object_name):
    return next(i for name, i in objects_of(service) if name == object_name)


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
                         lambda r, s: self.events.append(('added', s.props.name, s.props.files)))
        registry.connect('service-removed',
                         lambda r, s: self.events.append(('removed', s.props.name, s.props.files)))
        registry.connect('service-changed',
                         lambda r, s: self.events.append(('changed', s.props.name, s.props.files)))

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
    # with each interface's file and flag, and services sorted by name.
    def test_snapshot_lists_services_objects_and_interfaces(self):
        write(os.path.join(self.first, 'media.conf'), conf('org.example.Media', [
            ('/org/example/Player', [('org.example.Player', '2', '1', True),
                                     ('org.example.Playlist', '1', '0', False)]),
            ('/org/example/Library', [('org.example.Library', '1', '3', False)]),
        ], user='media'))
        write(os.path.join(self.second, 'media.conf'), conf('org.example.Media', [
            ('/org/example/Extra', [('org.example.Extra', None, '9', False)]),
        ], user='other'))
        write(os.path.join(self.second, 'net.conf'), conf('org.example.Net', []))
        write(os.path.join(self.first, 'b.conf'), conf('org.example.B', []))
        registry = Tarvel.Registry.new([self.first, self.second])

        services = registry.list_services()
        self.assertEqual([s.props.name for s in services], ['org.example.B', 'org.example.Media', 'org.example.Net'])
        media = services[1]
        self.assertEqual(media.props.user, 'media')
        first_file = os.path.join(self.first, 'media.conf')
        second_file = os.path.join(self.second, 'media.conf')
        self.assertEqual(media.props.files, [first_file, second_file])
        self.assertEqual(objects_of(media), [
            ('/org/example/Extra', [('org.example.Extra', None, '9', second_file, False)]),
            ('/org/example/Library', [('org.example.Library', '1', '3', first_file, False)]),
            ('/org/example/Player', [('org.example.Playlist', '1', '0', first_file, False),
                                     ('org.example.Player', '2', '1', first_file, True)]),
        ])
        net = registry.lookup_service('org.example.Net')
        self.assertEqual((net.props.name, net.props.user, objects_of(net)), ('org.example.Net', None, []))
        # The model's own service, not a second view of the item.
        self.assertIs(net, services[2])
        self.assertIsNone(registry.lookup_service('org.example.Absent'))
        self.assertEqual(registry.get_paths(), [self.first, self.second])
        self.assertEqual(registry.props.paths, [self.first, self.second])

    # Catches a binding that can change what the registry holds: every
    # property refuses to be set, values handed out are copies whose
    # change reaches nothing, a service made from Python is no one's, and
    # the live records are not in the typelib at all.
    def test_python_cannot_change_what_the_registry_holds(self):
        path = os.path.join(self.first, 'codecs.conf')
        write(path, conf('org.example.Codecs', [('/c', [('org.example.Video', '2', '4', False)])], user='media'))
        registry = Tarvel.Registry.new([self.first])
        service = registry.lookup_service('org.example.Codecs')
        for prop, value in [('name', 'x'), ('user', 'root'), ('files', ['/etc/passwd']),
                            ('objects', GLib.Variant('a(msa(msmsmsayb))', []))]:
            with self.assertRaises(TypeError, msg=prop):
                service.set_property(prop, value)
            with self.assertRaises(TypeError, msg=prop):
                setattr(service.props, prop, value)
        with self.assertRaises(TypeError):
            service.set_property('user', 'root')
        # A Python attribute of that name is the wrapper's, not the item's.
        service.name = 'x'
        service.props.files.append('/etc/passwd')
        service.props.objects.unpack()[0][1].clear()
        service.dup_files().clear()
        stray = Tarvel.Service()
        self.assertIsNone(stray.props.name)
        self.assertEqual((stray.props.files, objects_of(stray)), ([], []))
        for record in ('Item', 'Object', 'Interface', 'Handle'):
            self.assertFalse(hasattr(Tarvel, record), record)

        again = registry.lookup_service('org.example.Codecs')
        self.assertIs(again, service)
        self.assertEqual((again.props.name, again.props.user, again.props.files),
                         ('org.example.Codecs', 'media', [path]))
        self.assertEqual(objects_of(again), [('/c', [('org.example.Video', '2', '4', path, False)])])
        self.assertEqual([s.props.name for s in registry.list_services()], ['org.example.Codecs'])

    # Catches the typelib holding what a binding cannot use: the flat
    # handle interface, the live records and their reference counting.
    def test_typelib_holds_only_what_bindings_use(self):
        public = sorted(n for n in dir(Tarvel) if not n.startswith('_'))
        self.assertEqual(public, ['Error', 'MAJOR_VERSION', 'MICRO_VERSION', 'MINOR_VERSION', 'Registry',
                                  'RegistryClass', 'Service', 'ServiceClass', 'UpdateFlags', 'VERSION_STRING',
                                  'error_quark'])
        inherited = set(dir(GObject.Object)) | set(dir(Gio.ListModel))
        self.assertEqual(sorted(n for n in dir(Tarvel.Registry) if not n.startswith('_') and n not in inherited),
                         ['find_addon_api', 'find_addon_api_async', 'find_addon_api_finish', 'get_paths',
                          'list_services', 'lookup_service', 'new', 'rescan'])
        self.assertEqual(sorted(n for n in dir(Tarvel.Service) if not n.startswith('_') and n not in inherited),
                         ['dup_file_bytestrings', 'dup_files', 'dup_objects', 'dup_user', 'get_name'])

    # Catches a copy outliving its service badly: values read from a
    # service own their strings after the registry and the service are
    # gone, and a held service still reads its item.
    def test_values_outlive_the_registry(self):
        write(os.path.join(self.first, 'a.conf'), conf('a', [('/a', [('org.A', '1', '2', False)])]))
        registry = Tarvel.Registry.new([self.first])
        service = registry.list_services()[0]
        objects = service.props.objects
        del registry
        path = os.path.join(self.first, 'a.conf')
        self.assertEqual(unpack_objects(objects), [('/a', [('org.A', '1', '2', path, False)])])
        self.assertEqual((service.props.name, service.props.files), ('a', [path]))

    # Catches notifications that do not reach Python, come in the wrong
    # order, or show stale files: a new file, an upgrade by rename (one
    # service-changed, never a removal of a service that stays), an edit in
    # place and a deletion, in a real main loop.
    def test_signals_follow_file_changes(self):
        registry = Tarvel.Registry.new([self.first])
        self.watch(registry)
        path = os.path.join(self.first, 'svc.conf')

        write(path, conf('svc', [('/o', [('org.Svc', '1', '0', False)])]))
        self.assertTrue(self.run_until(lambda: len(self.events) >= 1), self.events)
        self.assertEqual(self.events[0], ('added', 'svc', [path]))

        held = registry.lookup_service('svc')
        replace(path, conf('svc', [('/o', [('org.Svc', '1', '1', False)])]))
        # A marker service after the upgrade: once it is seen, every report
        # of the upgrade was handled.
        write(os.path.join(self.first, 'marker.conf'), conf('marker', []))
        self.assertTrue(self.run_until(lambda: self.events[-1][1] == 'marker'), self.events)
        self.assertEqual(self.events[1:], [('changed', 'svc', [path]), ('added', 'marker', [os.path.join(self.first, 'marker.conf')])])
        service = registry.lookup_service('svc')
        self.assertIs(service, held)
        self.assertEqual(interfaces_of(service, '/o')[0][2], '1')

        with open(path, 'w') as f:
            f.write(conf('svc', [('/o', [('org.Svc', '1', '2', False)])]))
        self.assertTrue(self.run_until(lambda: len(self.events) >= 4), self.events)
        self.assertEqual(self.events[3], ('changed', 'svc', [path]))
        self.assertEqual(interfaces_of(service, '/o')[0][2], '2')

        os.unlink(path)
        self.assertTrue(self.run_until(lambda: len(self.events) >= 5), self.events)
        self.assertEqual(self.events[4], ('removed', 'svc', []))
        self.assertEqual([s.props.name for s in registry.list_services()], ['marker'])

    # Catches a list model that drifts from the registry: a mirror kept
    # only from items-changed must equal the model, sorted by name, after
    # each real change (a service that comes before and after others, a
    # second file merged in, a .tmp replacement, a deletion), and every
    # change must be announced before its signal.
    def test_list_model_follows_directory_changes(self):
        write(os.path.join(self.first, 'm.conf'), conf('m', []))
        registry = Tarvel.Registry.new([self.first, self.second])
        self.assertIsInstance(registry, Gio.ListModel)
        self.assertEqual(registry.get_item_type(), Tarvel.Service.__gtype__)
        mirror = [registry.get_item(i) for i in range(registry.get_n_items())]
        changes = []

        def on_items_changed(model, position, removed, added):
            mirror[position:position + removed] = [model.get_item(i) for i in range(position, position + added)]
            changes.append((position, removed, added))

        registry.connect('items-changed', on_items_changed)
        signalled = []
        for name in ('service-added', 'service-removed', 'service-changed'):
            registry.connect(name, lambda r, s, name=name: signalled.append((name, s.props.name, len(changes))))

        def step(action, change):
            before = len(changes)
            action()
            self.assertTrue(self.run_until(lambda: len(changes) > before and signalled
                                           and signalled[-1][2] == len(changes)), (changes, signalled))
            self.assertEqual(changes[before], change)
            self.assertEqual(mirror, [registry.get_item(i) for i in range(registry.get_n_items())])
            names = [s.props.name for s in mirror]
            self.assertEqual(names, sorted(names))
            return names

        self.assertEqual(step(lambda: write(os.path.join(self.first, 'z.conf'), conf('z', [])), (1, 0, 1)),
                         ['m', 'z'])
        self.assertEqual(step(lambda: write(os.path.join(self.first, 'a.conf'), conf('a', [])), (0, 0, 1)),
                         ['a', 'm', 'z'])
        held = registry.get_item(1)
        notified = []
        held.connect('notify::files', lambda s, p: notified.append(s.props.files))
        merged = os.path.join(self.second, 'm.conf')
        self.assertEqual(step(lambda: write(merged, conf('m', [('/x', [('org.X', '1', '0', False)])])), (1, 1, 1)),
                         ['a', 'm', 'z'])
        self.assertIs(registry.get_item(1), held)
        self.assertEqual(notified[-1], [os.path.join(self.first, 'm.conf'), merged])
        self.assertEqual(step(lambda: os.unlink(os.path.join(self.first, 'a.conf')), (0, 1, 0)), ['m', 'z'])
        # A .tmp replacement: the service stays, and changes in place.
        held = registry.get_item(1)
        self.assertEqual(step(lambda: replace(os.path.join(self.first, 'z.conf'), conf('z', [('/z', [])])),
                              (1, 1, 1)), ['m', 'z'])
        self.assertEqual(signalled[-1][:2], ('service-changed', 'z'))
        self.assertIs(registry.get_item(1), held)
        self.assertEqual([s.props.name for s in registry], ['m', 'z'])

    # Catches a rescan that does not reach the handle or whose signals are
    # lost, and a follow-edits property that is not passed on: without it a
    # file edited in place is read again only on rescan, and a rescan with
    # nothing changed says nothing.
    def test_rescan_reads_a_file_edited_in_place(self):
        path = os.path.join(self.first, 'svc.conf')
        write(path, conf('svc', [('/o', [('org.Svc', '1', '0', False)])]))
        registry = Tarvel.Registry(paths=[self.first], follow_edits=False)
        self.assertFalse(registry.props.follow_edits)
        self.assertTrue(Tarvel.Registry.new([self.first]).props.follow_edits)
        self.watch(registry)
        with open(path, 'w') as f:
            f.write(conf('svc', [('/o', [('org.Svc', '1', '22', False)])]))
        # The edit's reports are handled (and ignored) before the marker's.
        write(os.path.join(self.first, 'marker.conf'), conf('marker', []))
        self.assertTrue(self.run_until(lambda: self.events), self.events)
        self.assertEqual([e[:2] for e in self.events], [('added', 'marker')])
        self.assertTrue(registry.rescan())
        self.assertTrue(self.run_until(
            lambda: ('changed', 'svc', [path]) in self.events), self.events)
        self.assertEqual(interfaces_of(registry.lookup_service('svc'), '/o')[0][2], '22')
        seen = len(self.events)
        self.assertTrue(registry.rescan())
        ctx = GLib.MainContext.default()
        while ctx.iteration(False):
            pass
        self.assertEqual(len(self.events), seen, self.events)

    # Catches a file name that is not UTF-8 breaking the binding (byte 0xFF
    # in a name anyone who writes the directory can give): the files
    # property and dup_files() give it as os.fsdecode() does, the objects
    # and dup_file_bytestrings() as its bytes, at start and in a signal, and
    # a directory so named is taken and given back; no critical on the way
    # (the suite runs with G_DEBUG=fatal-criticals).
    def test_file_names_that_are_not_utf8(self):
        odd_dir = os.path.join(os.fsencode(self.first), b'dir-\xfe')
        os.mkdir(odd_dir)
        first = os.path.join(odd_dir, b'\xff.conf')
        write(first, conf('odd', [('/o', [('org.Odd', '1', '0', False)])]))
        # PyGObject sets a GStrv property from UTF-8 alone: such a
        # directory is given to the constructor function.
        registry = Tarvel.Registry.new([os.fsdecode(odd_dir)])
        self.assertEqual(registry.get_paths(), [os.fsdecode(odd_dir)])
        self.assertEqual(registry.props.paths, [os.fsdecode(odd_dir)])
        self.watch(registry)

        service = registry.lookup_service('odd')
        self.assertEqual(service.props.files, [os.fsdecode(first)])
        self.assertEqual(service.dup_files(), [os.fsdecode(first)])
        self.assertEqual(os.fsencode(service.props.files[0]), first)
        raw = service.dup_file_bytestrings()
        self.assertEqual(raw.get_type_string(), 'aay')
        self.assertEqual([raw.get_child_value(i).get_bytestring() for i in range(raw.n_children())], [first])
        self.assertEqual(objects_of(service), [('/o', [('org.Odd', '1', '0', os.fsdecode(first), False)])])

        later = os.path.join(odd_dir, b'\xff\xfe.conf')  # after the first in byte order
        write(later, conf('odd', [('/later', [('org.Later', '2', '0', False)])]))
        self.assertTrue(self.run_until(lambda: self.events), self.events)
        self.assertEqual(self.events, [('changed', 'odd', [os.fsdecode(first), os.fsdecode(later)])])
        self.assertEqual(interfaces_of(service, '/later'), [('org.Later', '2', '0', os.fsdecode(later), False)])

    # Catches a service handed to Python as a snapshot rather than a view
    # of the live item: a held service gains the objects of a second file
    # of its service.
    def test_held_service_is_live(self):
        write(os.path.join(self.first, 'a.conf'), conf('a', [('/one', [('org.One', '1', '0', False)])]))
        registry = Tarvel.Registry.new([self.first, self.second])
        self.watch(registry)
        service = registry.lookup_service('a')
        write(os.path.join(self.second, 'a.conf'), conf('a', [('/two', [('org.Two', '1', '0', False)])]))
        self.assertTrue(self.run_until(lambda: self.events), self.events)
        self.assertEqual(sorted(name for name, _ in objects_of(service)), ['/one', '/two'])

    # Catches the handle being freed inside its own change handling when a
    # handler drops the last reference to the registry.
    def test_dropping_the_registry_inside_a_handler(self):
        holder = {'registry': Tarvel.Registry.new([self.first])}
        seen = []

        def on_added(registry, service):
            seen.append(service.props.name)
            holder.clear()

        holder['registry'].connect('service-added', on_added)
        write(os.path.join(self.first, 'a.conf'), conf('a', []))
        self.assertTrue(self.run_until(lambda: seen), seen)
        # The deferred release runs on the next iterations.
        ctx = GLib.MainContext.default()
        for _ in range(10):
            ctx.iteration(False)
        self.assertEqual(seen, ['a'])

    def addon_dir(self):
        write(os.path.join(self.first, 'addon.conf'), conf('addon', [
            ('/x', [('org.Versioned', '3', '7', False), ('org.Unversioned', None, '1', False)]),
        ], user='addons'))
        return [self.first]

    # Catches the add-on query's three outcomes getting mixed up in the
    # binding: found with versions, found with a version missing (None for
    # that one alone, no exception), not found, and a bad name as an
    # exception; the providing service is named.
    def test_addon_query(self):
        paths = self.addon_dir()
        self.assertEqual(Tarvel.Registry.find_addon_api(paths, 'org.Versioned'), (True, 'addon', '3', '7', 'addons'))
        self.assertEqual(Tarvel.Registry.find_addon_api(paths, 'org.Unversioned'),
                         (True, 'addon', None, '1', 'addons'))
        self.assertEqual(Tarvel.Registry.find_addon_api(paths, 'org.Absent'), (False, None, None, None, None))
        with self.assertRaises(GLib.Error) as raised:
            Tarvel.Registry.find_addon_api(paths, '')
        self.assertTrue(raised.exception.matches(Tarvel.error_quark(), Tarvel.Error.ADDON_API))

    def query_async(self, paths, name, cancellable=None):
        """The asynchronous query's outcome: the finish call's result or
        the GLib.Error it raised."""
        outcome = []

        def done(source, result):
            try:
                outcome.append(Tarvel.Registry.find_addon_api_finish(result))
            except GLib.Error as error:
                outcome.append(error)

        Tarvel.Registry.find_addon_api_async(paths, name, cancellable, done)
        self.assertTrue(self.run_until(lambda: outcome))
        return outcome[0]

    # Catches the asynchronous query answering otherwise than the blocking
    # one, losing its arguments (the caller's list is gone once the call
    # returns), or completing a cancelled call with an answer.
    def test_addon_query_async(self):
        paths = self.addon_dir()
        for name, answer in [('org.Versioned', (True, 'addon', '3', '7', 'addons')),
                             ('org.Unversioned', (True, 'addon', None, '1', 'addons')),
                             ('org.Absent', (False, None, None, None, None))]:
            self.assertEqual(self.query_async(list(paths), name), answer, name)
            self.assertEqual(Tarvel.Registry.find_addon_api(paths, name), answer, name)
        empty = self.query_async(paths, '')
        self.assertIsInstance(empty, GLib.Error)
        self.assertTrue(empty.matches(Tarvel.error_quark(), Tarvel.Error.ADDON_API))
        cancellable = Gio.Cancellable()
        cancellable.cancel()
        cancelled = self.query_async(paths, 'org.Versioned', cancellable)
        self.assertIsInstance(cancelled, GLib.Error)
        self.assertTrue(cancelled.matches(Gio.io_error_quark(), Gio.IOErrorEnum.CANCELLED))

    # Catches the version macros and the typelib disagreeing about the
    # enumerations a binding sees, and an enumeration without its GType
    # (a GValue or a property cannot hold it then).
    def test_enumerations(self):
        self.assertEqual(int(Tarvel.Error.INVALID_PARAMETERS), 2)
        self.assertEqual(int(Tarvel.Error.ADDON_API), 3)
        self.assertEqual(Tarvel.Error.__gtype__.name, 'TarvelError')
        self.assertEqual(Tarvel.Error.ADDON_API.value_nick, 'addon-api')
        self.assertEqual(Tarvel.Error.quark(), Tarvel.error_quark())
        self.assertEqual(Tarvel.UpdateFlags.__gtype__.name, 'TarvelUpdateFlags')
        both = Tarvel.UpdateFlags.CHANGED | Tarvel.UpdateFlags.FOLLOW_EDITS
        self.assertEqual(int(both), 3)
        value = GObject.Value(Tarvel.UpdateFlags, both)
        self.assertEqual(value.get_value(), both)
        self.assertGreaterEqual(Tarvel.MAJOR_VERSION, 0)


if __name__ == '__main__':
    unittest.main(verbosity=2)
