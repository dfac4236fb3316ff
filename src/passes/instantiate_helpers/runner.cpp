#include "passes/instantiate_helpers/runner.h"

#include <algorithm>
#include <unordered_map>

#include "core/shape_eq.h"
#include "core/subst.h"
#include "core/unify.h"

namespace ormik::passes {

namespace {

// Whether some unknown in `e` has a solution, that is whether zonking would
// change it. A work list (bound values can be long chains), kept by the
// caller across calls.
bool mentions_solved_unknown(const Expr& e, const core::Subst& subst, std::vector<const Expr*>& todo) {
  if (subst.empty()) return false;
  todo.assign(1, &e);
  while (!todo.empty()) {
    const Expr* x = todo.back();
    todo.pop_back();
    if (const auto* u = core::as<Expr::Unknown>(*x)) {
      if (subst.contains(u->id)) return true;
      continue;
    }
    core::for_each_child(*x, [&todo](const Expr& c) { todo.push_back(&c); });
  }
  return false;
}

// Finishes the instances of one run. Every instance's `env` and `types` are
// the caller's maps at its call site plus a few entries, so the instances
// share nearly all their entries, and a let-bound value holds the values it
// was computed from: zonking each map whole per instance would cost the
// instances times the size of every value. Persistent maps share entry
// cells between copies, so each cell is looked at once, by address; a map
// starts as a copy of its source, and only entries that zonking changes are
// replaced. Each map is taken as a change of the previous instance's map of
// the same kind: only the cells it does not share with that one are
// visited, and what the previous map needed (the entries zonking changes,
// how many entries name each free name, the used names) is carried over and
// mended. The result is the same as zonking every entry afresh.
class InstanceFinisher {
 public:
  explicit InstanceFinisher(const core::Subst& subst) : subst_(subst) {}

  // Takes the body, signature and captured definitions over; leaves
  // `made`'s maps as they are, since their cells are known by address.
  HelperInstance finish(HelperInstance& made) {
    for (core::ImplicitParam& p : made.signature.implicit_params) core::zonk_in_place(*p.ty, subst_);
    for (core::ExplicitParam& p : made.signature.explicit_params) core::zonk_in_place(*p.ty, subst_);
    core::zonk_in_place(*made.signature.result, subst_);
    core::zonk_in_place(*made.body.body, subst_);
    return HelperInstance{
        std::move(made.body),
        std::move(made.signature),
        zonk_bindings(made.types, types_, false),
        env_from_scope(made.env),
        std::move(made.captured),
    };
  }

 private:
  struct Entry {
    std::optional<Expr> zonked;  // empty: zonking leaves the term as it is
    std::vector<uint32_t> free_names;  // ids into names_
    bool names_known = false;
  };

  // The last source map of one kind and what was found in it.
  struct Trail {
    core::Bindings source;
    // The entries of `source` that zonking changes: name, cell, zonked term.
    // Few, so a list.
    struct Zonked {
      const std::string* name;
      const Expr* term;
      const Expr* zonked;
    };
    std::vector<Zonked> zonked;
    // For each name id, how many entries of `source` have it free.
    std::vector<uint32_t> holders;
    core::NameSet used;
  };

  Entry& entry(const Expr& term) {
    auto [it, fresh] = entries_.try_emplace(&term);
    if (fresh && mentions_solved_unknown(term, subst_, todo_)) it->second.zonked = core::zonk_expr(term, subst_);
    return it->second;
  }

  // `entry` with the free names too: one walk finds both, reading solved
  // unknowns through as their solutions.
  Entry& named_entry(const Expr& term) {
    auto [it, fresh] = entries_.try_emplace(&term);
    Entry& e = it->second;
    if (!e.names_known) {
      const bool solved = collect_free_names(e, term);
      if (fresh && solved) e.zonked = core::zonk_expr(term, subst_);
    }
    return e;
  }

  // The ids of the free names of `term` zonked; whether it holds a solved
  // unknown.
  bool collect_free_names(Entry& e, const Expr& term) {
    const bool solved = core::for_each_free_name_zonked(term, subst_, [&](const std::string& n) {
      auto [it, fresh] = name_ids_.try_emplace(n, static_cast<uint32_t>(names_.size()));
      if (fresh) names_.push_back(n);
      e.free_names.push_back(it->second);
    });
    e.names_known = true;
    return solved;
  }

  // `core::zonk_bindings`; with `names`, the trail's used names become
  // every free name of the zonked entries.
  core::Bindings zonk_bindings(const core::Bindings& source, Trail& trail, bool names) {
    touched_.clear();
    // A name bound anew is reported both ways, in either order: the counts
    // settle whatever the order, and the used names follow the final counts.
    source.diff_from(
        trail.source,
        [&](const std::string&, const Expr& term) {
          Entry& e = names ? named_entry(term) : entry(term);
          if (e.zonked) {
            auto& z = trail.zonked;
            z.erase(std::find_if(z.begin(), z.end(), [&term](const Trail::Zonked& x) { return x.term == &term; }));
          }
          if (!names) return;
          for (uint32_t id : e.free_names) {
            if (--trail.holders[id] == 0) touched_.push_back(id);
          }
        },
        [&](const std::string& name, const Expr& term) {
          Entry& e = names ? named_entry(term) : entry(term);
          if (e.zonked) trail.zonked.push_back(Trail::Zonked{&name, &term, &*e.zonked});
          if (!names) return;
          for (uint32_t id : e.free_names) {
            if (id >= trail.holders.size()) trail.holders.resize(names_.size(), 0);
            if (trail.holders[id]++ == 0) touched_.push_back(id);
          }
        });
    for (uint32_t id : touched_) {
      if (trail.holders[id] > 0) {
        trail.used.insert(names_[id]);
      } else {
        trail.used.erase(names_[id]);
      }
    }
    trail.source = source;
    core::Bindings out = source;
    for (const Trail::Zonked& z : trail.zonked) out.insert(*z.name, *z.zonked);
    return out;
  }

  // `core::env_from_scope`: the used names are those free in the entries.
  core::Env env_from_scope(const core::Env& source) {
    core::Env env = core::env_new();
    env.bindings = zonk_bindings(source.bindings, env_, true);
    env.used_names = env_.used;
    return env;
  }

  const core::Subst& subst_;
  std::vector<const Expr*> todo_;
  // By the address of the term in a source map's entry cell: every source
  // map outlives the finisher, so an address is never reused meanwhile.
  std::unordered_map<const Expr*, Entry> entries_;
  // The free names met so far, by id.
  std::vector<std::string> names_;
  std::unordered_map<std::string, uint32_t> name_ids_;
  Trail types_, env_;
  std::vector<uint32_t> touched_;
};

}  // namespace

Result<InstantiatedBody> run_instantiate_helpers_pass(const Expr& term, const Scope& scope, const Env& env,
                                                      const Definitions& definitions,
                                                      const std::string& definition_name,
                                                      uint64_t& counter, const Expr* expected) {
  InstantiationState state{core::elab_state_new(), definition_name, counter, {}, definitions};
  TRY_ASSIGN(TypedTerm out, core::elaborator_infer(term, scope, env, InstantiateHelpers{}, state));
  if (expected) {
    // The body was checked against this type before; here it only solves
    // what inference left open, and a failure changes nothing.
    uint64_t any = core::kAnyRank;
    (void)core::unify_expected(*expected, any, out.type, env, state.elab);
  }
  TRY(core::solve_pending(state.elab));
  core::zonk_in_place(out.term, state.elab.subst);
  InstantiatedBody result{std::move(out.term), {}};
  InstanceFinisher finisher(state.elab.subst);
  for (auto& [name, made] : state.instances) {
    result.instances.emplace_hint(result.instances.end(), name, finisher.finish(made));
  }
  counter = state.counter;
  return result;
}

}  // namespace ormik::passes
