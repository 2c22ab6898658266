// The event loop of the remote-call layer (see rfcwait.h).

#include "rfc/rfcwait.h"

#include <ctime>

#include <poll.h>

#include "rfc/rfc.h"
#include "runtime/estack.h"

namespace {

const char kSrc[] = "src/tav/rfc";

constexpr int kMsgText = 4301;

int g_poll_while_waiting = 0;
unsigned (*g_call_counter)() = nullptr;

void pause_ms(int ms) { ::poll(nullptr, 0, ms); }

}  // namespace

int rfc_wait(const char* address, int id, int timeout) {
    if (timeout < RFC_WAIT_ANY_TAVRIN) {
        estack_push(2, kSrc, __LINE__, 0, kMsgText, "rfc_wait: time-out below -2", nullptr);
        return 0;
    }
    // No socket is watched yet, so no reply can arrive here and no socket is ever ready.
    (void)address;
    const bool reply_arrived = false;
    (void)id;

    const time_t start = std::time(nullptr);
    time_t now = start;
    if (address == nullptr && id == 0 && timeout == 0 && rfc_timeout_set()) rfc_set_last_activity(now);
    const unsigned calls = g_call_counter != nullptr ? g_call_counter() : 0;
    const auto calls_changed = [&] {
        return timeout == RFC_WAIT_ANY_TAVRIN && g_call_counter != nullptr && g_call_counter() != calls;
    };

    for (;;) {
        if (timeout > 0 && now - start >= timeout) break;
        if (calls_changed()) break;
        if (rfc_poll_hook_fn hook = rfc_get_poll_hook()) hook();
        if (calls_changed()) break;
        const int ms = timeout == -1 ? 0 : timeout == RFC_WAIT_ANY_TAVRIN ? 10 : 1000;
        if (ms > 0) pause_ms(ms);
        if (timeout == -1) break;  // a pass with nothing ready ends a polling wait
        now = std::time(nullptr);
        if (timeout == RFC_WAIT_ANY_TAVRIN && now - start > 10) break;
    }
    if (reply_arrived) return 1;
    if (timeout < 1) return 0;
    return now - start >= timeout ? 1 : 0;
}

int rfc_poll_while_waiting() { return g_poll_while_waiting; }
void rfc_set_poll_while_waiting(int flag) { g_poll_while_waiting = flag; }
void rfc_set_call_counter(unsigned (*counter)()) { g_call_counter = counter; }

namespace testhooks {
void rfcwait_reset() {
    g_poll_while_waiting = 0;
    g_call_counter = nullptr;
}
}  // namespace testhooks
