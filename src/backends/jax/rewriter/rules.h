// The fusion rule set: 22 rewrites in four groups, each a name, a searcher
// pattern over the rewriter's language and one of the custom appliers.
//
// The rules work in layers. The structural rules add nodes that exist only
// for matching (an affine index sequence becomes `seq`, a zero-padded
// matrix `pad2d`, a slice of one `window2d`); the dot-general rules add
// `dot_general` for sums of elementwise products; the window rules, whose
// patterns contain those nodes, add `reduce_window_avg` and
// `conv_general_dilated`. The rule set is built once per thread.
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "backends/jax/rewriter/analysis.h"
#include "backends/jax/rewriter/lang.h"
#include "core/error.h"
#include "platform/base/expected.h"
#include "platform/egraph/rewrite.h"

namespace ormik::backends::jax::rewriter {

using RwRewrite = egraph::Rewrite<RwLang, RwAnalysis>;

struct RwRuleSet {
  std::vector<RwRewrite> dot_general;    // dot-general-0 to dot-general-8, by position
  std::vector<RwRewrite> structural;     // affine-iota-seq, pad2d, window2d
  std::vector<RwRewrite> reduce_window;  // reduce-window-avg
  std::vector<RwRewrite> conv;           // conv-general-dilated and its swapped-bias form
};

// The groups of the rule set to run on one candidate term.
struct RwRuleGroups {
  bool dot_general = false;
  bool structural = false;
  bool reduce_window = false;
  bool conv = false;
};

// A rule's name and the text of its pattern, as the rule set carries them.
struct RwRuleText {
  std::string_view name;
  std::string_view pattern;
};
// The rules of each group in order, by group: 0 dot_general, 1 structural,
// 2 reduce_window, 3 conv.
std::span<const RwRuleText> rw_rule_texts(size_t group);

// Builds the rule set. A failure is a broken invariant of this module (the
// texts are fixed), reported for the caller to raise as an internal error.
Expected<RwRuleSet, core::InternalError> build_rw_rule_set();

// The current thread's rule set, built on its first request and the same
// afterwards.
Expected<std::shared_ptr<const RwRuleSet>, core::InternalError> rw_rule_set();

}  // namespace ormik::backends::jax::rewriter
