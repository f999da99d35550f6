// The real binary against the real database: both pages, their errors, and
// the template set it loads from its working directory.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/cluster.h"
#include "tests/e2e/harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

const char kHTML[] = "text/html; charset=utf-8";
const char kText[] = "text/plain; charset=utf-8";
const char kNoRows[] = "sql: no rows in result set\n";

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A folder that is removed, with everything in it, when the test ends.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "web-e2e.XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

class SiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testkit::NoCluster()) GTEST_SKIP() << *why;
    ASSERT_TRUE(db_.connected()) << db_.error();
    db_.Exec("truncate articles restart identity");
  }

  void TearDown() override {
    if (db_.connected()) db_.Exec("truncate articles restart identity");
  }

  // Inserts an article created at the SQL expression `created_at`; returns its id.
  std::string Insert(const std::string& title, const std::string& content, const std::string& slug,
                     const std::string& created_at, int source = 1) {
    return db_
        .Exec(
            "insert into articles (title, content, slug, original_url, source_id, created_at) "
            "values ($1, $2, $3, $4, $5, " +
                created_at + ") returning id",
            {title, content, slug, "https://example.ba/" + slug, std::to_string(source)})
        .at(0);
  }

  // Starts the binary from `workdir` (the repository by default).
  std::unique_ptr<WebProcess> Start(const fs::path& workdir = WEB_REPO_ROOT) {
    auto web = std::make_unique<WebProcess>(WEB_BINARY, workdir, out_.path() / "stdout");
    EXPECT_TRUE(web->ready()) << web->error();
    return web;
  }

  std::string Stdout() const { return ReadFile(out_.path() / "stdout"); }

  Database db_;
  TempDir out_;
};

TEST_F(SiteTest, StartupListsTheTemplateFilesItLoads) {
  auto web = Start();
  const std::string out = Stdout();
  EXPECT_NE(out.find("Template found:  web/tpl/article.html\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Template found:  web/tpl/home.html\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Template found:  web/tpl/layout.html\n"), std::string::npos) << out;
}

TEST_F(SiteTest, HomePageListsTodaysArticlesHighestIdFirst) {
  const std::string long_text = "Dovoljno dug sadrzaj vijesti.";
  const std::string first =
      Insert("Jutarnja vijest", long_text, "jutarnja", "now() - interval '1 minute'");
  const std::string yesterday = Insert("Jucerasnja vijest", long_text, "jucer",
                                       "date_trunc('day', now()) - interval '1 second'");
  const std::string midnight =
      Insert("Ponocna vijest", long_text, "ponoc", "date_trunc('day', now())");
  Insert("Kratka vijest", "0123456789", "kratka", "now()");
  const std::string last =
      Insert("Najnovija vijest", "Sadrzaj <b>podebljan</b> i dug.", "najnovija", "now()", 2);
  Insert("Sutrasnja vijest", long_text, "sutra", "date_trunc('day', now()) + interval '1 day'");
  auto web = Start();

  const Reply home = Get("/");
  ASSERT_EQ(home.status, 200) << home.body;
  EXPECT_EQ(home.Header("content-type"), kHTML);
  EXPECT_EQ(home.Header("content-length"), std::to_string(home.body.size()));
  EXPECT_NE(home.body.find("<title>Pocetna | Dalmorin vijesti</title>"), std::string::npos);

  const auto at = [&](const std::string& s) { return home.body.find(s); };
  ASSERT_NE(at("Najnovija vijest"), std::string::npos);
  ASSERT_NE(at("Ponocna vijest"), std::string::npos) << "an article made at midnight is today's";
  ASSERT_NE(at("Jutarnja vijest"), std::string::npos);
  EXPECT_LT(at("Najnovija vijest"), at("Ponocna vijest"));
  EXPECT_LT(at("Ponocna vijest"), at("Jutarnja vijest"));
  EXPECT_EQ(at("Jucerasnja vijest"), std::string::npos);
  EXPECT_EQ(at("Sutrasnja vijest"), std::string::npos);
  EXPECT_EQ(at("Kratka vijest"), std::string::npos) << "contents of 10 characters are left out";
  EXPECT_NE(at("Sadrzaj <b>podebljan</b> i dug."), std::string::npos) << "content is trusted HTML";
  EXPECT_NE(at("href=\"/" + last + "/najnovija\""), std::string::npos);
  EXPECT_NE(at("href=\"/" + first + "/jutarnja\""), std::string::npos);
  EXPECT_NE(at("starenovine"), std::string::npos);
  EXPECT_NE(at("Prije 1 minuta."), std::string::npos);
  (void)midnight;
  (void)yesterday;
}

TEST_F(SiteTest, EmptyDayShowsTheFriendlyLine) {
  Insert("Stara vijest", "Dovoljno dug sadrzaj vijesti.", "stara", "now() - interval '3 days'");
  auto web = Start();
  const Reply home = Get("/");
  ASSERT_EQ(home.status, 200) << home.body;
  EXPECT_EQ(home.Header("content-type"), kHTML);
  EXPECT_NE(home.body.find("Danas jos nema vijesti."), std::string::npos) << home.body;
  EXPECT_EQ(home.body.find("Stara vijest"), std::string::npos);
}

TEST_F(SiteTest, ArticlePageTurnsLineFeedsIntoBreaks) {
  const std::string id = Insert("Vijest <s>sa</s> oznakom", "prvi\ndrugi\r\ntreci", "vijest",
                                "now() - interval '2 days'");
  const std::string ten = Insert("Deset znakova", "0123456789", "deset", "now()");
  auto web = Start();

  const Reply page = Get("/" + id + "/vijest?x=1");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.Header("content-type"), kHTML);
  EXPECT_NE(page.body.find("prvi<br>\ndrugi\r<br>\ntreci"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("Vijest &lt;s&gt;sa&lt;/s&gt; oznakom"), std::string::npos);
  EXPECT_NE(page.body.find("href=\"https://example.ba/vijest\""), std::string::npos);

  const Reply short_one = Get("/" + ten + "/deset");
  EXPECT_EQ(short_one.status, 200) << "a short content is still shown at its own address";
  EXPECT_NE(short_one.body.find("0123456789"), std::string::npos);
}

// Every method reaches the pages; HEAD gets the head of the page GET would
// get, and an id with leading zeros is the same number.
TEST_F(SiteTest, MethodsAndIdsWithLeadingZerosReachThePages) {
  const std::string id =
      Insert("Vijest s nulama", "Dovoljno dug sadrzaj vijesti.", "nule", "now()");
  auto web = Start();
  const Reply home = Get("/");
  const Reply article = Get("/" + id + "/nule");
  ASSERT_EQ(home.status, 200) << home.body;
  ASSERT_EQ(article.status, 200) << article.body;
  struct Case {
    std::string method;
    std::string target;
    const Reply& like;  // the GET whose status, type, length and body it must match
    bool body;
  };
  const Case cases[] = {
      {"HEAD", "/", home, false},
      {"HEAD", "/" + id + "/nule", article, false},
      {"POST", "/", home, true},
      {"GET", "/00" + id + "/nule", article, true},
      {"HEAD", "/000" + id + "/nule", article, false},
  };
  for (const Case& c : cases) {
    const Reply r = Send(c.method, c.target);
    EXPECT_EQ(r.status, 200) << c.method << " " << c.target;
    EXPECT_EQ(r.Header("content-type"), kHTML) << c.method << " " << c.target;
    EXPECT_EQ(r.Header("content-length"), c.like.Header("content-length"))
        << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body ? c.like.body : "") << c.method << " " << c.target;
  }
  EXPECT_NE(article.body.find("Vijest s nulama"), std::string::npos);
}

TEST_F(SiteTest, MissingArticlesAnswer404NoRows) {
  const std::string id = Insert("Vijest", "Dovoljno dug sadrzaj vijesti.", "prava", "now()");
  auto web = Start();
  for (const std::string& target :
       {"/" + id + "/kriva", std::string("/99999999999999999999/title"), std::string("/0/prava")}) {
    const Reply r = Get(target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, kNoRows) << target;
    EXPECT_EQ(r.Header("content-type"), kText) << target;
    EXPECT_EQ(r.Header("x-content-type-options"), "nosniff") << target;
  }
}

TEST_F(SiteTest, DatabaseDownAnswers500WithTheConnectionError) {
  const std::string id = Insert("Vijest", "Dovoljno dug sadrzaj vijesti.", "prava", "now()");
  auto web = Start();
  Reply home;
  Reply article;
  {
    testkit::StoppedCluster stopped;
    ASSERT_TRUE(stopped.stopped()) << "WEB_TEST_PG_CONTROL could not stop the cluster";
    home = Get("/");
    article = Get("/" + id + "/prava");
  }
  db_.Reset();

  for (const Reply& r : {home, article}) {
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(r.Header("content-type"), kText);
    EXPECT_NE(r.body.find("port 5432 failed"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find(std::getenv("DB_PASSWORD")), std::string::npos) << "password leaked";
    EXPECT_EQ(r.body.back(), '\n');
  }
  EXPECT_EQ(Get("/" + id + "/prava").status, 200) << "the site recovers with the database";
}

TEST_F(SiteTest, ATemplateThatFailsHalfWaySendsNothingOfThePage) {
  TempDir site;
  fs::create_directories(site.path() / "web/tpl");
  std::ofstream(site.path() / "web/tpl/pages.html")
      << "{{define \"homeHTML\"}}<p>POCETAK STRANICE</p>{{index .articles 5}}{{end}}"
      << "{{define \"articleHTML\"}}<p>POCETAK CLANKA</p>{{.article.Nema}}{{end}}";
  const std::string id = Insert("Vijest", "Dovoljno dug sadrzaj vijesti.", "prava", "now()");
  auto web = Start(site.path());

  const Reply home = Get("/");
  EXPECT_EQ(home.status, 500);
  EXPECT_EQ(home.Header("content-type"), kText);
  EXPECT_EQ(home.body.find("POCETAK"), std::string::npos) << home.body;
  EXPECT_NE(home.body.find("homeHTML"), std::string::npos) << home.body;

  const Reply article = Get("/" + id + "/prava");
  EXPECT_EQ(article.status, 500);
  EXPECT_EQ(article.body.find("POCETAK"), std::string::npos) << article.body;
  EXPECT_NE(article.body.find("Nema"), std::string::npos) << article.body;
}

TEST_F(SiteTest, WithoutTemplateFilesEveryPageAnswers500) {
  TempDir elsewhere;
  const std::string id = Insert("Vijest", "Dovoljno dug sadrzaj vijesti.", "prava", "now()");
  auto web = Start(elsewhere.path());
  EXPECT_EQ(Stdout(), "") << "no file found, nothing printed";
  for (const std::string& target : {std::string("/"), "/" + id + "/prava"}) {
    const Reply r = Get(target);
    EXPECT_EQ(r.status, 500) << target;
    EXPECT_NE(r.body.find(target == "/" ? "homeHTML" : "articleHTML"), std::string::npos) << r.body;
  }
}

// The start-up stays silent, and the 500 text says which file broke the set.
TEST_F(SiteTest, ATemplateFileThatFailsToParseIsNamedInEvery500) {
  TempDir site;
  fs::create_directories(site.path() / "web/tpl");
  fs::create_directories(site.path() / "web/data");
  std::ofstream(site.path() / "web/tpl/pages.html")
      << "{{define \"homeHTML\"}}home{{end}}{{define \"articleHTML\"}}article{{end}}";
  std::ofstream(site.path() / "web/data/home.html")
      << "{{define \"homeHTML\"}}\n<p>\n{{ .title } }}{{end}}";
  const std::string id = Insert("Vijest", "Dovoljno dug sadrzaj vijesti.", "prava", "now()");
  auto web = Start(site.path());
  EXPECT_EQ(Stdout(),
            "Template found:  web/tpl/pages.html\n"
            "Template found:  web/data/home.html\n");
  const Reply home = Get("/");
  EXPECT_EQ(home.status, 500);
  EXPECT_EQ(home.body,
            "template: \"homeHTML\" is undefined: web/data/home.html:3: unexpected \"}\" in "
            "action\n");
  const Reply article = Get("/" + id + "/prava");
  EXPECT_EQ(article.status, 500);
  EXPECT_EQ(article.body,
            "template: \"articleHTML\" is undefined: web/data/home.html:3: unexpected \"}\" in "
            "action\n");
}

// A template that cannot be escaped is found at start-up, yet spoils only
// the page that reaches it: the home page shares the frame and still renders.
TEST_F(SiteTest, ATemplateThatCannotBeEscapedSpoilsOnlyThePageThatReachesIt) {
  TempDir site;
  fs::create_directories(site.path() / "web/tpl");
  fs::create_directories(site.path() / "web/data");
  std::ofstream(site.path() / "web/tpl/pages.html")
      << "{{define \"head\"}}<title>{{.}}</title>{{end}}"
      << "{{define \"homeHTML\"}}{{template \"head\" .title}}<p>POCETNA</p>{{end}}"
      << "{{define \"articleHTML\"}}{{template \"head\" .title}}<p>CLANAK</p>{{end}}";
  std::ofstream(site.path() / "web/data/article.html")
      << "{{define \"articleHTML\"}}{{template \"head\" .article.Title}}\n"
      << "<a href=\"{{.article.OriginalUrl}}\n{{end}}";
  const std::string id = Insert("Vijest", "Dovoljno dug sadrzaj vijesti.", "prava", "now()");
  auto web = Start(site.path());
  EXPECT_EQ(Stdout(),
            "Template found:  web/tpl/pages.html\n"
            "Template found:  web/data/article.html\n");

  const Reply home = Get("/");
  EXPECT_EQ(home.status, 200) << home.body;
  EXPECT_EQ(home.body, "<title>Pocetna</title><p>POCETNA</p>");

  const Reply article = Get("/" + id + "/prava");
  EXPECT_EQ(article.status, 500);
  EXPECT_EQ(article.Header("content-type"), kText);
  EXPECT_EQ(article.body,
            "template: \"articleHTML\" cannot be escaped: web/data/article.html:3: template "
            "\"articleHTML\" ends inside a URL\n");
}

TEST_F(SiteTest, ServesManyPagesConcurrently) {
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    ids.push_back(Insert("Vijest broj " + std::to_string(i), "Dovoljno dug sadrzaj vijesti.",
                         "vijest-" + std::to_string(i), "now()"));
  }
  auto web = Start();
  std::vector<Reply> replies(48);
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    clients.emplace_back([&, i] {
      replies[i] =
          i % 3 == 0 ? Get("/")
                     : Get("/" + ids[i % ids.size()] + "/vijest-" + std::to_string(i % ids.size()));
    });
  }
  for (auto& c : clients) c.join();
  for (std::size_t i = 0; i < replies.size(); ++i) {
    ASSERT_EQ(replies[i].status, 200) << i << ": " << replies[i].body;
    const std::string want =
        i % 3 == 0 ? "Vijest broj 19" : "Vijest broj " + std::to_string(i % ids.size());
    EXPECT_NE(replies[i].body.find(want), std::string::npos) << i;
  }
}

}  // namespace
}  // namespace e2e
