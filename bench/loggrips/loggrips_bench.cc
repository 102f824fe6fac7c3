// The access-log intake on one thread: a corpus of realistic "report" lines
// (the proxy's format, several hosts, cache hits and misses, escaped
// User-Agent and Referer texts) parsed into records, with and without the
// batcher of 2000 records that the gripper puts behind the parser. The two
// benchmarks run as paired, alternating repetitions; CPU time stands beside
// wall time, and lines and megabytes per second are counted on CPU time.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "internal/loggrips/batcher.h"
#include "internal/loggrips/parse.h"

namespace {

// Measures how fast access-log lines are parsed, alone and with the records moved on into a batch
// buffer. The generated corpus is built once, on the first call of Corpus(), and both benchmarks
// walk through it in the same order, one line per iteration, so their figures differ by the cost
// of batching. Each benchmark adds up lines and bytes as it runs and hands the totals to Count(),
// which turns them into rates. main() may add repetition flags, which has to happen before the
// library reads the command line.
constexpr size_t kCorpusLines = 8192;

std::vector<std::string> MakeCorpus() {
  // The fixed seed gives one build the same corpus on every run, so figures from separate runs can
  // be compared.
  std::mt19937 rng(20261217);
  // Weights come from repeated entries: GET fills four of the six places in methods, so about two
  // lines in three are GETs.
  auto pick = [&](const auto& list) -> const auto& { return list[rng() % list.size()]; };
  const std::vector<std::string> hosts = {"www.example.com", "static.example.com", "img.example.net",
                                          "api.example.org", "cdn.example.cn",     "m.example.com:8080"};
  const std::vector<std::string> paths = {"/",           "/index.html", "/assets/app.3f9a1c.js", "/img/banner-1920.webp",
                                          "/api/v2/items?page=3&size=20", "/css/site.css?v=20261201",
                                          "/video/seg-000123.ts", "/favicon.ico"};
  const std::vector<std::string> methods = {"GET", "GET", "GET", "GET", "POST", "HEAD"};
  const std::vector<std::string> results = {"TCP_HIT", "TCP_MEM_HIT", "TCP_MISS", "TCP_REFRESH_HIT", "TCP_REFRESH_MISS"};
  const std::vector<std::string> types = {"text/html", "application/javascript", "image/webp", "text/css",
                                          "application/json;charset=utf-8", "video/mp2t"};
  const std::vector<std::string> agents = {
      "Mozilla/5.0%20(Windows%20NT%2010.0;%20Win64;%20x64)%20AppleWebKit/537.36%20(KHTML,%20like%20Gecko)%20Chrome/120.0.0.0%20Safari/537.36",
      "Mozilla/5.0%20(iPhone;%20CPU%20iPhone%20OS%2017_1%20like%20Mac%20OS%20X)%20AppleWebKit/605.1.15%20(KHTML,%20like%20Gecko)%20Version/17.1%20Mobile/15E148%20Safari/604.1",
      "curl/7.88.1", "okhttp/4.12.0", "-"};
  const std::vector<std::string> referers = {"-", "-", "https://www.example.com/", "https://www.google.com/search?q=example%20shop"};
  std::vector<std::string> lines;
  lines.reserve(kCorpusLines);
  for (size_t i = 0; i < kCorpusLines; ++i) {
    char head[160];
    std::snprintf(head, sizeof head, "%u.%03u %u 10.%u.%u.%u ", 1797493391u + static_cast<unsigned>(i / 50),
                  static_cast<unsigned>(rng() % 1000), static_cast<unsigned>(rng() % 400), static_cast<unsigned>(rng() % 256),
                  static_cast<unsigned>(rng() % 256), static_cast<unsigned>(rng() % 256));
    // Picked once and kept, because it also decides the two numbers after the body size. Any
    // result containing HIT, TCP_REFRESH_HIT included, gets "0 0"; the others get a number from
    // 200 to 799 and the body size plus 150, so a body of 1000 gives 1150.
    const std::string& result = pick(results);
    bool hit = result.find("HIT") != std::string::npos;
    unsigned body = 200 + rng() % 500000;
    std::string line = head;
    line += pick(methods) + " http/1.1 http://" + pick(hosts) + pick(paths) + " 200 " + std::to_string(180 + rng() % 600) +
            " " + std::to_string(body) + " " + (hit ? "0 0 " : std::to_string(200 + rng() % 600) + " " +
                                                                  std::to_string(body + 150) + " ") +
            result + " " + pick(types) + " " + pick(referers) + "  - " + pick(agents);
    lines.push_back(std::move(line));
  }
  return lines;
}

const std::vector<std::string>& Corpus() {
  static const std::vector<std::string> corpus = MakeCorpus();
  return corpus;
}

// kIsRate divides each total by the measured time, and a megabyte is 10^6 bytes here: 2,000,000
// bytes in 0.01 s show as 200.
void Count(benchmark::State& state, int64_t lines, int64_t bytes) {
  state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
  state.counters["MB_per_s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
}

void BM_ParseAccessLog(benchmark::State& state) {
  // Fetched before the loop, so building the corpus is not timed.
  const auto& corpus = Corpus();
  int64_t lines = 0, bytes = 0;
  size_t i = 0;
  for (auto _ : state) {
    const std::string& line = corpus[i++ % corpus.size()];
    auto r = loggrips::parseRawLogging(line, loggrips::NoWarnings());
    benchmark::DoNotOptimize(r);
    ++lines;
    // The extra byte stands for the newline, which the corpus lines do not hold.
    bytes += static_cast<int64_t>(line.size()) + 1;
  }
  Count(state, lines, bytes);
}

void BM_ParseAndBatchAccessLog(benchmark::State& state) {
  const auto& corpus = Corpus();
  loggrips::BatchBuffer<nodelog::v1::rawAtsLog> batch(2000);
  int64_t lines = 0, bytes = 0, handed = 0;
  size_t i = 0;
  for (auto _ : state) {
    const std::string& line = corpus[i++ % corpus.size()];
    auto r = loggrips::parseRawLogging(line, loggrips::NoWarnings());
    if (r.ok()) {
      // The record is moved, so r must not be read after this. Only a call that completes a batch
      // yields one; records still in the buffer when the loop ends are not counted in handed.
      if (auto full = batch.Add(std::move(*r))) {
        handed += static_cast<int64_t>(full->size());
        benchmark::DoNotOptimize(full->data());
      }
    }
    // Counted whether or not the line parsed, as in BM_ParseAccessLog, so the rates of the two
    // stay comparable.
    ++lines;
    bytes += static_cast<int64_t>(line.size()) + 1;
  }
  benchmark::DoNotOptimize(handed);
  Count(state, lines, bytes);
}

BENCHMARK(BM_ParseAccessLog);
BENCHMARK(BM_ParseAndBatchAccessLog);

}  // namespace

// Paired, alternating repetitions unless the command line says otherwise.
int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=6";
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  std::string aggregates = "--benchmark_report_aggregates_only=false";
  bool given = false;
  // Only a repetitions flag counts as a choice: with --benchmark_repetitions=3 none of the
  // defaults below are added, and interleaving has to be asked for separately.
  for (int i = 1; i < argc; ++i) given |= std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
  if (!given) {
    // args holds bare pointers into these strings, so they must stay alive and unchanged while
    // args is in use.
    args.push_back(reps.data());
    args.push_back(interleave.data());
    args.push_back(aggregates.data());
  }
  // Initialize() takes the flags it knows out of args and lowers n to match.
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
