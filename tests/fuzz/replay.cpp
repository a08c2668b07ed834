// SPDX-License-Identifier: LGPL-2.1-or-later
// Runs the seed corpus through the fuzz targets' code in ordinary builds,
// so that every input that once mattered keeps being checked by the test
// suite, under the sanitizers too. Corpus files are named by outcome:
// valid-* must load as a description, invalid-* must be rejected.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "targets.h"
#include "test-support.h"

namespace {

std::vector<std::string> corpus_files () {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator (FUZZ_CORPUS))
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

INSTANTIATE_TEST_SUITE_P (Seeds, CorpusReplay, testing::ValuesIn (corpus_files ()), case_name);

}  // namespace
