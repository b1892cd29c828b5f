// Links below a root followed as RESOLVE_BENEATH follows them: inside the
// root to where they lead, never out of it.
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/resolve_beneath.hpp"
#include "testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Below a root holding the folders real/inner and hidden, and beside it a
// folder outside.
struct BeneathCase {
  const char* description;
  // Made in this order, though a link may come before its target: creating a symlink does not ask
  // whether the target exists.
  std::vector<std::pair<std::string, std::string>> links;  // where, to what ("@" stands for the outside folder)
  std::string path;
  std::optional<std::string> leads_to;  // below the root
  // Compared only when leads_to is empty; a path that resolves must report 0.
  int error = 0;
};

void PrintTo(const BeneathCase& c, std::ostream* os) { *os << c.description; }

class ResolveBeneathTest : public testing::TestWithParam<BeneathCase> {};

TEST_P(ResolveBeneathTest, FollowsLinksThatStayBelowTheRoot) {
  const BeneathCase& c = GetParam();
  const testkit::TempDir scratch("platform-beneath");
  // The two folders are siblings, so "../outside" in a link directly below root really leads to an
  // existing folder. A refusal then comes from leaving the root, not from a missing target.
  const fs::path root = scratch.path() / "root", outside = scratch.path() / "outside";
  fs::create_directories(root / "real" / "inner");
  fs::create_directories(root / "hidden");
  fs::create_directories(outside);
  for (const auto& [where, to] : c.links) {
    // A relative target counts from the link's own folder: real/alias to "../hidden" means
    // root/hidden.
    fs::create_symlink(to == "@" ? outside : fs::path(to), root / where);
  }
  const platform::BeneathRoot found = platform::resolve_beneath(root, c.path);
  if (c.leads_to) {
    EXPECT_EQ(found.error, 0);
    EXPECT_EQ(found.path, root / *c.leads_to);
  } else {
    EXPECT_EQ(found.path, std::nullopt);
    EXPECT_EQ(found.error, c.error) << std::generic_category().message(found.error);
  }
}

// Each step is judged, not just the end: "../root/hidden" finishes inside but passes above the
// root, so it gives EXDEV. In "real/../.." the first .. returns to the root and the second leaves
// it. A missing target stays ENOENT and a link to itself ELOOP, so callers can tell these from an
// escape.
INSTANTIATE_TEST_SUITE_P(
    Table, ResolveBeneathTest,
    testing::Values(BeneathCase{"no link", {}, "real/inner", "real/inner"},
                    BeneathCase{"a link beside its target", {{"alias", "hidden"}}, "alias", "hidden"},
                    BeneathCase{"a link up and down again", {{"real/alias", "../hidden"}}, "real/alias", "hidden"},
                    BeneathCase{"a link on the way", {{"via", "real"}}, "via/inner", "real/inner"},
                    BeneathCase{"a link to a link", {{"one", "two"}, {"two", "real/inner"}}, "one", "real/inner"},
                    BeneathCase{"a link out", {{"alias", "@"}}, "alias", std::nullopt, EXDEV},
                    BeneathCase{"a link out by ..", {{"alias", "../outside"}}, "alias", std::nullopt, EXDEV},
                    BeneathCase{"a link out and back in", {{"alias", "../root/hidden"}}, "alias", std::nullopt, EXDEV},
                    BeneathCase{"a link to nothing", {{"alias", "missing"}}, "alias", std::nullopt, ENOENT},
                    BeneathCase{"a link to itself", {{"alias", "alias"}}, "alias", std::nullopt, ELOOP},
                    BeneathCase{"a .. above the root", {}, "real/../..", std::nullopt, EXDEV},
                    BeneathCase{"an absolute path", {}, "/real", std::nullopt, EXDEV}));

}  // namespace
