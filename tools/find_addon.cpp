// SPDX-License-Identifier: LGPL-2.1-or-later
// `tarvel find-addon`: the library's add-on query, and the service that
// provides what it found.
#include <json-glib/json-glib.h>
#include <tarvel.h>

#include <string>
#include <vector>

#include "command.h"
#include "output.h"

namespace cli {

namespace {

using output::field;
using output::quoted;

// The services that provide @interface_name, in the order of the snapshot:
// the query reads the add-on directory into a registry and takes the first
// provider in that order, and a registry read the same way lists the same.
std::vector<const TarvelItem *> providers (GList *items, const char *interface_name) {
  std::vector<const TarvelItem *> out;
  for (GList *l = items; l; l = l->next) {
    auto *item = static_cast<const TarvelItem *> (l->data);
    bool found = false;
    for (GList *o = item->objects; o && !found; o = o->next)
      for (GList *i = static_cast<const TarvelObject *> (o->data)->interfaces; i && !found; i = i->next)
        found = g_strcmp0 (static_cast<const TarvelInterface *> (i->data)->name, interface_name) == 0;
    if (found)
      out.push_back (item);
  }
  return out;
}

// What the query found. @error is set when it found the interface without
// its versions.
struct Found {
  const char *interface;
  const char *major;
  const char *minor;
  const char *user;
  const GError *error;
};

void print_found (const Found &found, const TarvelItem *service, bool json) {
  const char *name = service ? service->name : nullptr;
  if (json) {
    JsonBuilder *builder = json_builder_new ();
    json_builder_begin_object (builder);
    output::json_member (builder, "interface", found.interface);
    output::json_member (builder, "service", name);
    output::json_member (builder, "major", found.error ? nullptr : found.major);
    output::json_member (builder, "minor", found.error ? nullptr : found.minor);
    output::json_member (builder, "user", found.user);
    json_builder_end_object (builder);
    output::print_json (builder, true);
    g_object_unref (builder);
    return;
  }
  g_print ("service: %s\n", field (name).c_str ());
  if (!found.error)
    g_print ("major: %s\nminor: %s\n", output::escaped (found.major).c_str (), output::escaped (found.minor).c_str ());
  g_print ("user: %s\n", field (found.user).c_str ());
}

// The query has found the interface: which service provides it, and any
// other that does too.
int report_found (const Found &found, bool json) {
  output::quiet_library (true);  // the query has said all there is about its files
  TarvelHandle *tarvel = tarvel_new_for_paths (addon_tarvel_paths);
  GList *items = nullptr;
  tarvel_services_list_get (tarvel, &items, nullptr);
  std::vector<const TarvelItem *> by = providers (items, found.interface);
  print_found (found, by.empty () ? nullptr : by.front (), json);
  int result = exit_ok;
  if (found.error) {
    g_printerr ("tarvel find-addon: %s: %s\n", quoted (found.interface).c_str (), found.error->message);
    result = exit_not_found;
  }
  for (std::size_t i = 1; i < by.size (); i++)
    g_printerr ("tarvel find-addon: warning: %s is also provided by %s, which the query does not report\n",
                quoted (found.interface).c_str (), field (by[i]->name).c_str ());
  free_services (items);
  tarvel_free (tarvel, nullptr);
  return result;
}

}  // namespace

int cmd_find_addon (int argc, char **argv) {
  g_auto (GStrv) addon_dirs = nullptr;
  gboolean json = FALSE;
  const std::string addon_dir_help = std::string ("Search DIR instead of ") + addon_tarvel_paths[0];
  const GOptionEntry entries[] = {
      {"addon-dir", 'a', 0, G_OPTION_ARG_FILENAME_ARRAY, &addon_dirs, addon_dir_help.c_str (), "DIR"},
      {"json", 0, 0, G_OPTION_ARG_NONE, &json, "Print a JSON object for scripts", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  if (!parse_verb ("find-addon", "INTERFACE", "Tells which add-on service provides INTERFACE, in which version.",
                   "Prints the providing service, major, minor and user, one \"key: value\" a line.", entries, argc,
                   argv))
    return exit_usage;
  if (argc != 2 || !*argv[1])
    return usage_error ("find-addon", "takes exactly one INTERFACE name");
  const char *addon_dir;
  int status;
  if (!single ("find-addon", "addon-dir", addon_dirs, addon_dir, status))
    return status;
  if (addon_dir) {
    bool missing;
    if (std::string why = not_a_directory (addon_dir, missing); !why.empty ()) {
      g_printerr ("tarvel find-addon: %s: %s\n", output::shown_path (addon_dir).c_str (), why.c_str ());
      return exit_usage;
    }
    addon_tarvel_paths[0] = addon_dir;
  }

  g_autofree char *major = nullptr;
  g_autofree char *minor = nullptr;
  g_autofree char *user = nullptr;
  g_autoptr (GError) error = nullptr;
  if (tarvel_find_addon_api (argv[1], &major, &minor, &user, &error))
    return report_found ({argv[1], major, minor, user, error}, json);
  if (error) {
    g_printerr ("tarvel find-addon: %s\n", error->message);
    return exit_usage;
  }
  g_printerr ("tarvel find-addon: no add-on service provides %s\n", quoted (argv[1]).c_str ());
  return exit_not_found;
}

}  // namespace cli
