// The Windows build's dependency smoke test: each library the project uses,
// built or staged for Windows, does its everyday job in a Windows program.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

namespace {

TEST(windows_dependencies, is_a_windows_program) {
#ifndef _WIN32
  // An #error would stop the build; FAIL lets it finish and shows up as one failed test.
  FAIL() << "built without _WIN32";
#endif
  // The separator has the path's native character type, wchar_t on Windows, hence the wide
  // literal.
  EXPECT_EQ(std::filesystem::path::preferred_separator, L'\\');
  EXPECT_EQ(sizeof(void*), 8U);
}

// A closing guard for sqlite3 handles.
struct Database {
  sqlite3* handle = nullptr;
  // A failed ASSERT returns from the test at once, so closing rests on this destructor.
  // sqlite3_close does nothing for a null handle.
  ~Database() { sqlite3_close(handle); }
};

TEST(windows_dependencies, sqlite_round_trips_utf8_in_memory) {
  // The macro is fixed by the header at compile time, while the call asks the library that was
  // linked or loaded.
  EXPECT_STREQ(sqlite3_libversion(), SQLITE_VERSION) << "header and library differ";
  Database db;
  ASSERT_EQ(sqlite3_open(":memory:", &db.handle), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db.handle, "CREATE TABLE t(v TEXT)", nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db.handle);

  // Three letters, a two-byte é, a space and a three-byte check mark: 9 bytes but 6 characters, so
  // the length check below can tell the two counts apart.
  const std::string value = "caf\xc3\xa9 \xe2\x9c\x93";
  sqlite3_stmt* insert = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db.handle, "INSERT INTO t VALUES (?1)", -1, &insert, nullptr), SQLITE_OK);
  // Parameters count from 1, result columns from 0. The length is in bytes, and SQLITE_TRANSIENT
  // makes SQLite take its own copy.
  sqlite3_bind_text(insert, 1, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
  sqlite3_finalize(insert);

  sqlite3_stmt* select = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db.handle, "SELECT v, length(v) FROM t", -1, &select, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(select), SQLITE_ROW);
  // The column's text belongs to the statement and dies with it, so it is copied into a string
  // before sqlite3_finalize.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(select, 0))), value);
  EXPECT_EQ(sqlite3_column_int(select, 1), 6) << "SQLite counts characters, not bytes";
  sqlite3_finalize(select);
}

TEST(windows_dependencies, json_parses_and_dumps_utf8) {
  const auto parsed = nlohmann::json::parse(R"({"version":"1.10.9","name":"caf\u00e9"})");
  EXPECT_EQ(parsed.at("version").get<std::string>(), "1.10.9");
  EXPECT_EQ(parsed.at("name").get<std::string>(), "caf\xc3\xa9");
  // The default object type sorts its keys, so "name" comes out first although it was parsed
  // second; dump leaves é as UTF-8 rather than escaping it.
  EXPECT_EQ(parsed.dump(), "{\"name\":\"caf\xc3\xa9\",\"version\":\"1.10.9\"}");
  EXPECT_THROW({ [[maybe_unused]] const auto broken = nlohmann::json::parse("{"); },
               nlohmann::json::parse_error);
}

TEST(windows_dependencies, fmt_formats_a_windows_exit_code) {
  // An access violation's exit code, as a signed 32-bit status and in hex.
  const std::uint32_t code = 0xC0000005U;
  // 3221225477 - 4294967296 = -1073741819. The width of 10 includes the "0x", leaving eight
  // digits.
  EXPECT_EQ(fmt::format("{} ({:#010x})", static_cast<std::int32_t>(code), code),
            "-1073741819 (0xc0000005)");
}

struct CommandLineCase {
  std::vector<std::string> args;
  int exit_code;  // 0 when parsing succeeds
};

class windows_command_line : public testing::TestWithParam<CommandLineCase> {};

TEST_P(windows_command_line, parses_or_reports_clis_exit_code) {
  CLI::App app{"smoke"};
  std::string version;
  bool quiet = false;
  app.add_option("version", version)->required();
  app.add_flag("--quiet", quiet);
  std::vector<std::string> args = GetParam().args;
  std::reverse(args.begin(), args.end());  // CLI11 takes them last first
  try {
    app.parse(args);
    // Reached only if parse did not throw, so a case that expects an error fails here when its
    // arguments are accepted.
    EXPECT_EQ(GetParam().exit_code, 0);
    EXPECT_EQ(version, "1.10.9");
  } catch (const CLI::ParseError& error) {
    EXPECT_EQ(error.get_exit_code(), GetParam().exit_code) << error.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    cases, windows_command_line,
    testing::Values(CommandLineCase{{"1.10.9"}, 0}, CommandLineCase{{"--quiet", "1.10.9"}, 0},
                    CommandLineCase{{}, static_cast<int>(CLI::ExitCodes::RequiredError)},
                    CommandLineCase{{"1.10.9", "--loud"},
                                    static_cast<int>(CLI::ExitCodes::ExtrasError)}));

}  // namespace
