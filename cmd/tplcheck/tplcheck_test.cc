// The real tplcheck binary, run in a temporary site root of its own.
#include <stdlib.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string output;
};

// Runs tplcheck with `dir` as its working directory.
Outcome RunIn(const fs::path& dir) {
  const std::string command = "cd '" + dir.string() + "' && '" TPLCHECK_BINARY "' 2>&1";
  Outcome o;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return o;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) o.output.append(buf, n);
  const int status = pclose(pipe);
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

class TplcheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "tplcheck-test.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void Write(const std::string& path, const std::string& text) {
    fs::create_directories((dir_ / path).parent_path());
    std::ofstream(dir_ / path, std::ios::binary) << text;
  }
  fs::path dir_;
};

TEST_F(TplcheckTest, ASoundSetListsFilesAndTemplatesAndExitsZero) {
  Write("web/tpl/home.html", "{{define \"homeHTML\"}}<p>{{.title}}</p>{{end}}");
  Write("web/tpl/article.html", "{{define \"articleHTML\"}}<h1>{{.title}}</h1>{{end}}");
  Write("web/data/home.html", "{{define \"homeHTML\"}}<h1>{{.title}}</h1>{{end}}");
  const Outcome o = RunIn(dir_);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.output,
            "Template found:  web/tpl/article.html\n"
            "Template found:  web/tpl/home.html\n"
            "Template found:  web/data/home.html\n"
            "Template defined: article.html (web/tpl/article.html)\n"
            "Template defined: articleHTML (web/tpl/article.html)\n"
            // web/data/home.html holds only a define, so its own template is
            // empty and the earlier one stays.
            "Template defined: home.html (web/tpl/home.html)\n"
            "Template defined: homeHTML (web/data/home.html)\n"
            "3 files, 4 templates, 0 errors\n");
}

TEST_F(TplcheckTest, EveryFileThatFailsIsNamedWithItsLine) {
  Write("web/tpl/home.html", "{{define \"homeHTML\"}}\n\n{{ .title } }}{{end}}");
  Write("web/data/article.html", "{{define \"articleHTML\"}}{{if}}{{end}}");
  Write("web/data/part.html/README", "a directory named like a template");
  const Outcome o = RunIn(dir_);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.output,
            "Template found:  web/tpl/home.html\n"
            "Template found:  web/data/article.html\n"
            "Template found:  web/data/part.html\n"
            "Error: web/tpl/home.html:3: unexpected \"}\" in action\n"
            "Error: web/data/article.html:1: missing value for if\n"
            "Error: read web/data/part.html: Is a directory\n"
            "3 files, 0 templates, 3 errors\n");
}

TEST_F(TplcheckTest, EscapingErrorsAndMissingPagesFail) {
  Write("web/tpl/home.html", "{{define \"homeHTML\"}}<a title={{if .x}}x{{end}} href=/>{{end}}");
  Outcome o = RunIn(dir_);
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.output.find("Error: web/tpl/home.html:1: an unquoted attribute value that a "
                          "branch may leave empty"),
            std::string::npos)
      << o.output;

  Write("web/tpl/home.html", "{{define \"homeHTML\"}}ok{{end}}");
  o = RunIn(dir_);
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.output.find("Error: template \"articleHTML\" is not defined; the site renders it\n"),
            std::string::npos)
      << o.output;
}

// Every template that cannot be escaped is an error, though the site would
// still serve the pages that do not reach it.
TEST_F(TplcheckTest, EveryTemplateThatCannotBeEscapedIsNamed) {
  Write("web/tpl/home.html", "{{define \"homeHTML\"}}<p>{{.title}}</p>{{end}}");
  Write("web/tpl/article.html", "{{define \"articleHTML\"}}\n<a href=\"{{.title}}{{end}}");
  Write("web/data/part.html", "{{define \"part\"}}<{{.}}>{{end}}");
  const Outcome o = RunIn(dir_);
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.output.find("Error: web/tpl/article.html:2: template \"articleHTML\" ends inside a "
                          "URL\nError: web/data/part.html:1: action inside a tag name\n3 files"),
            std::string::npos)
      << o.output;
}

TEST_F(TplcheckTest, NoFilesIsAnError) {
  const Outcome o = RunIn(dir_);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.output,
            "Error: no template file found in ./web/tpl, ./web/data\n"
            "0 files, 0 templates, 1 errors\n");
}

// The templates shipped with the site pass.
TEST(TplcheckShippedTest, TheSitesOwnTemplatesPass) {
  const Outcome o = RunIn(WEB_ROOT);
  EXPECT_EQ(o.status, 0) << o.output;
}

}  // namespace
