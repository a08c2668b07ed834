// SPDX-License-Identifier: LGPL-2.1-or-later
// The GObject face from C: TarvelRegistry as a list model over real
// directory changes, and the add-on query on GIO's worker threads.

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "common/update_kinds.h"
#include "description-text.h"
#include "tarvel-registry.h"
#include "test-support.h"

namespace {

// @service, of user "u", with the interface @interface (version 2.5) of
// an object "/o", or with no object.
std::string conf (const std::string &service, const std::string &interface = {}) {
  return test::conf (service, interface.empty () ? "" : "/o{" + interface + "@2.5}", "u");
}

// Each test runs on a private main context, as the registry's thread.
class GObjectTest : public ::testing::Test {
 protected:
  void SetUp () override {
    context_ = g_main_context_new ();
    g_main_context_push_thread_default (context_);
  }
  void TearDown () override {
    g_main_context_pop_thread_default (context_);
    g_main_context_unref (context_);
  }

  std::vector<std::string> names (GListModel *model) {
    std::vector<std::string> out;
    for (guint i = 0; i < g_list_model_get_n_items (model); i++) {
      auto *service = static_cast<TarvelService *> (g_list_model_get_item (model, i));
      out.emplace_back (tarvel_service_get_name (service));
      g_object_unref (service);
    }
    return out;
  }

  test::TempDir dir_;
  GMainContext *context_ = nullptr;
};

struct Change {
  guint position, removed, added, n_items;
  bool operator== (const Change &) const = default;
};

void on_items_changed (GListModel *model, guint position, guint removed, guint added, gpointer data) noexcept {
  static_cast<std::vector<Change> *> (data)->push_back ({position, removed, added, g_list_model_get_n_items (model)});
}

// Catches a model out of step with the table: services inserted at their
// sorted place, a merge reported as a change of the same service, a
// service gone from the model before its signal, and a lookup that finds
// the table's item through the model's service.
TEST_F (GObjectTest, ListModelFollowsDirectoryChanges) {
  dir_.write ("m.conf", conf ("m"));
  const std::string second = dir_.subdir ("second");
  const char *paths[] = {dir_.path ().c_str (), second.c_str (), nullptr};
  TarvelRegistry *registry = tarvel_registry_new (paths);
  GListModel *model = G_LIST_MODEL (registry);
  EXPECT_EQ (g_list_model_get_item_type (model), TARVEL_TYPE_SERVICE);
  std::vector<Change> changes;
  g_signal_connect (registry, "items-changed", G_CALLBACK (on_items_changed), &changes);
  auto wait_for = [&] (size_t n) { return test::wait_until (context_, [&] { return changes.size () >= n; }); };

  dir_.write ("z.conf", conf ("z"));
  ASSERT_TRUE (wait_for (1));
  dir_.write ("a.conf", conf ("a"));
  ASSERT_TRUE (wait_for (2));
  EXPECT_EQ (names (model), (std::vector<std::string>{"a", "m", "z"}));

  TarvelService *m = tarvel_registry_lookup_service (registry, "m");
  ASSERT_NE (m, nullptr);
  test::write_file (second + "/m.conf", conf ("m", "org.M"));
  ASSERT_TRUE (wait_for (3));
  auto *still = static_cast<TarvelService *> (g_list_model_get_item (model, 1));
  EXPECT_EQ (still, m);
  g_object_unref (still);
  EXPECT_EQ (g_list_length (tarvel_service_get_item (m)->files), 2u);

  g_unlink (dir_.file ("a.conf").c_str ());
  ASSERT_TRUE (wait_for (4));
  EXPECT_EQ (changes, (std::vector<Change>{{1, 0, 1, 2}, {0, 0, 1, 3}, {1, 1, 1, 3}, {0, 1, 0, 2}}));
  EXPECT_EQ (tarvel_registry_lookup_service (registry, "a"), nullptr);
  g_object_unref (m);
  g_object_unref (registry);
}

void on_notify (GObject *, GParamSpec *pspec, gpointer data) noexcept {
  static_cast<std::vector<std::string> *> (data)->emplace_back (pspec->name);
}

void on_service_signal (TarvelRegistry *, TarvelService *, gpointer data) noexcept {
  ++*static_cast<int *> (data);
}

std::string described (const char *user, const char *version, const std::string &more = {}) {
  return std::string ("<service name=\"s\"") + (user ? std::string (" user=\"") + user + "\"" : "") +
         "><objects><object name=\"/o\"><interfaces><interface name=\"org.I\" major=\"1\" minor=\"" + version +
         "\"/></interfaces></object>" + more + "</objects></service>\n";
}

// Catches notify fired for properties whose value stayed: each change of
// the disk below changes one or two of the service's values, or none, and
// exactly those are notified, once each.
TEST_F (GObjectTest, NotifyOnlyWhatChanged) {
  dir_.write ("s.conf", described ("u", "0"));
  const std::string second = dir_.subdir ("second");
  const char *paths[] = {dir_.path ().c_str (), second.c_str (), nullptr};
  TarvelRegistry *registry = tarvel_registry_new (paths);
  TarvelService *service = tarvel_registry_lookup_service (registry, "s");
  ASSERT_NE (service, nullptr);
  std::vector<std::string> notified;
  g_signal_connect (service, "notify", G_CALLBACK (on_notify), &notified);
  int signals = 0;
  for (const char *name : {"service-changed", "service-removed"})
    g_signal_connect (registry, name, G_CALLBACK (on_service_signal), &signals);

  struct Step {
    const char *what;
    std::function<void ()> change;
    std::vector<std::string> notified;
  };
  const std::string extra = "<object name=\"/x\"><interfaces><interface name=\"org.X\"/></interfaces></object>";
  const Step steps[] = {
      {"same text by rename", [&] { dir_.replace ("s.conf", described ("u", "0")); }, {}},
      {"another version", [&] { dir_.replace ("s.conf", described ("u", "1")); }, {"objects"}},
      {"another user", [&] { dir_.replace ("s.conf", described ("v", "1")); }, {"user"}},
      {"a second file that adds nothing", [&] { test::write_file (second + "/s.conf", described ("w", "9")); },
       {"files"}},
      {"the first file edited in place", [&] { dir_.write ("s.conf", described ("v", "2", extra)); }, {"objects"}},
      {"the first file gone", [&] { g_unlink (dir_.file ("s.conf").c_str ()); }, {"files", "objects", "user"}},
      // The item keeps its user when it leaves.
      {"the last file gone", [&] { g_unlink ((second + "/s.conf").c_str ()); }, {"files", "objects"}},
  };
  for (const Step &step : steps) {
    notified.clear ();
    const int before = signals;
    step.change ();
    ASSERT_TRUE (test::wait_until (context_, [&] { return signals > before; })) << step.what;
    test::drain (context_, std::chrono::milliseconds (100));
    std::sort (notified.begin (), notified.end ());
    EXPECT_EQ (notified, step.notified) << step.what;
  }
  g_object_unref (service);
  g_object_unref (registry);
}

std::vector<std::string> strv (char **value) {
  std::vector<std::string> out;
  for (char **p = value; p && *p; p++)
    out.emplace_back (*p);
  g_strfreev (value);
  return out;
}

// The file of each interface of an objects value.
std::vector<std::string> interface_files (GVariant *objects) {
  std::vector<std::string> out;
  GVariantIter object_iter;
  g_variant_iter_init (&object_iter, objects);
  GVariant *interfaces = nullptr;
  while (g_variant_iter_next (&object_iter, "(m&s@a(msmsmsayb))", nullptr, &interfaces)) {
    GVariantIter interface_iter;
    g_variant_iter_init (&interface_iter, interfaces);
    const char *file = nullptr;
    while (g_variant_iter_next (&interface_iter, "(m&sm&sm&s^&ayb)", nullptr, nullptr, nullptr, &file, nullptr))
      out.emplace_back (file);
    g_variant_unref (interfaces);
  }
  return out;
}

// Catches a file name that is not UTF-8 (byte 0xFF, which anyone who may
// write a watched directory can give) breaking the GObject face: a
// critical when the objects value is built (fatal under GNOME's test
// runners), or a path that loses its bytes on the way. Every form gives
// the bytes as the directory has them, at start and after a change.
TEST_F (GObjectTest, FileNamesThatAreNotUtf8) {
  test::LogCapture logs;
  const std::string dir = dir_.subdir ("dir-\xfe");
  const std::string first = dir + "/\xff.conf", later = dir + "/\xff\xfe.conf";
  test::write_file (first, conf ("odd", "org.Odd"));
  const char *paths[] = {dir.c_str (), nullptr};
  TarvelRegistry *registry = tarvel_registry_new (paths);
  EXPECT_EQ (std::string (tarvel_registry_get_paths (registry)[0]), dir);
  TarvelService *service = tarvel_registry_lookup_service (registry, "odd");
  ASSERT_NE (service, nullptr);
  int changed = 0;
  g_signal_connect (registry, "service-changed", G_CALLBACK (on_service_signal), &changed);

  auto check = [&] (const std::vector<std::string> &files, const std::vector<std::string> &interfaces) {
    EXPECT_EQ (strv (tarvel_service_dup_files (service)), files);
    char **property = nullptr;
    g_object_get (service, "files", &property, nullptr);
    EXPECT_EQ (strv (property), files);
    GVariant *raw = tarvel_service_dup_file_bytestrings (service);
    EXPECT_TRUE (g_variant_is_of_type (raw, G_VARIANT_TYPE_BYTESTRING_ARRAY));
    EXPECT_EQ (strv (g_variant_dup_bytestring_array (raw, nullptr)), files);
    g_variant_unref (raw);
    GVariant *objects = tarvel_service_dup_objects (service);
    std::vector<std::string> shown = interface_files (objects);
    std::sort (shown.begin (), shown.end ());
    EXPECT_EQ (shown, interfaces);
    g_variant_unref (objects);
  };
  check ({first}, {first});
  test::write_file (later, conf ("odd", "org.Later"));
  ASSERT_TRUE (test::wait_until (context_, [&] { return changed > 0; }));
  check ({first, later}, {first, later});
  EXPECT_EQ (logs.messages (G_LOG_LEVEL_CRITICAL), std::vector<std::string> ());
  g_object_unref (service);
  g_object_unref (registry);
}

struct Outcome {
  bool done = false;
  gboolean found = FALSE;
  char *service = nullptr, *major = nullptr, *minor = nullptr, *user = nullptr;
  GError *error = nullptr;
  ~Outcome () {
    g_free (service);
    g_free (major);
    g_free (minor);
    g_free (user);
    g_clear_error (&error);
  }
};

void on_answer (GObject *source, GAsyncResult *result, gpointer data) noexcept {
  auto *outcome = static_cast<Outcome *> (data);
  EXPECT_EQ (source, nullptr);
  outcome->found = tarvel_registry_find_addon_api_finish (result, &outcome->service, &outcome->major, &outcome->minor,
                                                          &outcome->user, &outcome->error);
  outcome->done = true;
}

// Starts a query over a copy of @dir that is freed as soon as the call
// returns, as a caller's temporary list would be.
void start (const std::string &dir, const char *name, GCancellable *cancellable, Outcome *outcome) {
  char **paths = g_new0 (char *, 2);
  paths[0] = g_strdup (dir.c_str ());
  tarvel_registry_find_addon_api_async (paths, name, cancellable, on_answer, outcome);
  g_strfreev (paths);
}

// Catches the worker reading arguments the caller has freed, or
// answering otherwise than the blocking query: versions and user found,
// nothing found, and several queries at once on the pool.
TEST_F (GObjectTest, AsyncQueryAnswersAsTheBlockingOne) {
  dir_.write ("addon.conf", conf ("addon", "org.Found"));
  std::vector<Outcome> outcomes (8);
  for (size_t i = 0; i < outcomes.size (); i++)
    start (dir_.path (), i % 2 ? "org.Found" : "org.Absent", nullptr, &outcomes[i]);
  ASSERT_TRUE (test::wait_until (context_, [&] {
    for (const auto &o : outcomes)
      if (!o.done)
        return false;
    return true;
  }));
  for (size_t i = 0; i < outcomes.size (); i++) {
    const Outcome &o = outcomes[i];
    EXPECT_EQ (o.error, nullptr);
    if (i % 2) {
      EXPECT_TRUE (o.found);
      EXPECT_STREQ (o.service, "addon");
      EXPECT_STREQ (o.major, "2");
      EXPECT_STREQ (o.minor, "5");
      EXPECT_STREQ (o.user, "u");
    } else {
      EXPECT_FALSE (o.found);
      EXPECT_EQ (o.service, nullptr);
      EXPECT_EQ (o.major, nullptr);
      EXPECT_EQ (o.user, nullptr);
    }
  }
}

// The versions an interface declares, and what both forms of the query
// give for them.
struct Versions {
  const char *name;
  const char *attributes;
  const char *major, *minor;
};

const Versions versions[] = {
    {"Both", "major=\"1\" minor=\"4\"", "1", "4"},
    {"MajorAlone", "major=\"1\"", "1", nullptr},
    {"MinorAlone", "minor=\"4\"", nullptr, "4"},
    {"Neither", "", nullptr, nullptr},
};

class AddonVersions : public GObjectTest, public ::testing::WithParamInterface<Versions> {};

// Catches a version dropped because the other one is absent (a major
// version alone came back as NULL), and a query that does not name the
// providing service, in the blocking and in the asynchronous form.
TEST_P (AddonVersions, EachVersionOnItsOwnWithTheServiceName) {
  const Versions &v = GetParam ();
  // The provider comes second in name order, behind a service that does
  // not declare the interface.
  dir_.write ("a.conf", conf ("org.First", "org.Other"));
  dir_.write ("b.conf", std::string ("<service name=\"org.Provider\" user=\"p\"><objects><object name=\"/p\">"
                                     "<interfaces><interface name=\"org.Sought\" ") +
                            v.attributes + "/></interfaces></object></objects></service>\n");
  const char *paths[] = {dir_.path ().c_str (), nullptr};
  Outcome blocking;
  blocking.found = tarvel_registry_find_addon_api (paths, "org.Sought", &blocking.service, &blocking.major,
                                                   &blocking.minor, &blocking.user, &blocking.error);
  Outcome async;
  start (dir_.path (), "org.Sought", nullptr, &async);
  ASSERT_TRUE (test::wait_until (context_, [&] { return async.done; }));
  for (const Outcome *o : {&blocking, &async}) {
    EXPECT_TRUE (o->found);
    EXPECT_EQ (o->error, nullptr);
    EXPECT_STREQ (o->service, "org.Provider");
    EXPECT_STREQ (o->major, v.major);
    EXPECT_STREQ (o->minor, v.minor);
    EXPECT_STREQ (o->user, "p");
  }
}

INSTANTIATE_TEST_SUITE_P (Attributes, AddonVersions, ::testing::ValuesIn (versions),
                          [] (const auto &info) { return std::string (info.param.name); });

// Catches a cancelled or refused call that completes with an answer, or
// with the wrong error, or writes the outputs.
TEST_F (GObjectTest, AsyncQueryCancelledOrRefused) {
  dir_.write ("addon.conf", conf ("addon", "org.Found"));
  GCancellable *cancellable = g_cancellable_new ();
  g_cancellable_cancel (cancellable);
  Outcome cancelled, empty;
  start (dir_.path (), "org.Found", cancellable, &cancelled);
  start (dir_.path (), "", nullptr, &empty);
  ASSERT_TRUE (test::wait_until (context_, [&] { return cancelled.done && empty.done; }));
  EXPECT_FALSE (cancelled.found);
  EXPECT_TRUE (g_error_matches (cancelled.error, G_IO_ERROR, G_IO_ERROR_CANCELLED));
  EXPECT_EQ (cancelled.major, nullptr);
  EXPECT_FALSE (empty.found);
  EXPECT_TRUE (g_error_matches (empty.error, TARVEL_ERROR, TARVEL_ERROR_ADDON_API));
  g_object_unref (cancellable);
}

// Catches an enumeration of the public header without its GType, or a
// flags type out of step with the flags the library takes: every bit
// tarvel_update_cb_set_full () accepts has a named value, and no other.
TEST_F (GObjectTest, ErrorCodesAndUpdateFlagsHaveTheirTypes) {
  EXPECT_STREQ (g_type_name (TARVEL_TYPE_ERROR), "TarvelError");
  EXPECT_TRUE (G_TYPE_IS_ENUM (TARVEL_TYPE_ERROR));
  GEnumClass *errors = static_cast<GEnumClass *> (g_type_class_ref (TARVEL_TYPE_ERROR));
  ASSERT_NE (g_enum_get_value (errors, TARVEL_ERROR_INVALID_PARAMETERS), nullptr);
  EXPECT_STREQ (g_enum_get_value (errors, TARVEL_ERROR_INVALID_PARAMETERS)->value_nick, "invalid-parameters");
  ASSERT_NE (g_enum_get_value (errors, TARVEL_ERROR_ADDON_API), nullptr);
  EXPECT_STREQ (g_enum_get_value (errors, TARVEL_ERROR_ADDON_API)->value_nick, "addon-api");
  EXPECT_EQ (errors->n_values, 2u);
  g_type_class_unref (errors);

  EXPECT_STREQ (g_type_name (TARVEL_TYPE_UPDATE_FLAGS), "TarvelUpdateFlags");
  ASSERT_TRUE (G_TYPE_IS_FLAGS (TARVEL_TYPE_UPDATE_FLAGS));
  GFlagsClass *flags = static_cast<GFlagsClass *> (g_type_class_ref (TARVEL_TYPE_UPDATE_FLAGS));
  EXPECT_STREQ (g_flags_get_value_by_nick (flags, "follow-edits")->value_name, "TARVEL_UPDATE_FLAGS_FOLLOW_EDITS");
  const char *paths[] = {dir_.path ().c_str (), nullptr};
  TarvelHandle *handle = tarvel_new_for_paths (paths);
  auto callback = [] (TarvelItem *item, TarvelUpdateKind, gpointer) noexcept { tarvel_item_unref (item); };
  for (guint bit = 0; bit < 32; bit++) {
    const guint value = 1u << bit;
    g_autoptr (GError) error = nullptr;
    const bool accepted =
        tarvel_update_cb_set_full (handle, callback, nullptr, nullptr, static_cast<TarvelUpdateFlags> (value), &error);
    const GFlagsValue *named = g_flags_get_first_value (flags, value);
    EXPECT_EQ (accepted, named != nullptr && named->value == value) << "bit " << bit;
  }
  EXPECT_TRUE (tarvel_free (handle, nullptr));
  g_type_class_unref (flags);
}

// A call that breaks a precondition, and the function it must name.
struct Misuse {
  const char *function;
  std::function<void ()> call;
};

void PrintTo (const Misuse &m, std::ostream *os) {
  *os << m.function;
}

class Criticals : public ::testing::TestWithParam<Misuse> {};

// Catches criticals that show the C++ signature ("const char*
// tarvel_service_get_name(TarvelService*)"), which a C caller never
// wrote, instead of the function's name; one call per component.
TEST_P (Criticals, NameTheCFunction) {
  test::LogCapture logs;
  GetParam ().call ();
  const std::vector<std::string> criticals = logs.messages (G_LOG_LEVEL_CRITICAL);
  ASSERT_EQ (criticals.size (), 1u);
  EXPECT_EQ (criticals[0].substr (0, criticals[0].find (':')), GetParam ().function) << criticals[0];
}

const Misuse misuses[] = {
    {"tarvel_service_get_name", [] { tarvel_service_get_name (nullptr); }},
    {"tarvel_registry_lookup_service", [] { tarvel_registry_lookup_service (nullptr, "x"); }},
    {"tarvel_registry_find_addon_api_finish",
     [] { tarvel_registry_find_addon_api_finish (nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); }},
    {"tarvel_new_for_paths", [] { tarvel_new_for_paths (nullptr); }},
    {"tarvel_item_add", [] { tarvel_item_add (nullptr, nullptr, nullptr); }},
    {"xmlnode_add_child", [] { xmlnode_add_child (nullptr, nullptr); }},
};

INSTANTIATE_TEST_SUITE_P (Calls, Criticals, ::testing::ValuesIn (misuses),
                          [] (const auto &info) { return std::string (info.param.function); });

}  // namespace

// Catches a kind missing from the enum's GType (bindings would not know
// its value) or a nickname that differs from the library's own.
TEST (UpdateKindType, HoldsEveryKindOfTheNameTable) {
  auto *klass = static_cast<GEnumClass *> (g_type_class_ref (tarvel_update_kind_get_type ()));
  ASSERT_EQ (klass->n_values, common::update_kinds.size ());
  for (const common::UpdateKindName &row : common::update_kinds) {
    const GEnumValue *value = g_enum_get_value (klass, row.kind);
    ASSERT_NE (value, nullptr) << row.c_name;
    EXPECT_STREQ (value->value_name, row.c_name);
    EXPECT_STREQ (value->value_nick, row.nick);
  }
  g_type_class_unref (klass);
}
