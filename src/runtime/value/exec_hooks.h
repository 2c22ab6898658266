// The executor's pointer hooks, as the value code sees them. The executor may hold pointers into
// array, table and record storage; the value code reports every move and removal of such cells
// through these calls. Until the executor installs its hooks, the executor counts as absent and
// the calls do nothing.
#pragma once

#include "runtime/value/dval.h"

struct exec_pointer_hooks {
    int (*is_present)();                                               // 1: report moves
    int (*relocate)(dval* old_low, dval* old_high, dval* new_base);    // cells [low, high] now at new_base
    int (*invalidate)(dval* low, dval* high);                          // cells [low, high] gone
    // 1 when a removal may concern the executor: it holds pointers that an invalidation would
    // clear. Null: whenever it is present.
    int (*watching)();
};

// Installs the executor's hooks (copied); null restores "absent".
void exec_hooks_install(const exec_pointer_hooks* hooks);

// 1 when the executor is present and wants to hear of moves and removals.
int exec_true();
// 1 when the executor wants to hear of removals now (exec_invalidate_pointers could change
// something): the value code walks storage that goes away only then.
int exec_watching();
// Report that cells [old_low, old_high] moved to new_base / went away. Return 1.
int exec_relocate_pointers(dval* old_low, dval* old_high, dval* new_base);
int exec_invalidate_pointers(dval* low, dval* high);

namespace testhooks {
void exec_hooks_reset();
}
