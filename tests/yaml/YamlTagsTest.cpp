#include "yaml/YamlTags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "yaml/YamlDecode.h"
#include "yaml/YamlError.h"
#include "yaml/YamlParser.h"
#include "yaml/YamlReader.h"
#include "kit/TempDir.h"

namespace vexo {
namespace {

namespace fs = std::filesystem;

struct Case {
  std::string_view text;
  std::string_view tag;
};

// The tags PyYAML's resolver gives; TableIsWhatPyYamlResolves holds them
// against PyYAML itself.
constexpr Case kCases[] = {
    // null
    {"", yamltag::kNull}, {"~", yamltag::kNull}, {"null", yamltag::kNull},
    {"Null", yamltag::kNull}, {"NULL", yamltag::kNull}, {"nULL", yamltag::kStr},
    {"~~", yamltag::kStr},
    // bool; the one-letter forms of the YAML 1.1 type list are strings
    {"y", yamltag::kStr}, {"Y", yamltag::kStr}, {"n", yamltag::kStr}, {"N", yamltag::kStr},
    {"yes", yamltag::kBool}, {"Yes", yamltag::kBool}, {"YES", yamltag::kBool},
    {"yEs", yamltag::kStr}, {"no", yamltag::kBool}, {"No", yamltag::kBool},
    {"NO", yamltag::kBool}, {"true", yamltag::kBool}, {"True", yamltag::kBool},
    {"TRUE", yamltag::kBool}, {"false", yamltag::kBool}, {"on", yamltag::kBool},
    {"On", yamltag::kBool}, {"OFF", yamltag::kBool}, {"tRUE", yamltag::kStr},
    {"yes!", yamltag::kStr},
    // int
    {"0", yamltag::kInt}, {"-0", yamltag::kInt}, {"+12", yamltag::kInt},
    {"1_000", yamltag::kInt}, {"1__0_", yamltag::kInt}, {"0b1010", yamltag::kInt},
    {"-0b1_0", yamltag::kInt}, {"0b_", yamltag::kInt}, {"0b", yamltag::kStr},
    {"0b102", yamltag::kStr}, {"017", yamltag::kInt}, {"0_7", yamltag::kInt},
    {"0_", yamltag::kInt}, {"018", yamltag::kStr}, {"09", yamltag::kStr},
    {"0o17", yamltag::kStr},  // YAML 1.2 octal
    {"0x1F", yamltag::kInt}, {"0xdead_BEEF", yamltag::kInt}, {"0x", yamltag::kStr},
    {"0xG", yamltag::kStr}, {"0X1F", yamltag::kStr}, {"190:20:30", yamltag::kInt},
    {"1:0", yamltag::kInt}, {"1:60", yamltag::kStr}, {"1:059", yamltag::kStr},
    {"1:", yamltag::kStr}, {"0:30", yamltag::kStr}, {"-1:30", yamltag::kInt},
    {"12a", yamltag::kStr}, {"-", yamltag::kStr}, {"+", yamltag::kStr},
    // float: a decimal point is required, exponents carry a sign, and a
    // leading point takes no sign
    {"1.5", yamltag::kFloat}, {"1.", yamltag::kFloat}, {"-1.5", yamltag::kFloat},
    {"+1.5", yamltag::kFloat}, {"1_000.000_1", yamltag::kFloat}, {".5", yamltag::kFloat},
    {"+.5", yamltag::kStr}, {"-.5", yamltag::kStr}, {"-0.5", yamltag::kFloat},
    {".", yamltag::kStr}, {"._", yamltag::kStr}, {"1.0e+3", yamltag::kFloat},
    {"1.0E-3", yamltag::kFloat}, {".5e+1", yamltag::kFloat}, {"+.5e+1", yamltag::kStr},
    {"1e3", yamltag::kStr}, {"1e+3", yamltag::kStr}, {"1.0e3", yamltag::kStr},
    {"1.0e+", yamltag::kStr}, {"190:20:30.15", yamltag::kFloat},
    {"190:20:30.", yamltag::kFloat}, {"0:30.5", yamltag::kFloat}, {"1:2:.5", yamltag::kStr},
    {"1:60.5", yamltag::kStr}, {".inf", yamltag::kFloat}, {".Inf", yamltag::kFloat},
    {".INF", yamltag::kFloat}, {"-.inf", yamltag::kFloat}, {"+.INF", yamltag::kFloat},
    {".iNF", yamltag::kStr}, {"inf", yamltag::kStr}, {".nan", yamltag::kFloat},
    {".NaN", yamltag::kFloat}, {".NAN", yamltag::kFloat}, {"-.nan", yamltag::kStr},
    {"nan", yamltag::kStr},
    // timestamp
    {"2002-12-14", yamltag::kTimestamp}, {"2001-12-14t21:59:43.10-05:00", yamltag::kTimestamp},
    {"2001-12-14 21:59:43.10 -5", yamltag::kTimestamp},
    {"2001-12-15T02:59:43.1Z", yamltag::kTimestamp}, {"2001-12-15 2:59:43", yamltag::kTimestamp},
    {"2001-1-1", yamltag::kStr}, {"2001-12-14 21:59", yamltag::kStr},
    {"2001-12-14 21:59:43 ", yamltag::kStr}, {"2001-12-14 21:59:43 +05:0", yamltag::kStr},
    // merge and value
    {"<<", yamltag::kMerge}, {"=", yamltag::kValue}, {"<<<", yamltag::kStr},
    {"==", yamltag::kStr},
    // strings
    {"luna_pinyin", yamltag::kStr}, {"lua_filter@*vexo_models", yamltag::kStr},
    {" 1", yamltag::kStr},
};

TEST(YamlTagsTest, ResolvesPlainScalarsAsPyYamlDoes) {
  for (const Case& c : kCases) {
    EXPECT_EQ(yamltag::resolvePlain(c.text), c.tag) << "text: \"" << c.text << "\"";
  }
}

// ---- against PyYAML, an independent YAML 1.1 resolver ----

// One plain scalar in the dump script's form (tests/data/yaml/
// pyyaml_plain_scalars.py): where it sits, its tag and its value, escaped.
struct Scalar {
  std::string place;
  std::string tag;
  std::string value;
};

// A file as one side read it: its plain scalars in document order, or the
// reader's error.
struct ReadFile {
  std::vector<Scalar> scalars;
  std::optional<std::string> error;
};

std::string escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\t') out += "\\t";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string valueOf(const YamlNode& node) {
  const std::string& tag = node.tag();
  try {
    if (tag == yamltag::kNull) return "null";
    if (tag == yamltag::kBool) return yaml::decode<bool>(node) ? "true" : "false";
    if (tag == yamltag::kInt) return std::to_string(yaml::decode<std::int64_t>(node));
    if (tag == yamltag::kFloat) {
      char digits[64];
      auto [end, error] = std::to_chars(digits, digits + sizeof digits, yaml::decode<double>(node));
      return error == std::errc() ? std::string(digits, end) : "!error";
    }
  } catch (const YamlError&) {
    return "!error";
  }
  return escaped(*node.text());
}

void collect(const YamlNode& node, const std::string& place, std::vector<Scalar>& out) {
  if (node.isScalar()) {
    if (node.scalarStyle() == YamlNode::ScalarStyle::plain) {
      out.push_back({escaped(place), escaped(node.tag()), valueOf(node)});
    }
    return;
  }
  for (std::size_t i = 0; i < node.elements().size(); ++i) {
    collect(node.elements()[i], place + "/" + std::to_string(i), out);
  }
  for (std::size_t i = 0; i < node.pairs().size(); ++i) {
    const YamlNode::Pair& pair = node.pairs()[i];
    std::string name = pair.key.isScalar() ? *pair.key.text() : "#" + std::to_string(i);
    collect(pair.key, place + "/?" + name, out);
    collect(pair.value, place + "/" + name, out);
  }
}

// A dictionary is read up to its "..." line, as Rime reads it: the word
// table after it is not YAML.
ReadFile readOurs(const fs::path& path) {
  ReadFile file;
  try {
    std::optional<YamlNode> root;
    std::string text = test::readAll(path);
    std::size_t end = text.find("\n...\n");
    if (path.string().ends_with(".dict.yaml") && end != std::string::npos) {
      root = parseYAML(std::string_view(text).substr(0, end + 5));
    } else {
      root = readYAMLNode(path);
    }
    if (root) collect(*root, "", file.scalars);
  } catch (const YamlError& error) {
    file.error = error.what();
  }
  return file;
}

std::string shellQuoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct PyYamlRun {
  std::optional<std::string> skip;  // why PyYAML could not run
  std::string failure;              // the script failed otherwise
  std::map<std::string, ReadFile> files;
};

// Runs the dump script over `files` and parses what it prints.
PyYamlRun readWithPyYaml(const std::vector<fs::path>& files) {
  PyYamlRun run;
  std::string command = "python3 " + shellQuoted(VEXO_TEST_DATA_DIR "/yaml/pyyaml_plain_scalars.py");
  for (const fs::path& file : files) command += " " + shellQuoted(file.string());
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) {
    run.failure = "popen failed";
    return run;
  }
  std::string output;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, n);
  int status = ::pclose(pipe);
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code == 127) run.skip = "python3 is not installed (Debian package python3)";
  if (code == 77) run.skip = "python3 cannot import yaml (Debian package python3-yaml)";
  if (code != 0) {
    if (!run.skip) run.failure = "the PyYAML script failed with status " + std::to_string(status);
    return run;
  }
  ReadFile* current = nullptr;
  for (std::size_t start = 0; start < output.size();) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string_view line = std::string_view(output).substr(start, end - start);
    start = end + 1;
    std::size_t tab = line.find('\t');
    std::size_t tab2 = tab == std::string_view::npos ? tab : line.find('\t', tab + 1);
    std::string first(line.substr(0, tab));
    std::string rest(tab == std::string_view::npos ? "" : line.substr(tab + 1));
    if (tab2 == std::string_view::npos && first == "file") {
      current = &run.files[rest];
    } else if (current && tab2 == std::string_view::npos && first == "error") {
      current->error = rest;
    } else if (current && tab2 != std::string_view::npos) {
      current->scalars.push_back({first, std::string(line.substr(tab + 1, tab2 - tab - 1)),
                                  std::string(line.substr(tab2 + 1))});
    } else {
      run.failure = "unexpected line from the PyYAML script: " + std::string(line);
      return run;
    }
  }
  return run;
}

std::optional<double> number(const std::string& text) {
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Floats may differ in the last bits: sexagesimal values are summed in a
// different order.
bool sameValue(const Scalar& ours, const Scalar& theirs) {
  if (ours.value == theirs.value) return true;
  if (ours.tag != yamltag::kFloat) return false;
  std::optional<double> a = number(ours.value);
  std::optional<double> b = number(theirs.value);
  if (!a || !b) return false;
  if (std::isnan(*a) || std::isnan(*b)) return std::isnan(*a) && std::isnan(*b);
  return *a == *b || std::fabs(*a - *b) <= 4 * std::numeric_limits<double>::epsilon() *
                                              std::max(std::fabs(*a), std::fabs(*b));
}

void expectSameAsPyYaml(const fs::path& path, const ReadFile& ours, const ReadFile& theirs) {
  SCOPED_TRACE(path.string());
  ASSERT_EQ(ours.error.has_value(), theirs.error.has_value())
      << "ours: " << ours.error.value_or("read") << "; PyYAML: " << theirs.error.value_or("read");
  std::size_t common = std::min(ours.scalars.size(), theirs.scalars.size());
  for (std::size_t i = 0; i < common; ++i) {
    const Scalar& a = ours.scalars[i];
    const Scalar& b = theirs.scalars[i];
    ASSERT_EQ(a.place, b.place) << "the two walks part at plain scalar " << i;
    EXPECT_TRUE(a.tag == b.tag && sameValue(a, b))
        << a.place << ": ours " << a.tag << " " << a.value << ", PyYAML " << b.tag << " "
        << b.value;
  }
  EXPECT_EQ(ours.scalars.size(), theirs.scalars.size());
}

TEST(YamlTagsTest, ReadsDebiansRimeDataAsPyYamlDoes) {
  const fs::path data = "/usr/share/rime-data";
  std::vector<fs::path> files;
  if (fs::is_directory(data)) {
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(data)) {
      if (entry.is_regular_file() && entry.path().extension() == ".yaml") {
        files.push_back(entry.path());
      }
    }
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty()) << "no YAML under " << data << " (scripts/install-deps)";
  EXPECT_TRUE(std::any_of(files.begin(), files.end(), [&](const fs::path& file) {
    return file.parent_path() == data / "build";
  })) << "no compiled schemas under " << data / "build";

  PyYamlRun run = readWithPyYaml(files);
  if (run.skip) GTEST_SKIP() << *run.skip;
  ASSERT_EQ(run.failure, "");
  for (const fs::path& file : files) {
    ReadFile ours = readOurs(file);
    EXPECT_EQ(ours.error, std::nullopt) << file;
    EXPECT_FALSE(ours.scalars.empty()) << file;
    auto theirs = run.files.find(file.string());
    ASSERT_NE(theirs, run.files.end()) << file << " missing from the PyYAML output";
    expectSameAsPyYaml(file, ours, theirs->second);
  }
}

TEST(YamlTagsTest, TableIsWhatPyYamlResolves) {
  test::TempDir dir;
  std::string text;
  for (const Case& c : kCases) text += "- " + std::string(c.text) + "\n";
  fs::path path = dir.write("cases.yaml", text);
  PyYamlRun run = readWithPyYaml({path});
  if (run.skip) GTEST_SKIP() << *run.skip;
  ASSERT_EQ(run.failure, "");
  const ReadFile& theirs = run.files[path.string()];
  expectSameAsPyYaml(path, readOurs(path), theirs);  // values too: ints, floats, bools

  std::map<std::string, std::string> theirTags;
  for (const Scalar& scalar : theirs.scalars) theirTags[scalar.place] = scalar.tag;
  std::optional<YamlNode> root = readYAMLNode(path);
  ASSERT_TRUE(root && root->isSequence());
  ASSERT_EQ(root->elements().size(), std::size(kCases));
  std::vector<std::string_view> notWritable;
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const YamlNode& element = root->elements()[i];
    if (!element.isScalar() || *element.text() != kCases[i].text) {
      notWritable.push_back(kCases[i].text);
      continue;
    }
    EXPECT_EQ(theirTags["/" + std::to_string(i)], kCases[i].tag)
        << "text: \"" << kCases[i].text << "\"";
  }
  // Texts a plain sequence item cannot hold: a nested sequence, a mapping,
  // and white space at either end.
  EXPECT_THAT(notWritable, ::testing::ElementsAre("1:", "-", "2001-12-14 21:59:43 ", " 1"));
}

TEST(YamlTagsTest, CompiledStrokeSchemaKeepsItsOneLetterKeysAsText) {
  const fs::path path = "/usr/share/rime-data/build/stroke.schema.yaml";
  std::optional<YamlNode> root = readYAMLNode(path);
  ASSERT_TRUE(root) << path << " is missing (scripts/install-deps)";
  const YamlNode* bindings = root->lookup("key_binder");
  bindings = bindings ? bindings->lookup("bindings") : nullptr;
  ASSERT_TRUE(bindings && bindings->isSequence());
  const YamlNode* send = nullptr;
  for (const YamlNode& binding : bindings->elements()) {
    const YamlNode* accept = binding.lookup("accept");
    if (accept && accept->isScalar() && *accept->text() == "d") send = binding.lookup("send");
  }
  ASSERT_NE(send, nullptr) << "no binding accepts \"d\"";
  EXPECT_EQ(send->scalarStyle(), YamlNode::ScalarStyle::plain);  // written "send: n"
  EXPECT_EQ(send->tag(), yamltag::kStr);
  EXPECT_EQ(yaml::decode<std::string>(*send), "n");
  EXPECT_THROW(yaml::decode<bool>(*send), YamlError);
}

}  // namespace
}  // namespace vexo
