// SPDX-License-Identifier: LGPL-2.1-or-later
// Row 10: the XML component alone on large files, against expat: how
// fast it parses a large description and a large mixed document, what a
// large description costs held as a tree, and what a document refused
// for its depth costs before it is refused. Memory is measured in child
// processes of their own, so that each starts from a fresh heap.

#include "xml_rows.h"

#include <expat.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <glib.h>
#include <glib/gstdio.h>
#include <string>
#include <vector>

#include "corpus.h"
#include "xmlnode.h"

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since (Clock::time_point t0) {
  return std::chrono::duration<double> (Clock::now () - t0).count ();
}

double median (std::vector<double> v) {
  std::sort (v.begin (), v.end ());
  std::size_t n = v.size ();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A description of about @bytes: many objects of a few interfaces each,
// every element with the attributes of the format.
std::string large_description (std::size_t bytes) {
  std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<service name=\"org.example.Large\" user=\"root\">\n"
                  "  <objects>\n";
  for (std::size_t i = 0; s.size () < bytes; i++) {
    s += "    <object name=\"/org/example/large/Object" + std::to_string (i) + "\">\n      <interfaces>\n";
    for (int j = 0; j < 3; j++)
      s += "        <interface name=\"org.example.large.Interface" + std::to_string (j) + "\" major=\"" +
           std::to_string (i % 7) + "\" minor=\"" + std::to_string (j) + "\"" +
           (j == 1 ? " emitspropertieschanged=\"true\"" : "") + "/>\n";
    s += "      </interfaces>\n    </object>\n";
  }
  return s + "  </objects>\n</service>\n";
}

// A document of about @bytes mixing elements, attributes, text with
// references, comments and CDATA.
std::string large_mixed (std::size_t bytes) {
  std::string s = "<?xml version=\"1.0\"?>\n<log>\n";
  for (std::size_t i = 0; s.size () < bytes; i++) {
    s += "  <entry id=\"" + std::to_string (i) + "\" level=\"info\">\n    <when>2027-01-05T04:" +
         std::to_string (i % 60) + "</when>\n    <text>Request " + std::to_string (i) +
         " served in 12 ms &amp; cached; see &lt;cache&gt; for details.</text>\n";
    if (i % 4 == 0)
      s += "    <!-- sampled entry, kept for the weekly report -->\n";
    if (i % 8 == 0)
      s += "    <raw><![CDATA[GET /index.html?a=1&b=2 HTTP/1.1]]></raw>\n";
    s += "  </entry>\n";
  }
  return s + "</log>\n";
}

// A document @depth elements deep.
std::string deep_document (std::size_t depth) {
  std::string s;
  s.reserve (depth * 7);
  for (std::size_t i = 0; i < depth; i++)
    s += "<a>";
  for (std::size_t i = 0; i < depth; i++)
    s += "</a>";
  return s;
}

void on_start (void *, const XML_Char *, const XML_Char **) {}
void on_end (void *, const XML_Char *) {}

// Reads the file at @path and parses it with expat, empty handlers.
bool expat_parse (const char *path) {
  char *text = nullptr;
  gsize len = 0;
  if (!g_file_get_contents (path, &text, &len, nullptr))
    return false;
  XML_Parser parser = XML_ParserCreate (nullptr);
  XML_SetElementHandler (parser, on_start, on_end);
  bool ok = XML_Parse (parser, text, static_cast<int> (len), 1) == XML_STATUS_OK;
  XML_ParserFree (parser);
  g_free (text);
  return ok;
}

bool component_parse (const char *path) {
  xmlnode *root = xmlnode_load_file (path);
  xmlnode_free_tree (root);
  return root != nullptr;
}

// The peak resident size of this process since the last reset_peak ()
// (VmHWM), in bytes; 0 when the kernel does not tell.
long peak_rss_bytes () {
  char *status = nullptr;
  long kib = 0;
  if (g_file_get_contents ("/proc/self/status", &status, nullptr, nullptr))
    if (const char *at = std::strstr (status, "VmHWM:"))
      kib = std::strtol (at + 6, nullptr, 10);
  g_free (status);
  return kib * 1024L;
}

// Lowers the peak resident size to the current one.
void reset_peak () {
  if (FILE *f = std::fopen ("/proc/self/clear_refs", "w")) {
    std::fputs ("5", f);
    std::fclose (f);
  }
}

long rss_bytes () {
  char *status = nullptr;
  long kib = 0;
  if (g_file_get_contents ("/proc/self/status", &status, nullptr, nullptr))
    if (const char *at = std::strstr (status, "VmRSS:"))
      kib = std::strtol (at + 6, nullptr, 10);
  g_free (status);
  return kib * 1024L;
}

std::size_t heap_in_use () {
  malloc_trim (0);
  struct mallinfo2 mi = mallinfo2 ();
  return mi.uordblks + mi.hblkhd;
}

// Runs this program as a child that loads @path and prints "PEAK HELD":
// the growth of its peak resident size over the load, and the heap the
// tree holds once loaded (0 for a refused document).
bool measure_load (const char *self, const std::string &path, double *peak, double *held) {
  const char *argv[] = {self, "--xml-child", path.c_str (), nullptr};
  char *out = nullptr;
  GError *error = nullptr;
  int status = 0;
  if (!g_spawn_sync (nullptr, const_cast<char **> (argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out, nullptr,
                     &status, &error)) {
    std::fprintf (stderr, "xml child: %s\n", error->message);
    g_error_free (error);
    return false;
  }
  bool ok = std::sscanf (out, "%lf %lf", peak, held) == 2;
  g_free (out);
  return ok;
}

std::string fmt (const char *format, double v) {
  char buf[64];
  std::snprintf (buf, sizeof buf, format, v);
  return buf;
}

}  // namespace

int xml_child (const char *path) {
  // Touch what a first load touches (the allocator's arenas, iconv's
  // tables are not used by UTF-8 input) with a tiny document first.
  xmlnode_free_tree (xmlnode_load_file ("/dev/null"));
  std::size_t before = heap_in_use ();
  reset_peak ();
  long rss = rss_bytes ();
  xmlnode *root = xmlnode_load_file (path);
  long peak = peak_rss_bytes () - rss;
  std::size_t held = root ? heap_in_use () - before : 0;
  std::printf ("%ld %zu\n", peak, held);
  xmlnode_free_tree (root);
  return 0;
}

void row_xml (const char *self, const std::string &dir, int rounds, const AddFunc &add, const VerdictFunc &verdict) {
  const std::string row = "10. The XML component on large files";
  const std::string description = dir + "/description.xml", mixed = dir + "/mixed.xml", deep = dir + "/deep.xml";
  const std::string description_text = large_description (15u << 20);
  write_file (description, description_text);
  write_file (mixed, large_mixed (15u << 20));
  const std::string deep_text = deep_document (1000000);
  write_file (deep, deep_text);

  for (const std::string *path : {&description, &mixed}) {
    double size = static_cast<double> (path == &description ? description_text.size () : 0);
    if (size == 0) {
      GStatBuf st;
      g_stat (path->c_str (), &st);
      size = static_cast<double> (st.st_size);
    }
    std::vector<double> ours, expat;
    for (int r = -1; r < rounds; r++) {
      for (int k = 0; k < 2; k++) {
        bool component = (k + std::max (r, 0)) % 2 == 0;
        auto t0 = Clock::now ();
        bool ok = component ? component_parse (path->c_str ()) : expat_parse (path->c_str ());
        double t = seconds_since (t0);
        if (!ok)
          std::fprintf (stderr, "xml: %s refused %s\n", component ? "the component" : "expat", path->c_str ());
        if (r >= 0)
          (component ? ours : expat).push_back (t);
      }
    }
    double mine = size / median (ours) / 1e6, theirs = size / median (expat) / 1e6;
    std::string what = path == &description ? "description-like" : "mixed";
    add (row, "xmlnode_load_file + free, " + what + " (" + fmt ("%.1f", size / 1048576) + " MiB)",
         fmt ("%.0f MB/s", mine), fmt ("%.2f", mine / theirs), verdict (mine / theirs, ">=", 1.0));
    add (row, "expat, empty handlers, " + what, fmt ("%.0f MB/s", theirs), "", "");
  }

  double peak = 0, held = 0;
  if (measure_load (self, description, &peak, &held)) {
    double size = static_cast<double> (description_text.size ());
    add (row, "description-like file held as a tree: heap held", fmt ("%.1f MB", held / 1e6),
         fmt ("%.2f x text", held / size), verdict (held / size, "<=", 3.0));
    add (row, "description-like file: peak growth over the load", fmt ("%.1f MB", peak / 1e6),
         fmt ("%.2f x text", peak / size), verdict (peak / size, "<=", 3.0));
  }
  if (measure_load (self, deep, &peak, &held)) {
    double size = static_cast<double> (deep_text.size ());
    add (row, "10^6 deep (" + fmt ("%.1f", size / 1048576) + " MiB), refused: peak growth beyond its text",
         fmt ("%.1f MB", (peak - size) / 1e6), fmt ("%.2f x text", peak / size), verdict (peak / size, "<=", 1.5));
  }
  unlink (description.c_str ());
  unlink (mixed.c_str ());
  unlink (deep.c_str ());
}

}  // namespace bench
