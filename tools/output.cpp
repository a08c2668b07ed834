// SPDX-License-Identifier: LGPL-2.1-or-later
#include "output.h"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace output {

namespace {

bool is_control (gunichar c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

void put_bytes (std::string &out, const char *p, std::size_t n) {
  static const char hex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < n; i++) {
    auto b = static_cast<unsigned char> (p[i]);
    out += "\\x";
    out += hex[b >> 4];
    out += hex[b & 0xF];
  }
}

// The canonical current directory with a trailing "/": paths below it are
// shown relative to it, as people typed them.
std::string cwd_prefix;

std::string relative (const char *path) {
  if (cwd_prefix.size () > 1 && g_str_has_prefix (path, cwd_prefix.c_str ()) && path[cwd_prefix.size ()])
    return path + cwd_prefix.size ();
  return path;
}

int stdout_error = 0;   // the first errno of a failed write; 0 while all is well
bool stdout_closed = false;  // finish () has run

}  // namespace

std::string escaped (std::string_view text, bool keep_lines) {
  std::string out;
  out.reserve (text.size ());
  const char *p = text.data ();
  const char *end = p + text.size ();
  while (p < end) {
    auto c = static_cast<unsigned char> (*p);
    if (c >= 0x20 && c < 0x7F) {
      if (c == '\\')
        out += '\\';
      out += *p++;
      continue;
    }
    if (keep_lines && (c == '\n' || c == '\t')) {
      out += *p++;
      continue;
    }
    // One character, or one byte that starts none.
    gunichar u = g_utf8_get_char_validated (p, end - p);
    if (u == static_cast<gunichar> (-1) || u == static_cast<gunichar> (-2)) {
      put_bytes (out, p, 1);
      p++;
      continue;
    }
    const char *next = g_utf8_next_char (p);
    if (is_control (u))
      put_bytes (out, p, static_cast<std::size_t> (next - p));
    else
      out.append (p, static_cast<std::size_t> (next - p));
    p = next;
  }
  return out;
}

std::string field (const char *text) {
  if (!text)
    return "(none)";
  std::string_view view (text);
  if (!view.empty () && view.find_first_of (" \"") == std::string_view::npos)
    return escaped (view);
  return quoted (view);
}

std::string quoted (std::string_view text) {
  std::string out = "\"";
  for (char c : escaped (text)) {
    if (c == '"')
      out += '\\';
    out += c;
  }
  return out + "\"";
}

void json_text (JsonBuilder *builder, const char *value) {
  if (!value) {
    json_builder_add_null_value (builder);
  } else if (g_utf8_validate (value, -1, nullptr)) {
    json_builder_add_string_value (builder, value);
  } else {
    json_builder_begin_array (builder);
    for (const char *p = value; *p; p++)
      json_builder_add_int_value (builder, static_cast<unsigned char> (*p));
    json_builder_end_array (builder);
  }
}

void json_member (JsonBuilder *builder, const char *member, const char *value) {
  json_builder_set_member_name (builder, member);
  json_text (builder, value);
}

void hold_standard_descriptors () noexcept {
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl (fd, F_GETFD) != -1 || errno != EBADF)
      continue;
    // The lowest free descriptor is @fd: the lower ones are open by now.
    int held = open ("/dev/null", O_RDONLY);
    if (held >= 0 && held != fd) {
      dup2 (held, fd);
      close (held);
    }
  }
}

void fail (int error) noexcept {
  if (!stdout_error)
    stdout_error = error ? error : EIO;
}

bool failed () noexcept {
  return stdout_error != 0;
}

// Bytes out as they are: the notation has made them safe, and output must
// not depend on the locale.
void print (const char *text) noexcept {
  std::fflush (stderr);  // what was said before comes first
  if (std::fputs (text, stdout) == EOF)
    fail (errno);
}

bool flush () noexcept {
  if (std::fflush (stdout) == EOF)
    fail (errno);
  return !failed ();
}

int finish (int status) noexcept {
  if (stdout_closed)
    return stdout_error ? 2 : status;
  stdout_closed = true;
  flush ();
  if (std::ferror (stdout))
    fail (EIO);
  // Closing can report what the last write did not (a file system that
  // writes back at close).
  if (std::fclose (stdout) == EOF)
    fail (errno);
  if (!stdout_error)
    return status;
  std::fprintf (stderr, "%s: cannot write to standard output: %s\n", g_get_prgname (), g_strerror (stdout_error));
  std::fflush (stderr);
  return 2;
}

void finish_at_exit () noexcept {
  if (!stdout_closed && finish (0) != 0)
    _exit (2);
}

void print_json (JsonBuilder *builder, bool pretty) {
  JsonNode *root = json_builder_get_root (builder);
  JsonGenerator *generator = json_generator_new ();
  json_generator_set_pretty (generator, pretty);
  json_generator_set_root (generator, root);
  char *text = json_generator_to_data (generator, nullptr);
  g_print ("%s\n", text);
  g_free (text);
  g_object_unref (generator);
  json_node_unref (root);
}


void init_cwd_prefix () {
  g_autofree char *cwd = g_get_current_dir ();
  if (char *real = realpath (cwd, nullptr)) {
    cwd_prefix = real;
    free (real);
  } else {
    cwd_prefix = cwd;
  }
  if (cwd_prefix.empty () || cwd_prefix.back () != '/')
    cwd_prefix += '/';
}

std::string shown_path (const char *path) {
  if (!path)
    return "(none)";
  return field (relative (path).c_str ());
}


namespace {

bool library_quiet = false;

constexpr char rejected_prefix[] = "Tarvel conf file is badly formatted/unsupported: ";

// The library logs rejected files with no domain. Its messages are shown
// plainly, with the same rules as GLib's default writer for what is
// dropped (G_MESSAGES_DEBUG). The path in the report of a rejected file is
// shown like every other path; the file's text that follows is shown as
// it is, escaped but for its newlines and tabs.
GLogWriterOutput log_writer (GLogLevelFlags level, const GLogField *fields, gsize n_fields, gpointer) noexcept {
  const char *domain = nullptr;
  const char *message = nullptr;
  for (gsize i = 0; i < n_fields; i++) {
    if (std::strcmp (fields[i].key, "MESSAGE") == 0)
      message = static_cast<const char *> (fields[i].value);
    else if (std::strcmp (fields[i].key, "GLIB_DOMAIN") == 0)
      domain = static_cast<const char *> (fields[i].value);
  }
  if (!message || g_log_writer_default_would_drop (level, domain))
    return G_LOG_WRITER_HANDLED;
  if (library_quiet && !domain && !(level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)))
    return G_LOG_WRITER_HANDLED;
  const char *label = (level & G_LOG_LEVEL_ERROR)      ? "error"
                      : (level & G_LOG_LEVEL_CRITICAL) ? "critical"
                      : (level & G_LOG_LEVEL_WARNING)  ? "warning"
                      : (level & G_LOG_LEVEL_MESSAGE)  ? "message"
                      : (level & G_LOG_LEVEL_INFO)     ? "info"
                                                       : "debug";
  std::string text;
  if (g_str_has_prefix (message, rejected_prefix)) {
    const char *path = message + std::strlen (rejected_prefix);
    const char *newline = std::strchr (path, '\n');
    std::string p = newline ? std::string (path, newline) : std::string (path);
    text = std::string (rejected_prefix) + shown_path (p.c_str ());
    if (newline)
      text += "\n" + escaped (newline + 1, true);
  } else {
    text = escaped (message);
  }
  std::fprintf (stderr, "%s: %s: %s\n", domain ? domain : "libtarvel", label, text.c_str ());
  std::fflush (stderr);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void install_log_writer () {
  g_log_set_writer_func (log_writer, nullptr, nullptr);
}

void quiet_library (bool quiet) {
  library_quiet = quiet;
}

}  // namespace output
