// The input budget: the bytes that readers may hold for messages larger than RFC_FREE_INPUT, in all
// and per connection (a message over the per-connection limit is refused).
//
// A connection whose message needs more than is free waits, unread, in a queue, and is given the
// bytes as soon as they are free: in the order the waiters asked, one whose need fits passing one
// whose need does not, except a waiter that has waited longer than a moment, which nobody passes
// any more. The budget granted and queued for the connections one peer IP made is bounded (the
// larger of a quarter of the budget and the per-connection limit); its further connections wait
// outside the queue and join its tail when their IP's share allows.
//
// A granted reservation is judged, while others wait, by its rate: after a short grace its bytes
// must keep to the pace that completes the message within its allowance (a minute and a second
// per MiB) from its grant; a slower one, and one not complete within its allowance, is closed with
// its connection. A message whose bytes wait unread in its socket is not blamed for them.
#pragma once

#include <cstdint>

void rfc_set_input_limits(int64_t total, int64_t per_connection);
int64_t rfc_input_limit();
int64_t rfc_conn_input_limit();
// What one peer IP may hold and have queued.
int64_t rfc_ip_input_limit();
int64_t rfc_input_held();
// Reserves `need` bytes of the budget for the message a connection reads: 1, or 0 when it must
// wait (the connection is then not read until the bytes are granted). `exempt`: taken even when
// short (a reply a call awaits).
int rfc_input_reserve(int number, int64_t need, bool exempt);
// Gives bytes back (0 too: a waiter's connection went); waiting connections take what is free.
void rfc_input_release(int64_t bytes);
// Connections waiting for the budget, in the queue or outside it.
int rfc_input_waiters();
// Closes, while others wait, the connections whose reserved message is too slow or too late.
void rfc_budget_sweep(int64_t now_ms);
// Back to the default limits, nothing held, nobody waiting.
void rfc_budget_reset();
