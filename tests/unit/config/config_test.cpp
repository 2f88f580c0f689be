// The configuration reader, on small files written to a directory of the
// test's own.

#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::config {
namespace {

using namespace std::string_literals;

class TempDir {
 public:
  TempDir() {
    std::string pattern = ::testing::TempDir() + "vantrel-config-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

  std::string write(const std::string& name, const std::string& bytes) const {
    const std::string file = path_ + "/" + name;
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
  }

 private:
  std::string path_;
};

// Every entry of the table, sorted, for comparing unordered tables.
std::vector<std::pair<std::string, std::string>> entries(const AddressTable& table) {
  std::vector<std::pair<std::string, std::string>> out(table.begin(), table.end());
  std::sort(out.begin(), out.end());
  return out;
}

using Entries = std::vector<std::pair<std::string, std::string>>;

struct FileCase {
  std::string name;
  std::string text;
  Entries lt;
  Entries lu;
  std::optional<std::string> failure;  // nullopt: success
};

void PrintTo(const FileCase& c, std::ostream* os) {
  *os << c.name;
}

class ConfigFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(ConfigFile, GivesItsEntriesOrItsFirstFailure) {
  const auto& c = GetParam();
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const ParsedConfig parsed = parseConfig(dir.write("test.conf", c.text));
  EXPECT_EQ(parsed.failure, c.failure);
  EXPECT_EQ(entries(parsed.config.Global.LT), c.lt);
  EXPECT_EQ(entries(parsed.config.Global.LU), c.lu);
}

const std::string kIdeographicSpace = "\xE3\x80\x80";
const std::string kBom = "\xEF\xBB\xBF";

// A padding comment line of exactly n bytes before its line feed.
std::string commentOf(size_t n) {
  return "#" + std::string(n - 1, 'x');
}

const std::vector<FileCase> kFileCases = {
    // Files that give two empty tables.
    {"Empty", "", {}, {}, std::nullopt},
    {"CommentsOnly", "// one\n# two\n   # three\n\t// four\n", {}, {}, std::nullopt},
    {"NoGlobalSection", "other {\n  LT = 0.0.0.0:80 -> 192.0.2.1:80\n}\n", {}, {}, std::nullopt},
    {"ExampleFile",
     "// forwarding entries\n"
     "global {\n"
     "    LT = 0.0.0.0:8080 -> 192.0.2.10:80;\n"
     "    LT = [::]:2222 -> localhost:22;\n"
     "    LU = 0.0.0.0:5353 -> [2001:db8::53]:53\n"
     "}\n",
     {{"0.0.0.0:8080", "192.0.2.10:80"}, {"[::]:2222", "localhost:22"}},
     {{"0.0.0.0:5353", "[2001:db8::53]:53"}},
     std::nullopt},
    // Line ends.
    {"CrLfLines",
     "global {\r\nLT = 0.0.0.0:80 -> 192.0.2.1:80;\r\n}\r\n",
     {{"0.0.0.0:80", "192.0.2.1:80"}},
     {},
     std::nullopt},
    {"LoneCrIsOneLine", "global {\rLT = 0.0.0.0:80 -> 192.0.2.1:80;\r}\r", {}, {}, std::nullopt},
    {"CrInsideALineStays",
     "global {\nLT = 0.0.0.0:80 -> 192.0.2.1:8\r0\r\n",
     {},
     {},
     "目标地址格式错误: 192.0.2.1:8\r0"},
    {"CrBeforeCrLfIsTrimmedAsWhiteSpace",
     "global {\nLT = 0.0.0.0:80 -> 192.0.2.1:80\r\r\n",
     {{"0.0.0.0:80", "192.0.2.1:80"}},
     {},
     std::nullopt},
    {"LastLineWithoutLineFeed",
     "global {\nLT = 0.0.0.0:80 -> 192.0.2.1:80",
     {{"0.0.0.0:80", "192.0.2.1:80"}},
     {},
     std::nullopt},
    {"LastLineWithoutLineFeedEndsInCr",
     "global {\nLT = 0.0.0.0:80 -> 192.0.2.1:80\r",
     {{"0.0.0.0:80", "192.0.2.1:80"}},
     {},
     std::nullopt},
    {"NulBytesAreOrdinary",
     "global {\n#\0\nLU=a:1->b:2\nLU=a:2->b:2\0\n"s,
     {},
     {{"a:1", "b:2"}},
     "目标地址格式错误: b:2\0"s},
    // White space.
    {"TabsAndIdeographicSpacesTrimmed",
     "\tglobal" + kIdeographicSpace + "{" + kIdeographicSpace + "\n" + kIdeographicSpace +
         "\tLT\t=" + kIdeographicSpace + "0.0.0.0:80\t->" + kIdeographicSpace + "192.0.2.1:80" +
         kIdeographicSpace + ";" + kIdeographicSpace + "\n}\n",
     {{"0.0.0.0:80", "192.0.2.1:80"}},
     {},
     std::nullopt},
    {"EveryWhiteSpaceTrimmed",
     "global {\n\v\f\r \xC2\x85\xC2\xA0\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8"
     "\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F LU=a:1->b:2 \xE2\x80\x85\xE2\x80\x89\n",
     {},
     {{"a:1", "b:2"}},
     std::nullopt},
    {"IdeographicSpaceEndsTheFirstField",
     "global" + kIdeographicSpace + "x {\nLU=a:1->b:2\n",
     {},
     {{"a:1", "b:2"}},
     std::nullopt},
    {"NoBreakSpaceEndsTheFirstField",
     "global\xC2\xA0{\nLU=a:1->b:2\n",
     {},
     {{"a:1", "b:2"}},
     std::nullopt},
    {"ZeroWidthSpaceIsNoWhiteSpace", "global\xE2\x80\x8B{\nLU=a:1->b:2\n", {}, {}, std::nullopt},
    {"ByteOrderMarkStaysInTheFirstLine",
     kBom + "global {\nLT = 0.0.0.0:80 -> 192.0.2.1:80\n}\n",
     {},
     {},
     std::nullopt},
    {"ByteOrderMarkIsNoWhiteSpace",
     "global {\n" + kBom + "LT = 0.0.0.0:80 -> 192.0.2.1:80\n",
     {},
     {},
     std::nullopt},
    {"InvalidUtf8IsNoWhiteSpace",
     "global {\nLT = \xC2 0.0.0.0:80 -> 192.0.2.1:80\n",
     {},
     {},
     "本地地址格式错误: \xC2 0.0.0.0:80"},
    {"LoneContinuationByteIsNoWhiteSpace",
     "global {\nLT = 0.0.0.0:80 -> 192.0.2.1:80\xA0\n",
     {},
     {},
     "目标地址格式错误: 192.0.2.1:80\xA0"},
    {"CommentsInsideGlobalOpenNoSection",
     "global {\n  # inner {\n  LT = 0.0.0.0:80 -> 192.0.2.1:80\n  // other {\n  LU=a:1->b:2\n"
     "  #}\n  //}\n  LU=a:3->b:4\n}\n",
     {{"0.0.0.0:80", "192.0.2.1:80"}},
     {{"a:1", "b:2"}, {"a:3", "b:4"}},
     std::nullopt},
    {"CommentEndingInABraceIsAComment",
     "# global {\nLT = 0.0.0.0:80 -> 192.0.2.1:80\n",
     {},
     {},
     std::nullopt},
    // Sections.
    {"HeaderWithoutBlank", "global{\nLT = 0.0.0.0:80 -> 192.0.2.1:80\n}\n", {}, {}, std::nullopt},
    {"HeaderWithOtherCase",
     "Global {\nLT = 0.0.0.0:80 -> 192.0.2.1:80\n}\nGLOBAL {\nLU=a:1->b:2\n",
     {},
     {},
     std::nullopt},
    {"KeysWithOtherCase",
     "global {\nlt = 0.0.0.0:80 -> 192.0.2.1:80\nLt = x\nlU = y\n}\n",
     {},
     {},
     std::nullopt},
    {"HeaderFollowedByAComment",
     "global {\n}\nglobal { // main\nLT = 0.0.0.0:80 -> 192.0.2.1:80\n}\n",
     {},
     {},
     std::nullopt},
    {"HeaderOfManyFields", "global x y {\nLU=a:1->b:2\n", {}, {{"a:1", "b:2"}}, std::nullopt},
    {"LoneBraceNamesASection", "{\nLU=a:1->b:2\n", {}, {}, std::nullopt},
    {"HeaderEndingInBraceAfterAnEquals", "global {\nLT = x {\nLU=a:1->b:2\n", {}, {}, std::nullopt},
    {"EntriesOutsideGlobal",
     "LT = 0.0.0.0:1 -> 192.0.2.1:1\nglobal {\nLT = 0.0.0.0:2 -> 192.0.2.1:2\n}\n"
     "LT = 0.0.0.0:3 -> 192.0.2.1:3\n",
     {{"0.0.0.0:2", "192.0.2.1:2"}},
     {},
     std::nullopt},
    {"InnerSectionThenClosingLeavesNoSection",
     "global {\nLU=a:1->b:1\ninner {\nLU=a:2->b:2\n}\nLU=a:3->b:3\n}\nLU=a:4->b:4\n",
     {},
     {{"a:1", "b:1"}},
     std::nullopt},
    {"ClosingWithACommentIsNoClosingLine",
     "global {\n} // end\nLU=a:1->b:2\n",
     {},
     {{"a:1", "b:2"}},
     std::nullopt},
    {"ClosingWithBlanksAround", "global {\n  }  \nLU=a:1->b:2\n", {}, {}, std::nullopt},
    {"SecondGlobalAddsToTheTables",
     "global {\nLT = 0.0.0.0:1 -> 192.0.2.1:1\n}\nglobal {\nLT = 0.0.0.0:2 -> 192.0.2.1:2\n"
     "LU=a:1->b:2\n}\n",
     {{"0.0.0.0:1", "192.0.2.1:1"}, {"0.0.0.0:2", "192.0.2.1:2"}},
     {{"a:1", "b:2"}},
     std::nullopt},
    {"NoClosingLine",
     "global {\nLT=0.0.0.0:80->192.0.2.1:80",
     {{"0.0.0.0:80", "192.0.2.1:80"}},
     {},
     std::nullopt},
    // Entries.
    {"NoBlanksAnywhere",
     "global {\nLT=0.0.0.0:80->192.0.2.1:80\n}\n",
     {{"0.0.0.0:80", "192.0.2.1:80"}},
     {},
     std::nullopt},
    {"TwoSemicolons",
     "global {\nLT = 0.0.0.0:80 -> 192.0.2.1:80;;\n}\n",
     {},
     {},
     "目标地址格式错误: 192.0.2.1:80;"},
    {"SemicolonBeforeBlanksIsRemoved",
     "global {\nLT = 0.0.0.0:80 -> 192.0.2.1:80 ;  \n}\n",
     {{"0.0.0.0:80", "192.0.2.1:80"}},
     {},
     std::nullopt},
    {"SemicolonNotAtTheEndStays",
     "global {\nLT = 0.0.0.0:80 -> 192.0.2.1:80; x\n}\n",
     {},
     {},
     "目标地址格式错误: 192.0.2.1:80; x"},
    {"LineWithoutEquals", "global {\nLT 0.0.0.0:80 -> 192.0.2.1:80\n}\n", {}, {}, std::nullopt},
    {"NothingAfterEquals", "global {\nLT =\n}\n", {}, {}, "LT 配置格式错误: "},
    {"OnlySemicolonAfterEquals", "global {\nLT = ;\n}\n", {}, {}, "LT 配置格式错误: "},
    {"LuWithoutArrow",
     "global {\nLU = 0.0.0.0:80 - 192.0.2.1:80 ;\n}\n",
     {},
     {},
     "LU 配置格式错误: 0.0.0.0:80 - 192.0.2.1:80"},
    {"ArrowWithBlankInside",
     "global {\nLT = 0.0.0.0:80 - > 192.0.2.1:80\n}\n",
     {},
     {},
     "LT 配置格式错误: 0.0.0.0:80 - > 192.0.2.1:80"},
    {"SecondArrowStaysInTheTarget",
     "global {\nLT = 0.0.0.0:80 -> 192.0.2.1:80 -> 192.0.2.2:80\n}\n",
     {},
     {},
     "目标地址格式错误: 192.0.2.1:80 -> 192.0.2.2:80"},
    {"EmptyLocal", "global {\nLT = -> 192.0.2.1:80\n}\n", {}, {}, "本地地址格式错误: "},
    {"EmptyTarget", "global {\nLU = a:1 ->\n}\n", {}, {}, "目标地址格式错误: "},
    {"BothAddressesBadReportsTheLocal",
     "global {\nLU = a:0 -> b:0\n}\n",
     {},
     {},
     "本地地址格式错误: a:0"},
    {"BadEntryOutsideGlobalIsSkipped",
     "LT = junk\nother {\nLT = x -> y\nLU = ;\n}\n",
     {},
     {},
     std::nullopt},
    {"OtherKeysAreNotTested",
     "global {\nLX = junk\nLT2 = junk\n = junk\n}\n",
     {},
     {},
     std::nullopt},
    {"SameLocalKeepsTheLastTarget",
     "global {\nLT = 0.0.0.0:80 -> 192.0.2.1:80\nLT = 0.0.0.0:80 -> 192.0.2.2:80\n"
     "LU = 0.0.0.0:80 -> 192.0.2.3:80\n}\n",
     {{"0.0.0.0:80", "192.0.2.2:80"}},
     {{"0.0.0.0:80", "192.0.2.3:80"}},
     std::nullopt},
    {"KeysAreTexts",
     "global {\nLT = 0.0.0.0:80 -> a:1\nLT = 0.0.0.0:080 -> a:2\n}\n",
     {{"0.0.0.0:080", "a:2"}, {"0.0.0.0:80", "a:1"}},
     {},
     std::nullopt},
    {"TextsStoredAsWritten",
     "global {\nLT = [::1]:+0080 -> LOCALHOST:0443\n}\n",
     {{"[::1]:+0080", "LOCALHOST:0443"}},
     {},
     std::nullopt},
    {"OnlyTheFirstEqualsSplits",
     "global {\nLT = a=b:1 -> c:2\n}\n",
     {},
     {},
     "本地地址格式错误: a=b:1"},
    {"EqualsInsideTheKey", "global {\nL=T = 0.0.0.0:80 -> 192.0.2.1:80\n}\n", {}, {}, std::nullopt},
    {"EntriesBeforeTheFailureAreKept",
     "global {\nLT = 0.0.0.0:1 -> 192.0.2.1:1\nLU = a:1 -> b:1\nLT = 0.0.0.0:2 -> :2\n"
     "LT = 0.0.0.0:3 -> 192.0.2.1:3\n",
     {{"0.0.0.0:1", "192.0.2.1:1"}},
     {{"a:1", "b:1"}},
     "目标地址格式错误: :2"},
    {"FirstFailureWins",
     "global {\nLT = junk\nLU = junk\nLT = -> x\n",
     {},
     {},
     "LT 配置格式错误: junk"},
    // The line length limit counts a carriage return and stops the reading.
    {"LineOf65535Bytes",
     "global {\n" + commentOf(65535) + "\nLU=a:1->b:2\n",
     {},
     {{"a:1", "b:2"}},
     std::nullopt},
    {"LineOf65535BytesWithCr",
     "global {\n" + commentOf(65534) + "\r\nLU=a:1->b:2\n",
     {},
     {{"a:1", "b:2"}},
     std::nullopt},
    {"LineOf65536Bytes",
     "global {\nLU=a:1->b:1\n" + commentOf(65536) + "\nLU=a:2->b:2\n",
     {},
     {{"a:1", "b:1"}},
     "line too long: more than 65535 bytes"},
    {"LineOf65536BytesCountingItsCr",
     "global {\nLU=a:1->b:1\n" + commentOf(65535) + "\r\nLU=a:2->b:2\n",
     {},
     {{"a:1", "b:1"}},
     "line too long: more than 65535 bytes"},
    {"LongLineAfterAFailureIsNotReached",
     "global {\nLU=;\n" + commentOf(70000) + "\n",
     {},
     {},
     "LU 配置格式错误: "},
    {"LastLineOf65535Bytes", "global {\n" + commentOf(65535), {}, {}, std::nullopt},
    {"LastLineOf65535BytesIsAnEntry",
     "global {\nLU=a:1->b:" + std::string(65535 - 11, '0') + "2",
     {},
     {{"a:1", "b:" + std::string(65535 - 11, '0') + "2"}},
     std::nullopt},
    {"LastLineOf65536Bytes",
     "global {\n" + commentOf(65536),
     {},
     {},
     "line too long: more than 65535 bytes"},
    {"LoneCrFileOver65535Bytes",
     "global {\r" + commentOf(65530) + "\r",
     {},
     {},
     "line too long: more than 65535 bytes"},
    {"ManyLinesAcrossReadChunks",
     [] {
       std::string text = "global {\n";
       for (int i = 0; i < 20000; ++i) text += "# filler line\r\n";
       return text + "LU=a:1->b:2\n";
     }(),
     {},
     {{"a:1", "b:2"}},
     std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Table, ConfigFile, ::testing::ValuesIn(kFileCases),
                         [](const auto& param) { return param.param.name; });

TEST(ConfigFileSystem, MissingFileFailsAtOpen) {
  TempDir dir;
  const std::string path = dir.path() + "/none.conf";
  const ParsedConfig parsed = parseConfig(path);
  EXPECT_EQ(parsed.failure, "open " + path + ": no such file or directory");
}

TEST(ConfigFileSystem, RelativePathIsNamedAsGiven) {
  const ParsedConfig parsed = parseConfig("no/such/dir/vantrel.conf");
  EXPECT_EQ(parsed.failure, "open no/such/dir/vantrel.conf: no such file or directory");
}

TEST(ConfigFileSystem, DirectoryFailsAtTheFirstRead) {
  TempDir dir;
  const ParsedConfig parsed = parseConfig(dir.path());
  EXPECT_EQ(parsed.failure, "read " + dir.path() + ": is a directory");
}

TEST(ConfigFileSystem, UnreadableFileFailsAtOpen) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  TempDir dir;
  const std::string path = dir.write("locked.conf", "global {\n");
  ::chmod(path.c_str(), 0);
  const ParsedConfig parsed = parseConfig(path);
  EXPECT_EQ(parsed.failure, "open " + path + ": permission denied");
}

}  // namespace
}  // namespace vantrel::config
