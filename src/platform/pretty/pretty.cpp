/*
 * Lays out documents built as nodes in an Arena and renders them to a string no wider than a given
 * column limit where possible. Each node caches its flat width, the width up to its first break
 * (head width) and whether it contains a break, so the builders compute these bottom-up once.
 * render walks the tree with an explicit frame stack kept in the arena. At each group it decides
 * flat or broken by measuring the group and the pending text after it against the columns left.
 */
#include "platform/pretty/pretty.h"

#include <algorithm>

#include "platform/pretty/unicode.h"

namespace ormik::pretty {
namespace {

// Saturates at kNeverFlat so a hard break's width stays unfittable through any sum, e.g.
// (kNeverFlat - 1) + 5 gives kNeverFlat.
uint32_t add_width(uint32_t a, uint32_t b) {
  uint64_t sum = uint64_t{a} + b;
  return sum >= kNeverFlat ? kNeverFlat : static_cast<uint32_t>(sum);
}

// Caps text one below kNeverFlat, so very wide text is never mistaken for a hard break.
uint32_t clamp_width(size_t w) { return w >= kNeverFlat ? kNeverFlat - 1 : static_cast<uint32_t>(w); }

Doc push(Arena& arena, Node node) {
  arena.nodes.push_back(std::move(node));
  return Doc{static_cast<uint32_t>(arena.nodes.size() - 1)};
}

Node break_node(Break kind) {
  Node n{Node::Line{kind}};
  // A line renders as one space when flat and a soft break as nothing; a hard break's kNeverFlat
  // makes any enclosing group fail to fit.
  n.flat_width = kind == Break::Line ? 1 : kind == Break::Soft ? 0 : kNeverFlat;
  n.head_width = 0;
  n.has_break = true;
  return n;
}

// Owned text stores an offset rather than a pointer because owned_text may reallocate as more text
// is appended.
Doc push_text(Arena& arena, const char* borrowed, uint32_t offset, std::string_view s) {
  Node n{Node::Text{borrowed, offset, static_cast<uint32_t>(s.size())}};
  n.flat_width = n.head_width = clamp_width(display_width(s));
  return push(arena, std::move(n));
}

std::string_view text_of(const Arena& arena, const Node::Text& t) {
  const char* p = t.borrowed ? t.borrowed : arena.owned_text.data() + t.offset;
  return {p, t.size};
}

void new_line(std::string& out, uint32_t indent) {
  out.push_back('\n');
  out.append(indent, ' ');
}

// Whether a group of flat width `flat`, starting at column `col`, fits
// together with the text that follows it up to the next break. What follows
// is the pending work list, innermost last.
bool group_fits(const Arena& arena, uint32_t flat, size_t col, size_t width) {
  // kNeverFlat marks a hard line inside, which no width lets fit.
  if (flat == kNeverFlat || col > width || flat > width - col) return false;
  size_t left = width - col - flat;
  // Scans from the stack top, which is the next work to render, stopping at the first frame that
  // holds a break.
  for (size_t i = arena.stack.size(); i-- > 0;) {
    const Node& n = arena.nodes[arena.stack[i].doc.id];
    if (n.head_width > left) return false;
    left -= n.head_width;
    if (n.has_break) return true;
  }
  return true;
}

}  // namespace

// Ids 0 to 3 are fixed: the empty node and the line, soft and hard break nodes.
Arena::Arena() { arena_reset(*this); }

void arena_reset(Arena& arena) {
  arena.nodes.clear();
  arena.owned_text.clear();
  arena.stack.clear();
  arena.nodes.push_back(Node{Node::Empty{}});
  arena.nodes.push_back(break_node(Break::Line));
  arena.nodes.push_back(break_node(Break::Soft));
  arena.nodes.push_back(break_node(Break::Hard));
}

Doc text(Arena& arena, std::string_view s) {
  if (s.empty()) return empty();
  auto offset = static_cast<uint32_t>(arena.owned_text.size());
  arena.owned_text.append(s);
  return push_text(arena, nullptr, offset, s);
}

Doc text_ref(Arena& arena, std::string_view s) {
  if (s.empty()) return empty();
  // The borrowed bytes must outlive every render of this document.
  return push_text(arena, s.data(), 0, s);
}

Doc concat(Arena& arena, Doc a, Doc b) {
  if (a.id == 0) return b;
  if (b.id == 0) return a;
  const Node& l = arena.nodes[a.id];
  const Node& r = arena.nodes[b.id];
  Node n{Node::Concat{a, b}};
  n.flat_width = add_width(l.flat_width, r.flat_width);
  // Example: a left part of "foo" with no break and a right part whose head width is 2 give a head
  // width of 5.
  n.head_width = l.has_break ? l.head_width : add_width(l.flat_width, r.head_width);
  n.has_break = l.has_break || r.has_break;
  return push(arena, std::move(n));
}

Doc concat(Arena& arena, std::initializer_list<Doc> docs) {
  Doc acc = empty();
  // Folds from the end so the tree nests to the right and the first document is rendered first.
  for (auto it = docs.end(); it != docs.begin();) {
    --it;
    acc = concat(arena, *it, acc);
  }
  return acc;
}

Doc nest(Arena& arena, uint32_t indent, Doc d) {
  if (d.id == 0 || indent == 0) return d;
  // Copies the inner node's widths, since indentation changes neither the flat width nor the head
  // width.
  Node n = arena.nodes[d.id];
  n.form = Node::Nest{indent, d};
  return push(arena, std::move(n));
}

Doc group(Arena& arena, Doc d) {
  const Node& inner = arena.nodes[d.id];
  // Text and empty hold no break to choose, and regrouping a group decides nothing new.
  if (std::holds_alternative<Node::Empty>(inner.form) || std::holds_alternative<Node::Text>(inner.form) ||
      std::holds_alternative<Node::Group>(inner.form)) {
    return d;
  }
  Node n = inner;
  n.form = Node::Group{d};
  return push(arena, std::move(n));
}

void render(Arena& arena, Doc d, size_t width, std::string& out) {
  auto& stack = arena.stack;
  stack.clear();
  stack.push_back(Frame{0, false, d});
  size_t col = 0;
  while (!stack.empty()) {
    Frame f = stack.back();
    stack.pop_back();
    const Node& n = arena.nodes[f.doc.id];
    if (auto* t = std::get_if<Node::Text>(&n.form)) {
      out.append(text_of(arena, *t));
      col += n.flat_width;
    } else if (auto* c = std::get_if<Node::Concat>(&n.form)) {
      // Right is pushed before left so the left part is popped and rendered first.
      stack.push_back(Frame{f.indent, f.flat, c->right});
      stack.push_back(Frame{f.indent, f.flat, c->left});
    } else if (auto* l = std::get_if<Node::Line>(&n.form)) {
      if (f.flat && l->kind != Break::Hard) {
        if (l->kind == Break::Line) {
          out.push_back(' ');
          ++col;
        }
      } else {
        new_line(out, f.indent);
        col = f.indent;
      }
    } else if (auto* ns = std::get_if<Node::Nest>(&n.form)) {
      stack.push_back(Frame{add_width(f.indent, ns->indent), f.flat, ns->inner});
    } else if (auto* g = std::get_if<Node::Group>(&n.form)) {
      // A group inside a flat group is always flat; otherwise the frame stack at this point holds
      // exactly the work after this group.
      bool flat = f.flat || group_fits(arena, n.flat_width, col, width);
      stack.push_back(Frame{f.indent, flat, g->inner});
    }
  }
}

std::string render(Arena& arena, Doc d, size_t width) {
  std::string out;
  render(arena, d, width, out);
  return out;
}

}  // namespace ormik::pretty
