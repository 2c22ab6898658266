// The native side of the job scheduler, which is a Tavrin module ("scheduler") outside the engine:
// trampolines that call its functions by name, and the builtin it calls back when a job ends.
//
// A job monitor is a binary value of 4 + n bytes: a monitor id, then n bytes of data for it. The id
// indexes the table of native monitors registered here, so a monitor value made or changed by
// Tavrin code can name only a registered monitor, never an address. The copy monitor's data is a
// 4-byte destination handle from a table of the cells that the waiting trampolines fill.
#pragma once

#include <cstdint>

#include "runtime/value/dval.h"

// A native monitor: the job, its result cell, and the data after the id.
using sched_monitor_fn = void (*)(int32_t job, dval* result, const unsigned char* data, int length);

// The monitor that copies the result cell to the destination its data names.
inline constexpr int32_t SCHED_COPY_MONITOR = 1;

// Registers a monitor: its id (above 0), or 0 when the table is full.
int32_t sched_register_monitor(sched_monitor_fn fn);

// Each opens a memory context of its own for the call and destroys it afterwards.
// "create_pseudo_job": the job id, or 0.
int32_t sched_create_pseudo_job();
// "set_monitor" with ([job], "C", the monitor binary of the id and the data); 1 or 0.
int sched_set_monitor(int32_t job, int32_t monitor, const void* data, int size);
// "set_result" with (job, the cell as a generic value); the cell's generic mark is restored
// afterwards. 1 or 0.
int sched_set_result(int32_t job, dval* cell);
// Sets the copy monitor of the job to `dest`, then "wait_all" with [job]; 1 or 0. The result cell's
// words are copied to `dest` when the scheduler reports the job's end.
int sched_wait_job(int32_t job, dval* dest);
// The same for a zero-ended list of jobs and their destination cells, in order.
int sched_wait_all(const int32_t* jobs, dval* dests);

// Called by the scheduler when a job ends: runs the native monitor that the monitor value names.
// A monitor that is no binary, is shorter than its id, or names no registered monitor does nothing.
void Tavlib_C_job_monitor(int32_t job, dval* result, dval* monitor);

namespace testhooks {
// Forgets the registered monitors (the copy monitor stays) and the destinations.
void tavlib_sched_reset();
}
