// The elaborator's templates, for a pass's own source to instantiate once:
//
//   ORMIK_ELABORATOR_INSTANCE(ormik::passes::Mapper)
//
// at namespace scope. The rules call the pass's hooks (pass.h), which the
// passes define; so the instances are compiled among the passes, never into
// the core.
#pragma once

#include "core/elaborator/app_impl.h"
#include "core/elaborator/check_impl.h"
#include "core/elaborator/infer_impl.h"
#include "core/elaborator/type_impl.h"

#define ORMIK_ELABORATOR_INSTANCE(P)                                                                   \
  namespace ormik::core {                                                                            \
  template Result<typename P::Out> elaborator_infer<P>(const Expr&, const Scope&, const Env&, const P&, \
                                                       typename P::State&);                            \
  template Result<typename P::Out> elaborator_check<P>(const Expr&, uint64_t, const Expr&, const Scope&, \
                                                       const Env&, const P&, typename P::State&);      \
  template Result<HandlerOutput<P>> elaborator_elaborate_app<P>(const Expr&, const ExprList&, const Scope&, \
                                                                const Env&, const P&, typename P::State&); \
  template Result<typename P::TypeOut> elaborator_elaborate_type<P>(const Expr&, const Scope&, const Env&, \
                                                                    const P&, typename P::State&);         \
  template Result<void> elab_detail::check_built_type<P>(const Expr&, const Scope&, const Env&, const P&,  \
                                                         typename P::State&);                              \
  }
