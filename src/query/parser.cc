// Query parser: recursive descent over the token list with one token of
// look-ahead and no backtracking. Recursion is bounded: every group, `not`,
// `ancestor:` and list enters one nesting level, at most kMaxQueryDepth.
#include "query/parser.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "common/strings.h"

namespace tavrin::query {

namespace {

// Builds the tree of Node objects for a query from the lexer's tokens. parse_query decodes and
// lexes the text, then runs a Parser, whose methods call each other in order of binding strength:
// parse_or, parse_and, parse_unary, parse_primary, and parse_value for the right side of a field.
// They share the index current_ and the count of open levels nesting_. Each fills its out argument
// and returns true, or records an error and returns false, which passes up unchanged to run(). Two
// limits with the same maximum apply: nesting_ for open recursion and a height for the finished
// tree.
size_t char_count(std::string_view utf8) {
  size_t n = 0;
  // Continuation bytes have the top bits 10, so counting the other bytes counts characters: é is
  // C3 A9 and adds 1.
  for (char c : utf8) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The characters a token is assumed to span when an error is placed.
size_t token_width(const Token& t) {
  switch (t.kind) {
    case TokenKind::kIdent: return char_count(t.text);
    case TokenKind::kStr:
    case TokenKind::kRegex: return char_count(t.text) + 2;
    case TokenKind::kPageRef:
    case TokenKind::kBlockRef: return char_count(t.text) + 4;
    // The token does not keep its source spelling, so a number counts as four characters whatever
    // its length, and positions after one are estimates.
    case TokenKind::kNum: return 4;
    case TokenKind::kDateLit: return 10;
    case TokenKind::kEof: return 0;
    default: return token_kind_text(t.kind).size();  // keywords and punctuation
  }
}

// A saturating conversion to a 32-bit count: fraction dropped, negatives
// and NaN 0, values past the range the largest count.
uint32_t saturate_u32(double d) {
  // Written as a negation so that NaN, for which `d > 0` is false, also gives 0. The next test
  // keeps the cast in range, as converting a larger double is undefined.
  if (!(d > 0)) return 0;
  if (d >= 4294967295.0) return UINT32_MAX;
  return static_cast<uint32_t>(d);
}

// A sub-tree with its height: the levels on its deepest path, lists in
// field values included (as query_depth counts them).
struct Parsed {
  Node node;
  size_t height = 1;
};

class Parser {
 public:
  Parser(const std::vector<Token>& tokens, std::u32string_view source) : tokens_(tokens), source_(source) {}

  ParseResult<Node> run() {
    Parsed p;
    if (!parse_or(p)) return std::move(*error_);
    // Two conditions with no operator between them end up here: in `a = 1 b = 2` the chain stops
    // at b, and the leftover token is the error.
    if (!at(TokenKind::kEof)) {
      fail("Unexpected token after expression: " + token_to_string(peek()));
      return std::move(*error_);
    }
    return std::move(p.node);
  }

 private:
  // Stepping past the end is allowed: peek then returns eof_, so a method may advance without
  // checking first, and a cut-off query fails on the token kind, with Eof in the message.
  const Token& peek() const { return current_ < tokens_.size() ? tokens_[current_] : eof_; }
  // Returns the token it steps over; the reference stays valid.
  const Token& advance() {
    const Token& t = peek();
    ++current_;
    return t;
  }
  bool at(TokenKind k) const { return peek().kind == k; }

  // The error at the current token, placed by re-scanning the source.
  bool fail(std::string message) {
    // The position is that of current_, so a method that steps over a token before refusing it
    // reports the place of the next one: for `content = x` that is x, character 10.
    error_ = make_parse_error(std::move(message), error_position(), source_);
    return false;
  }
  size_t error_position() const {
    const size_t n = source_.size();
    // advance may have moved current_ beyond the list, so the index is held at the final token.
    // This needs a non-empty list, which the lexer's kEof ensures.
    const size_t k = std::min(current_, tokens_.size() - 1);
    size_t a = 0;
    auto skip_space = [&] {
      while (a < n && is_query_space(source_[a])) ++a;
    };
    // Tokens carry no positions, so the walk adds assumed widths to the real white space. With x
    // current in `#task x` it adds 1 for #, 4 for task and one space, which gives 6.
    for (size_t i = 0; i < k && a < n; ++i) {
      skip_space();
      a = std::min(a + token_width(tokens_[i]), n);
    }
    skip_space();
    return a;
  }

  // Limits the call depth, and so the stack used, before a method recurses. Callers enter before
  // they advance, so the error is placed at the token that opens the level. A failed parse skips
  // leave, which does no harm as nothing is parsed afterwards.
  bool enter() {
    if (++nesting_ > kMaxQueryDepth) return fail(std::string(kQueryTooDeepMessage));
    return true;
  }
  void leave() { --nesting_; }
  // Needed besides nesting_, because chains make a tree taller without nesting: `a = 1 and b = 2
  // or c = 3` has height 3 with no level open. The reverse is `( ( a = 1 ) )`, with two levels and
  // height 1.
  bool check_height(size_t height) {
    if (height > kMaxQueryDepth) return fail(std::string(kQueryTooDeepMessage));
    return true;
  }

  // A chain of `op`-separated operands read by `operand`. When the first
  // operand is already a group of the same kind (a parenthesised one), the
  // later operands join its children.
  template <class Group, class Operand>
  bool parse_chain(TokenKind op, Operand operand, Parsed& out) {
    Parsed first;
    if (!(this->*operand)(first)) return false;
    // A lone operand passes through as it is, so a group built here has at least two children.
    if (!at(op)) {
      out = std::move(first);
      return true;
    }
    std::vector<Node> children;
    size_t height = first.height + 1;
    // `(a = 1 and b = 2) and c = 3` becomes one And of three children and keeps height 2. A group
    // in a later place stays a child: `c = 3 and (a = 1 and b = 2)` has height 3.
    if (first.node.get_if<Group>() != nullptr) {
      children = std::move(first.node.as<Group>().children);
      height = first.height;
    } else {
      children.push_back(std::move(first.node));
    }
    while (at(op)) {
      advance();
      Parsed next;
      if (!(this->*operand)(next)) return false;
      height = std::max(height, next.height + 1);
      children.push_back(std::move(next.node));
    }
    if (!check_height(height)) return false;
    out.node = Node(Group{std::move(children)});
    out.height = height;
    return true;
  }

  // `and` binds tighter because its chains are the operands of `or`: `a = 1 or b = 2 and c = 3` is
  // an Or whose second child is an And.
  bool parse_or(Parsed& out) { return parse_chain<Node::Or>(TokenKind::kOr, &Parser::parse_and, out); }
  bool parse_and(Parsed& out) { return parse_chain<Node::And>(TokenKind::kAnd, &Parser::parse_unary, out); }

  bool parse_unary(Parsed& out) {
    if (at(TokenKind::kNot)) {
      if (!enter()) return false;
      advance();
      Parsed child;
      // Recurses into this method, so `not not a = 1` is valid and uses two levels. In `not a = 1
      // and b = 2` the `not` covers the first condition alone.
      if (!parse_unary(child)) return false;
      leave();
      return wrap(Node::make_not(std::move(child.node)), child.height, out);
    }
    if (at(TokenKind::kAncestorKw)) {
      if (!enter()) return false;
      advance();
      if (!at(TokenKind::kColon)) return fail("Expected ':' after 'ancestor'");
      advance();
      Parsed child;
      // Reads a primary, so `ancestor: not a = 1` is refused unless parentheses surround the
      // `not`.
      if (!parse_primary(child)) return false;
      leave();
      return wrap(Node::make_ancestor(std::move(child.node)), child.height, out);
    }
    return parse_primary(out);
  }

  bool wrap(Node node, size_t child_height, Parsed& out) {
    if (!check_height(child_height + 1)) return false;
    out.node = std::move(node);
    out.height = child_height + 1;
    return true;
  }
  bool leaf(Node node, Parsed& out) {
    out.node = std::move(node);
    out.height = 1;
    return true;
  }

  bool parse_primary(Parsed& out) {
    const Token& t = peek();
    switch (t.kind) {
      case TokenKind::kLParen: {
        if (!enter()) return false;
        advance();
        // Parentheses leave no node of their own; the inner result goes straight to out, which
        // lets parse_chain see a leading group and extend it.
        if (!parse_or(out)) return false;
        if (!at(TokenKind::kRParen)) return fail("Expected ')'");
        advance();
        leave();
        return true;
      }
      case TokenKind::kHash: {
        advance();
        const Token& name = advance();
        // A keyword is not a kIdent, so `#page` is refused; `supertag = "page"` can name that tag
        // through a string.
        if (name.kind != TokenKind::kIdent) return fail("Expected supertag name after #, got " + token_to_string(name));
        bool descendants = at(TokenKind::kStar);
        if (descendants) advance();
        return leaf(Node::Supertag{name.text, descendants}, out);
      }
      case TokenKind::kSupertagKw: {
        advance();
        bool descendants = at(TokenKind::kPlus);
        if (descendants) advance();
        if (!at(TokenKind::kEq)) return fail("Expected '=' after 'supertag'");
        advance();
        const Token& name = advance();
        if (name.kind != TokenKind::kIdent && name.kind != TokenKind::kStr) {
          return fail("Expected supertag name, got " + token_to_string(name));
        }
        return leaf(Node::Supertag{name.text, descendants}, out);
      }
      case TokenKind::kContentKw: return parse_content(out);
      case TokenKind::kPageKw: return parse_page(out);
      case TokenKind::kParentKw: {
        advance();
        bool descendants = at(TokenKind::kPlus);
        if (descendants) advance();
        if (!at(TokenKind::kEq)) return fail("Expected '=' after 'parent'/'parent+'");
        advance();
        std::string id;
        if (!reference(id)) return false;
        return leaf(Node::Parent{std::move(id), descendants}, out);
      }
      case TokenKind::kLinksTo:
      case TokenKind::kLinkedFrom: {
        const bool links_to = t.kind == TokenKind::kLinksTo;
        advance();
        std::string id;
        if (!reference(id)) return false;
        if (links_to) return leaf(Node::LinksTo{std::move(id)}, out);
        return leaf(Node::LinkedFrom{std::move(id)}, out);
      }
      case TokenKind::kRelationKw:
      case TokenKind::kRelatedByKw: return parse_relation(out);
      case TokenKind::kIdent: return parse_field(out);
      default: return fail("Expected a condition, got " + token_to_string(t));
    }
  }

  // A page or block reference, its text taken whichever bracket was used.
  bool reference(std::string& id) {
    const Token& r = peek();
    if (r.kind != TokenKind::kPageRef && r.kind != TokenKind::kBlockRef) {
      return fail("Expected [[page]] or ((block)), got " + token_to_string(r));
    }
    advance();
    id = r.text;
    return true;
  }

  bool parse_content(Parsed& out) {
    advance();
    const Token& op = advance();
    TextCmp cmp;
    switch (op.kind) {
      case TokenKind::kContains: cmp = TextCmp::kContains; break;
      case TokenKind::kStartsWith: cmp = TextCmp::kStartsWith; break;
      case TokenKind::kEndsWith: cmp = TextCmp::kEndsWith; break;
      case TokenKind::kMatches: cmp = TextCmp::kRegex; break;
      case TokenKind::kEquals: cmp = TextCmp::kEquals; break;
      default: return fail("Expected content comparison operator, got " + token_to_string(op));
    }
    const Token& operand = peek();
    // The operand's form does not change the comparison: `content contains /ab/` keeps kContains
    // with the text ab.
    if (operand.kind != TokenKind::kStr && operand.kind != TokenKind::kRegex) {
      return fail("Expected string or regex after content comparison, got " + token_to_string(operand));
    }
    advance();
    return leaf(Node::Content{cmp, operand.text}, out);
  }

  bool parse_page(Parsed& out) {
    advance();
    if (at(TokenKind::kIs)) {
      advance();
      if (!at(TokenKind::kJournal)) return fail("Expected 'journal' after 'page is'");
      advance();
      return leaf(Node::Page{PageRef{PageRefKind::kIsJournal, {}}}, out);
    }
    if (!at(TokenKind::kEq)) return fail("Expected '=' or 'is' after 'page'");
    advance();
    const Token& title = peek();
    if (title.kind != TokenKind::kPageRef) return fail("Expected [[page name]]");
    advance();
    return leaf(Node::Page{PageRef{PageRefKind::kTitle, title.text}}, out);
  }

  bool parse_relation(Parsed& out) {
    Node::SemanticRelation r;
    r.incoming = at(TokenKind::kRelatedByKw);
    advance();
    // Without a `+` part max_depth keeps its initial value. The floor test below refuses `+2.5`,
    // so the cast loses nothing.
    if (at(TokenKind::kPlus)) {
      advance();
      const Token& depth = advance();
      if (depth.kind != TokenKind::kNum || !(depth.num >= 1 && depth.num <= 5) || std::floor(depth.num) != depth.num) {
        return fail("Expected relation depth 1..5 after '+', got " + token_to_string(depth));
      }
      r.max_depth = static_cast<uint32_t>(depth.num);
    }
    const Token& type = advance();
    if (type.kind != TokenKind::kIdent && type.kind != TokenKind::kStr) {
      return fail("Expected semantic relation type, got " + token_to_string(type));
    }
    r.relation_type = type.text;
    const Token& target = advance();
    if (target.kind != TokenKind::kBlockRef) return fail("Expected ((block-id)), got " + token_to_string(target));
    r.target_block_id = target.text;
    return leaf(std::move(r), out);
  }

  bool parse_field(Parsed& out) {
    Node::Field f;
    f.id = advance().text;
    const Token& op = advance();
    switch (op.kind) {
      case TokenKind::kEq: f.cmp = Cmp::kEq; break;
      case TokenKind::kNeq: f.cmp = Cmp::kNeq; break;
      case TokenKind::kLt: f.cmp = Cmp::kLt; break;
      case TokenKind::kLte: f.cmp = Cmp::kLte; break;
      case TokenKind::kGt: f.cmp = Cmp::kGt; break;
      case TokenKind::kGte: f.cmp = Cmp::kGte; break;
      case TokenKind::kIn: f.cmp = Cmp::kIn; break;
      case TokenKind::kNotIn: f.cmp = Cmp::kNotIn; break;
      default: return fail("Expected comparison operator, got " + token_to_string(op));
    }
    // Operator and value are not matched against each other: `a in 3` parses. lists starts at 0
    // because parse_value writes it for lists alone; `a in [ [1] ]` sets it to 2, so the height is
    // 3. The space matters, as `[[` opens a page reference.
    size_t lists = 0;
    if (!parse_value(f.value, lists)) return false;
    if (!check_height(1 + lists)) return false;
    out.node = std::move(f);
    out.height = 1 + lists;
    return true;
  }

  // `lists`: the list nesting of the value (0 for a scalar).
  bool parse_value(Value& out, size_t& lists) {
    const Token& t = peek();
    auto date = [&](DateExprKind k) {
      advance();
      out = Value::date_expr(DateExpr::of(k));
      return true;
    };
    switch (t.kind) {
      case TokenKind::kTrueKw:
      case TokenKind::kFalseKw:
        advance();
        out = Value::boolean(t.kind == TokenKind::kTrueKw);
        return true;
      case TokenKind::kToday: return date(DateExprKind::kToday);
      case TokenKind::kYesterday: return date(DateExprKind::kYesterday);
      case TokenKind::kTomorrow: return date(DateExprKind::kTomorrow);
      case TokenKind::kThisWeek: return date(DateExprKind::kThisWeek);
      case TokenKind::kLastWeek: return date(DateExprKind::kLastWeek);
      case TokenKind::kNextWeek: return date(DateExprKind::kNextWeek);
      case TokenKind::kThisMonth: return date(DateExprKind::kThisMonth);
      case TokenKind::kOverdue: return date(DateExprKind::kOverdue);
      case TokenKind::kLastNDays: {
        advance();
        if (!at(TokenKind::kLParen)) return fail("Expected '(' after last_n_days");
        advance();
        const Token& n = advance();
        if (n.kind != TokenKind::kNum) return fail("Expected number for last_n_days, got " + token_to_string(n));
        if (!at(TokenKind::kRParen)) return fail("Expected ')' after last_n_days argument");
        advance();
        // The fraction is dropped and the size capped: 7.9 gives 7, and a number past the 32-bit
        // range gives the largest count.
        out = Value::date_expr(DateExpr::last_n_days(saturate_u32(n.num)));
        return true;
      }
      case TokenKind::kLBracket: {
        if (!enter()) return false;
        advance();
        Value::Arr items;
        size_t deepest = 0;
        // Commas are skipped rather than required: `[1 2]` and `[,1,,2,]` both have two items, and
        // `[]` is an empty list. If the closing bracket is missing, parse_value meets the end
        // token and fails, which ends the loop.
        while (true) {
          while (at(TokenKind::kComma)) advance();
          if (at(TokenKind::kRBracket)) break;
          Value item;
          size_t inner = 0;
          if (!parse_value(item, inner)) return false;
          deepest = std::max(deepest, inner);
          items.push_back(std::move(item));
        }
        advance();
        leave();
        // An empty or flat list counts 1, and `[1, [2]]` counts 2.
        lists = deepest + 1;
        out = Value::arr(std::move(items));
        return true;
      }
      case TokenKind::kIdent:
      case TokenKind::kStr:
        advance();
        // A bare word and a quoted string give the same value: `a = done` means the same as `a =
        // "done"`.
        out = Value::str(t.text);
        return true;
      case TokenKind::kNum:
        advance();
        out = Value::num(t.num);
        return true;
      case TokenKind::kDateLit:
        advance();
        // The lexer emits kDateLit after the same function has accepted the text, so the fallback
        // is not taken for its tokens.
        out = Value::date(parse_calendar_date(t.text).value_or(CalendarDate{}));
        return true;
      case TokenKind::kPageRef:
      case TokenKind::kBlockRef:
        advance();
        out = Value::ref(Ref{t.kind == TokenKind::kPageRef ? RefKind::kPage : RefKind::kBlock, t.text});
        return true;
      default: return fail("Expected a value, got " + token_to_string(t));
    }
  }

  const std::vector<Token>& tokens_;
  std::u32string_view source_;
  size_t current_ = 0;
  size_t nesting_ = 0;
  std::optional<ParseError> error_;
  const Token eof_{TokenKind::kEof, {}, 0};
};

}  // namespace

ParseResult<Node> parse_query(std::string_view text) {
  // The Parser refers to these characters and to the tokens without copying them, so both must
  // live until run() returns. Lexer and Parser use the same decoded text, so their error positions
  // count in the same units.
  std::u32string chars = decode_utf8_lossy(text);
  auto tokens = lex_chars(chars);
  if (!tokens.ok()) return tokens.error();
  return Parser(*tokens, chars).run();
}

}  // namespace tavrin::query
