// The README and docs/ against the code: every C block is a verbatim part
// of a program in examples/ (which the build compiles and the tests run:
// qlx_sm_basics below in tests/examples/local.cmake, qlx_sdf_demo in
// sdf_demo_test.cpp), every CMake block a part of examples/CMakeLists.txt,
// every JSON block a JSON object, every relative link names a file of the
// tree, and the README stays short.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
const fs::path kSource = QLX_SOURCE_DIR;

std::string Read(const fs::path &p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

struct Block {
  std::string file, lang, text;
  int line;
};

// The fenced blocks (```lang ... ```) of |p|.
std::vector<Block> Blocks(const fs::path &p) {
  std::vector<Block> out;
  std::istringstream in(Read(p));
  std::string l;
  int n = 0;
  Block *open = nullptr;
  while (std::getline(in, l)) {
    ++n;
    if (l.rfind("```", 0) == 0) {
      if (open == nullptr) {
        out.push_back({fs::relative(p, kSource).string(), l.substr(3), "", n});
        open = &out.back();
      } else {
        open = nullptr;
      }
    } else if (open != nullptr) {
      open->text += l + "\n";
    }
  }
  EXPECT_EQ(open, nullptr) << p << ": a block is not closed";
  return out;
}

std::vector<fs::path> Documents() {
  std::vector<fs::path> docs{kSource / "README.md"};
  if (fs::is_directory(kSource / "docs"))
    for (const auto &e : fs::directory_iterator(kSource / "docs"))
      if (e.path().extension() == ".md") docs.push_back(e.path());
  return docs;
}

TEST(Docs, ReadmeIsShort) {
  const std::string r = Read(kSource / "README.md");
  EXPECT_LE(std::count(r.begin(), r.end(), '\n'), 300);
}

TEST(Docs, CodeBlocksComeFromTheExamples) {
  std::vector<std::string> c_sources;
  for (const auto &e : fs::directory_iterator(kSource / "examples"))
    if (e.path().extension() == ".c") c_sources.push_back(Read(e.path()));
  const std::string cmake = Read(kSource / "examples/CMakeLists.txt");
  int checked = 0;
  for (const fs::path &d : Documents()) {
    for (const Block &b : Blocks(d)) {
      const std::string where = b.file + ":" + std::to_string(b.line);
      if (b.lang == "c") {
        bool found = false;
        for (const std::string &s : c_sources) found = found || s.find(b.text) != std::string::npos;
        EXPECT_TRUE(found) << where << ": not a verbatim part of a program in examples/";
        ++checked;
      } else if (b.lang == "cmake") {
        EXPECT_NE(cmake.find(b.text), std::string::npos) << where << ": not part of examples/CMakeLists.txt";
        ++checked;
      } else if (b.lang == "json") {
        cJSON *j = cJSON_Parse(b.text.c_str());
        EXPECT_TRUE(j != nullptr && cJSON_IsObject(j)) << where << ": not a JSON object";
        cJSON_Delete(j);
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 0);
}

TEST(Docs, RelativeLinksNameFiles) {
  const std::regex link(R"(\]\(([^)#:\s]+)(#[^)]*)?\))");
  for (const fs::path &d : Documents()) {
    const std::string text = Read(d);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), link); it != std::sregex_iterator(); ++it) {
      const fs::path target = d.parent_path() / (*it)[1].str();
      EXPECT_TRUE(fs::exists(target)) << fs::relative(d, kSource) << ": link to " << (*it)[1].str();
    }
  }
}

}  // namespace
