#include "backends/jax/sps.h"

namespace ormik::backends::jax {

namespace {

bool is_random_primitive(std::string_view callee) {
  return callee == "rand" || callee == "randn" || callee == "shuffle";
}

bool draws_random(const AnfFunction& function) {
  for (const AnfStatement& s : function.statements) {
    if (const auto* app = as<AnfStmtKind::App>(s.kind)) {
      if (is_random_primitive(app->callee)) return true;
    } else if (const auto* adapt = as<AnfStmtKind::Adapt>(s.kind)) {
      if (draws_random(*adapt->function)) return true;
    } else if (const auto* map = as<AnfStmtKind::Map>(s.kind)) {
      if (draws_random(*map->function)) return true;
    } else if (const auto* loop = as<AnfStmtKind::Loop>(s.kind)) {
      if (draws_random(*loop->cond) || draws_random(*loop->body)) return true;
    }
  }
  return false;
}

}  // namespace

Result<bool> run_jax_sps(std::vector<AnfFunction>& functions, std::string_view /*entry*/) {
  for (const AnfFunction& f : functions)
    if (draws_random(f)) return jax_backend_error_from_str("random functions are not supported yet");
  return false;
}

}  // namespace ormik::backends::jax
