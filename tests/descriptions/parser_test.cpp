// SPDX-License-Identifier: LGPL-2.1-or-later
// Tests of the configuration-file parser and of item reference counting:
// the accepted shapes and the records made from them, the rejected shapes
// with their report, the entries skipped in silence, and hostile files.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "description-helpers.h"
#include "test-support.h"

namespace {

using dtest::ItemPtr;

constexpr const char *report_prefix = "Tarvel conf file is badly formatted/unsupported: ";
constexpr const char *unloadable_prefix = "Could not load tarvel conf: ";

class ParserTest : public ::testing::Test {
 protected:
  static ItemPtr load (const std::string &dir, const std::string &name) {
    return ItemPtr (service_conf_load (dir.c_str (), name.c_str ()));
  }
  static ItemPtr load_data (const std::string &name) { return load (test::data_dir (), name); }

  // The one message logged so far must be @message, a warning without a
  // log domain.
  void expect_one_warning (const std::string &message) {
    ASSERT_EQ (log_.records ().size (), 1u);
    const test::LogRecord &r = log_.records ()[0];
    EXPECT_EQ (r.level & G_LOG_LEVEL_MASK, G_LOG_LEVEL_WARNING);
    EXPECT_EQ (r.domain, "");
    EXPECT_EQ (r.message, message);
  }
  void expect_report (const std::string &path) {
    expect_one_warning (report_prefix + path + "\n" + test::read_file (path));
  }
  void expect_silence () {
    for (const auto &r : log_.records ())
      ADD_FAILURE () << "unexpected message: " << r.message;
  }

  test::LogCapture log_;
};

// Catches records appended instead of prepended, objects of a second
// "objects" element lost, and interface records that copy the path.
TEST_F (ParserTest, RecordsStandInReverseDocumentOrder) {
  ItemPtr item = load_data ("valid-orders.conf");
  ASSERT_NE (item, nullptr);
  expect_silence ();
  EXPECT_STREQ (item->name, "org.example.Orders");
  EXPECT_STREQ (item->user, "orders");
  EXPECT_EQ (item->ref_count, 1);
  EXPECT_EQ (dtest::files (item.get ()), std::vector<std::string>{test::data_dir () + "/valid-orders.conf"});
  EXPECT_EQ (dtest::records (item.get ()), "D{} C{I4} B{} A{I3,I2,I1}");
  ASSERT_NE (item->xml, nullptr);
  EXPECT_STREQ (item->xml->name, "service");
  EXPECT_EQ (dtest::tree (item.get ()), "[A{I1,I2,I3} B{}] [C{I4} D{}]");

  TarvelObject *a = dtest::find_object (item.get (), "A");
  TarvelInterface *i2 = dtest::find_interface (a, "I2");
  ASSERT_NE (i2, nullptr);
  EXPECT_STREQ (i2->major, "2");
  EXPECT_STREQ (i2->minor, "5");
  for (GList *o = item->objects; o; o = o->next)
    for (GList *i = static_cast<TarvelObject *> (o->data)->interfaces; i; i = i->next)
      EXPECT_EQ (static_cast<TarvelInterface *> (i->data)->file, item->files->data)
          << "not the very string of files";
}

// Catches attributes that are tested instead of taken as written, and
// children of "interface" that are looked at.
TEST_F (ParserTest, AttributesAreTakenAsWritten) {
  ItemPtr item = load_data ("valid-attributes.conf");
  ASSERT_NE (item, nullptr);
  expect_silence ();
  EXPECT_STREQ (item->name, "");
  EXPECT_EQ (item->user, nullptr);
  EXPECT_EQ (dtest::records (item.get ()), "Empty{} ~{I,~}");

  TarvelObject *nameless = dtest::find_object (item.get (), nullptr);
  ASSERT_NE (nameless, nullptr);
  TarvelInterface *bare = dtest::find_interface (nameless, nullptr);
  ASSERT_NE (bare, nullptr);
  EXPECT_EQ (bare->major, nullptr);
  EXPECT_EQ (bare->minor, nullptr);
  EXPECT_FALSE (bare->emits_properties_changed);
  EXPECT_EQ (bare->file, item->files->data);
  TarvelInterface *i = dtest::find_interface (nameless, "I");
  ASSERT_NE (i, nullptr);
  EXPECT_STREQ (i->major, "one");
  EXPECT_STREQ (i->minor, "1.x");
  EXPECT_EQ (dtest::find_object (item.get (), "Empty")->interfaces, nullptr);
}

// Catches an empty "objects" element taken for a missing child.
TEST_F (ParserTest, EmptyObjectsElementGivesItemWithoutObjects) {
  ItemPtr item = load_data ("valid-empty-objects.conf");
  ASSERT_NE (item, nullptr);
  expect_silence ();
  EXPECT_STREQ (item->name, "org.example.Empty");
  EXPECT_EQ (item->user, nullptr);
  EXPECT_EQ (item->objects, nullptr);
}

// Catches a depth limit below what the XML component accepts.
TEST_F (ParserTest, NestingOf256LevelsIsParsed) {
  ItemPtr item = load_data ("valid-nesting-256.conf");
  ASSERT_NE (item, nullptr);
  expect_silence ();
  EXPECT_EQ (dtest::records (item.get ()), "A{I}");
}

struct EmitsCase {
  const char *interface;
  bool expected;
};

class EmitsTest : public ParserTest, public ::testing::WithParamInterface<EmitsCase> {};

// Catches a case-sensitive comparison, a prefix match, or a flag set by
// any value or by presence alone.
TEST_P (EmitsTest, FlagIsTrueOnlyForTrueInAnyCase) {
  ItemPtr item = load_data ("valid-emits.conf");
  ASSERT_NE (item, nullptr);
  TarvelInterface *i = dtest::find_interface (dtest::find_object (item.get (), "O"), GetParam ().interface);
  ASSERT_NE (i, nullptr);
  EXPECT_EQ (i->emits_properties_changed, GetParam ().expected ? TRUE : FALSE);
}

INSTANTIATE_TEST_SUITE_P (Values, EmitsTest,
                          ::testing::Values (EmitsCase{"absent", false}, EmitsCase{"true", true},
                                             EmitsCase{"TRUE", true}, EmitsCase{"tRuE", true},
                                             EmitsCase{"one", false}, EmitsCase{"empty", false},
                                             EmitsCase{"yes", false}, EmitsCase{"false", false},
                                             EmitsCase{"truex", false}, EmitsCase{"spaced", false}),
                          [] (const ::testing::TestParamInfo<EmitsCase> &info) {
                            return std::string ("Value_") + info.param.interface;
                          });

class RejectedTest : public ParserTest, public ::testing::WithParamInterface<const char *> {};

// Catches a shape rule not enforced, a rejection that keeps part of the
// file, and a report other than one warning with the path and whole text.
TEST_P (RejectedTest, GivesReportAndNoItem) {
  ItemPtr item = load_data (GetParam ());
  EXPECT_EQ (item, nullptr);
  expect_report (test::data_dir () + "/" + GetParam ());
}

std::string case_name (const char *file) {
  std::string name;
  bool upper = true;
  for (const char *p = file; *p && std::string (p) != ".conf"; p++) {
    if (*p == '-') {
      upper = true;
      continue;
    }
    name += upper ? static_cast<char> (g_ascii_toupper (*p)) : *p;
    upper = false;
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P (Rules, RejectedTest,
                          ::testing::Values ("invalid-root-not-service.conf", "invalid-root-wrong-case.conf",
                                             "invalid-service-without-name.conf",
                                             "invalid-service-without-child.conf",
                                             "invalid-service-child-not-objects.conf",
                                             "invalid-service-child-after-objects.conf",
                                             "invalid-objects-child-not-object.conf",
                                             "invalid-object-without-child.conf",
                                             "invalid-object-two-interfaces.conf",
                                             "invalid-object-other-child.conf",
                                             "invalid-interfaces-child-not-interface.conf"),
                          [] (const ::testing::TestParamInfo<const char *> &info) { return case_name (info.param); });

class UnloadableTest : public ParserTest, public ::testing::WithParamInterface<const char *> {};

// Catches an unloadable file reported with its path or its text, or more
// than once.
TEST_P (UnloadableTest, GivesOneWarningWithTheNameAlone) {
  EXPECT_EQ (load_data (GetParam ()), nullptr);
  expect_one_warning (std::string (unloadable_prefix) + GetParam ());
}

INSTANTIATE_TEST_SUITE_P (Files, UnloadableTest,
                          ::testing::Values ("invalid-malformed.conf", "invalid-nesting-257.conf",
                                             // Not well-formed: read as a shorter name, or
                                             // as the first of two, they made items.
                                             "invalid-nul-reference.conf", "invalid-surrogate-reference.conf",
                                             "invalid-duplicate-attribute.conf",
                                             // Expansion beyond its bound is refused.
                                             "invalid-entity-bomb.conf"),
                          [] (const ::testing::TestParamInfo<const char *> &info) { return case_name (info.param); });

class SkippedTest : public ParserTest, public ::testing::WithParamInterface<const char *> {
 protected:
  test::TempDir dir_;
};

// Catches a suffix test that is case-insensitive or a substring search,
// and a directory named like a description that is opened.
TEST_P (SkippedTest, NameIsSkippedSilently) {
  std::string name = GetParam ();
  if (name == "dir.conf")
    dir_.subdir (name);
  else
    dir_.write (name, test::conf ("S", "A{I1}"));
  EXPECT_EQ (load (dir_.path (), name), nullptr);
  expect_silence ();
}

INSTANTIATE_TEST_SUITE_P (Names, SkippedTest,
                          ::testing::Values ("dir.conf", "a.conf.tmp", "a.CONF", "a.txt", "a.conf~", "conf"),
                          [] (const ::testing::TestParamInfo<const char *> &info) {
                            std::string n;
                            for (const char *p = info.param; *p; p++)
                              n += g_ascii_isalnum (*p) ? *p : '_';
                            return n;
                          });

// Catches a directory test that does not follow symbolic links.
TEST_F (ParserTest, SymlinkToDirectoryIsSkippedSilently) {
  test::TempDir dir;
  std::string target = dir.subdir ("real");
  ASSERT_EQ (symlink (target.c_str (), dir.file ("link.conf").c_str ()), 0);
  EXPECT_EQ (load (dir.path (), "link.conf"), nullptr);
  expect_silence ();
}

// Catches a suffix test that wants something before ".conf".
TEST_F (ParserTest, FileNamedOnlyDotConfIsParsed) {
  test::TempDir dir;
  dir.write (".conf", test::conf ("S", "A{I1}"));
  ItemPtr item = load (dir.path (), ".conf");
  ASSERT_NE (item, nullptr);
  expect_silence ();
  EXPECT_EQ (dtest::files (item.get ()), std::vector<std::string>{dir.path () + "/.conf"});
}

// Catches a directory's trailing slash doubled (the root directory's files
// spelled "//a.conf" while monitors report "/a.conf"), or dropped in one
// place only.
TEST_F (ParserTest, TrailingSlashIsNotDoubledAnywhere) {
  test::TempDir dir;
  dir.write ("good.conf", test::conf ("S", "A{I1,I2} B{I3}"));
  dir.write ("bad.conf", test::read_file (test::data_dir () + "/invalid-object-without-child.conf"));
  std::string slashed = dir.path () + "/";

  ItemPtr item = load (slashed, "good.conf");
  ASSERT_NE (item, nullptr);
  EXPECT_EQ (dtest::files (item.get ()), std::vector<std::string>{dir.path () + "/good.conf"});
  for (GList *o = item->objects; o; o = o->next)
    for (GList *i = static_cast<TarvelObject *> (o->data)->interfaces; i; i = i->next)
      EXPECT_EQ (static_cast<TarvelInterface *> (i->data)->file, item->files->data);

  EXPECT_EQ (load (slashed, "bad.conf"), nullptr);
  expect_one_warning (report_prefix + dir.path () + "/bad.conf\n" + test::read_file (dir.file ("bad.conf")));
}

// Catches a FIFO named like a description that blocks the parser.
TEST_F (ParserTest, FifoGivesWarningWithoutBlocking) {
  test::TempDir dir;
  ASSERT_EQ (mkfifo (dir.file ("x.conf").c_str (), 0644), 0);
  auto result = std::async (std::launch::async, [&dir] { return service_conf_load (dir.path ().c_str (), "x.conf"); });
  if (result.wait_for (std::chrono::seconds (20)) != std::future_status::ready) {
    // Give the blocked open a writer and then an end of file.
    int fd = open (dir.file ("x.conf").c_str (), O_RDWR | O_NONBLOCK);
    if (fd >= 0)
      close (fd);
    ADD_FAILURE () << "the parser blocked on a FIFO";
  }
  EXPECT_EQ (ItemPtr (result.get ()), nullptr);
  expect_one_warning (std::string (unloadable_prefix) + "x.conf");
}

struct ReportCase {
  const char *name;
  std::size_t size;   // of the rejected file
  std::size_t shown;  // bytes of it the report shows
  std::string around;  // bytes written across byte 16 KiB of the file,
  std::size_t before;  // this many of them before it
};

class ReportSizeTest : public ParserTest, public ::testing::WithParamInterface<ReportCase> {};

// A file of exactly @size bytes that loads but is rejected for its root,
// padded with a comment that holds @around, @before bytes of it before
// byte 16 KiB of the file.
std::string rejected_of_size (std::size_t size, const std::string &around, std::size_t before) {
  const std::string head = "<services name=\"s\"><!--", tail = "--></services>\n";
  std::string text = head + std::string (size - head.size () - tail.size (), 'x') + tail;
  if (!around.empty ())
    text.replace (16 * 1024 - before, around.size (), around);
  return text;
}

// Catches the report of a large rejected file that logs its whole text
// (a 400 KB file gave a 400 KB message at every read), a report of a small
// one that is cut, a count of left-out bytes that is wrong, and a cut that
// splits a UTF-8 character.
TEST_P (ReportSizeTest, ShowsAtMost16KiB) {
  const ReportCase &c = GetParam ();
  test::TempDir dir;
  std::string text = rejected_of_size (c.size, c.around, c.before);
  std::string path = dir.write ("big.conf", text);
  EXPECT_EQ (load (dir.path (), "big.conf"), nullptr);
  std::string expected = report_prefix + path + "\n" + text.substr (0, c.shown);
  if (c.shown < c.size) {
    if (expected.back () != '\n')
      expected += '\n';
    expected += "[" + std::to_string (c.size - c.shown) + " of " + std::to_string (c.size) + " bytes not shown]";
  }
  expect_one_warning (expected);
}

constexpr std::size_t kib = 1024;
INSTANTIATE_TEST_SUITE_P (
    Sizes, ReportSizeTest,
    ::testing::Values (ReportCase{"Small", 200, 200, "", 0},
                       ReportCase{"JustUnderLimit", 16 * kib - 1, 16 * kib - 1, "", 0},
                       ReportCase{"AtLimit", 16 * kib, 16 * kib, "", 0},
                       ReportCase{"OneOver", 16 * kib + 1, 16 * kib, "", 0},
                       ReportCase{"FourHundredKB", 400 * 1000, 16 * kib, "", 0},
                       ReportCase{"NewlineAtLimit", 20 * kib, 16 * kib, "\n", 1},
                       ReportCase{"TwoByteCharacterSplit", 20 * kib, 16 * kib - 1, "\xC3\xA9", 1},
                       ReportCase{"FourByteCharacterSplit", 20 * kib, 16 * kib - 2, "\xF0\x9F\x98\x80", 2},
                       ReportCase{"ThreeByteCharacterSplitLate", 20 * kib, 16 * kib - 2, "\xE2\x82\xAC", 2},
                       ReportCase{"CharacterEndsAtLimit", 20 * kib, 16 * kib, "\xE2\x82\xAC", 3}),
    // (Text that is not UTF-8 at all is refused by the loader now, before
    // it is read as a description, so it has no text report to cut.)
    [] (const ::testing::TestParamInfo<ReportCase> &info) { return std::string (info.param.name); });

// Catches hostile files turned into items or into more than one warning.
TEST_F (ParserTest, OversizedAndGarbageFilesGiveWarning) {
  test::TempDir dir;
  std::string big = test::conf ("S", "A{I1}");
  big.insert (big.size () - 11, std::string (16u * 1024u * 1024u + 1 - big.size (), ' '));
  dir.write ("big.conf", big);
  std::mt19937 gen (7);
  std::string garbage (8192, '\0');
  for (auto &c : garbage)
    c = static_cast<char> (gen ());
  dir.write ("garbage.conf", garbage);

  for (const char *name : {"big.conf", "garbage.conf"}) {
    SCOPED_TRACE (name);
    log_.clear ();
    EXPECT_EQ (load (dir.path (), name), nullptr);
    expect_one_warning (std::string (unloadable_prefix) + name);
  }
}

// Catches a reference count that releases too early or not at all (the
// latter shows under ASan or valgrind), and one that is not atomic.
TEST_F (ParserTest, ReferenceCounting) {
  TarvelItem *item = service_conf_load (test::data_dir ().c_str (), "valid-orders.conf");
  ASSERT_NE (item, nullptr);
  tarvel_item_ref (item);
  EXPECT_EQ (item->ref_count, 2);
  tarvel_item_unref (item);
  EXPECT_EQ (item->ref_count, 1);
  EXPECT_STREQ (item->name, "org.example.Orders");
  EXPECT_EQ (dtest::records (item), "D{} C{I4} B{} A{I3,I2,I1}");
  EXPECT_EQ (dtest::tree (item), "[A{I1,I2,I3} B{}] [C{I4} D{}]");

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back ([item] {
      for (int n = 0; n < 100000; n++) {
        tarvel_item_ref (item);
        tarvel_item_unref (item);
      }
    });
  for (auto &t : threads)
    t.join ();
  EXPECT_EQ (item->ref_count, 1);
  tarvel_item_unref (item);  // the last one: releases records and tree
}

}  // namespace
