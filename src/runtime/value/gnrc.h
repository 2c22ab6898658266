// Generic values: the generic slots of the value dispatchers (copy, assign, free, text form) and
// the generic cast. A generic cell is an ordinary cell carrying the generic mark; its base-type
// byte, flags, owner and payload are those of the value it holds.
#pragma once

#include "runtime/mtx.h"
#include "runtime/value/dval.h"

int gnrc_copy_dval(MTXID mtx, const dval* src, dval* dst);
int gnrc_assign_dval(dval* dst, dval* src, int copy);
int gnrc_free_dval(dval* cell);
// The generic cast: the source itself (unmarked), a temporary copy, or none (5001, or no message
// for an empty source). A failed cast leaves the source marked.
dval* gnrc_convert(MTXID mtx, dval* src, const dval* target, int copy);
