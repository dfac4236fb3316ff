// Best-fit document layout.
//
// A document is built from text, concatenation, empty, line (a break or a
// blank), soft line (a break or nothing), hard line (always a break), nest
// (extra indentation after breaks) and group (flat when it fits). Documents
// live in an Arena and are named by small ids, so building one costs a push
// onto a vector; an arena is reset and reused between renderings.
//
// Layout starts in breaking mode. A group met in breaking mode is laid out
// flat when its flat form, followed by the text after it up to the next
// line, soft line or hard line, ends within the width; everything inside a
// flat group is flat. A group holding a hard line is never flat. Widths are
// display columns (see unicode.h).
//
// Each node caches its flat width and the width of its text before its first
// break, so deciding a group costs a walk over the pending stack only, not
// over the group.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ormik::pretty {

struct Doc {
  uint32_t id = 0;
};

enum class Break : uint8_t { Line, Soft, Hard };

// Width of a document that cannot be laid out flat, and the saturation
// point of every cached width.
inline constexpr uint32_t kNeverFlat = UINT32_MAX;

struct Node {
  struct Empty {};
  // Text is either borrowed (`borrowed` points at it) or copied into the
  // arena at `offset`.
  struct Text {
    const char* borrowed;
    uint32_t offset;
    uint32_t size;
  };
  struct Concat {
    Doc left;
    Doc right;
  };
  struct Line {
    Break kind;
  };
  struct Nest {
    uint32_t indent;
    Doc inner;
  };
  struct Group {
    Doc inner;
  };
  std::variant<Empty, Text, Concat, Line, Nest, Group> form;
  uint32_t flat_width = 0;  // laid out flat; kNeverFlat with a hard line inside
  uint32_t head_width = 0;  // text before the first break of any kind
  bool has_break = false;
};

struct Frame {
  uint32_t indent;
  bool flat;
  Doc doc;
};

struct Arena {
  std::vector<Node> nodes;
  std::string owned_text;
  std::vector<Frame> stack;  // the renderer's work list, kept for reuse
  Arena();
};

// Drops every document built in the arena, keeping its memory.
void arena_reset(Arena& arena);

// The empty document and the three breaks exist in every arena.
inline Doc empty() { return Doc{0}; }
inline Doc line() { return Doc{1}; }
inline Doc soft_line() { return Doc{2}; }
inline Doc hard_line() { return Doc{3}; }

// Text must not hold a newline; lay breaks out with the line documents.
// `text` copies; `text_ref` borrows, and the characters must outlive every
// rendering of the document.
Doc text(Arena& arena, std::string_view s);
Doc text_ref(Arena& arena, std::string_view s);

Doc concat(Arena& arena, Doc a, Doc b);
// a + b + c + ..., nested to the right so long runs render with a shallow
// work list.
Doc concat(Arena& arena, std::initializer_list<Doc> docs);
Doc nest(Arena& arena, uint32_t indent, Doc d);
Doc group(Arena& arena, Doc d);

// Lays `d` out at `width` columns and appends the text to `out`.
void render(Arena& arena, Doc d, size_t width, std::string& out);
std::string render(Arena& arena, Doc d, size_t width);

}  // namespace ormik::pretty
