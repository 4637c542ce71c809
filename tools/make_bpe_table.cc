// Build step: turns the published byte-pair rank data (the encoders'
// JSON files and the model table) into the compact binary table that the
// token counter reads (src/agent/bpe_table.h gives the layout), and writes
// the assembly file that embeds it in the library.
//
//   make_bpe_table OUT.bin OUT.S MODEL_TABLE.json ENCODER.json...
//
// An encoder file holds `pat_str` (the split pattern), `special_tokens`
// (text -> rank) and `bpe_ranks`: tokens separated by single spaces, where
// "!" starts a group whose next item is the decimal rank of the group's
// first token and every further item is one base64 token taking the next
// rank. Each encoder is named after its file (cl100k_base.json ->
// cl100k_base); the model table keeps only models of these encoders.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string base64_decode(const std::string& in) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    size_t v = kAlphabet.find(c);
    if (v == std::string::npos) throw std::runtime_error("bad base64 token: " + in);
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((acc >> bits) & 0xFF));
    }
  }
  return out;
}

void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xFF));
}

void put_text(std::string& out, const std::string& s) {
  put_u32(out, uint32_t(s.size()));
  out += s;
}

std::string encoder_name(const std::string& path) {
  size_t slash = path.find_last_of('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  return base.substr(0, base.find('.'));
}

// FNV-1a of the table, written into the assembly file so that a compiler
// cache sees a changed table as a changed source.
uint64_t fnv1a(const std::string& s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: make_bpe_table OUT.bin OUT.S MODEL_TABLE.json ENCODER.json...\n";
    return 2;
  }
  try {
    std::string table = "TVBPE001";
    std::vector<std::string> names;
    std::string encoders;
    for (int a = 4; a < argc; ++a) {
      nlohmann::json enc = nlohmann::json::parse(read_file(argv[a]));
      std::string name = encoder_name(argv[a]);
      names.push_back(name);
      put_text(encoders, name);
      put_text(encoders, enc.at("pat_str").get<std::string>());
      const auto& specials = enc.at("special_tokens");
      put_u32(encoders, uint32_t(specials.size()));
      for (auto it = specials.begin(); it != specials.end(); ++it) {
        put_u32(encoders, it.value().get<uint32_t>());
        put_text(encoders, it.key());
      }
      // Tokens in rank order: their ranks, then their end offsets, then
      // the bytes of all of them.
      std::vector<uint32_t> ranks;
      std::string bytes;
      std::vector<uint32_t> ends;
      std::istringstream items(enc.at("bpe_ranks").get<std::string>());
      std::string item;
      uint32_t next_rank = 0;
      bool want_offset = false;
      while (std::getline(items, item, ' ')) {
        if (item.empty()) continue;
        if (item == "!") {
          want_offset = true;
          continue;
        }
        if (want_offset) {
          next_rank = uint32_t(std::stoul(item));
          want_offset = false;
          continue;
        }
        bytes += base64_decode(item);
        ends.push_back(uint32_t(bytes.size()));
        ranks.push_back(next_rank++);
      }
      put_u32(encoders, uint32_t(ranks.size()));
      for (uint32_t r : ranks) put_u32(encoders, r);
      for (uint32_t e : ends) put_u32(encoders, e);
      encoders += bytes;
    }
    put_u32(table, uint32_t(names.size()));
    table += encoders;

    nlohmann::json models = nlohmann::json::parse(read_file(argv[3]));
    std::map<std::string, uint32_t> kept;
    for (auto it = models.begin(); it != models.end(); ++it) {
      for (size_t i = 0; i < names.size(); ++i) {
        if (it.value() == names[i]) kept[it.key()] = uint32_t(i);
      }
    }
    put_u32(table, uint32_t(kept.size()));
    for (const auto& [model, index] : kept) {
      put_text(table, model);
      put_u32(table, index);
    }

    std::ofstream bin(argv[1], std::ios::binary);
    bin << table;
    if (!bin) throw std::runtime_error(std::string("cannot write ") + argv[1]);
    std::ofstream s(argv[2]);
    char digest[32];
    std::snprintf(digest, sizeof digest, "%016llx", static_cast<unsigned long long>(fnv1a(table)));
    s << "/* Generated by make_bpe_table; table digest " << digest << ". */\n"
      << "  .section .rodata\n"
      << "  .balign 16\n"
      << "  .globl tavrin_bpe_table_begin\n"
      << "tavrin_bpe_table_begin:\n"
      << "  .incbin \"" << argv[1] << "\"\n"
      << "  .globl tavrin_bpe_table_end\n"
      << "tavrin_bpe_table_end:\n"
      << "  .section .note.GNU-stack,\"\",@progbits\n";
    if (!s) throw std::runtime_error(std::string("cannot write ") + argv[2]);
  } catch (const std::exception& e) {
    std::cerr << "make_bpe_table: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
