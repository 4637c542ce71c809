// Query printer: one growing buffer and an explicit work list of nodes,
// values and fixed texts still to write, so no tree depth can exhaust the
// stack.
#include "query/printer.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include "common/strings.h"

namespace tavrin::query {

namespace {

// One piece still to write, in order from the back of the list.
struct Piece {
  // At most one of node and value is set, and with both null the piece is plain text. The pointers
  // borrow from the tree being printed, so it must stay unchanged until the list is empty. The
  // level counts only for node pieces.
  const Node* node = nullptr;
  const Value* value = nullptr;
  std::string_view text;
  PrintLevel level = PrintLevel::kTop;
};

// These are the words of the query language, not the JSON names of cmp_name(): kNeq is "!=" here
// and "neq" there. Only "in" and "not_in" are spelled alike in both.
std::string_view cmp_operator(Cmp c) {
  switch (c) {
    case Cmp::kEq: return "=";
    case Cmp::kNeq: return "!=";
    case Cmp::kLt: return "<";
    case Cmp::kLte: return "<=";
    case Cmp::kGt: return ">";
    case Cmp::kGte: return ">=";
    case Cmp::kIn: return "in";
    case Cmp::kNotIn: return "not_in";
  }
  return "=";
}

// Differs from text_cmp_name() in one word: kRegex is "matches" in query text but "regex" in JSON.
std::string_view text_cmp_word(TextCmp c) {
  switch (c) {
    case TextCmp::kContains: return "contains";
    case TextCmp::kStartsWith: return "starts_with";
    case TextCmp::kEndsWith: return "ends_with";
    case TextCmp::kRegex: return "matches";
    case TextCmp::kEquals: return "equals";
  }
  return "contains";
}

// Whole numbers (equal to their saturating conversion to a signed 64-bit
// integer) as that integer; others in the shortest plain decimal form.
void print_number(double d, std::string& out) {
  // NaN and the infinities must not reach the integer conversion, which is undefined for them;
  // they go straight to the plain form.
  if (std::isfinite(d)) {
    int64_t whole;
    // The limits are tested before the cast because converting an out-of-range double to an
    // integer is undefined. As a double this literal is rounded up to 2^63, the first value that
    // no longer fits.
    if (d >= 9223372036854775807.0) {
      whole = INT64_MAX;
    } else if (d <= -9223372036854775808.0) {
      whole = INT64_MIN;
    } else {
      whole = static_cast<int64_t>(d);
    }
    // Converting back shows whether anything was lost: 3.0 gives 3 and prints "3", while 2.5 gives
    // 2, differs, and falls through. 1e300 saturates to INT64_MAX, differs too, and also takes the
    // plain form. Negative zero compares equal to 0 and prints as "0".
    if (static_cast<double>(whole) == d) {
      out += std::to_string(whole);
      return;
    }
  }
  out += format_double_plain(d);
}

// Pushes the members of a group, last first, with the joining word
// between them.
void push_members(const std::vector<Node>& members, std::string_view joiner, PrintLevel level,
                  std::vector<Piece>& work) {
  // The list is emptied from the back, so a, b, c goes in as c, joiner, b, joiner, a and comes out
  // in reading order. Testing before the decrement keeps the unsigned index from wrapping and
  // makes an empty group push nothing.
  for (size_t i = members.size(); i-- > 0;) {
    work.push_back({&members[i], nullptr, {}, level});
    if (i > 0) work.push_back({nullptr, nullptr, joiner, level});
  }
}

// Scalars are written at once. A list writes only its opening bracket and leaves its elements to
// run(), so nested lists add work but no call depth.
void print_value_piece(const Value& v, std::string& out, std::vector<Piece>& work) {
  switch (v.kind()) {
    case ValueKind::kStr: write_quoted_string(v.as_str(), out); return;
    case ValueKind::kNum: print_number(v.as_num(), out); return;
    case ValueKind::kBool: out += v.as_bool() ? "true" : "false"; return;
    case ValueKind::kArr: {
      // Written without a blank even where the list opens with a list or a
      // page reference: that "[[" reads back as a page reference.
      const Value::Arr& items = v.as_arr();
      out += '[';
      // Pushed before the elements so that it is popped after all of them; an empty list therefore
      // prints "[]".
      work.push_back({nullptr, nullptr, "]", PrintLevel::kTop});
      for (size_t i = items.size(); i-- > 0;) {
        work.push_back({nullptr, &items[i], {}, PrintLevel::kTop});
        if (i > 0) work.push_back({nullptr, nullptr, ", ", PrintLevel::kTop});
      }
      return;
    }
    case ValueKind::kDate: out += format_calendar_date(v.as_date()); return;
    case ValueKind::kDateExpr: print_date_expr(v.as_date_expr(), out); return;
    case ValueKind::kRef: {
      const Ref& r = v.as_ref();
      const bool page = r.kind == RefKind::kPage;
      out += page ? "[[" : "((";
      // The title or id goes out unescaped between its brackets.
      out += r.value;
      out += page ? "]]" : "))";
      return;
    }
  }
}

// Writes whatever comes before the sub-nodes straight to `out` and pushes the rest. Text that must
// follow a child has to be pushed before that child, and nothing may be appended directly after a
// push, or it would appear ahead of the pushed piece.
void print_node_piece(const Node& n, PrintLevel level, std::string& out, std::vector<Piece>& work) {
  // The group cases compare the level as a number, so the order of the PrintLevel values matters.
  const int lv = static_cast<int>(level);
  auto group = [&](const std::vector<Node>& members, bool wrapped, std::string_view joiner, PrintLevel inner) {
    if (wrapped) {
      out += '(';
      work.push_back({nullptr, nullptr, ")", level});
    }
    push_members(members, joiner, inner, work);
  };
  switch (n.kind()) {
    // From kNotOperand upwards. Inside an `or` no parentheses are needed, because `and` binds
    // tighter.
    case NodeKind::kAnd: group(n.as<Node::And>().children, lv >= 3, " and ", PrintLevel::kAndMember); return;
    // From kAndMember upwards: without parentheses "(a or b) and c" would read back as a or (b and
    // c).
    case NodeKind::kOr: group(n.as<Node::Or>().children, lv >= 2, " or ", PrintLevel::kOrMember); return;
    case NodeKind::kNot: {
      // The operand of `ancestor:` is a primary, which a bare `not` is not; every other place
      // accepts a unary.
      const bool wrapped = level == PrintLevel::kAncestorOperand;
      out += wrapped ? "(not " : "not ";
      if (wrapped) work.push_back({nullptr, nullptr, ")", level});
      if (const Node* child = n.as<Node::Not>().child.get()) {
        work.push_back({child, nullptr, {}, PrintLevel::kNotOperand});
      }
      return;
    }
    case NodeKind::kAncestor:
      out += "ancestor: ";
      if (const Node* child = n.as<Node::Ancestor>().child.get()) {
        work.push_back({child, nullptr, {}, PrintLevel::kAncestorOperand});
      }
      return;
    case NodeKind::kSupertag: {
      const auto& s = n.as<Node::Supertag>();
      out += '#';
      out += s.id;
      if (s.include_descendants) out += '*';
      return;
    }
    case NodeKind::kField: {
      const auto& f = n.as<Node::Field>();
      out += f.id;
      out += ' ';
      out += cmp_operator(f.cmp);
      out += ' ';
      // Goes through the work list because the value may be a list. It is the last part of the
      // field, so nothing needs pushing beneath it.
      work.push_back({nullptr, &f.value, {}, level});
      return;
    }
    case NodeKind::kContent: {
      const auto& c = n.as<Node::Content>();
      out += "content ";
      out += text_cmp_word(c.cmp);
      out += ' ';
      // A pattern is written raw between slashes, so its backslashes are not doubled as they would
      // be in a quoted string.
      if (c.cmp == TextCmp::kRegex) {
        out += '/';
        out += c.value;
        out += '/';
      } else {
        write_quoted_string(c.value, out);
      }
      return;
    }
    case NodeKind::kPage: {
      const PageRef& p = n.as<Node::Page>().ref;
      if (p.kind == PageRefKind::kIsJournal) {
        out += "page is journal";
      } else {
        out += "page = [[";
        out += p.value;
        out += "]]";
      }
      return;
    }
    case NodeKind::kLinksTo:
      out += "links_to [[";
      out += n.as<Node::LinksTo>().id;
      out += "]]";
      return;
    case NodeKind::kLinkedFrom:
      out += "linked_from [[";
      out += n.as<Node::LinkedFrom>().id;
      out += "]]";
      return;
    case NodeKind::kSemanticRelation: {
      const auto& r = n.as<Node::SemanticRelation>();
      out += r.incoming ? "related_by" : "relation";
      // A depth of 0 or 1 gets no suffix, so both print alike; 3 gives "relation+3".
      if (r.max_depth >= 2) {
        out += '+';
        out += std::to_string(r.max_depth);
      }
      out += ' ';
      write_quoted_string(r.relation_type, out);
      out += " ((";
      out += r.target_block_id;
      out += "))";
      return;
    }
    case NodeKind::kDateRange: {
      const auto& d = n.as<Node::DateRange>();
      out += d.field_id;
      out += ' ';
      print_date_expr(d.range.from, out);
      out += "..";
      print_date_expr(d.range.to, out);
      return;
    }
    case NodeKind::kParent: {
      const auto& p = n.as<Node::Parent>();
      out += p.include_descendants ? "parent+ = ((" : "parent = ((";
      out += p.block_id;
      out += "))";
      return;
    }
  }
}

void run(std::vector<Piece>& work, std::string& out) {
  while (!work.empty()) {
    // Copied and popped before printing, because the print functions push onto the same vector and
    // may reallocate it.
    Piece p = work.back();
    work.pop_back();
    if (p.node != nullptr) {
      print_node_piece(*p.node, p.level, out, work);
    } else if (p.value != nullptr) {
      print_value_piece(*p.value, out, work);
    } else {
      out += p.text;
    }
  }
}

}  // namespace

std::string stringify_query(const Node& node) {
  std::string out;
  print_query(node, PrintLevel::kTop, out);
  return out;
}

// Appends without clearing `out`. The level lets a caller print a fragment with the parentheses
// its surroundings require.
void print_query(const Node& node, PrintLevel level, std::string& out) {
  std::vector<Piece> work;
  work.push_back({&node, nullptr, {}, level});
  run(work, out);
}

void print_query_value(const Value& value, std::string& out) {
  std::vector<Piece> work;
  work.push_back({nullptr, &value, {}, PrintLevel::kTop});
  run(work, out);
}

void write_quoted_string(std::string_view text, std::string& out) {
  out += '"';
  // Works byte by byte, so multi-byte UTF-8 characters pass through unchanged.
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  out += '"';
}

void print_date_expr(const DateExpr& expr, std::string& out) {
  switch (expr.kind) {
    case DateExprKind::kAbsolute: out += format_calendar_date(expr.date); return;
    case DateExprKind::kLastNDays:
      out += "last_n_days(";
      out += std::to_string(expr.days);
      out += ')';
      return;
    // These kinds carry no data, and their JSON names are also their query words, so the name
    // table serves both.
    case DateExprKind::kToday:
    case DateExprKind::kYesterday:
    case DateExprKind::kTomorrow:
    case DateExprKind::kThisWeek:
    case DateExprKind::kLastWeek:
    case DateExprKind::kNextWeek:
    case DateExprKind::kThisMonth:
    case DateExprKind::kOverdue: out += date_expr_kind_name(expr.kind); return;
  }
}

}  // namespace tavrin::query
