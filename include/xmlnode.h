/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* xmlnode: a small, editable tree of XML elements.
 *
 * A tree holds elements only: text, comments, processing instructions and
 * the document type are dropped at load time. Every element is one piece
 * of memory (the node, the GList link that holds it in its parent's
 * `children`, its name and its attributes together), so an element can
 * move from one tree to another, with its link, and outlive the tree it
 * was read into. The elements of one file share one heap block, which
 * goes with the last of them: they are not blocks of their own, so never
 * give an element or its link to g_free().
 *
 * A tree belongs to this library and is read-only for its users: walk
 * `children` freely, but change a tree only with the functions below.
 * The links of a `children` list live inside the elements' blocks, so
 * g_list_free(), g_list_remove() or any other edit of the list by hand
 * would corrupt the heap.
 *
 * The functions are not thread-safe for one tree; different trees may be
 * used on different threads, and a tree may be freed on any thread.
 */
#ifndef XMLNODE_H
#define XMLNODE_H

#include <glib.h>

G_BEGIN_DECLS

#if defined(__GNUC__)
#define XMLNODE_API __attribute__((visibility("default")))
#else
#define XMLNODE_API
#endif

#ifdef __cplusplus
#define XMLNODE_NOEXCEPT noexcept
#else
#define XMLNODE_NOEXCEPT
#endif

/* The attributes of an element sit in its own block, packed in document
 * order: for each attribute its name, then its value, each a NUL-terminated
 * string, except that a name the component stores often (in every element
 * of a file) may be one byte below 0x20 that stands for it. Read them
 * with xmlnode_attribute_next(), starting from `attributes`; the strings
 * it hands out live as long as the node. */
typedef struct _xmlnode xmlnode;

struct _xmlnode {
  xmlnode *parent;          /* NULL for a root or a detached element */
  char *name;               /* tag name, owned by the node; never write to
                             * it: the tags that files repeat are shared
                             * constant strings */
  const char *attributes;   /* n_attributes packed entries, owned by the
                             * node; NULL when n_attributes is 0 */
  guint n_attributes;
  GList *children;          /* child elements only, in document order;
                             * read-only: each link lies in its child's
                             * block */
};

/* Reads the attribute entry at *@cursor, which starts as the node's
 * `attributes`: returns its name, stores its value in *@value and moves
 * *@cursor to the next entry. Call it n_attributes times at most:
 *
 *   const char *cursor = node->attributes;
 *   for (guint i = 0; i < node->n_attributes; i++) {
 *     const char *value;
 *     const char *name = xmlnode_attribute_next (&cursor, &value);
 *     ...
 *   }
 */
XMLNODE_API const char *xmlnode_attribute_next (const char **cursor,
                                                const char **value) XMLNODE_NOEXCEPT;

/* Loads the XML document at @path and returns its root element, a new tree
 * owned by the caller (release it with xmlnode_free_tree()).
 *
 * Returns NULL when the path is not a regular file (FIFOs, sockets and
 * devices are refused without blocking), when the file is larger than
 * 16 MiB, cannot be read, is not well-formed XML 1.0, holds other than
 * exactly one top-level element, nests elements more than 256 deep, or
 * asks for what the loader does not apply. The encoding is taken from a
 * byte order mark, the first bytes or the encoding declaration, and
 * converted to UTF-8 (through iconv); an unknown encoding, bytes invalid
 * in it, a declaration that contradicts the bytes, encodings in which the
 * bytes of markup need not stand for themselves (UTF-7) and text that is
 * not valid UTF-8 are refused, so every name and value is valid UTF-8.
 * The internal subset of the document type declaration is read as a
 * non-validating XML processor reads it: character references, the
 * predefined entities and its internal entities are expanded (those whose
 * text holds elements add them to the tree), its parameter entities are
 * read, attribute defaults and #FIXED values are applied and values of
 * types other than CDATA normalised. External entities are never read,
 * and a reference to one is refused, as are undeclared entities (but in
 * content, where an unread external subset or parameter entity could
 * have declared them: see the README). */
XMLNODE_API xmlnode *xmlnode_load_file (const char *path) XMLNODE_NOEXCEPT;

/* Returns the value of the attribute @name of @node, owned by the node, or
 * NULL when the node has no such attribute or either argument is NULL. */
XMLNODE_API const char *xmlnode_get_attribute_value (const xmlnode *node,
                                                     const char *name) XMLNODE_NOEXCEPT;

/* Returns the first element below @node, in document order, whose tag is
 * @tag and whose attribute @attr equals @value, or NULL. @node itself is
 * not examined; all its descendants are. A NULL @value matches the
 * elements of that tag that lack @attr. */
XMLNODE_API xmlnode *xmlnode_find_tag_with_attribute (xmlnode *node,
                                                      const char *tag,
                                                      const char *attr,
                                                      const char *value) XMLNODE_NOEXCEPT;

/* Detaches @node with its subtree from its parent. The node stays alive
 * and now belongs to the caller; the parent's other children are
 * untouched. Nothing is done for a detached node. */
XMLNODE_API void xmlnode_unlink_node (xmlnode *node) XMLNODE_NOEXCEPT;

/* Appends the detached element @child to the children of @parent; the
 * child then belongs to the parent's tree. An attached @child is first
 * detached from its old parent. */
XMLNODE_API void xmlnode_add_child (xmlnode *parent, xmlnode *child) XMLNODE_NOEXCEPT;

/* Detaches @node from its parent and releases it with its subtree. */
XMLNODE_API void xmlnode_remove_node (xmlnode *node) XMLNODE_NOEXCEPT;

/* Releases @node with its whole subtree; a node that still has a parent
 * is detached first. NULL is ignored. Works without recursion, so no
 * depth of tree exhausts the stack. */
XMLNODE_API void xmlnode_free_tree (xmlnode *node) XMLNODE_NOEXCEPT;

G_END_DECLS

#endif /* XMLNODE_H */
