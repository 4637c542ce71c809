// The query language's text paths: parse_query and the printer, per query.
//
// Measured: a corpus of 1,000 generated queries of 5 to 200 tokens (tags,
// field comparisons with every kind of value, content, pages, links,
// relations, groups and `not`, joined by `and` / `or`), each parsed and
// each parsed tree printed; and single queries of exactly 50, 500 and
// 5,000 tokens. After the runs a summary prints the medians and the
// targets: a 50-token query parses in under 20 us and prints in under
// 10 us, and the time per token stays flat from 50 to 5,000 tokens (linear
// growth).
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "query/lexer.h"
#include "query/parser.h"
#include "query/printer.h"
#include "support/harness.h"

namespace {

using tavrin::query::Node;
using namespace tavrin::bench;

size_t token_count(const std::string& text) {
  auto tokens = tavrin::query::lex_query(text);
  if (!tokens.ok()) die("generated text does not lex: " + tokens.error().to_string());
  return tokens->size() - 1;  // without Eof
}

// Builds queries of a chosen number of tokens from clauses of known sizes.
class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  std::string query(size_t tokens) {
    std::string out;
    size_t left = tokens;
    if (left >= 20) {
      left -= clause(out);
      while (left >= 20) {
        out += pick(2) == 0 ? " or " : " and ";
        --left;
        left -= clause(out);
      }
      out += " and ";
      --left;
    }
    list_clause(left, out);
    return out;
  }

 private:
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  std::string word() {
    static const char* kWords[] = {"Task", "Project", "status", "done", "open", "priority", "Area", "任务", "due"};
    return kWords[pick(9)];
  }

  // Appends one condition and returns its number of tokens (at most 14).
  size_t clause(std::string& out) {
    switch (pick(12)) {
      case 0: out += "#" + word(); return 2;
      case 1: out += "#" + word() + "*"; return 3;
      case 2: out += word() + " = " + word(); return 3;
      case 3: out += "priority >= " + std::to_string(pick(10)) + ".5"; return 3;
      case 4: out += "due <= today"; return 3;
      case 5: out += "due > last_n_days(" + std::to_string(pick(30)) + ")"; return 6;
      case 6: out += "tags in [a, \"b c\", 2024-01-15]"; return 9;
      case 7: out += "content contains \"meeting \\\"notes\\\"\""; return 3;
      case 8: out += "page = [[Inbox]] or links_to [[Plan]]"; return 6;
      case 9: out += "relation+2 depends_on ((b1))"; return 5;
      case 10: out += "not #" + word(); return 3;
      default: out += "(a = 1 or content matches /^x/ or parent+ = ((b2)))"; return 14;
    }
  }
  // "tags in [a a ...]": any count of at least 4 tokens.
  void list_clause(size_t tokens, std::string& out) {
    out += "tags in [";
    for (size_t i = 4; i < tokens; ++i) out += i == 4 ? "a" : " a";
    out += "]";
  }

  std::mt19937 rng_;
};

struct Corpus {
  std::vector<std::string> texts;
  std::vector<Node> trees;
  size_t total_tokens = 0;
};

const Corpus& corpus() {
  static const Corpus* c = [] {
    auto* out = new Corpus;
    Generator gen(20240115);
    std::mt19937 sizes(7);
    for (int i = 0; i < 1000; ++i) {
      size_t n = std::uniform_int_distribution<size_t>(5, 200)(sizes);
      std::string text = gen.query(n);
      if (token_count(text) != n) die("corpus query has the wrong size: " + text);
      auto tree = tavrin::query::parse_query(text);
      if (!tree.ok()) die("corpus query does not parse: " + tree.error().to_string());
      out->texts.push_back(std::move(text));
      out->trees.push_back(std::move(*tree));
      out->total_tokens += n;
    }
    return out;
  }();
  return *c;
}

struct Sized {
  std::string text;
  Node tree;
};

const Sized& sized(size_t tokens) {
  static std::map<size_t, Sized>* all = new std::map<size_t, Sized>;
  auto it = all->find(tokens);
  if (it != all->end()) return it->second;
  Generator gen(static_cast<uint32_t>(tokens));
  Sized s;
  s.text = gen.query(tokens);
  if (token_count(s.text) != tokens) die("sized query has the wrong size");
  auto tree = tavrin::query::parse_query(s.text);
  if (!tree.ok()) die("sized query does not parse: " + tree.error().to_string());
  s.tree = std::move(*tree);
  return all->emplace(tokens, std::move(s)).first->second;
}

// Times each call on its own (in microseconds) so the summary can take
// medians.
template <class F>
void sample(benchmark::State& state, const std::string& key, F&& f) {
  for (auto _ : state) {
    auto t0 = Clock::now();
    f();
    auto t1 = Clock::now();
    double us = std::chrono::duration<double, std::micro>(t1 - t0).count();
    state.SetIterationTime(us / 1e6);
    record(key, us);
  }
}

void BM_ParseCorpus(benchmark::State& state) {
  const Corpus& c = corpus();
  size_t i = 0;
  sample(state, "parse/corpus", [&] {
    auto tree = tavrin::query::parse_query(c.texts[i++ % c.texts.size()]);
    benchmark::DoNotOptimize(tree);
  });
}

void BM_PrintCorpus(benchmark::State& state) {
  const Corpus& c = corpus();
  size_t i = 0;
  sample(state, "print/corpus", [&] {
    std::string text = tavrin::query::stringify_query(c.trees[i++ % c.trees.size()]);
    benchmark::DoNotOptimize(text);
  });
}

void BM_Parse(benchmark::State& state) {
  const Sized& s = sized(static_cast<size_t>(state.range(0)));
  sample(state, "parse/" + std::to_string(state.range(0)), [&] {
    auto tree = tavrin::query::parse_query(s.text);
    benchmark::DoNotOptimize(tree);
  });
}

void BM_Print(benchmark::State& state) {
  const Sized& s = sized(static_cast<size_t>(state.range(0)));
  sample(state, "print/" + std::to_string(state.range(0)), [&] {
    std::string text = tavrin::query::stringify_query(s.tree);
    benchmark::DoNotOptimize(text);
  });
}

void print_summary() {
  const Corpus& c = corpus();
  std::printf("\nMedians over the runs above (us)\n");
  std::printf("corpus: %zu queries, %zu tokens (mean %.1f per query)\n", c.texts.size(), c.total_tokens,
              static_cast<double>(c.total_tokens) / static_cast<double>(c.texts.size()));
  std::printf("%-14s %12s %12s\n", "per query", "parse", "print");
  std::printf("%-14s %12.3f %12.3f\n", "corpus", median("parse/corpus"), median("print/corpus"));
  std::printf("%-14s %12s %12s %14s %14s\n", "tokens", "parse", "print", "parse/token", "print/token");
  for (int n : {50, 500, 5000}) {
    const double p = median("parse/" + std::to_string(n));
    const double q = median("print/" + std::to_string(n));
    std::printf("%-14d %12.3f %12.3f %14.4f %14.4f\n", n, p, q, p / n, q / n);
  }
  const double p50 = median("parse/50"), q50 = median("print/50");
  const double p5k = median("parse/5000"), q5k = median("print/5000");
  const bool fast = p50 < 20.0 && q50 < 10.0;
  // Linear: 100 times the tokens costs no more than 150 times the time.
  const bool linear = p5k <= 150.0 * p50 && q5k <= 150.0 * q50;
  std::printf("growth 50 -> 5,000 tokens: parse x%.1f, print x%.1f (x100 is linear)\n", p5k / p50, q5k / q50);
  std::printf("targets (50 tokens: parse < 20 us, print < 10 us; linear growth): %s\n",
              fast && linear ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  set_program("query_bench");
  corpus();
  for (int n : {50, 500, 5000}) sized(static_cast<size_t>(n));
  add("parse_corpus", BM_ParseCorpus, 20000, benchmark::kMicrosecond);
  add("print_corpus", BM_PrintCorpus, 20000, benchmark::kMicrosecond);
  add("parse", BM_Parse, 2000, benchmark::kMicrosecond)->Arg(50)->Arg(500);
  add("parse", BM_Parse, 200, benchmark::kMicrosecond)->Arg(5000);
  add("print", BM_Print, 2000, benchmark::kMicrosecond)->Arg(50)->Arg(500);
  add("print", BM_Print, 200, benchmark::kMicrosecond)->Arg(5000);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_summary();
  return 0;
}
