// SPDX-License-Identifier: LGPL-2.1-or-later
// `tarvel list` and `tarvel show`: the services of a registry, all of them
// or one, read through the public API as any client reads them.
#include <json-glib/json-glib.h>
#include <tarvel.h>

#include <string>

#include "command.h"
#include "items.h"
#include "output.h"

namespace cli {

namespace {

// Implements the two commands that read a registry: one prints every service, the other a single
// one picked by name. Each command parses its options, refuses bad combinations, then hands a
// lambda to with_services, which opens the registry, passes in the sorted snapshot and frees both
// afterwards. The printers here only borrow the services, so nothing may keep a pointer to them
// past the lambda.
void print_list (GList *items, bool json, bool names) {
  if (json) {
    JsonBuilder *builder = json_builder_new ();
    // The array is wrapped in an object, so an empty registry gives an empty "services" array.
    json_builder_begin_object (builder);
    json_builder_set_member_name (builder, "services");
    json_builder_begin_array (builder);
    for (GList *l = items; l; l = l->next)
      build_item (builder, static_cast<const TarvelItem *> (l->data));
    json_builder_end_array (builder);
    json_builder_end_object (builder);
    output::print_json (builder, true);
    g_object_unref (builder);
  } else if (names) {
    for (GList *l = items; l; l = l->next)
      g_print ("%s\n", output::field (static_cast<const TarvelItem *> (l->data)->name).c_str ());
  } else {
    for (GList *l = items; l; l = l->next) {
      // The blank line goes between services, with none before the first or after the last.
      if (l != items)
        g_print ("\n");
      print_item (static_cast<const TarvelItem *> (l->data));
    }
    // Said on stderr, so stdout stays empty; the exit status is still exit_ok.
    if (!items)
      g_printerr ("tarvel list: no services\n");
  }
}

int print_one (GList *items, const char *name, bool json, bool xml) {
  const TarvelItem *item = nullptr;
  // The match is exact and case-sensitive, and the loop ends at the first hit.
  for (GList *l = items; l && !item; l = l->next)
    if (g_strcmp0 (static_cast<const TarvelItem *> (l->data)->name, name) == 0)
      item = static_cast<const TarvelItem *> (l->data);
  if (!item) {
    g_printerr ("tarvel show: no service named %s\n", output::quoted (name).c_str ());
    return exit_not_found;
  }
  if (xml) {
    print_xml (item->xml, 0);
  } else if (json) {
    JsonBuilder *builder = json_builder_new ();
    // Here the service object is itself the document root, without the "services" wrapper that
    // list uses.
    build_item (builder, item);
    output::print_json (builder, true);
    g_object_unref (builder);
  } else {
    print_item (item);
  }
  return exit_ok;
}

}  // namespace

int cmd_list (int argc, char **argv) {
  g_auto (GStrv) dirs = nullptr;
  // GOption writes a gboolean through the pointer in the table, so these flags cannot be plain
  // bool.
  gboolean json = FALSE;
  gboolean names = FALSE;
  const GOptionEntry entries[] = {
      {"dir", 'd', 0, G_OPTION_ARG_FILENAME_ARRAY, &dirs, "Read DIR instead of the default directories (repeatable)",
       "DIR"},
      {"json", 0, 0, G_OPTION_ARG_NONE, &json, "Print a JSON document for scripts", nullptr},
      {"names", 0, 0, G_OPTION_ARG_NONE, &names, "Print the service names only, one a line", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  if (!parse_verb ("list", nullptr, "Lists the services of a registry, sorted by name.",
                   default_dirs_help ().c_str (), entries, argc, argv))
    return exit_usage;
  // Parsing has removed the options from argv, so only the program name may remain.
  if (argc > 1)
    return usage_error ("list", "takes no arguments");
  if (json && names)
    return usage_error ("list", "--json and --names exclude each other");
  // Capturing by reference is fine because the lambda runs before with_services returns; it is not
  // called when a directory is refused.
  return with_services ("list", dirs, [&] (GList *items) {
    print_list (items, json, names);
    return exit_ok;
  });
}

int cmd_show (int argc, char **argv) {
  g_auto (GStrv) dirs = nullptr;
  gboolean json = FALSE;
  gboolean xml = FALSE;
  const GOptionEntry entries[] = {
      {"dir", 'd', 0, G_OPTION_ARG_FILENAME_ARRAY, &dirs, "Read DIR instead of the default directories (repeatable)",
       "DIR"},
      {"xml", 0, 0, G_OPTION_ARG_NONE, &xml, "Print the service's merged XML tree", nullptr},
      {"json", 0, 0, G_OPTION_ARG_NONE, &json, "Print a JSON document for scripts", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  if (!parse_verb ("show", "SERVICE", "Shows one service: its files, objects and interfaces.",
                   default_dirs_help ().c_str (), entries, argc, argv))
    return exit_usage;
  // Two means the program name and SERVICE; parse_verb has already dropped a "--", so "show -- -x"
  // passes.
  if (argc != 2)
    return usage_error ("show", "takes exactly one SERVICE");
  if (json && xml)
    return usage_error ("show", "--xml and --json exclude each other");
  // The result of print_one becomes the exit status, so an unknown service ends in exit_not_found.
  return with_services ("show", dirs, [&] (GList *items) { return print_one (items, argv[1], json, xml); });
}

}  // namespace cli
