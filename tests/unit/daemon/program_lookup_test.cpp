#include "daemon/program_lookup.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace vantrel::daemon {
namespace {

// A scratch tree, written for each case and removed after it:
//   cwd/prog          executable, reached through empty and "." entries
//   cwd/rel/prog      executable, reached through the relative entry "rel"
//   abs/prog          executable
//   other/prog        executable, a second absolute directory
//   dirent/prog       a directory of that name
//   plain/prog        a file without any execute bit
//   link/prog         a symbolic link to abs/prog
//   empty/            nothing
class ProgramLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vantrel-lookup-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    for (const char* dir :
         {"cwd", "cwd/rel", "abs", "other", "dirent", "dirent/prog", "plain", "link", "empty"})
      ASSERT_EQ(::mkdir(path(dir).c_str(), 0755), 0) << dir;
    for (const char* file : {"cwd/prog", "cwd/rel/prog", "abs/prog", "other/prog"})
      writeFile(file, 0755);
    writeFile("plain/prog", 0644);
    ASSERT_EQ(::symlink(path("abs/prog").c_str(), path("link/prog").c_str()), 0);
  }

  void TearDown() override {
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }

  std::string path(const std::string& rel) const { return root_ + "/" + rel; }

  void writeFile(const std::string& rel, mode_t mode) {
    std::ofstream(path(rel)) << "#!/bin/sh\n";
    ASSERT_EQ(::chmod(path(rel).c_str(), mode), 0) << rel;
  }

  // A PATH value whose "@" stand for the scratch root.
  std::string expand(std::string text) const {
    for (size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, root_);
    return text;
  }

  std::string root_;
};

struct LookupCase {
  const char* name;
  const char* program;
  const char* pathList;
  // The file found ("@" is the scratch root), or the failure's description.
  const char* found;
  const char* failure;
};

constexpr const char* kNotFound = "exec: \"prog\": executable file not found in $PATH";
constexpr const char* kRelative =
    "exec: \"prog\": cannot run executable found relative to current directory";

const LookupCase kCases[] = {
    {"AbsoluteDirectory", "prog", "@/abs", "@/abs/prog", nullptr},
    {"FirstMatchWins", "prog", "@/other:@/abs", "@/other/prog", nullptr},
    {"MissingDirectorySkipped", "prog", "@/nowhere:@/abs", "@/abs/prog", nullptr},
    {"EmptyDirectorySkipped", "prog", "@/empty:@/abs", "@/abs/prog", nullptr},
    {"DirectoryEntrySkipped", "prog", "@/dirent:@/abs", "@/abs/prog", nullptr},
    {"NotExecutableSkipped", "prog", "@/plain:@/other", "@/other/prog", nullptr},
    {"SymbolicLinkFollowed", "prog", "@/link", "@/link/prog", nullptr},
    {"TrailingSlashKept", "prog", "@/abs/", "@/abs/prog", nullptr},
    {"NotFound", "prog", "@/empty:@/nowhere", nullptr, kNotFound},
    {"OnlyDirectory", "prog", "@/dirent", nullptr, kNotFound},
    {"OnlyNotExecutable", "prog", "@/plain", nullptr, kNotFound},
    {"EmptyPathListsNothing", "prog", "", nullptr, kNotFound},
    {"LeadingEmptyEntry", "prog", ":@/abs", nullptr, kRelative},
    {"TrailingEmptyEntry", "prog", "@/empty:", nullptr, kRelative},
    {"DoubledColon", "prog", "@/empty::@/abs", nullptr, kRelative},
    {"DotEntry", "prog", ".:@/abs", nullptr, kRelative},
    {"RelativeEntry", "prog", "@/empty:rel:@/abs", nullptr, kRelative},
    {"AbsoluteBeforeRelative", "prog", "@/abs::rel", "@/abs/prog", nullptr},
    {"NameQuoted", "a\"b\\c", "@/abs", nullptr,
     "exec: \"a\\\"b\\\\c\": executable file not found in $PATH"},
    // A name with a slash is taken as it stands, found or not.
    {"RelativeNameWithSlash", "./prog", "@/abs", "./prog", nullptr},
    {"AbsoluteNameWithSlash", "/nowhere/prog", "@/abs", "/nowhere/prog", nullptr},
    {"NameWithInnerSlash", "rel/prog", "", "rel/prog", nullptr},
    {"NoName", "", "@/abs", nullptr, "exec: no program name given"},
};

class ProgramLookupTable : public ProgramLookup,
                           public ::testing::WithParamInterface<LookupCase> {};

TEST_P(ProgramLookupTable, FindsOrRefuses) {
  const auto& c = GetParam();
  const auto result = findProgram(c.program, expand(c.pathList), path("cwd"));
  if (c.found != nullptr) {
    ASSERT_TRUE(result.ok()) << net::describe(result.failure());
    EXPECT_EQ(result.value(), expand(c.found));
  } else {
    ASSERT_FALSE(result.ok()) << result.value();
    EXPECT_EQ(net::describe(result.failure()), c.failure);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ProgramLookupTable, ::testing::ValuesIn(kCases),
                         [](const auto& test) { return test.param.name; });

// Relative entries are checked against the given directory, not against
// wherever the process happens to be.
TEST_F(ProgramLookup, RelativeEntriesCheckedAgainstGivenDirectory) {
  const auto fromEmpty = findProgram("prog", expand(":rel:.:@/abs"), path("empty"));
  ASSERT_TRUE(fromEmpty.ok());
  EXPECT_EQ(fromEmpty.value(), path("abs/prog"));

  const auto fromCwd = findProgram("prog", expand(":rel:.:@/abs"), path("cwd"));
  ASSERT_FALSE(fromCwd.ok());
  EXPECT_EQ(net::describe(fromCwd.failure()), kRelative);
}

}  // namespace
}  // namespace vantrel::daemon
