// Binding sites of projects.
#include "model/bsm.h"

#include "db/dbat.h"

namespace {

// The trigger cache: the binding-site type asked last and its rebind methods.
struct TriggerCache {
    int32_t type = 0;
    ENTID bind = ENTID_BAD;
    ENTID pre_rebind = ENTID_BAD;
    ENTID rebind = ENTID_BAD;
    ENTID post_rebind = ENTID_BAD;
};
TriggerCache g_triggers;

}  // namespace

void bsm_uncache() { g_triggers = TriggerCache{}; }
