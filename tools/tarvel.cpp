// SPDX-License-Identifier: LGPL-2.1-or-later
// tarvel: shows what libtarvel sees.
//
// Results go to stdout, diagnostics and messages to stderr, without
// colours, so output is the same on a terminal and in a pipe. Text that
// comes from files or directories is written in the notation of output.h,
// so that no name can forge a line or reach the terminal as an escape.
//
// This file holds main (), the table of verbs (each verb lives in a file
// of its own) and the suggestions for a misspelt word.

#include <glib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "command.h"
#include "output.h"

namespace cli {

// Each verb's entry point: argc and argv as main () has them, but for
// "tarvel" itself; the result is the exit status.
int cmd_list (int argc, char **argv);
int cmd_show (int argc, char **argv);
int cmd_watch (int argc, char **argv);
int cmd_check (int argc, char **argv);
int cmd_find_addon (int argc, char **argv);
int cmd_help (int argc, char **argv);

namespace {

struct Verb {
  const char *name;
  int (*run) (int, char **);
  const char *summary;
};

// The verbs, in the order the help lists them. The help, the short usage,
// "tarvel help VERB" and the suggestions all read this table.
constexpr Verb verbs[] = {
    {"list", cmd_list, "list the services of a registry"},
    {"show", cmd_show, "show one service, as text, XML or JSON"},
    {"watch", cmd_watch, "print the registry's notifications as they happen"},
    {"check", cmd_check, "check description files as the library reads them"},
    {"find-addon", cmd_find_addon, "tell which add-on service provides an interface"},
    {"help", cmd_help, "show the help of tarvel, or of one verb"},
};

constexpr auto verb_names = [] {
  std::array<const char *, std::size (verbs)> names {};
  for (std::size_t i = 0; i < names.size (); i++)
    names[i] = verbs[i].name;
  return names;
}();

// The options of "tarvel" itself, for suggestions.
constexpr const char *top_options[] = {"--help", "--version", "-h", "-V"};

constexpr char notation[] =
    "Names, paths and values are written as they are, except that each byte of a\n"
    "control character or of invalid UTF-8 is written \\xHH and a backslash \\\\;\n"
    "a field that is empty or holds a space or a double quote is written in double\n"
    "quotes. In JSON, a string that is not UTF-8 is written as an array of its bytes.";

constexpr char exit_table[] =
    "Exit status, the same for every verb:\n"
    "  0  success\n"
    "  1  not found (show, find-addon; also an interface found without its versions),\n"
    "     or a file would be rejected (check; with --strict, also a warning)\n"
    "  2  usage error (unknown verb or option, bad argument, an option given twice\n"
    "     that takes one value), or a system error (a --dir or --addon-dir that is\n"
    "     not a directory or cannot be reached, a file that check cannot read,\n"
    "     standard output that cannot be written), said as the system says it";

void print_short_usage () {
  std::string names;
  for (const Verb &v : verbs)
    names += std::string (names.empty () ? "" : ", ") + v.name;
  g_printerr ("Usage: tarvel VERB [OPTION…] [ARGUMENT…]\nVerbs: %s. Run \"tarvel --help\" for more.\n",
              names.c_str ());
}

void print_help () {
  g_print ("Usage:\n  tarvel VERB [OPTION…] [ARGUMENT…]\n  tarvel help [VERB]\n  tarvel --help | --version\n\n"
           "Verbs:\n");
  for (const Verb &v : verbs)
    g_print ("  %-12s %s\n", v.name, v.summary);
  g_print ("\nRun \"tarvel VERB --help\" or \"tarvel help VERB\" for the options of a verb;\n"
           "\"--\" ends the options of every verb.\n\n%s\n\n%s\n",
           notation, exit_table);
}

// Edit distance with transpositions, ignoring ASCII case: the names it
// is asked about are short, so longer words are simply far.
std::size_t distance (std::string_view a, std::string_view b) {
  constexpr std::size_t max = 31;
  if (a.size () > max || b.size () > max)
    return max;
  auto lower = [] (char c) { return c >= 'A' && c <= 'Z' ? static_cast<char> (c - 'A' + 'a') : c; };
  std::size_t d[max + 1][max + 1];
  for (std::size_t i = 0; i <= a.size (); i++)
    d[i][0] = i;
  for (std::size_t j = 0; j <= b.size (); j++)
    d[0][j] = j;
  for (std::size_t i = 1; i <= a.size (); i++) {
    for (std::size_t j = 1; j <= b.size (); j++) {
      std::size_t cost = lower (a[i - 1]) == lower (b[j - 1]) ? 0 : 1;
      d[i][j] = std::min ({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min (d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size ()][b.size ()];
}

// A word that is no verb: a misspelt verb, or, when it starts with "-", a
// misspelt option of tarvel itself.
int unknown_verb (const char *word) {
  const char *suggestion;
  if (word[0] == '-') {
    suggestion = suggest (word, top_options, true);
    g_printerr ("tarvel: unknown option %s", output::quoted (word).c_str ());
  } else {
    suggestion = suggest (word, verb_names, true);
    g_printerr ("tarvel: unknown verb %s", output::quoted (word).c_str ());
  }
  if (suggestion)
    g_printerr ("; did you mean \"%s\"?", suggestion);
  g_printerr ("\n");
  print_short_usage ();
  return exit_usage;
}

int run_verb (int argc, char **argv) {
  if (argc < 2) {
    print_short_usage ();
    return exit_usage;
  }
  const char *verb = argv[1];
  bool version = std::strcmp (verb, "--version") == 0 || std::strcmp (verb, "-V") == 0;
  bool help = std::strcmp (verb, "--help") == 0 || std::strcmp (verb, "-h") == 0;
  if (version || help) {
    if (argc > 2) {
      g_printerr ("tarvel: %s takes no arguments\n", verb);
      print_short_usage ();
      return exit_usage;
    }
    if (version)
      g_print ("tarvel %s\n", TARVEL_VERSION);
    else
      print_help ();
    return exit_ok;
  }
  for (const Verb &v : verbs) {
    if (std::strcmp (v.name, verb) == 0) {
      // The verb's own parser sees "tarvel VERB" as its program.
      return v.run (argc - 1, argv + 1);
    }
  }
  return unknown_verb (verb);
}

void printerr_raw (const char *text) noexcept {
  std::fputs (text, stderr);
}

}  // namespace

const char *suggest (std::string_view word, std::span<const char *const> names, bool prefixes) {
  const char *out = nullptr;
  std::size_t best = 3;
  for (const char *name : names) {
    std::size_t d = distance (word, name);
    bool near = d < best && d < std::max<std::size_t> (std::strlen (name), 2);
    bool begun = prefixes && !word.empty () && std::string_view (name).starts_with (word) && d < best + 8;
    if (near || begun) {
      best = std::min (d, best);
      out = name;
    }
  }
  return out;
}

// "tarvel help VERB" is "tarvel VERB --help"; "tarvel help" is "tarvel
// --help".
int cmd_help (int argc, char **argv) {
  const GOptionEntry entries[] = {{nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  if (!parse_verb ("help", "[VERB]", "Shows the help of tarvel, or that of VERB.", nullptr, entries, argc, argv))
    return exit_usage;
  if (argc > 2)
    return usage_error ("help", "takes at most one VERB");
  if (argc < 2) {
    print_help ();
    return exit_ok;
  }
  for (const Verb &v : verbs) {
    if (std::strcmp (v.name, argv[1]) == 0) {
      char *args[] = {argv[0], const_cast<char *> ("--help"), nullptr};
      return v.run (2, args);
    }
  }
  return unknown_verb (argv[1]);
}

}  // namespace cli

int main (int argc, char **argv) {
  output::hold_standard_descriptors ();
  g_set_prgname ("tarvel");
  g_set_print_handler (output::print);
  g_set_printerr_handler (cli::printerr_raw);
  std::atexit (output::finish_at_exit);
  output::init_cwd_prefix ();
  output::install_log_writer ();
  return output::finish (cli::run_verb (argc, argv));
}
