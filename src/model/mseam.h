// Seams of the object model: the few calls by which its managers reach each other across the
// cycle they form, and reach the Tavrin module repevent and the administration records. Each seam
// has a default that keeps the managers usable on their own; the manager that owns the real
// function installs it, and tests install stand-ins.
//
// Object versions are 32-bit ids (CVID: above 0 an object version, 0 none, -1 a failure with the
// reason on the error stack).
#pragma once

#include <cstdint>

#include "db/dbat.h"
#include "runtime/mtx.h"
#include "runtime/value/dval.h"
#include "tav/interp.h"

// ---------------------------------------------------------------------------------------------
// Attribute reader: the value of an object version's attribute as the attribute operations read it
// (own or inherited, method attributes run when eval is set) into *result, a cell owned by mtx and
// marked generic; a missing attribute gives a void value. 1, or 0 with the reason on the error
// stack. Default: the attribute operation am_attr_get_value.
using mseam_attr_value_fn = int (*)(int32_t cv, const char* name, MTXID mtx, int inherit, int eval, dval* result);
void mseam_set_attr_value(mseam_attr_value_fn fn);
int mseam_attr_value(int32_t cv, const char* name, MTXID mtx, int inherit, int eval, dval* result);

// Method runner: runs the method attribute `attr` (its function is named like the attribute) with
// the argument list; the result goes into *result, owned by mtx. 1 when the method ran, else 0 with
// the reason on the error stack. Default: am_attr_method (loaded, or compiled on demand).
using mseam_method_fn = int (*)(ENTID attr, const char* name, tavargs* args, MTXID mtx, dval* result);
void mseam_set_method(mseam_method_fn fn);
int mseam_method(ENTID attr, const char* name, tavargs* args, MTXID mtx, dval* result);

// Administrator name: the user name of the repository's administrator account, or null when it
// cannot be had. Default: the user name of the administration record that the database layer
// fetches (dbhook_fetch_admin), read once and kept.
using mseam_admin_name_fn = const char* (*)();
void mseam_set_admin_name(mseam_admin_name_fn fn);
const char* mseam_admin_name();

// Status changer: moves an object version to the named status with every check and trigger of a
// status change; 1 or 0. Default: the access checker's transition check and store (acs_set_state).
using mseam_set_status_fn = int (*)(int32_t cv, const char* status);
void mseam_set_set_status(mseam_set_status_fn fn);
int mseam_set_status(int32_t cv, const char* status);

// Event sink: one call of a repevent function. For "Queue_event" and "Report_event" the event is
// given (kind, the object with its base type, the value with its base type or the name); for
// "Dequeue_events" and "Delete_events" it is null. 1 when the call could be made. Default: the
// Tavrin function of module repevent in the executor's module set, the event passed as (integer
// kind, object marked generic, value marked generic | the name as a string | void, boolean true).
struct mseam_event_args {
    int kind;
    int object_bt;
    int32_t object;
    int value_bt;
    int32_t value;
    const char* name;
};
using mseam_event_fn = int (*)(const char* function, const mseam_event_args* event);
void mseam_set_event_sink(mseam_event_fn fn);
int mseam_event(const char* function, const mseam_event_args* event);
// The default sink, for sinks that record and pass on.
int mseam_event_tavrin(const char* function, const mseam_event_args* event);

// Scheduler: the jobs of the language's scheduler module as the builtin library reaches them
// (create a job, set its result, wait for jobs, and native monitors that run when a job ends,
// registered once and named by their index). Default: none (every call fails; bsm's rebind then
// cannot start). The builtin library installs its trampolines.
using mseam_monitor_fn = void (*)(int32_t job, dval* result, const unsigned char* data, int length);
struct mseam_scheduler_ops {
    int32_t (*register_monitor)(mseam_monitor_fn fn);  // its id above 0, or 0
    int32_t (*create_pseudo_job)();                     // the job, or 0
    int (*set_monitor)(int32_t job, int32_t monitor, const void* data, int size);
    int (*set_result)(int32_t job, dval* cell);
    int (*wait_job)(int32_t job, dval* dest);
    int (*wait_all)(const int32_t* jobs, dval* dests);  // jobs end with 0, dests parallel
};
void mseam_set_scheduler(const mseam_scheduler_ops* ops);
// The installed operations (null when none) and a number that changes with every installation, so
// that a user can tell when its registered monitors must be registered again.
const mseam_scheduler_ops* mseam_scheduler();
int mseam_scheduler_generation();

// The text of a string value, marked generic or not; null for a value of another type or none.
const char* mseam_text(const dval* cell);

// Registers the object model's workers in the database layer's seams (modify-time touch, status
// names). The program calls it at start-up.
void mseam_install();

namespace testhooks {
// Every seam back to its default, the cached administrator name forgotten.
void mseam_reset();
}  // namespace testhooks
