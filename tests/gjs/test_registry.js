// SPDX-License-Identifier: LGPL-2.1-or-later
// The library from GJS through GObject introspection, where a string holds
// only UTF-8: every file of a service reaches JavaScript, also one whose
// name is not UTF-8 (byte 0xFF, which anyone who may write a watched
// directory can give), as bytes, at start and after a change, without a
// critical (the test runs with G_DEBUG=fatal-criticals).
//
// Runs against whatever typelib GI_TYPELIB_PATH (and LD_LIBRARY_PATH)
// point at. Exits 0 when every check holds, 1 otherwise.
imports.gi.versions.Gio = '2.0';
imports.gi.versions.GLib = '2.0';
imports.gi.versions.Tarvel = '0';
const {Gio, GLib, Tarvel} = imports.gi;
const System = imports.system;

// Long enough for a loaded machine; the loop ends as soon as the
// condition holds.
const DEADLINE_S = 10;

let failures = 0;
function check(condition, what) {
    if (!condition) {
        printerr(`FAIL: ${what}`);
        failures++;
    }
}

const encoder = new TextEncoder();
function bytes(...parts) {
    const arrays = parts.map(p => typeof p === 'string' ? encoder.encode(p) : Uint8Array.from(p));
    const out = new Uint8Array(arrays.reduce((n, a) => n + a.length, 0));
    let at = 0;
    for (const a of arrays) {
        out.set(a, at);
        at += a.length;
    }
    return out;
}
function sameBytes(a, b) {
    return a.length === b.length && a.every((x, i) => x === b[i]);
}
function show(a) {
    return Array.from(a, x => x.toString(16).padStart(2, '0')).join(' ');
}

function conf(name, iface) {
    return `<service name="${name}" user="u"><objects><object name="/${iface}"><interfaces>` +
        `<interface name="${iface}" major="1" minor="0"/></interfaces></object></objects></service>\n`;
}

// A file whose name is given as an escaped URI tail ("%FF.conf"): a
// JavaScript string cannot name it as a path.
const root = GLib.dir_make_tmp('tarvel-gjs-XXXXXX');
function fileAt(uriTail) {
    return Gio.File.new_for_uri(`file://${encodeURI(root)}/${uriTail}`);
}
function write(uriTail, text) {
    fileAt(uriTail).replace_contents(encoder.encode(text), null, false, Gio.FileCreateFlags.NONE, null);
}

function runUntil(condition) {
    const loop = new GLib.MainLoop(null, false);
    const poll = GLib.timeout_add(GLib.PRIORITY_DEFAULT, 5, () => {
        if (condition())
            loop.quit();
        return GLib.SOURCE_CONTINUE;
    });
    const deadline = GLib.timeout_add_seconds(GLib.PRIORITY_DEFAULT, DEADLINE_S, () => {
        loop.quit();
        return GLib.SOURCE_CONTINUE;
    });
    if (!condition())
        loop.run();
    GLib.source_remove(poll);
    GLib.source_remove(deadline);
    return condition();
}

function fileBytestrings(service) {
    const value = service.dup_file_bytestrings();
    const out = [];
    for (let i = 0; i < value.n_children(); i++)
        out.push(value.get_child_value(i).get_bytestring());
    return out;
}

// The file of every interface, from the objects value: a bytestring ends
// with its NUL.
function interfaceFiles(service) {
    const out = [];
    for (const [, interfaces] of service.objects.deepUnpack()) {
        for (const [, , , path] of interfaces) {
            check(path[path.length - 1] === 0, 'a bytestring ends with a NUL');
            out.push(path.subarray(0, path.length - 1));
        }
    }
    return out;
}

const odd = bytes(root, '/', [0xff], '.conf');
const later = bytes(root, '/', [0xff, 0xfe], '.conf');  // after the other in byte order
try {
    write('%FF.conf', conf('org.Odd', 'org.Odd.I'));
    write('plain.conf', conf('org.Plain', 'org.Plain.I'));
    const registry = Tarvel.Registry.new([root]);
    let changed = 0;
    registry.connect('service-changed', () => changed++);

    check(JSON.stringify(registry.list_services().map(s => s.get_name())) === '["org.Odd","org.Plain"]',
        'both services are registered');
    const plain = registry.lookup_service('org.Plain');
    check(JSON.stringify(plain.files) === JSON.stringify([`${root}/plain.conf`]),
        'a UTF-8 file name reads as a string');

    const service = registry.lookup_service('org.Odd');
    let files = fileBytestrings(service);
    check(files.length === 1 && sameBytes(files[0], odd), `the file as bytes: ${files.map(show)}`);
    let shown = interfaceFiles(service);
    check(shown.length === 1 && sameBytes(shown[0], odd), `the interface's file as bytes: ${shown.map(show)}`);

    write('%FF%FE.conf', conf('org.Odd', 'org.Odd.Later'));
    check(runUntil(() => changed > 0), 'service-changed for the second file');
    files = fileBytestrings(service);
    check(files.length === 2 && sameBytes(files[0], odd) && sameBytes(files[1], later),
        `both files as bytes after the change: ${files.map(show)}`);
    shown = interfaceFiles(service).map(show).sort();
    check(JSON.stringify(shown) === JSON.stringify([show(odd), show(later)].sort()),
        `each interface's file after the change: ${shown}`);
} finally {
    for (const tail of ['%FF.conf', '%FF%FE.conf', 'plain.conf']) {
        try {
            fileAt(tail).delete(null);
        } catch (e) {
            // not written
        }
    }
    Gio.File.new_for_path(root).delete(null);
}

print(failures ? `${failures} checks failed` : 'every check holds');
System.exit(failures ? 1 : 0);
