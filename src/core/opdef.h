// OpDef: the definition held by every `OP` object. The frontend makes one
// per decorated function and per built-in name; the type checker, the
// passes and the program compiler read it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/elaborator/elaborator.h"
#include "core/env.h"
#include "core/expr.h"

namespace ormik::core {

struct OpDef;
// Definitions are immutable once made, so captured ones are shared.
using OpDefPtr = std::shared_ptr<const OpDef>;

struct OpDef {
  std::string name;
  // Parameter names (positional-only, ordinary, keyword-only) and the body.
  LamData body;
  PiData signature;
  // Every captured value name bound to its term, every captured OP name to
  // a `Var` of itself.
  Env env = env_new();
  // The typing scope of the captured names.
  Scope types;
  // The definition of every OP the free names refer to, keyed byte-wise.
  std::map<std::string, OpDefPtr, std::less<>> captured;
  // Arguments bound ahead of a call; empty in every definition the frontend
  // makes.
  std::map<std::string, Expr, std::less<>> bound_args;
};

}  // namespace ormik::core

// The frontend makes definitions, and the code that reads them spells them
// as its own.
namespace ormik::frontend {
using core::OpDef;
using core::OpDefPtr;
}  // namespace ormik::frontend
