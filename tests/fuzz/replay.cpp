// SPDX-License-Identifier: LGPL-2.1-or-later
// Runs the seed corpus through the fuzz targets' code in ordinary builds,
// so that every input that once mattered keeps being checked by the test
// suite, under the sanitizers too. Corpus files are named by outcome:
// valid-* must load as a description, invalid-* must be rejected. The
// well-formedness seeds are named by expat's verdict: valid-* are
// well-formed, invalid-* are not, and the component must agree.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "targets.h"
#include "test-support.h"

namespace {

std::vector<std::string> corpus_files (const char *dir = FUZZ_CORPUS) {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator (dir))
    if (entry.is_regular_file ())
      names.push_back (entry.path ().filename ().string ());
  std::sort (names.begin (), names.end ());
  return names;
}

std::string case_name (const testing::TestParamInfo<std::string> &info) {
  std::string name = info.param;
  for (char &c : name)
    if (!std::isalnum (static_cast<unsigned char> (c)))
      c = '_';
  return name;
}

class CorpusReplay : public testing::TestWithParam<std::string> {
 protected:
  std::string bytes () const { return test::read_file (std::string (FUZZ_CORPUS) + "/" + GetParam ()); }
  test::LogCapture log_;
};

const auto *data_of (const std::string &s) {
  return reinterpret_cast<const std::uint8_t *> (s.data ());
}

// Catches a corpus input that crashes, leaks or trips an assertion in
// the XML component, and a tree whose links do not hold.
TEST_P (CorpusReplay, XmlLoaderSurvives) {
  std::string input = bytes ();
  fuzz::xml_one_input (data_of (input), input.size ());
  EXPECT_TRUE (log_.messages (G_LOG_LEVEL_CRITICAL).empty ());
}

// Catches a parser that accepts a broken description or rejects a good
// one, and a merge or deletion that breaks an item's invariants.
TEST_P (CorpusReplay, DescriptionOutcomeAsNamed) {
  std::string input = bytes ();
  bool accepted = fuzz::description_one_input (data_of (input), input.size ());
  bool valid = GetParam ().rfind ("valid-", 0) == 0;
  EXPECT_EQ (accepted, valid);
  EXPECT_TRUE (log_.messages (G_LOG_LEVEL_CRITICAL).empty ());
  if (valid)
    EXPECT_TRUE (log_.messages (G_LOG_LEVEL_WARNING).empty ());
  else
    EXPECT_FALSE (log_.messages (G_LOG_LEVEL_WARNING).empty ());
}

// Catches a corpus input on which the XML component and expat disagree
// about well-formedness (the check aborts then).
TEST_P (CorpusReplay, XmlWellFormednessAgreesWithExpat) {
  std::string input = bytes ();
  fuzz::xml_expat_one_input (data_of (input), input.size ());
}

INSTANTIATE_TEST_SUITE_P (Seeds, CorpusReplay, testing::ValuesIn (corpus_files ()), case_name);

class WellFormednessReplay : public testing::TestWithParam<std::string> {
 protected:
  std::string bytes () const { return test::read_file (std::string (FUZZ_WF_CORPUS) + "/" + GetParam ()); }
  test::LogCapture log_;
};

// Catches a seed on which the two disagree, one left aside by the check
// (so that it no longer tests anything), and a seed named wrongly.
TEST_P (WellFormednessReplay, ComponentAndExpatGiveTheNamedVerdict) {
  std::string input = bytes ();
  bool valid = GetParam ().rfind ("valid-", 0) == 0;
  EXPECT_EQ (fuzz::xml_expat_one_input (data_of (input), input.size ()),
             valid ? fuzz::Judgement::well_formed : fuzz::Judgement::not_well_formed);
  EXPECT_EQ (fuzz::xml_one_input (data_of (input), input.size ()), valid);
  EXPECT_TRUE (log_.messages (G_LOG_LEVEL_CRITICAL).empty ());
}

INSTANTIATE_TEST_SUITE_P (Seeds, WellFormednessReplay, testing::ValuesIn (corpus_files (FUZZ_WF_CORPUS)), case_name);

}  // namespace
