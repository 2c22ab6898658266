/*
 * Forwards each storage report through one shared table of function pointers, checking presence
 * first and then whether that hook is set.
 */
#include "runtime/value/exec_hooks.h"

namespace {
exec_pointer_hooks g_hooks{};
}

void exec_hooks_install(const exec_pointer_hooks* hooks) {
    if (hooks) g_hooks = *hooks; else g_hooks = exec_pointer_hooks{};
}

// Asked afresh on each call, so presence can change without a new install.
int exec_true() { return g_hooks.is_present ? g_hooks.is_present() : 0; }

int exec_watching() {
    if (!exec_true()) return 0;
    return g_hooks.watching ? g_hooks.watching() : 1;
}

int exec_relocate_pointers(dval* old_low, dval* old_high, dval* new_base) {
    if (!exec_true() || !g_hooks.relocate) return 1;
    return g_hooks.relocate(old_low, old_high, new_base);
}

int exec_invalidate_pointers(dval* low, dval* high) {
    // A null hook yields 1, so a partly filled table works.
    if (!exec_true() || !g_hooks.invalidate) return 1;
    return g_hooks.invalidate(low, high);
}

namespace testhooks {
void exec_hooks_reset() { g_hooks = exec_pointer_hooks{}; }
}
