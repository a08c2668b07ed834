// SPDX-License-Identifier: LGPL-2.1-or-later
// How the tool writes text it did not make: names, paths and values come
// from files and directories that anybody may have written, so they can
// hold newlines, terminal escapes or bytes that are not UTF-8.
//
// Human-readable output uses one notation for all of them: every byte of
// a control character (U+0000-U+001F, U+007F-U+009F, the line and
// paragraph separators U+2028 and U+2029, and the bidirectional controls
// U+200E, U+200F, U+202A-U+202E, U+2066-U+2069) and every byte that is
// not part of valid UTF-8 is written as \xHH (two lower-case hex digits),
// and a backslash as \\. A field that is empty or holds a space or a
// double quote is written between double quotes, with \" for a quote, so
// that the fields of a line split unambiguously.
//
// JSON output is always valid UTF-8 JSON: a string that is valid UTF-8
// is a JSON string (with JSON's own escapes), and one that is not is an
// array of its bytes as numbers, so that no byte is lost.
#pragma once

#include <json-glib/json-glib.h>

#include <string>
#include <string_view>

namespace output {

// @text in the notation above, without quotes. @keep_lines leaves
// newlines and tabs as they are, for the text of a file shown whole.
std::string escaped (std::string_view text, bool keep_lines = false);

// One field of a line: escaped, and quoted when it is empty or holds a
// space or a double quote. NULL gives "(none)" unquoted.
std::string field (const char *text);

// A name inside a message: always between double quotes, escaped.
std::string quoted (std::string_view text);

// Adds @value as the next JSON value: a string, an array of bytes, or
// null for NULL.
void json_text (JsonBuilder *builder, const char *value);
void json_member (JsonBuilder *builder, const char *member, const char *value);

// @builder's document on stdout, with a newline; @pretty spreads it over
// lines, else it is one line.
void print_json (JsonBuilder *builder, bool pretty);

// Paths below the current directory are shown relative to it, as people
// typed them; init_cwd_prefix () takes the directory once, at the start.
void init_cwd_prefix ();

// A path as one field of a line: relative when below the current
// directory, escaped, quoted when needed; NULL gives "(none)".
std::string shown_path (const char *path);

// Shows the messages the library logs (it logs with no domain) on stderr,
// plainly, in the notation above.
void install_log_writer ();

// While set, the library's warnings are not shown: for `check`, which
// says everything about the same files itself. Errors and criticals are.
void quiet_library (bool quiet);

// Standard output, checked. A write that fails is remembered (the first
// error wins) and reported once, at the end, on stderr; the tool then
// exits with 2, so that no caller takes a truncated or empty result for
// a success.

// Gives each of the descriptors 0, 1 and 2 that is closed a read-only
// /dev/null: a later open () then cannot land on them (the registry's
// directories and monitors would otherwise take them and get our output),
// and a write to a closed stdout still fails, with EBADF.
void hold_standard_descriptors () noexcept;

// The print handler for g_print (): @text as it is, and the error noted.
void print (const char *text) noexcept;

// Flushes stdout; a failure is noted. Returns whether stdout is still good.
bool flush () noexcept;

// Notes @error as a failure of stdout, unless one is noted already.
void fail (int error) noexcept;

// Whether a write to stdout has failed.
bool failed () noexcept;

// Flushes and closes stdout. Returns @status when every write succeeded;
// otherwise says so on stderr, naming the error, and returns 2.
int finish (int status) noexcept;

// The same check for exits that do not come back through main ()
// (GOption's --help ends the process itself): installed with atexit ().
void finish_at_exit () noexcept;

}  // namespace output
