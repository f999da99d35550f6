// Renders a home page of 100 articles with the template engine and with a
// hand-written function that writes the same bytes with the same escaping,
// checks that both pages are identical, times both, and prints the ratio
// engine / hand-written (goal: at most 1.2).
//
// Wall-clock times on a shared machine move with its load, so the ratio is
// also read from exact instruction counts. `--renders=N` skips the timing and
// renders each page N times with each renderer, through the functions
// RenderEngine and RenderHand, which are never inlined:
//
//   valgrind --tool=callgrind --callgrind-out-file=/tmp/cg.out
//            build/release/bench/template/template_bench --renders=100 --content=600
//   callgrind_annotate --inclusive=yes /tmp/cg.out | grep -E 'Render(Engine|Hand)'
//
// (the valgrind command is one line). Each count covers N pages of the chosen
// content size (40 or 600 bytes per article; without --content, N of each);
// a count / N is the instructions of one page, and RenderEngine / RenderHand
// the ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/template/escape.h"
#include "platform/template/template.h"

namespace {

struct Article {
  std::int64_t ID = 0;
  std::string Title;
  base::HTML Content;
  std::string Slug;
  std::string OriginalUrl;
  std::int64_t SourceId = 0;
  base::Time CreatedAt;
  std::string FormatedCreatedAt;
  std::string SourceName;
};

const tmpl::Field kFields[] = {
    tmpl::FieldOf<&Article::ID>("ID"),
    tmpl::FieldOf<&Article::Title>("Title"),
    tmpl::FieldOf<&Article::Content>("Content"),
    tmpl::FieldOf<&Article::Slug>("Slug"),
    tmpl::FieldOf<&Article::OriginalUrl>("OriginalUrl"),
    tmpl::FieldOf<&Article::SourceId>("SourceId"),
    tmpl::FieldOf<&Article::CreatedAt>("CreatedAt"),
    tmpl::FieldOf<&Article::FormatedCreatedAt>("FormatedCreatedAt"),
    tmpl::FieldOf<&Article::SourceName>("SourceName"),
};
const tmpl::RecordType kArticle{"Article", kFields, 9};

}  // namespace

template <>
struct tmpl::Adapter<Article> {
  static Value Of(const Article& a) { return Value::Record(&a, kArticle); }
};

namespace {

constexpr const char* kLayout = R"({{define "head"}}<!DOCTYPE html>
<html lang="bs">
<head>
<meta charset="utf-8">
<title>{{.}}</title>
<style>
body { margin: 0; font: 17px/1.55 system-ui, sans-serif; }
.card { border: 1px solid #dde2e7; border-radius: .6rem; padding: 1rem; }
</style>
</head>
<body>
<header class="bar"><a href="/">Vijesti</a></header>
<main>
{{end}}
{{define "foot"}}
</main>
<footer>Vijesti iz izvora klix i starenovine.</footer>
</body>
</html>
{{end}})";

constexpr const char* kHome = R"({{define "homeHTML"}}{{template "head" .title}}
<h1>Danasnje vijesti</h1>
{{range .articles}}
<article class="card{{if eq .SourceId 1}} klix{{end}}">
<h2><a href="/{{.ID}}/{{.Slug}}">{{.Title}}</a></h2>
<p class="meta"><span class="source">{{.SourceName}}</span><time datetime="{{.CreatedAt}}">{{.FormatedCreatedAt}}</time></p>
<div class="teaser">{{.Content}}</div>
</article>
{{else}}
<p class="empty">Danas jos nema vijesti.</p>
{{end}}
{{template "foot"}}{{end}})";

// The same page, written by hand.
void HandWritten(std::string& out, std::string_view title, const std::vector<Article>& articles,
                 std::string& scratch) {
  out.append("<!DOCTYPE html>\n<html lang=\"bs\">\n<head>\n<meta charset=\"utf-8\">\n<title>");
  tmpl::EscapeHTML(out, title);
  out.append(
      "</title>\n<style>\nbody { margin: 0; font: 17px/1.55 system-ui, sans-serif; }\n"
      ".card { border: 1px solid #dde2e7; border-radius: .6rem; padding: 1rem; }\n</style>\n"
      "</head>\n<body>\n<header class=\"bar\"><a href=\"/\">Vijesti</a></header>\n<main>\n"
      "\n<h1>Danasnje vijesti</h1>\n");
  const auto url_in_attr = [&](std::string_view s) {
    scratch.clear();
    tmpl::NormalizeURL(scratch, s);
    tmpl::EscapeHTML(out, scratch);
  };
  char digits[24];
  for (const Article& a : articles) {
    out.append("\n<article class=\"card");
    if (a.SourceId == 1) out.append(" klix");
    out.append("\">\n<h2><a href=\"/");
    const auto r = std::to_chars(digits, digits + sizeof digits, a.ID);
    out.append(digits, static_cast<std::size_t>(r.ptr - digits));
    out.push_back('/');
    url_in_attr(a.Slug);
    out.append("\">");
    tmpl::EscapeHTML(out, a.Title);
    out.append("</a></h2>\n<p class=\"meta\"><span class=\"source\">");
    tmpl::EscapeHTML(out, a.SourceName);
    out.append("</span><time datetime=\"");
    tmpl::AppendRFC3339(out, a.CreatedAt);
    out.append("\">");
    tmpl::EscapeHTML(out, a.FormatedCreatedAt);
    out.append("</time></p>\n<div class=\"teaser\">");
    out.append(a.Content.text);
    out.append("</div>\n</article>\n");
  }
  if (articles.empty()) out.append("\n<p class=\"empty\">Danas jos nema vijesti.</p>\n");
  out.append(
      "\n\n</main>\n<footer>Vijesti iz izvora klix i starenovine.</footer>\n</body>\n</html>\n");
}

std::vector<Article> MakeArticles(std::size_t content_bytes) {
  std::vector<Article> articles;
  const std::string paragraph =
      "<p>Vlada je na danasnjoj sjednici usvojila prijedlog zakona o izmjenama i dopunama zakona, "
      "a <b>rasprava</b> se nastavlja sutra &amp; prekosutra.</p>\n";
  for (int i = 0; i < 100; ++i) {
    Article a;
    a.ID = 100000 + i;
    a.Title =
        "Vijest broj " + std::to_string(i) + ": \"Vlada\" & Skupstina <dogovor> o budzetu za 2024.";
    std::string content;
    while (content.size() < content_bytes) content += paragraph;
    content.resize(content_bytes);
    a.Content = base::HTML{content};
    a.Slug = "vijest-broj-" + std::to_string(i) + "-vlada-i-skupstina-dogovor-o-budzetu";
    a.OriginalUrl = "https://example.ba/vijesti/" + a.Slug;
    a.SourceId = i % 3 == 0 ? 1 : 2;
    a.CreatedAt = base::Time::FromUnix(1700000000 + i * 60, 0, 3600);
    a.FormatedCreatedAt = "Prije " + std::to_string(i % 60) + " minuta.";
    a.SourceName = a.SourceId == 1 ? "klix" : "starenovine";
    articles.push_back(std::move(a));
  }
  return articles;
}

const tmpl::Set& Templates() {
  static const tmpl::Set set = [] {
    tmpl::Builder b;
    if (auto err = b.Add("layout.html", kLayout))
      std::fprintf(stderr, "%s\n", err.message().c_str());
    if (auto err = b.Add("home.html", kHome)) std::fprintf(stderr, "%s\n", err.message().c_str());
    auto [s, err] = std::move(b).Build();
    if (err) std::fprintf(stderr, "%s\n", err.message().c_str());
    return std::move(s);
  }();
  return set;
}

const std::map<std::size_t, std::vector<Article>>& Data() {
  static const std::map<std::size_t, std::vector<Article>> data = {{40, MakeArticles(40)},
                                                                   {600, MakeArticles(600)}};
  return data;
}

// One page from the engine; kept out of line so that profiles count it apart.
[[gnu::noinline]] bool RenderEngine(std::string& out, const tmpl::Map& page) {
  return !Templates().Render(out, "homeHTML", page);
}

// One page written by hand; kept out of line like RenderEngine.
[[gnu::noinline]] void RenderHand(std::string& out, const std::vector<Article>& articles,
                                  std::string& scratch) {
  HandWritten(out, "Pocetna", articles, scratch);
}

void BM_Engine(benchmark::State& state) {
  const auto& articles = Data().at(static_cast<std::size_t>(state.range(0)));
  const tmpl::Map page{{"title", "Pocetna"}, {"articles", tmpl::Value::List(articles)}};
  std::string out;
  for (auto _ : state) {
    out.clear();
    if (!RenderEngine(out, page)) state.SkipWithError("render failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}

void BM_HandWritten(benchmark::State& state) {
  const auto& articles = Data().at(static_cast<std::size_t>(state.range(0)));
  std::string out, scratch;
  for (auto _ : state) {
    out.clear();
    RenderHand(out, articles, scratch);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}

// The fastest of the repetitions: other work on the machine only ever adds time.
double Fastest(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

BENCHMARK(BM_Engine)->Arg(600)->Arg(40)->ComputeStatistics("min", Fastest);
BENCHMARK(BM_HandWritten)->Arg(600)->Arg(40)->ComputeStatistics("min", Fastest);

// Keeps the time per iteration of every run, to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // Times are in the benchmark's unit, nanoseconds by default.
    for (const Run& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  // The fastest of a benchmark's repetitions, or its only run, in ns.
  double Time(const std::string& name) const {
    for (const std::string& key : {name + "_min", name}) {
      if (auto it = times_.find(key); it != times_.end()) return it->second;
    }
    return 0;
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

// Renders each page `n` times with each renderer, for instruction counts.
int RenderTimes(long n, long only) {
  for (const auto& [content, articles] : Data()) {
    if (only != 0 && static_cast<long>(content) != only) continue;
    const tmpl::Map page{{"title", "Pocetna"}, {"articles", tmpl::Value::List(articles)}};
    std::string engine, hand, scratch;
    for (long i = 0; i < n; ++i) {
      engine.clear();
      if (!RenderEngine(engine, page)) return 1;
      hand.clear();
      RenderHand(hand, articles, scratch);
    }
    std::printf("content %zu bytes per article: %ld renders of %zu bytes each way\n", content, n,
                engine.size());
  }
  return 0;
}

// The number after `--name=` in argv, or 0.
long Flag(int argc, char** argv, std::string_view name) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a(argv[i]);
    if (a.starts_with(name) && a.size() > name.size() && a[name.size()] == '=') {
      return std::strtol(argv[i] + name.size() + 1, nullptr, 10);
    }
  }
  return 0;
}

int main(int argc, char** argv) {
  for (const auto& [content, articles] : Data()) {
    const tmpl::Map page{{"title", "Pocetna"}, {"articles", tmpl::Value::List(articles)}};
    std::string engine, hand, scratch;
    if (auto err = Templates().Render(engine, "homeHTML", page)) {
      std::fprintf(stderr, "render failed: %s\n", err.message().c_str());
      return 1;
    }
    HandWritten(hand, "Pocetna", articles, scratch);
    if (engine != hand) {
      std::size_t i = 0;
      while (i < engine.size() && i < hand.size() && engine[i] == hand[i]) ++i;
      std::fprintf(stderr, "pages differ at byte %zu:\nengine: %.80s\nhand:   %.80s\n", i,
                   engine.c_str() + i, hand.c_str() + i);
      return 1;
    }
    std::printf("content %zu bytes per article: identical pages of %zu bytes\n", content,
                engine.size());
  }
  if (const long n = Flag(argc, argv, "--renders"); n > 0) {
    return RenderTimes(n, Flag(argc, argv, "--content"));
  }
  // Medians of several runs, so that a noisy machine does not decide the ratio.
  std::vector<char*> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=7";
  std::string aggregates = "--benchmark_report_aggregates_only=true";
  bool given = false;
  for (int i = 1; i < argc; ++i)
    given |= std::string_view(argv[i]).starts_with("--benchmark_repetitions");
  if (!given) {
    args.push_back(repetitions.data());
    args.push_back(aggregates.data());
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* arg : {"600", "40"}) {
    const double engine = reporter.Time(std::string("BM_Engine/") + arg);
    const double hand = reporter.Time(std::string("BM_HandWritten/") + arg);
    if (engine > 0 && hand > 0) {
      std::printf(
          "content %s bytes per article: engine %.1f us, hand-written %.1f us, ratio %.2f (goal: "
          "at most 1.2)\n",
          arg, engine / 1000, hand / 1000, engine / hand);
    }
  }
  benchmark::Shutdown();
  return 0;
}
