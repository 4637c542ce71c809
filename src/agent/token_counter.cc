// Byte-pair token counting over the embedded rank table, and the context
// budget check.
//
// Counting a text: the special tokens are found first (one token each); the
// text between them is split with the encoding's pattern (PCRE2 with its
// JIT: the pattern needs look-ahead, and this engine splits several times
// faster than the alternatives); each piece that is itself a token counts
// one, any other is merged pair by pair, lowest rank first (leftmost among
// equals), and counts the parts that remain.
//
// The rank table (generated/bpe_table.bin, written by
// tools/make_bpe_table.cc) is little-endian:
//   "TVBPE001", u32 encoder count, then per encoder:
//     text name, text pattern, u32 special count, {u32 rank, text}...,
//     u32 token count n, u32 rank[n], u32 end[n], the tokens' bytes
//     (token i is bytes[end[i-1], end[i]), end[-1] = 0);
//   u32 model count, {text model, u32 encoder index}...
// where a text is a u32 length and its bytes.
#include "agent/token_counter.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <queue>

#include "common/log.h"
#include "common/strings.h"

extern "C" const unsigned char tavrin_bpe_table_begin[];
extern "C" const unsigned char tavrin_bpe_table_end[];

namespace tavrin::agent {

namespace {

constexpr uint32_t kNoRank = std::numeric_limits<uint32_t>::max();
// Pieces up to this many bytes merge by scanning; longer ones (long runs of
// one character class) through a heap, so their cost stays n log n.
constexpr size_t kScanMergeMaxBytes = 256;

// Reads the table front to back; a malformed table is a build fault.
class TableReader {
 public:
  TableReader() : p_(tavrin_bpe_table_begin), end_(tavrin_bpe_table_end) {}
  bool ok() const { return ok_; }
  uint32_t u32() {
    uint32_t v = 0;
    if (!need(4)) return 0;
    std::memcpy(&v, p_, 4);  // the table is little-endian, as this machine
    p_ += 4;
    return v;
  }
  std::string_view bytes(size_t n) {
    if (!need(n)) return {};
    std::string_view s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return s;
  }
  std::string_view text() { return bytes(u32()); }
  const unsigned char* here() const { return p_; }
  void skip(size_t n) {
    if (need(n)) p_ += n;
  }

 private:
  bool need(size_t n) {
    if (ok_ && size_t(end_ - p_) >= n) return true;
    ok_ = false;
    return false;
  }
  const unsigned char* p_;
  const unsigned char* end_;
  bool ok_ = true;
};

// Most pieces are a few bytes long: those take one or two loads and one
// multiply; longer ones fold eight bytes at a time.
inline uint64_t hash_bytes(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size();
  uint64_t h = 0x9E3779B97F4A7C15ull * (n + 1);
  while (n > 8) {
    uint64_t k;
    std::memcpy(&k, p, 8);
    h = (h ^ k) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
    p += 8;
    n -= 8;
  }
  uint64_t k = 0;
  std::memcpy(&k, p, n);
  h = (h ^ k) * 0x94D049BB133111EBull;
  return h ^ (h >> 29);
}

// A slot holds a token's first eight bytes (zero-padded), its length and
// rank, and its index: most pieces are at most eight bytes long, and those
// are decided by this one slot, without touching the token's bytes.
constexpr uint32_t kIndexBits = 18;
constexpr uint32_t kIndexMask = (1u << kIndexBits) - 1;
struct Slot {
  uint64_t head = 0;
  uint32_t rank = kNoRank;  // kNoRank: an empty slot
  uint32_t meta = 0;        // length << kIndexBits | token index
};
inline uint64_t head_of(std::string_view s) {
  uint64_t head = 0;
  std::memcpy(&head, s.data(), std::min<size_t>(s.size(), 8));
  return head;
}

// A JIT stack per thread: a JIT stack may serve one match at a time.
struct JitStack {
  pcre2_jit_stack* stack = pcre2_jit_stack_create(32 * 1024, 4 * 1024 * 1024, nullptr);
  pcre2_match_context* context = [this] {
    pcre2_match_context* c = pcre2_match_context_create(nullptr);
    if (c != nullptr && stack != nullptr) pcre2_jit_stack_assign(c, nullptr, stack);
    return c;
  }();
  ~JitStack() {
    pcre2_match_context_free(context);
    pcre2_jit_stack_free(stack);
  }
};

class Encoding final : public TokenCounter {
 public:
  // Reads one encoder from the table; ok() tells whether it read whole.
  explicit Encoding(TableReader& t) {
    name_ = t.text();
    std::string_view pattern = t.text();
    uint32_t specials = t.u32();
    for (uint32_t i = 0; i < specials && t.ok(); ++i) {
      t.u32();  // the rank: counting needs only the text
      specials_.emplace_back(t.text());
    }
    uint32_t n = t.u32();
    const unsigned char* ranks = t.here();
    t.skip(size_t(n) * 4);
    const unsigned char* ends = t.here();
    t.skip(size_t(n) * 4);
    if (!t.ok()) return;
    uint32_t last_end = 0;
    if (n > 0) std::memcpy(&last_end, ends + size_t(n - 1) * 4, 4);
    std::string_view blob = t.bytes(last_end);
    if (!t.ok()) return;
    tokens_.reserve(n);
    ranks_.reserve(n);
    uint32_t begin = 0;
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t end = 0;
      uint32_t rank = 0;
      std::memcpy(&end, ends + size_t(i) * 4, 4);
      std::memcpy(&rank, ranks + size_t(i) * 4, 4);
      tokens_.push_back(blob.substr(begin, end - begin));
      ranks_.push_back(rank);
      begin = end;
    }
    if (n > kIndexMask) return;
    for (std::string_view token : tokens_) {
      if (token.size() > 255) return;  // the slot keeps lengths up to 255
    }
    size_t cap = 1;
    while (cap < size_t(n) * 2) cap <<= 1;
    mask_ = cap - 1;
    slots_.assign(cap, Slot{});
    pair_ranks_.assign(size_t(1) << 16, kNoRank);
    for (uint32_t i = 0; i < n; ++i) {
      uint64_t h = hash_bytes(tokens_[i]);
      size_t s = h & mask_;
      while (slots_[s].rank != kNoRank) s = (s + 1) & mask_;
      slots_[s] = {head_of(tokens_[i]), ranks_[i], uint32_t(tokens_[i].size()) << kIndexBits | i};
      if (tokens_[i].size() == 2) pair_ranks_[pair_key(tokens_[i].data())] = ranks_[i];
    }
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_UCP,
                          &error, &offset, nullptr);
    if (code_ == nullptr) return;
    jit_ = pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE) == 0;
    ok_ = true;
  }
  ~Encoding() override { pcre2_code_free(code_); }
  Encoding(const Encoding&) = delete;
  Encoding& operator=(const Encoding&) = delete;

  bool ok() const { return ok_; }
  std::string_view encoding_name() const override { return name_; }

  uint64_t count(std::string_view text) const override {
    if (!is_valid_utf8(text)) {
      std::string clean = utf8_lossy(text);
      return count_valid(clean);
    }
    return count_valid(text);
  }

 private:
  static uint32_t pair_key(const char* p) { return uint32_t(uint8_t(p[0])) << 8 | uint8_t(p[1]); }

  uint32_t rank_of(std::string_view piece) const {
    if (piece.size() == 2) return pair_ranks_[pair_key(piece.data())];
    if (piece.size() > 255) return kNoRank;
    const uint64_t h = hash_bytes(piece);
    const uint64_t head = head_of(piece);
    const uint32_t len = uint32_t(piece.size()) << kIndexBits;
    size_t s = h & mask_;
    while (true) {
      const Slot& slot = slots_[s];
      if (slot.rank == kNoRank) return kNoRank;
      if (slot.head == head && (slot.meta & ~kIndexMask) == len) {
        if (piece.size() <= 8) return slot.rank;
        const std::string_view token = tokens_[slot.meta & kIndexMask];
        if (std::memcmp(token.data() + 8, piece.data() + 8, piece.size() - 8) == 0) return slot.rank;
      }
      s = (s + 1) & mask_;
    }
  }

  uint64_t count_valid(std::string_view text) const {
    uint64_t total = 0;
    // Next occurrence of each special token at or after `pos` (npos: none).
    std::vector<size_t> next(specials_.size());
    for (size_t i = 0; i < specials_.size(); ++i) next[i] = text.find(specials_[i]);
    size_t pos = 0;
    while (true) {
      size_t best = std::string_view::npos;
      size_t best_len = 0;
      for (size_t i = 0; i < specials_.size(); ++i) {
        if (next[i] != std::string_view::npos && next[i] < pos) next[i] = text.find(specials_[i], pos);
        if (next[i] < best) {
          best = next[i];
          best_len = specials_[i].size();
        }
      }
      size_t stop = best == std::string_view::npos ? text.size() : best;
      total += count_ordinary(text.substr(pos, stop - pos));
      if (best == std::string_view::npos) break;
      total += 1;
      pos = best + best_len;
    }
    return total;
  }

  // The pieces of `text` (no special tokens in it) as the pattern splits it.
  uint64_t count_ordinary(std::string_view text) const {
    if (text.empty()) return 0;
    thread_local JitStack jit_stack;
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(code_, nullptr);
    if (md == nullptr) return bytes_count(text);
    uint64_t total = 0;
    auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    size_t pos = 0;
    while (pos < text.size()) {
      int rc = jit_ ? pcre2_jit_match(code_, subject, text.size(), pos, 0, md, jit_stack.context)
                    : pcre2_match(code_, subject, text.size(), pos, PCRE2_NO_UTF_CHECK, md, nullptr);
      if (rc < 0) {
        total += bytes_count(text.substr(pos));  // no further piece: what is left merges as one
        break;
      }
      PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
      size_t start = ov[0];
      size_t end = ov[1];
      if (start > pos) total += bytes_count(text.substr(pos, start - pos));
      if (end <= start) {  // an empty match cannot happen with these patterns; step on
        end = start + 1;
        total += 1;
      } else {
        total += piece_count(text.substr(start, end - start));
      }
      pos = end;
    }
    pcre2_match_data_free(md);
    return total;
  }

  uint64_t piece_count(std::string_view piece) const {
    if (piece.size() == 1 || rank_of(piece) != kNoRank) return 1;
    return bytes_count(piece);
  }

  // The number of tokens the pair merges leave of `piece`.
  uint64_t bytes_count(std::string_view piece) const {
    if (piece.size() <= 1) return piece.size();
    if (piece.size() > kScanMergeMaxBytes) return heap_merge_count(piece);
    struct Part {
      uint32_t start;
      uint32_t rank;  // of this part merged with the next one
    };
    Part parts[kScanMergeMaxBytes + 1];
    size_t n = piece.size() + 1;
    for (size_t i = 0; i < n; ++i) {
      parts[i] = {uint32_t(i), i + 2 <= piece.size() ? rank_of(piece.substr(i, 2)) : kNoRank};
    }
    // The rank of part i merged with the part after next, as if that next
    // part were already merged into it.
    auto merged_rank = [&](size_t i, size_t len) -> uint32_t {
      if (i + 3 >= len) return kNoRank;
      return rank_of(piece.substr(parts[i].start, parts[i + 3].start - parts[i].start));
    };
    while (n > 1) {
      uint32_t min_rank = kNoRank;
      size_t at = 0;
      for (size_t i = 0; i + 1 < n; ++i) {
        if (parts[i].rank < min_rank) {
          min_rank = parts[i].rank;
          at = i;
        }
      }
      if (min_rank == kNoRank) break;
      if (at > 0) parts[at - 1].rank = merged_rank(at - 1, n);
      parts[at].rank = merged_rank(at, n);
      std::memmove(&parts[at + 1], &parts[at + 2], (n - at - 2) * sizeof(Part));
      --n;
    }
    return n - 1;
  }

  // The same merges for a long piece: parts in a linked list, candidate
  // pairs in a heap ordered by (rank, start), stale candidates skipped.
  uint64_t heap_merge_count(std::string_view piece) const {
    size_t n = piece.size();
    std::vector<uint32_t> next(n), prev(n), version(n, 0);
    std::vector<bool> alive(n, true);
    for (size_t i = 0; i < n; ++i) {
      next[i] = uint32_t(i + 1);
      prev[i] = i == 0 ? kNoRank : uint32_t(i - 1);
    }
    auto part_end = [&](uint32_t i) -> size_t { return next[i] >= n ? n : next[i]; };
    auto pair_rank = [&](uint32_t i) -> uint32_t {
      if (next[i] >= n) return kNoRank;
      return rank_of(piece.substr(i, part_end(next[i]) - i));
    };
    struct Cand {
      uint32_t rank;
      uint32_t start;
      uint32_t version;
      bool operator>(const Cand& o) const { return rank != o.rank ? rank > o.rank : start > o.start; }
    };
    std::priority_queue<Cand, std::vector<Cand>, std::greater<>> heap;
    for (uint32_t i = 0; i + 1 < n; ++i) {
      uint32_t r = pair_rank(i);
      if (r != kNoRank) heap.push({r, i, 0});
    }
    uint64_t parts = n;
    while (!heap.empty()) {
      Cand c = heap.top();
      heap.pop();
      if (!alive[c.start] || version[c.start] != c.version) continue;
      uint32_t right = next[c.start];
      alive[right] = false;
      next[c.start] = next[right];
      if (next[right] < n) prev[next[right]] = c.start;
      --parts;
      ++version[c.start];
      uint32_t r = pair_rank(c.start);
      if (r != kNoRank) heap.push({r, c.start, version[c.start]});
      if (prev[c.start] != kNoRank) {
        uint32_t p = prev[c.start];
        ++version[p];
        uint32_t pr = pair_rank(p);
        if (pr != kNoRank) heap.push({pr, p, version[p]});
      }
    }
    return parts;
  }

  std::string_view name_;
  std::vector<std::string_view> specials_;
  std::vector<std::string_view> tokens_;
  std::vector<uint32_t> ranks_;
  std::vector<Slot> slots_;           // open addressing
  std::vector<uint32_t> pair_ranks_;  // the rank of every two-byte token, by its bytes
  size_t mask_ = 0;
  pcre2_code* code_ = nullptr;
  bool jit_ = false;
  bool ok_ = false;
};

// The encoders of the table, read once and never freed (they are shared
// for the life of the process), and the model table.
struct Tables {
  std::vector<std::shared_ptr<const Encoding>> encodings;
  std::map<std::string, size_t, std::less<>> models;
};

const Tables& tables() {
  static const Tables* t = [] {
    auto* out = new Tables();
    TableReader r;
    if (r.bytes(8) != "TVBPE001") return out;
    uint32_t count = r.u32();
    for (uint32_t i = 0; i < count && r.ok(); ++i) {
      auto enc = std::make_shared<Encoding>(r);
      if (!enc->ok()) {
        log::line("Token rank table is unreadable; token counts fall back to bytes");
        return out;
      }
      out->encodings.push_back(std::move(enc));
    }
    uint32_t models = r.u32();
    for (uint32_t i = 0; i < models && r.ok(); ++i) {
      std::string name(r.text());
      uint32_t index = r.u32();
      if (index < out->encodings.size()) out->models.emplace(std::move(name), index);
    }
    return out;
  }();
  return *t;
}

// Counts bytes: only when the embedded table could not be read (a broken
// build), so that a budget check still works, pessimistically.
class ByteCounter final : public TokenCounter {
 public:
  std::string_view encoding_name() const override { return "bytes"; }
  uint64_t count(std::string_view text) const override { return text.size(); }
};

}  // namespace

std::shared_ptr<const TokenCounter> bpe_for_encoding(std::string_view encoding) {
  for (const auto& e : tables().encodings) {
    if (e->encoding_name() == encoding) return e;
  }
  return nullptr;
}

std::shared_ptr<const TokenCounter> bpe_for_model(std::string_view model) {
  static std::mutex mu;
  static auto* cache = new std::map<std::string, std::shared_ptr<const TokenCounter>, std::less<>>();
  std::lock_guard<std::mutex> lock(mu);
  auto it = cache->find(model);
  if (it != cache->end()) return it->second;
  const Tables& t = tables();
  std::shared_ptr<const TokenCounter> counter;
  auto m = t.models.find(model);
  if (m != t.models.end()) counter = t.encodings[m->second];
  if (!counter) counter = bpe_for_encoding("cl100k_base");
  if (!counter) counter = std::make_shared<ByteCounter>();
  cache->emplace(std::string(model), counter);
  return counter;
}

uint64_t count_message_tokens(const TokenCounter& counter, std::span<const chat::ChatMessage> messages) {
  uint64_t total = 3;
  for (const chat::ChatMessage& m : messages) {
    total += counter.count(m.content) + 4;
    if (!m.tool_calls) continue;
    for (const chat::ToolCall& c : *m.tool_calls) total += counter.count(c.name) + counter.count(c.arguments);
  }
  return total;
}

uint64_t count_tool_tokens(const TokenCounter& counter, std::span<const chat::ToolDefinition> tools) {
  uint64_t total = 0;
  for (const chat::ToolDefinition& t : tools) total += 10 + counter.count(chat::tool_definition_text(t));
  return total;
}

Status check_context_budget(const TokenCounter& counter, std::vector<chat::ChatMessage>& messages,
                            std::span<const chat::ToolDefinition> tools, uint32_t max_input_tokens,
                            uint32_t& expand_max_depth) {
  // 95% computed in single precision, truncated: 4096 gives 3891.
  const auto safe = static_cast<uint64_t>(static_cast<float>(max_input_tokens) * 0.95f);
  uint64_t estimate = count_message_tokens(counter, messages) + count_tool_tokens(counter, tools);
  log::line("[DIAG] budget_check: current_tokens=" + std::to_string(estimate) + ", safe_limit=" +
            std::to_string(safe) + ", max_input=" + std::to_string(max_input_tokens));
  if (estimate <= safe) return Status();
  log::line("[DIAG] budget_check: OVER LIMIT! Pruning context... (expand_max_depth forced to 1)");
  expand_max_depth = 1;

  size_t protected_index = messages.size();
  for (size_t i = messages.size(); i-- > 0;) {
    if (messages[i].role == chat::Role::kTool) {
      protected_index = i;
      break;
    }
  }
  const uint64_t marker_tokens = counter.count(kPrunedMarker);
  for (size_t i = messages.size(); i-- > 0;) {
    if (estimate <= safe) break;
    chat::ChatMessage& m = messages[i];
    if (m.role == chat::Role::kSystem || i == protected_index || m.content.starts_with("[Context pruned")) continue;
    uint64_t before = counter.count(m.content);
    log::line("[DIAG] budget_check: pruning msg[" + std::to_string(i) + "] role=" +
              std::string(chat::role_label(m.role)) + " (" + std::to_string(before) + " tokens)");
    m.content = kPrunedMarker;
    estimate -= before > marker_tokens ? before - marker_tokens : 0;
  }
  log::line("[DIAG] budget_check: after pruning, current_tokens=" + std::to_string(estimate));
  if (estimate <= safe) return Status();
  return Status::too_large("Input context too long even after pruning");
}

}  // namespace tavrin::agent
