// A compact text of A-normal form for the back end's unit tests (not part of
// the library): one line per statement, lifted functions indented below the
// statement that holds them.
//
//   main(y: i64) -> i64
//     main__tmp0: i64 = __add__(3, y)
//     return main__tmp0
#pragma once

#include <string>

#include "backends/jax/anf/anf.h"
#include "core/expr_show.h"
#include "platform/base/format.h"

namespace ormik::backends::jax::testing_support {

// Renders an ANF function as indented text so a test can compare it with a string literal.
// function_text writes the header with its formals and result type, then each statement two spaces
// deeper, then the return line. statement_text writes one line per statement and then recurses
// into the functions that adapt, map and loop statements hold, so those functions appear indented
// beneath their statement. Atoms print through atom_text, which recurses into lists, tensors,
// tuples and records. The forward declarations let the mutually recursive helpers call each other.
inline void atom_text(std::string& out, const CoreValue& v);

// Items are joined by ", " with no trailing separator, so an empty list appends nothing and a
// single item appends only itself.
inline void atoms_text(std::string& out, const CoreValueList& xs) {
  for (size_t i = 0; i < xs.size(); ++i) {
    if (i) out += ", ";
    atom_text(out, xs[i]);
  }
}

inline void atom_text(std::string& out, const CoreValue& v) {
  if (const auto* x = std::get_if<CoreValue::Var>(&v.v)) {
    out += x->name;
  } else if (const auto* i = std::get_if<CoreValue::Int>(&v.v)) {
    out += std::to_string(i->value);
  } else if (const auto* f = std::get_if<CoreValue::Float>(&v.v)) {
    core::append_float_text(out, f->value);
  } else if (const auto* s = std::get_if<CoreValue::String>(&v.v)) {
    // The text is wrapped in double quotes exactly as stored, with no escaping of quotes inside
    // it.
    out += '"' + s->value + '"';
  } else if (const auto* l = std::get_if<CoreValue::List>(&v.v)) {
    out += '[';
    atoms_text(out, l->elems);
    out += ']';
  } else if (const auto* t = std::get_if<CoreValue::Tensor>(&v.v)) {
    out += "tensor[";
    atoms_text(out, t->elems);
    out += ']';
  } else if (const auto* t = std::get_if<CoreValue::Tuple>(&v.v)) {
    out += '(';
    atoms_text(out, t->elems);
    out += ')';
  } else {
    // Every alternative not matched above is taken to be a Record; std::get throws
    // std::bad_variant_access if the value holds anything else.
    const auto& r = std::get<CoreValue::Record>(v.v);
    out += '{';
    for (size_t i = 0; i < r.fields.size(); ++i) {
      if (i) out += ", ";
      // Fields print in their stored order as "name: value", e.g. {a: 1, b: x}.
      out += r.fields[i].first + ": ";
      atom_text(out, r.fields[i].second);
    }
    out += '}';
  }
}

inline std::string atom_text(const CoreValue& v) {
  std::string out;
  atom_text(out, v);
  return out;
}

// A fixed extent prints as its number and an argument extent prints as "arg" plus its index, so
// index 1 prints arg1.
inline std::string extent_text(const MapExtent& e) {
  if (const auto* s = std::get_if<MapExtent::Size>(&e.v)) return std::to_string(s->size);
  return "arg" + std::to_string(std::get<MapExtent::Arg>(e.v).index);
}

// An absent bound prints as nothing, so a slice with neither bound shows as a bare ":" and a slice
// with only a stop of 3 shows ":3".
inline std::string bound_text(const AnfSliceBound& b) {
  if (const auto* v = std::get_if<AnfSliceBound::Value>(&b.v)) return atom_text(v->value);
  return "";
}

inline void function_text(std::string& out, const AnfFunction& fn, size_t indent);

inline void statement_text(std::string& out, const AnfStatement& st, size_t indent) {
  out.append(indent, ' ');
  out += st.name + ": " + core::fmt_expr(st.ty) + " = ";
  // Holds up to two lifted functions to print after this line. A loop fills both slots with cond
  // and then body, while adapt and map use only the first.
  const AnfFunction* nested[2] = {nullptr, nullptr};
  if (const auto* x = as<AnfStmtKind::Value>(st.kind)) {
    atom_text(out, x->value);
  } else if (const auto* x = as<AnfStmtKind::App>(st.kind)) {
    out += x->callee + "(";
    atoms_text(out, x->args);
    out += ")";
  } else if (const auto* x = as<AnfStmtKind::Cast>(st.kind)) {
    out += "cast(" + atom_text(x->value) + ", " + core::fmt_expr(x->target) + ")";
  } else if (const auto* x = as<AnfStmtKind::Index>(st.kind)) {
    atom_text(out, x->receiver);
    out += '[';
    for (size_t i = 0; i < x->selectors.size(); ++i) {
      if (i) out += ", ";
      const auto& s = x->selectors[i].v;
      // All prints ":", At prints its index, and Slice prints start:stop. Any other selector must
      // be Take and prints as take(indices).
      if (std::holds_alternative<AnfIndexSelector::All>(s)) {
        out += ':';
      } else if (const auto* at = std::get_if<AnfIndexSelector::At>(&s)) {
        atom_text(out, at->index);
      } else if (const auto* sl = std::get_if<AnfIndexSelector::Slice>(&s)) {
        out += bound_text(sl->start) + ":" + bound_text(sl->stop);
      } else {
        out += "take(" + atom_text(std::get<AnfIndexSelector::Take>(s).indices) + ")";
      }
    }
    out += ']';
  } else if (const auto* x = as<AnfStmtKind::Adapt>(st.kind)) {
    out += "adapt " + x->function->name + "(";
    atoms_text(out, x->trees);
    out += ")";
    nested[0] = x->function.get();
  } else if (const auto* x = as<AnfStmtKind::Map>(st.kind)) {
    out += "map[" + extent_text(x->extent) + "] " + x->function->name + "(";
    for (size_t i = 0; i < x->args.size(); ++i) {
      if (i) out += ", ";
      atom_text(out, x->args[i].value);
      // A broadcast argument also shows its target extent, e.g. "x to arg0".
      if (x->args[i].broadcast) out += " to " + extent_text(*x->args[i].broadcast);
    }
    out += ")";
    nested[0] = x->function.get();
  } else if (const auto* x = as<AnfStmtKind::Loop>(st.kind)) {
    out += "loop(" + atom_text(x->init) + ", " + x->cond->name + ", " + x->body->name + ")";
    nested[0] = x->cond.get();
    nested[1] = x->body.get();
  } else {
    // The remaining statement kind must be Where; std::get throws if kind holds any other
    // alternative.
    const auto& w = std::get<AnfStmtKind::Where>(st.kind.v);
    out += "where(" + atom_text(w.cond) + ", " + atom_text(w.on_true) + ", " + atom_text(w.on_false) + ")";
  }
  out += '\n';
  // Nested functions are written after the newline, so each header starts on a line of its own.
  // Their statements land two more spaces deeper still.
  for (const AnfFunction* fn : nested) {
    if (fn) function_text(out, *fn, indent + 2);
  }
}

inline void function_text(std::string& out, const AnfFunction& fn, size_t indent) {
  out.append(indent, ' ');
  out += fn.name + "(";
  for (size_t i = 0; i < fn.formals.size(); ++i) {
    if (i) out += ", ";
    out += fn.formals[i].first + ": " + core::fmt_expr(fn.formals[i].second);
  }
  out += ") -> " + core::fmt_expr(fn.result_type) + "\n";
  // Statements and the return line sit two spaces below the header. With indent 0 this gives the
  // two-space layout of the example above.
  for (const AnfStatement& st : fn.statements) statement_text(out, st, indent + 2);
  out.append(indent + 2, ' ');
  out += "return " + atom_text(fn.result) + "\n";
}

// Top-level entry for tests: the function header starts at column zero.
inline std::string function_text(const AnfFunction& fn) {
  std::string out;
  function_text(out, fn, 0);
  return out;
}

}  // namespace ormik::backends::jax::testing_support
