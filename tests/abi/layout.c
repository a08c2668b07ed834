/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Clients read the records field by field, so the order of the fields is
 * part of the interface. Fails with the name of every field out of place. */
#include <stddef.h>
#include <stdio.h>

#include <tarvel.h>

/* Compares field offsets and sizes as the compiler lays them out for this build. Each failed macro
   prints to stderr, raises this shared count and carries on, so one run reports all mismatches,
   and main () turns the count into the exit status. */
static int failures;

/* Tests relative order only, so padding between a and b does not matter. Checks chained pair by
   pair, a before b and b before c, fix the order of a whole run of fields. */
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

/* The operand of sizeof is not evaluated, so the NULL pointer is never followed. The cast matches
   %d, since a sizeof passed as size is a size_t. */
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
