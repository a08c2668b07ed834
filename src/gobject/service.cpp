// SPDX-License-Identifier: LGPL-2.1-or-later
// TarvelService: a read-only view of one registered item. It holds a
// reference to the item and hands out copies only, so that nothing a
// binding does to a value it got reaches the registry's records.

#include "gobject/service.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <utility>

#include "common/update_kinds.h"
#include "descriptions/descriptions.h"

// A digest of the objects property's value, SHA-256 of its records.
using Digest = std::array<guint8, 32>;

struct _TarvelService {
  GObject parent_instance;
  TarvelItem *item;  // one reference; NULL only for a service built by hand
  // What holders saw last: the values at creation or at the last notify
  // of each property. The item changes in place, so the values before a
  // change are gone when the service hears of it; these tell whether a
  // property's value really changed, and notify fires only then.
  char *seen_user;
  char **seen_files;
  Digest seen_objects;
};

namespace {

enum { PROP_0, PROP_NAME, PROP_USER, PROP_FILES, PROP_OBJECTS, N_PROPS };

GParamSpec *props[N_PROPS];

// @inner spelled between @before and @after, with its NUL.
template <std::size_t N, std::size_t B, std::size_t A>
constexpr auto wrap (const char (&before)[B], const std::array<char, N> &inner, const char (&after)[A]) {
  std::array<char, N + B + A - 2> out{};
  std::size_t n = 0;
  for (std::size_t i = 0; i + 1 < B; i++)
    out[n++] = before[i];
  for (std::size_t i = 0; i + 1 < N; i++)
    out[n++] = inner[i];
  for (std::size_t i = 0; i < A; i++)
    out[n++] = after[i];
  return out;
}

// An interface as descriptions::interface_variant_type spells it from the
// format's row (its strings, then file and flag); an object: its name and
// its interfaces. The names and versions are UTF-8, as the parser accepts
// no other text; the file is a file name, which may hold any byte but NUL,
// so it is a bytestring (NUL-terminated "ay") as GLib gives file names in
// values.
constexpr auto &interface_type = descriptions::interface_variant_type;
constexpr auto interfaces_type = wrap ("a", interface_type, "");
constexpr auto object_type = wrap ("(msa", interface_type, ")");
constexpr auto objects_type = wrap ("a(msa", interface_type, ")");
static_assert (std::string_view (objects_type.data ()) == "a(msa(msmsmsayb))" ||
                   std::size (descriptions::interface_strings) != 3,
               "the type of the three strings of today's records");

GVariant *objects_value (const TarvelItem *item) noexcept {
  GVariantBuilder objects;
  g_variant_builder_init (&objects, G_VARIANT_TYPE (objects_type.data ()));
  for (GList *o = item ? item->objects : nullptr; o; o = o->next) {
    auto *object = static_cast<const TarvelObject *> (o->data);
    g_variant_builder_open (&objects, G_VARIANT_TYPE (object_type.data ()));
    g_variant_builder_add (&objects, "ms", object->name);
    g_variant_builder_open (&objects, G_VARIANT_TYPE (interfaces_type.data ()));
    for (GList *i = object->interfaces; i; i = i->next) {
      auto *interface = static_cast<const TarvelInterface *> (i->data);
      g_variant_builder_open (&objects, G_VARIANT_TYPE (interface_type.data ()));
      descriptions::each_interface_string ([&] (auto s) {
        g_variant_builder_add (&objects, "ms", interface->*descriptions::interface_strings[s].field);
      });
      g_variant_builder_add (&objects, "^ay", interface->file ? interface->file : "");
      g_variant_builder_add (&objects, "b", interface->emits_properties_changed);
      g_variant_builder_close (&objects);
    }
    g_variant_builder_close (&objects);
    g_variant_builder_close (&objects);
  }
  return g_variant_ref_sink (g_variant_builder_end (&objects));
}

// Feeds one optional string to @checksum, its presence and length first,
// so that no two sequences of strings feed the same bytes.
void digest_string (GChecksum *checksum, const char *value) noexcept {
  const guint64 size = value ? std::strlen (value) + 1 : 0;
  g_checksum_update (checksum, reinterpret_cast<const guchar *> (&size), sizeof size);
  if (value)
    g_checksum_update (checksum, reinterpret_cast<const guchar *> (value), static_cast<gssize> (size - 1));
}

// The digest of what objects_value () gives for @item, from the records
// themselves: the same records in the same order give the same digest,
// and any difference another. Cheaper than building the value to compare
// it, and a service keeps 32 bytes rather than a copy of every record.
Digest objects_digest (const TarvelItem *item) noexcept {
  GChecksum *checksum = g_checksum_new (G_CHECKSUM_SHA256);
  for (GList *o = item ? item->objects : nullptr; o; o = o->next) {
    auto *object = static_cast<const TarvelObject *> (o->data);
    g_checksum_update (checksum, reinterpret_cast<const guchar *> ("o"), 1);
    digest_string (checksum, object->name);
    for (GList *i = object->interfaces; i; i = i->next) {
      auto *interface = static_cast<const TarvelInterface *> (i->data);
      const guchar emits = interface->emits_properties_changed ? 1 : 0;
      g_checksum_update (checksum, reinterpret_cast<const guchar *> ("i"), 1);
      descriptions::each_interface_string ([&] (auto s) {
        digest_string (checksum, interface->*descriptions::interface_strings[s].field);
      });
      digest_string (checksum, interface->file);
      g_checksum_update (checksum, &emits, 1);
    }
  }
  Digest digest{};
  gsize size = digest.size ();
  g_checksum_get_digest (checksum, digest.data (), &size);
  g_checksum_free (checksum);
  return digest;
}

bool files_equal (const char *const *seen, const TarvelItem *item) noexcept {
  GList *l = item ? item->files : nullptr;
  for (; *seen && l; seen++, l = l->next)
    if (std::strcmp (*seen, static_cast<const char *> (l->data)) != 0)
      return false;
  return !*seen && !l;
}

char **files_value (const TarvelItem *item) noexcept {
  GStrvBuilder *files = g_strv_builder_new ();
  for (GList *l = item ? item->files : nullptr; l; l = l->next)
    g_strv_builder_add (files, static_cast<const char *> (l->data));
  char **value = g_strv_builder_end (files);
  g_strv_builder_unref (files);
  return value;
}

// The files as an array of bytestrings ("aay"), for bindings whose
// strings hold only UTF-8.
GVariant *file_bytestrings_value (const TarvelItem *item) noexcept {
  GVariantBuilder files;
  g_variant_builder_init (&files, G_VARIANT_TYPE_BYTESTRING_ARRAY);
  for (GList *l = item ? item->files : nullptr; l; l = l->next)
    g_variant_builder_add (&files, "^ay", static_cast<const char *> (l->data));
  return g_variant_ref_sink (g_variant_builder_end (&files));
}

}  // namespace

extern "C" {

G_DEFINE_FINAL_TYPE (TarvelService, tarvel_service, G_TYPE_OBJECT)

}  // extern "C"

namespace {

void service_finalize (GObject *object) noexcept {
  auto *self = TARVEL_SERVICE (object);
  if (self->item)
    tarvel_item_unref (g_steal_pointer (&self->item));
  g_free (self->seen_user);
  g_strfreev (self->seen_files);
  G_OBJECT_CLASS (tarvel_service_parent_class)->finalize (object);
}

void service_get_property (GObject *object, guint id, GValue *value, GParamSpec *pspec) noexcept {
  auto *self = TARVEL_SERVICE (object);
  switch (id) {
  case PROP_NAME:
    g_value_set_string (value, tarvel_service_get_name (self));
    break;
  case PROP_USER:
    g_value_take_string (value, tarvel_service_dup_user (self));
    break;
  case PROP_FILES:
    g_value_take_boxed (value, files_value (self->item));
    break;
  case PROP_OBJECTS:
    g_value_take_variant (value, objects_value (self->item));
    break;
  default:
    G_OBJECT_WARN_INVALID_PROPERTY_ID (object, id, pspec);
  }
}

// The GType value table of TarvelUpdateKind: a row for each kind of the
// name table, then the zero row that ends it.
constexpr auto update_kind_values = [] {
  std::array<GEnumValue, common::update_kinds.size () + 1> out{};
  for (std::size_t k = 0; k < common::update_kinds.size (); k++)
    out[k] = {static_cast<gint> (common::update_kinds[k].kind), common::update_kinds[k].c_name,
              common::update_kinds[k].nick};
  out.back () = {0, nullptr, nullptr};
  return out;
}();

}  // namespace

extern "C" {

static void tarvel_service_class_init (TarvelServiceClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS (klass);
  object_class->finalize = service_finalize;
  object_class->get_property = service_get_property;
  constexpr auto flags = static_cast<GParamFlags> (G_PARAM_READABLE | G_PARAM_STATIC_STRINGS | G_PARAM_EXPLICIT_NOTIFY);

  /**
   * TarvelService:name: (getter get_name)
   *
   * The name of the service, the "name" attribute of its "service"
   * element. It never changes.
   */
  props[PROP_NAME] = g_param_spec_string ("name", nullptr, nullptr, nullptr, flags);

  /**
   * TarvelService:user: (getter dup_user)
   *
   * The user of the service, the "user" attribute of the first of its
   * files that gives one; %NULL when none does.
   */
  props[PROP_USER] = g_param_spec_string ("user", nullptr, nullptr, nullptr, flags);

  /**
   * TarvelService:files: (getter dup_files) (type GStrv<filename>)
   *
   * The full paths of the files that describe the service, in the order
   * they were read; a new copy at each read. They are file names, in the
   * bytes the directory gives (Python's strings carry the bytes that are
   * not UTF-8 as `os.fsdecode()` does); a binding whose strings cannot
   * hold such a name reads tarvel_service_dup_file_bytestrings().
   */
  props[PROP_FILES] = g_param_spec_boxed ("files", nullptr, nullptr, G_TYPE_STRV, flags);

  /**
   * TarvelService:objects: (getter dup_objects)
   *
   * The objects of the service with their interfaces, as one value of
   * type `a(msa(msmsmsayb))`; see tarvel_service_dup_objects().
   */
  props[PROP_OBJECTS] =
      g_param_spec_variant ("objects", nullptr, nullptr, G_VARIANT_TYPE (objects_type.data ()), nullptr, flags);
  g_object_class_install_properties (object_class, N_PROPS, props);
}

static void tarvel_service_init (TarvelService *self) {
  // A service built by hand shows no item: no user, no files, no objects.
  self->seen_files = g_new0 (char *, 1);
  self->seen_objects = objects_digest (nullptr);
}

const char *tarvel_service_get_name (TarvelService *self) noexcept {
  g_return_val_if_fail (TARVEL_IS_SERVICE (self), nullptr);
  return self->item ? self->item->name : nullptr;
}

char *tarvel_service_dup_user (TarvelService *self) noexcept {
  g_return_val_if_fail (TARVEL_IS_SERVICE (self), nullptr);
  return self->item ? g_strdup (self->item->user) : nullptr;
}

char **tarvel_service_dup_files (TarvelService *self) noexcept {
  g_return_val_if_fail (TARVEL_IS_SERVICE (self), nullptr);
  return files_value (self->item);
}

GVariant *tarvel_service_dup_file_bytestrings (TarvelService *self) noexcept {
  g_return_val_if_fail (TARVEL_IS_SERVICE (self), nullptr);
  return file_bytestrings_value (self->item);
}

GVariant *tarvel_service_dup_objects (TarvelService *self) noexcept {
  g_return_val_if_fail (TARVEL_IS_SERVICE (self), nullptr);
  return objects_value (self->item);
}

TarvelItem *tarvel_service_get_item (TarvelService *self) noexcept {
  g_return_val_if_fail (TARVEL_IS_SERVICE (self), nullptr);
  return self->item;
}

GType tarvel_update_kind_get_type (void) noexcept {
  static gsize type = 0;
  if (g_once_init_enter (&type))
    g_once_init_leave (&type, g_enum_register_static (g_intern_static_string ("TarvelUpdateKind"),
                                                      update_kind_values.data ()));
  return type;
}

}  // extern "C"

namespace gobject {

TarvelService *service_new (TarvelItem *item) noexcept {
  auto *service = static_cast<TarvelService *> (g_object_new (TARVEL_TYPE_SERVICE, nullptr));
  tarvel_item_ref (item);
  service->item = item;
  service->seen_user = g_strdup (item->user);
  g_strfreev (service->seen_files);
  service->seen_files = files_value (item);
  service->seen_objects = objects_digest (item);
  return service;
}

void service_set_item (TarvelService *service, TarvelItem *item) noexcept {
  tarvel_item_ref (item);
  if (service->item)
    tarvel_item_unref (service->item);
  service->item = item;
  service_notify_changed (service);
}

void service_notify_changed (TarvelService *service) noexcept {
  // The name never changes; the user may, when the file that gave it goes.
  // Each property is compared with what holders saw, so that a change of
  // the item that leaves a value as it was notifies nothing of it.
  const TarvelItem *item = service->item;
  g_object_freeze_notify (G_OBJECT (service));
  if (g_strcmp0 (service->seen_user, item->user) != 0) {
    g_free (service->seen_user);
    service->seen_user = g_strdup (item->user);
    g_object_notify_by_pspec (G_OBJECT (service), props[PROP_USER]);
  }
  if (!files_equal (service->seen_files, item)) {
    g_strfreev (service->seen_files);
    service->seen_files = files_value (item);
    g_object_notify_by_pspec (G_OBJECT (service), props[PROP_FILES]);
  }
  const Digest objects = objects_digest (item);
  if (objects != service->seen_objects) {
    service->seen_objects = objects;
    g_object_notify_by_pspec (G_OBJECT (service), props[PROP_OBJECTS]);
  }
  g_object_thaw_notify (G_OBJECT (service));
}

}  // namespace gobject
