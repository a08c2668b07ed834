/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Clients read the records field by field, so the order of the fields is
 * part of the interface. Fails with the name of every field out of place.
 * The size and the offsets of every field are part of it too (a client
 * built against an older header reads the records at those offsets, and
 * one that builds a record by hand allocates its size): the compiler
 * names any that moves, on any ABI with the natural C layout. */
#include <stddef.h>
#include <stdio.h>

#include <tarvel.h>

static int failures;

/* A pointer-sized slot, and @n bytes rounded up to whole slots: the
 * records hold pointers and 32-bit integers, so each is aligned to a
 * pointer. */
#define P sizeof (void *)
#define SLOTS(n) ((((n) + P - 1) / P) * P)

#define STATIC_OFFSET(type, field, at) \
  _Static_assert (offsetof (type, field) == (at), #type "." #field " has moved")
#define STATIC_SIZE(type, size) _Static_assert (sizeof (type) == (size), #type " has changed size")

STATIC_OFFSET (TarvelInterface, name, 0);
STATIC_OFFSET (TarvelInterface, major, P);
STATIC_OFFSET (TarvelInterface, minor, 2 * P);
STATIC_OFFSET (TarvelInterface, file, 3 * P);
STATIC_OFFSET (TarvelInterface, emits_properties_changed, 4 * P);
STATIC_SIZE (TarvelInterface, SLOTS (4 * P + sizeof (gboolean)));

STATIC_OFFSET (TarvelObject, name, 0);
STATIC_OFFSET (TarvelObject, interfaces, P);
STATIC_SIZE (TarvelObject, 2 * P);

STATIC_OFFSET (TarvelItem, name, 0);
STATIC_OFFSET (TarvelItem, user, P);
STATIC_OFFSET (TarvelItem, files, 2 * P);
STATIC_OFFSET (TarvelItem, objects, 3 * P);
STATIC_OFFSET (TarvelItem, xml, 4 * P);
STATIC_OFFSET (TarvelItem, ref_count, 5 * P);
STATIC_SIZE (TarvelItem, SLOTS (5 * P + sizeof (gint)));

STATIC_OFFSET (xmlnode, parent, 0);
STATIC_OFFSET (xmlnode, name, P);
STATIC_OFFSET (xmlnode, attributes, 2 * P);
STATIC_OFFSET (xmlnode, n_attributes, 3 * P);
STATIC_OFFSET (xmlnode, children, SLOTS (3 * P + sizeof (guint)));
STATIC_SIZE (xmlnode, SLOTS (3 * P + sizeof (guint)) + P);

#define EXPECT_BEFORE(type, a, b)                                           \
  do {                                                                      \
    if (!(offsetof (type, a) < offsetof (type, b))) {                       \
      fprintf (stderr, "%s: %s does not come before %s\n", #type, #a, #b); \
      failures++;                                                           \
    }                                                                       \
  } while (0)

#define EXPECT_FIRST(type, a)                                    \
  do {                                                           \
    if (offsetof (type, a) != 0) {                               \
      fprintf (stderr, "%s: %s is not the first field\n", #type, #a); \
      failures++;                                                \
    }                                                            \
  } while (0)

#define EXPECT_SIZE(type, a, size)                                         \
  do {                                                                     \
    if (sizeof (((type *) NULL)->a) != (size)) {                           \
      fprintf (stderr, "%s: %s is not %d bytes\n", #type, #a, (int) (size)); \
      failures++;                                                          \
    }                                                                      \
  } while (0)

int
main (void)
{
  EXPECT_FIRST (TarvelItem, name);
  EXPECT_BEFORE (TarvelItem, name, user);
  EXPECT_BEFORE (TarvelItem, user, files);
  EXPECT_BEFORE (TarvelItem, files, objects);
  EXPECT_BEFORE (TarvelItem, objects, xml);
  EXPECT_BEFORE (TarvelItem, xml, ref_count);
  /* The order checks would still pass if this field grew to 8 bytes; this one would not. */
  EXPECT_SIZE (TarvelItem, ref_count, 4);

  EXPECT_FIRST (TarvelObject, name);
  EXPECT_BEFORE (TarvelObject, name, interfaces);

  EXPECT_FIRST (TarvelInterface, name);
  EXPECT_BEFORE (TarvelInterface, name, major);
  EXPECT_BEFORE (TarvelInterface, major, minor);
  EXPECT_BEFORE (TarvelInterface, minor, file);
  EXPECT_BEFORE (TarvelInterface, file, emits_properties_changed);
  EXPECT_SIZE (TarvelInterface, emits_properties_changed, sizeof (gboolean));

  /* parent and name first and second, children fifth. */
  EXPECT_FIRST (xmlnode, parent);
  EXPECT_BEFORE (xmlnode, parent, name);
  EXPECT_BEFORE (xmlnode, name, attributes);
  EXPECT_BEFORE (xmlnode, attributes, n_attributes);
  EXPECT_BEFORE (xmlnode, n_attributes, children);

  /* Reduced to 0 or 1 because POSIX keeps only the low 8 bits of an exit status: a count of 256
     would read as success. */
  return failures ? 1 : 0;
}
