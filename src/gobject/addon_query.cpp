// SPDX-License-Identifier: LGPL-2.1-or-later
// The add-on query for bindings, blocking and on a worker thread. Both
// take the flat query's own road, which any thread may walk: each call
// reads the directories afresh and shares nothing with any registry.

#include <new>
#include <optional>
#include <string>

#include "addon/addon.h"
#include "tarvel-registry.h"

namespace {

constexpr const char empty_name_message[] = "inparameters empty or null";

// The outputs are written only when no error is returned; each is NULL
// when nothing was found or the attribute is absent, whatever the others
// hold, so that a major version without a minor one still reaches the
// caller.
gboolean hand_over (const addon::Answer &answer, char **out_service, char **out_major, char **out_minor,
                    char **out_user) noexcept {
  auto copy = [&] (const std::optional<std::string> &value) {
    return answer.found && value ? g_strdup (value->c_str ()) : nullptr;
  };
  if (out_service)
    *out_service = answer.found ? g_strdup (answer.service.c_str ()) : nullptr;
  if (out_major)
    *out_major = copy (answer.major);
  if (out_minor)
    *out_minor = copy (answer.minor);
  if (out_user)
    *out_user = copy (answer.user);
  return answer.found;
}

// What the worker reads with: copies of the caller's arguments, which the
// caller may free as soon as the call to start the query returns.
struct Query {
  char **paths;  // NULL for the default add-on directories
  char *interface_name;
};

void query_free (gpointer data) noexcept {
  auto *query = static_cast<Query *> (data);
  g_strfreev (query->paths);
  g_free (query->interface_name);
  g_free (query);
}

void answer_free (gpointer data) noexcept {
  delete static_cast<addon::Answer *> (data);
}

void query_thread (GTask *task, gpointer, gpointer task_data, GCancellable *cancellable) noexcept {
  auto *query = static_cast<Query *> (task_data);
  const char *const *paths = query->paths ? query->paths : addon_tarvel_paths;
  // The lookup stops between files once the call is cancelled, so that a
  // cancelled call frees its pool thread after one file at most; its
  // partial answer is dropped with the task, which has completed already.
  // Moving the answer's strings allocates nothing; only its own block
  // can be refused, and then the call ends as "not found", said once.
  auto *answer = new (std::nothrow) addon::Answer (addon::lookup (paths, query->interface_name, cancellable));
  if (!answer)
    g_critical ("Out of memory for the add-on query's answer");
  g_task_return_pointer (task, answer, answer_free);
}

}  // namespace

extern "C" {

gboolean tarvel_registry_find_addon_api (const char *const *addon_paths, const char *interface_name,
                                         char **out_service, char **out_major, char **out_minor, char **out_user,
                                         GError **error) noexcept {
  if (!interface_name || !*interface_name) {
    g_set_error_literal (error, TARVEL_ERROR, TARVEL_ERROR_ADDON_API, empty_name_message);
    return FALSE;
  }
  // Read afresh, nothing watched, and searched in the order a registry's
  // table over the directories would be.
  return hand_over (addon::lookup (addon_paths ? addon_paths : addon_tarvel_paths, interface_name), out_service,
                    out_major, out_minor, out_user);
}

void tarvel_registry_find_addon_api_async (const char *const *addon_paths, const char *interface_name,
                                           GCancellable *cancellable, GAsyncReadyCallback callback,
                                           gpointer user_data) noexcept {
  g_return_if_fail (cancellable == nullptr || G_IS_CANCELLABLE (cancellable));
  GTask *task = g_task_new (nullptr, cancellable, callback, user_data);
  g_task_set_source_tag (task, reinterpret_cast<gpointer> (tarvel_registry_find_addon_api_async));
  g_task_set_name (task, "[tarvel] add-on query");
  if (!interface_name || !*interface_name) {
    g_task_return_new_error (task, TARVEL_ERROR, TARVEL_ERROR_ADDON_API, "%s", empty_name_message);
    g_object_unref (task);
    return;
  }
  auto *query = g_new0 (Query, 1);
  query->paths = addon_paths ? g_strdupv (const_cast<char **> (addon_paths)) : nullptr;
  query->interface_name = g_strdup (interface_name);
  g_task_set_task_data (task, query, query_free);
  // A cancelled call completes at once; the worker stops before its next
  // file, with its own reference to the task and its copies, and its
  // answer is dropped.
  g_task_set_return_on_cancel (task, TRUE);
  g_task_run_in_thread (task, query_thread);
  g_object_unref (task);
}

gboolean tarvel_registry_find_addon_api_finish (GAsyncResult *result, char **out_service, char **out_major,
                                                char **out_minor, char **out_user, GError **error) noexcept {
  g_return_val_if_fail (g_task_is_valid (result, nullptr), FALSE);
  g_return_val_if_fail (g_task_get_source_tag (G_TASK (result)) ==
                            reinterpret_cast<gpointer> (tarvel_registry_find_addon_api_async),
                        FALSE);
  auto *answer = static_cast<addon::Answer *> (g_task_propagate_pointer (G_TASK (result), error));
  if (!answer)
    return FALSE;
  const gboolean found = hand_over (*answer, out_service, out_major, out_minor, out_user);
  answer_free (answer);
  return found;
}

}  // extern "C"
