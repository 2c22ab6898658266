// The reply queue: a record per awaited reply (its address and id), a reply kept only when awaited
// and from the awaited peer, several replies to one id chained newest first, and the input budget a
// kept reply holds until it is taken.
#include "rfc/rfcio_impl.h"

#include <cstring>

#include "rfc/rfcinit.h"
#include "rfc/rfcpeer.h"
#include "runtime/estack.h"

using namespace rfc_io;

namespace {

struct reply_rec {
    std::string address;
    long id = 0;
    bool has = false;
    rfc_bytes reply;  // the message as it came, and one NUL
    int body_at = -1;  // where the reply's body lies in it, when known
    int body_length = -1;
    int64_t reserved = 0;  // input budget the reply holds
    std::unique_ptr<reply_rec> further;
    // The connection (number and serial) whose peer was found to be `address`: a reply over it
    // needs no comparison of the two (a connection's peer stays what it was while its serial does).
    int via = 0;
    uint64_t via_serial = 0;
};

// Gives back the input budget a record and its chain hold.
void release_reply_input(reply_rec& r) {
    for (reply_rec* p = &r; p != nullptr; p = p->further.get()) {
        if (p->reserved > 0) rfc_input_release(p->reserved);
        p->reserved = 0;
    }
}
std::list<reply_rec> g_replies;  // newest first
// Records done with, kept for the next calls with their room (every call makes one).
std::list<reply_rec> g_spare_replies;
constexpr size_t kSpareReplies = 16;

// Unlinks a record; it becomes a spare when there is room for one.
void drop_reply(std::list<reply_rec>::iterator it) {
    release_reply_input(*it);
    if (g_spare_replies.size() >= kSpareReplies || it->reply.capacity() > kRfcSpareKeep) {
        g_replies.erase(it);
        return;
    }
    it->further.reset();
    it->reply.clear();
    it->has = false;
    g_spare_replies.splice(g_spare_replies.begin(), g_replies, it);
}

reply_rec* find_reply(long id) {
    for (reply_rec& r : g_replies) {
        if (r.id == id) return &r;
    }
    return nullptr;
}

}  // namespace

namespace rfc_io {

// True when a call waits for a reply over this connection (its input is then read whatever the
// budget or its output says: holding it back could leave that call waiting for ever).
bool awaited(int number) {
    for (const reply_rec& r : g_replies) {
        if (!r.has && !r.address.empty() && rfc_conn_find(r.address.c_str()) == number) return true;
    }
    return false;
}

}  // namespace rfc_io

int rfc_allow_replies(const char* address, long id) {
    if (g_spare_replies.empty()) {
        g_replies.emplace_front();
    } else {
        g_replies.splice(g_replies.begin(), g_spare_replies, g_spare_replies.begin());
    }
    reply_rec& r = g_replies.front();
    // A spare record mostly held the same address already (calls go to the same peers).
    const char* a = address != nullptr ? address : "";
    if (std::strcmp(r.address.c_str(), a) != 0) {
        r.address.assign(a);
        r.via = 0;
    }
    r.id = id;
    r.has = false;
    r.reply.clear();
    r.reserved = 0;
    r.further.reset();
    // The connection the reply comes over is read from now on whatever its budget or output say
    // (only a paused connection has anything to undo).
    const int number =
        rfc_detail::g_paused > 0 && address != nullptr && *address != '\0' ? rfc_conn_find(address) : 0;
    rfc_conn* c = rfc_conn_at(number);
    if (c != nullptr && !c->peer.empty()) {
        if (c->budget_wait) rfc_input_reserve(number, c->want_reserve, true);
        if (c->held_out) {
            c->held_out = false;
            rfc_conn_update_pause(number);
        }
    }
    return 1;
}

namespace {

// The record a reply to `id` from `sender` goes into (the older replies pushed down its chain), or
// null when nobody awaits it from there or too many are queued.
reply_rec* reply_slot(long id, const char* sender, int number = 0, const rfc_udp_source* from = nullptr) {
    reply_rec* r = find_reply(id);
    if (r == nullptr) return nullptr;  // nobody awaits it
    const rfc_conn* c = number != 0 ? rfc_conn_at(number) : nullptr;
    if (!r->address.empty() && (c == nullptr || c->serial == 0 || r->via != number || r->via_serial != c->serial)) {
        if (!rfc_peer_answers_as(r->address.c_str(), sender, number, from)) {
            rfc_trace(" dropped reply %ld from %s, awaited from %s\n", id, sender, r->address.c_str());
            return nullptr;
        }
        if (c != nullptr && c->peer.c_str() == sender) {
            r->via = number;
            r->via_serial = c->serial;
        }
    }
    if (r->has && rfc_count_replies(sender, id) >= kMaxQueued) {
        rfc_trace(" dropped reply %ld from %s: %d are queued\n", id, sender, kMaxQueued);
        return nullptr;
    }
    if (r->has) {
        auto older = std::make_unique<reply_rec>();
        older->address = r->address;
        older->id = id;
        older->has = true;
        older->reply.swap(r->reply);
        older->body_at = r->body_at;
        older->body_length = r->body_length;
        older->reserved = r->reserved;
        r->reserved = 0;
        older->further = std::move(r->further);
        r->further = std::move(older);
    }
    return r;
}

// Completes a record that has just received its reply's bytes.
void reply_saved(reply_rec* r, int length, int body_at, int body_length) {
    // The message's input budget stays with the kept reply.
    if (g_handling != nullptr) {
        r->reserved = g_handling->bytes;
        g_handling->bytes = 0;
    }
    const bool known = body_at >= 0 && body_length >= 0 && static_cast<int64_t>(body_at) + body_length < length;
    r->body_at = known ? body_at : -1;
    r->body_length = known ? body_length : -1;
    r->has = true;
}

}  // namespace

namespace rfc_io {

// rfc_save_reply for a message the reader holds (its bytes and one NUL): the awaited record takes
// the buffer over, and `message` gets the record's old room.
void save_reply_taking(long id, const char* sender, rfc_bytes& message, int body_at, int body_length, int number,
                       const rfc_udp_source* from) {
    reply_rec* r = reply_slot(id, sender, number, from);
    if (r == nullptr) return;
    r->reply.swap(message);
    message.clear();
    reply_saved(r, static_cast<int>(r->reply.size()) - 1, body_at, body_length);
}

}  // namespace rfc_io

namespace {

// Takes the newest reply to an id (its bytes and one NUL) by handing its buffer to `give`.
template <class Give>
int take_reply(long id, int* body_at, int* body_length, Give give) {
    for (auto it = g_replies.begin(); it != g_replies.end(); ++it) {
        if (it->id != id) continue;
        if (!it->has) return 0;
        give(it->reply);
        // Taken: its bytes are the caller's now.
        if (it->reserved > 0) rfc_input_release(it->reserved);
        it->reserved = 0;
        if (body_at != nullptr) *body_at = it->body_at;
        if (body_length != nullptr) *body_length = it->body_length;
        if (it->further != nullptr) {
            std::unique_ptr<reply_rec> next = std::move(it->further);
            it->reply.swap(next->reply);
            it->body_at = next->body_at;
            it->body_length = next->body_length;
            it->reserved = next->reserved;
            next->reserved = 0;
            it->has = next->has;
            it->further = std::move(next->further);
        } else {
            drop_reply(it);
        }
        return 1;
    }
    return 0;
}

}  // namespace

int rfc_save_reply(long id, const char* sender, const char* message, int length, int body_at, int body_length) {
    reply_rec* r = reply_slot(id, sender);
    if (r == nullptr) return 1;
    r->reply.clear();
    append_bytes(r->reply, message, static_cast<size_t>(length));
    r->reply.push_back('\0');
    reply_saved(r, length, body_at, body_length);
    return 1;
}

int rfc_count_replies(const char* /*address*/, long id) {
    const reply_rec* r = find_reply(id);
    int n = 0;
    for (; r != nullptr && r->has; r = r->further.get()) ++n;
    return n;
}

int rfc_take_reply(const char* /*address*/, long id, std::string* reply, int* body_at, int* body_length) {
    return take_reply(id, body_at, body_length,
                      [&](rfc_bytes& kept) { reply->assign(kept.data(), kept.size() - 1); });
}

int rfc_take_reply(long id, rfc_bytes* reply, int* body_at, int* body_length) {
    return take_reply(id, body_at, body_length, [&](rfc_bytes& kept) { reply->swap(kept); });
}

int rfc_take_last_reply(long id, rfc_bytes* reply, int* body_at, int* body_length) {
    for (auto it = g_replies.begin(); it != g_replies.end(); ++it) {
        if (it->id != id) continue;
        int taken = 0;
        if (it->has) {
            reply->swap(it->reply);
            *body_at = it->body_at;
            *body_length = it->body_length;
            taken = 1;
        }
        // The record goes, with the older replies and the input budget they hold.
        drop_reply(it);
        return taken;
    }
    return 0;
}

int rfc_delete_replies(const char* /*address*/, long id) {
    for (auto it = g_replies.begin(); it != g_replies.end(); ++it) {
        if (it->id == id) {
            drop_reply(it);
            break;
        }
    }
    return 1;
}

namespace rfc_io {

void reset_replies() {
    g_replies.clear();
    g_spare_replies.clear();
}

}  // namespace rfc_io
