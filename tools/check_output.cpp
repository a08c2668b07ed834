// SPDX-License-Identifier: LGPL-2.1-or-later
#include "check_output.h"

#include <json-glib/json-glib.h>

#include <utility>

#include "output.h"

namespace cli {

namespace {

using output::field;
using output::shown_path;

std::string position (const std::string &file, int line, int column) {
  std::string out = shown_path (file.c_str ());
  if (line > 0)
    out += ":" + std::to_string (line) + ":" + std::to_string (column);
  return out;
}

const char *severity_name (check::Severity severity) {
  switch (severity) {
  case check::Severity::warning: return "warning";
  case check::Severity::error: return "error";
  }
  // Reached only by a value that is none of the enumerators. With no default label in the switch,
  // a compiler can still warn when a new severity has no name here.
  return "error";
}

const char *verdict_name (check::Outcome outcome) {
  switch (outcome) {
  case check::Outcome::accepted: return "accepted";
  case check::Outcome::rejected: return "rejected";
  case check::Outcome::unreadable: return "unreadable";
  }
  return "unreadable";
}

// Diagnostics on stderr as compilers write them, verdicts on stdout, in
// the order they are found, also when both streams go to one file.
class CheckText final : public CheckOutput {
 public:
  void diagnostic (const std::string &file, int line, int column, check::Severity severity, const char *,
                   const std::string &message) override {
    g_printerr ("%s: %s: %s\n", position (file, line, column).c_str (), severity_name (severity), message.c_str ());
  }
  void verdict (const std::string &file, const check::FileReport &report) override {
    // The service name is printed for an accepted file only; a rejected or unreadable one gets its
    // verdict word and nothing from the rest of the report.
    if (report.outcome == check::Outcome::accepted)
      g_print ("%s: accepted, service %s\n", shown_path (file.c_str ()).c_str (),
               field (report.service.c_str ()).c_str ());
    else
      g_print ("%s: %s\n", shown_path (file.c_str ()).c_str (), verdict_name (report.outcome));
    output::flush ();
  }
  // Writes one line for the whole service. The list's order is the order of reading, and
  // judge_service() takes the user from the same first entry, so the list must not be sorted here.
  void split_service (const TarvelItem *item) override {
    g_print ("service %s: %u files, read in this order:", field (item->name).c_str (), g_list_length (item->files));
    for (GList *f = item->files; f; f = f->next)
      g_print (" %s", shown_path (static_cast<const char *> (f->data)).c_str ());
    g_print ("\n");
  }
  // Indented to stand under the line of split_service(). The shadowed file is not named, as
  // judge_service() follows this call with a diagnostic at that file; @what already holds the
  // object and the interface as text.
  void shadowed (const char *, const char *, const char *, const std::string &what, const char *winner) override {
    g_print ("  %s: from %s\n", what.c_str (), shown_path (winner).c_str ());
  }
  // With 1 of 3 files rejected, 2 warnings and @strict, this gives "1 of 3 files would be
  // rejected, 2 warnings, which fail with --strict". The plural of "file" follows the total, not
  // the rejected ones. When both counts are 0 there is no summary; cmd_check() does not count
  // unreadable files as rejected.
  void end (std::size_t rejected, std::size_t files, std::size_t warnings, bool strict) override {
    output::flush ();
    std::string summary;
    if (rejected)
      summary = std::to_string (rejected) + " of " + std::to_string (files) + " file" + (files == 1 ? "" : "s") +
                " would be rejected";
    if (warnings)
      summary += (summary.empty () ? "" : ", ") + std::to_string (warnings) + " warning" + (warnings == 1 ? "" : "s") +
                 (strict ? ", which fail with --strict" : "");
    if (!summary.empty ())
      g_printerr ("tarvel check: %s\n", summary.c_str ());
  }
};

// One document on stdout: "files" (each verdict), "diagnostics" (each with
// its file, line, column, severity, rule and message; line and column null for
// the file as a whole) and "services" (those split over several files,
// with the declarations shadowed in them). Paths are full, as in the other
// verbs' JSON, spelt as the registry spells the files it reads.
class CheckJson final : public CheckOutput {
 public:
  // Verdicts, diagnostics and services arrive interleaved, while a JsonBuilder can only append
  // where it stands. So each of the three arrays grows in its own builder, opened here, and end()
  // closes them and joins them into one document.
  CheckJson () {
    files_ = json_builder_new ();
    json_builder_begin_array (files_);
    diagnostics_ = json_builder_new ();
    json_builder_begin_array (diagnostics_);
    services_ = json_builder_new ();
    json_builder_begin_array (services_);
  }
  // The builders belong to this object for its whole life. end() only borrows them, so they are
  // released here once, whether or not end() was called.
  ~CheckJson () override {
    g_object_unref (files_);
    g_object_unref (diagnostics_);
    g_object_unref (services_);
  }
  // A copy would hold the same three pointers without a reference of its own, and the second
  // destructor would release them again.
  CheckJson (const CheckJson &) = delete;
  CheckJson &operator= (const CheckJson &) = delete;

  void diagnostic (const std::string &file, int line, int column, check::Severity severity, const char *rule,
                   const std::string &message) override {
    json_builder_begin_object (diagnostics_);
    output::json_member (diagnostics_, "file", full (file.c_str ()).c_str ());
    json_builder_set_member_name (diagnostics_, "line");
    line > 0 ? json_builder_add_int_value (diagnostics_, line) : json_builder_add_null_value (diagnostics_);
    json_builder_set_member_name (diagnostics_, "column");
    // Tests the line, not the column, so that both members are null together for a problem with
    // the whole file.
    line > 0 ? json_builder_add_int_value (diagnostics_, column) : json_builder_add_null_value (diagnostics_);
    output::json_member (diagnostics_, "severity", severity_name (severity));
    output::json_member (diagnostics_, "rule", rule);
    output::json_member (diagnostics_, "message", message.c_str ());
    json_builder_end_object (diagnostics_);
  }
  void verdict (const std::string &file, const check::FileReport &report) override {
    json_builder_begin_object (files_);
    output::json_member (files_, "file", full (file.c_str ()).c_str ());
    output::json_member (files_, "verdict", verdict_name (report.outcome));
    // Any verdict but accepted passes nullptr for the name, so a script never finds a service
    // beside a file that was not accepted.
    output::json_member (files_, "service",
                         report.outcome == check::Outcome::accepted ? report.service.c_str () : nullptr);
    json_builder_end_object (files_);
  }
  void split_service (const TarvelItem *item) override {
    // No call says that a service's shadowed declarations are complete. The start of the next
    // service, or end(), is what closes the one before.
    close_service ();
    json_builder_begin_object (services_);
    output::json_member (services_, "name", item->name);
    json_builder_set_member_name (services_, "files");
    json_builder_begin_array (services_);
    for (GList *f = item->files; f; f = f->next)
      output::json_text (services_, full (static_cast<const char *> (f->data)).c_str ());
    json_builder_end_array (services_);
    json_builder_set_member_name (services_, "shadowed");
    // Left open on return: the calls of shadowed() that follow append their objects to this array,
    // until close_service() ends it and the service around it.
    json_builder_begin_array (services_);
    open_service_ = true;
  }
  // Needs a split_service() before it, as the object is added to the array that call left open.
  // @what is not used, since object and interface are members of their own here.
  void shadowed (const char *file, const char *object, const char *interface, const std::string &,
                 const char *winner) override {
    json_builder_begin_object (services_);
    output::json_member (services_, "file", full (file).c_str ());
    output::json_member (services_, "object", object);
    output::json_member (services_, "interface", interface);
    output::json_member (services_, "winner", full (winner).c_str ());
    json_builder_end_object (services_);
  }
  // Everything is printed here and nothing earlier, so a run that does not reach end() gives no
  // JSON. The counts are not written.
  void end (std::size_t, std::size_t, std::size_t, bool) override {
    close_service ();
    JsonBuilder *builder = json_builder_new ();
    json_builder_begin_object (builder);
    // The first entry spells out std::pair to fix the type of the list; the other two are
    // converted to it. Their order is the order of the members in the document.
    for (auto [name, part] : {std::pair {"files", files_}, {"diagnostics", diagnostics_}, {"services", services_}}) {
      // A builder has a root only once its outermost array is closed, so this must come before
      // json_builder_get_root().
      json_builder_end_array (part);
      json_builder_set_member_name (builder, name);
      // json_builder_get_root() hands over a node that json_builder_add_value() takes, so there is
      // nothing to free for it here.
      json_builder_add_value (builder, json_builder_get_root (part));
    }
    json_builder_end_object (builder);
    output::print_json (builder, true);
    g_object_unref (builder);
  }

 private:
  static std::string full (const char *path) {
    // A relative path is resolved against the current directory: in /srv, "conf/../a.conf" becomes
    // "/srv/a.conf". This works on the text alone, so symbolic links stay as they are and the file
    // need not exist. The return copies the string before it is freed.
    g_autofree char *canonical = g_canonicalize_filename (path, nullptr);
    return canonical;
  }

  void close_service () {
    if (open_service_) {
      json_builder_end_array (services_);
      json_builder_end_object (services_);
      open_service_ = false;
    }
  }

  JsonBuilder *files_;
  JsonBuilder *diagnostics_;
  JsonBuilder *services_;
  // True while services_ stands inside the "shadowed" array of a service. It makes close_service()
  // harmless before the first service and when there was none.
  bool open_service_ = false;
};

}  // namespace

std::unique_ptr<CheckOutput> check_text () {
  return std::make_unique<CheckText> ();
}

std::unique_ptr<CheckOutput> check_json () {
  return std::make_unique<CheckJson> ();
}

}  // namespace cli
