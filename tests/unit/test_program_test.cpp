/*
 * Runs suite::report_with_suffix over a table of GoogleTest output arguments and compares each
 * result with the expected text.
 */
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "suite/test_program.hpp"

namespace {

struct ReportCase {
  std::string_view given;
  // Equal to given where the argument names a folder or no path at all.
  std::string_view suffixed;
};

class ReportWithSuffix : public testing::TestWithParam<ReportCase> {};

// Two programs run with one --gtest_output: the second's report must not
// overwrite the first's, and a folder already keeps them apart.
TEST_P(ReportWithSuffix, GoesBeforeTheExtensionOfAFileOnly) {
  EXPECT_EQ(suite::report_with_suffix(std::string(GetParam().given), ".properties"), GetParam().suffixed);
}

// Only the last dot of the file name counts: vesk.suite.json becomes vesk.suite.properties.json,
// while the dot in my.dir/report belongs to a folder, so there the suffix goes at the end.
INSTANTIATE_TEST_SUITE_P(Table, ReportWithSuffix,
                         testing::Values(ReportCase{"xml:report.xml", "xml:report.properties.xml"},
                                         ReportCase{"json:out/vesk.suite.json", "json:out/vesk.suite.properties.json"},
                                         ReportCase{"xml:C:\\ci\\report.xml", "xml:C:\\ci\\report.properties.xml"},
                                         ReportCase{"xml:my.dir/report", "xml:my.dir/report.properties"},
                                         ReportCase{"xml:reports/", "xml:reports/"},
                                         ReportCase{"xml:reports\\", "xml:reports\\"},
                                         ReportCase{"xml", "xml"},
                                         ReportCase{"xml:", "xml:"}));

}  // namespace
