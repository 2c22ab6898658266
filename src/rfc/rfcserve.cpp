// Dispatching a whole message: a reply to the reply queue, a request to the request handler with
// the caller's identity (answered unless its id is 0), a ping dropped; requests kept while an
// operation holds them and served once it has ended; the nesting bound of one peer's requests.
#include "rfc/rfcio_impl.h"

#include <cstring>
#include <exception>
#include <stdexcept>

#include "rfc/rfc.h"
#include "rfc/rfcident.h"
#include "rfc/rfcinit.h"
#include "rfc/rfcpeer.h"
#include "runtime/estack.h"

using namespace rfc_io;

namespace rfc_detail {
size_t g_held_count = 0;
}  // namespace rfc_detail

namespace rfc_io {

unsigned g_served = 0;  // requests served: a handler may have read other sockets meanwhile

}  // namespace rfc_io

namespace {

const char kSrc[] = "src/rfc/rfcserve.cpp";

int g_serving = 0;
// Requests being served now, nested ones included: a wait inside one of them is a wait inside a
// request.
int g_depth = 0;
rfc_session_hooks g_session;

// Requests kept while the gate holds them: the message as it came (and a NUL), its connection and
// sender.
struct held_request {
    int number;
    std::string sender;
    rfc_bytes message;
    int64_t reserved;  // input budget it holds
};
rfc_request_gate_fn g_gate = nullptr;
std::deque<held_request> g_held;

rfc_scratch<std::string>::pool g_senders;  // its sender

// A request that came (its sender's address a text that lasts while it is served, the message it
// came in, and, when its fields were cut apart in place, the parse that cut them): served now,
// kept while an operation holds requests, or refused past the nesting bound. 1 (a failed request is
// the requester's problem, not the loop's).
[[gnu::always_inline]] inline int take_request(int number, const std::string& sender, long id, char* body,
                                               int body_length, rfc_bytes& message, const rfc_msg* cut) {
    const void* mark = estack_top();
    if (rfc_requests_held()) {
        // Kept as it came, to be served once the operation that holds requests has ended.
        if (cut != nullptr) rfc_unparse_msg(*cut);
        if (g_held.size() >= static_cast<size_t>(RFC_HELD_MAX)) {
            estack_push(2, kSrc, __LINE__, 0, RFC_E_REMOTE,
                        "a request came while the engine waits inside a transaction and too many wait "
                        "already: refused",
                        nullptr);
            if (id != 0 && !rfc_send_reply(sender.c_str(), nullptr, 0, id))
                estack_push(2, kSrc, __LINE__, 0, RFC_E_SEND_MSG, nullptr);
            rfc_conn* c = rfc_conn_at(number);
            rfc_print_errors(c != nullptr ? c->lines : rfc_global_limit(), mark);
            return 1;
        }
        rfc_trace(" request from %s held while the engine waits inside a transaction\n", sender.c_str());
        g_held.push_back(held_request{number, sender, std::move(message), 0});
        rfc_detail::g_held_count = g_held.size();
        // Its input budget stays with it until it is served.
        if (g_handling != nullptr) {
            g_held.back().reserved = g_handling->bytes;
            g_handling->bytes = 0;
        }
        return 1;
    }
    rfc_conn* conn = number != 0 ? rfc_conn_at(number) : nullptr;
    if (conn != nullptr && conn->serving >= kMaxNested) {
        // One peer's requests nest only so deep (each waits for something, and the waits stack
        // up): the rest of the depth is the other peers'. It is answered as a failed call.
        if (rfc_ratelimit_allow(conn->lines)) {
            rfc_print_always("[%s] requests of %s nested %d deep: one refused\n", rfc_get_own_address(),
                             sender.c_str(), kMaxNested);
        }
        if (id != 0 && !rfc_send_reply(sender.c_str(), nullptr, 0, id)) {
            while (estack_top() != nullptr && estack_top() != mark) estack_pop();
        }
        return 1;
    }
    const uint64_t serial = conn != nullptr ? conn->serial : 0;
    if (conn != nullptr) ++conn->serving;
    const int saved = g_serving;
    g_serving = number;
    int ok;
    {
        at_exit back{[&] {
            g_serving = saved;
            rfc_conn* now = number != 0 ? rfc_conn_at(number) : nullptr;
            if (now != nullptr && now->serial == serial && serial != 0) --now->serving;
        }};
        ok = rfc_serve_request(id, sender.c_str(), body, body_length);
    }
    if (!ok) {
        // One failed request is the requester's problem, not the loop's.
        rfc_conn* now = number != 0 ? rfc_conn_at(number) : nullptr;
        rfc_print_errors(now != nullptr && now->peer == sender ? now->lines : rfc_global_limit(), mark);
    }
    return 1;
}

}  // namespace

int recv_msg(int number, rfc_bytes& message, int* bad, const rfc_udp_source* from) {
    if (bad != nullptr) *bad = 0;
    const int length = static_cast<int>(message.size()) - 1;
    rfc_conn* c = rfc_conn_at(number);
    if (c != nullptr && !c->peer.empty() && length >= RFC_PREAMBLE_SIZE) {
        // Over a connection, in the layer's own form (the common case): the fields are used where
        // they lie, and the terminator is written as the parse writes it.
        own_fields f;
        char* const data = message.data();
        char* const end = data + length;
        if (scan_own_msg(data, end, f)) {
            end[-1] = '\0';
            if (f.kind == RFC_KIND_PING) return 1;  // no sign of a working peer
            // A request or a reply came over it.
            c->talked = true;
            char* const body = f.semi + 1;
            const int body_length = static_cast<int>(end - body) - 1;
            if (f.kind == RFC_KIND_REPLY) {
                // Kept at once, as it came, under the connection's address: nothing runs meanwhile
                // that could change the record.
                save_reply_taking(f.id, c->peer.c_str(), message, static_cast<int>(body - data), body_length,
                                  number);
                return 1;
            }
            rfc_scratch<std::string> held(g_senders);
            std::string& sender = *held;
            sender = c->peer;
            return take_request(number, sender, f.id, body, body_length, message, nullptr);
        }
    }
    rfc_msg m;
    if (!rfc_parse_msg(message.data(), length, &m)) {
        if (bad != nullptr) *bad = 1;
        estack_push(2, kSrc, __LINE__, 0, RFC_E_PARSE, nullptr);
        return 1;
    }
    if (m.kind == RFC_KIND_REPLY && number != 0 && c != nullptr && !c->peer.empty()) {
        // A reply over a connection is kept at once, under the connection's address: nothing runs
        // meanwhile that could change the record.
        c->talked = true;
        rfc_unparse_msg(m);  // the reply is kept as it came, with where its body lies
        save_reply_taking(m.id, c->peer.c_str(), message, static_cast<int>(m.body - message.data()),
                          m.body_length, number);
        return 1;
    }
    rfc_scratch<std::string> held(g_senders);
    std::string& sender = *held;
    if (number != 0 && c != nullptr && !c->peer.empty()) {
        // A request or a reply came over it (a ping is no sign of a working peer).
        if (m.kind != RFC_KIND_PING) c->talked = true;
        sender = c->peer;
    } else {
        sender = m.sender;
        if (from != nullptr) {
            if (!rfc_peer_sent_as(m.sender, from->ip, from->port)) {
                rfc_trace(" dropped udp message whose sender %s is not its source %s:%d\n", m.sender,
                          host_ip4_text(from->ip).c_str(), from->port);
                return 1;
            }
            addrtbl_put(sender, udp_dest{from->ip, from->port});
        }
    }
    rfc_ratelimit& lines = c != nullptr ? c->lines : rfc_global_limit();
    const void* mark = estack_top();
    switch (m.kind) {
    case RFC_KIND_REPLY:
        rfc_unparse_msg(m);  // the reply is kept as it came, with where its body lies
        save_reply_taking(m.id, sender.c_str(), message, static_cast<int>(m.body - message.data()), m.body_length, 0,
                          from);
        return 1;
    case RFC_KIND_REQUEST:
        if (m.tag[0] != 'r' || m.tag[1] != 'f' || m.tag[2] != 'c' || m.tag[3] != '\0') {  // not "rfc"
            estack_push(2, kSrc, __LINE__, 0, RFC_E_RECV_MSG, rfc_quote(m.tag, static_cast<int>(std::strlen(m.tag))),
                        nullptr);
            estack_push(2, kSrc, __LINE__, 0, RFC_E_RECV_MSG, rfc_quote(m.body, m.body_length), nullptr);
            if (m.id != 0 && !rfc_send_reply(sender.c_str(), nullptr, 0, m.id)) {
                estack_push(2, kSrc, __LINE__, 0, RFC_E_SEND_MSG, nullptr);
            }
            rfc_print_errors(number != 0 && rfc_conn_at(number) != nullptr ? rfc_conn_at(number)->lines : lines, mark);
            return 1;
        }
        return take_request(number, sender, m.id, m.body, m.body_length, message, &m);
    default:
        return 1;  // a ping
    }
}

int rfc_serve_request(long id, const char* sender, char* body, int body_length) {
    ++g_served;
    const uint64_t session_mark = g_session.begins != nullptr ? g_session.begins() : 0;
    // The sender is the reader's own text of this message: it holds while the request is served.
    const char* const to = sender;
    rfc_identity_saved saved;
    rfc_identity_save(&saved);
    const MTXID ctx = rfc_context();
    char* reply = nullptr;
    int reply_length = 0;
    bool ctx_reply = true;  // the reply is a block of ctx (not the lent room)
    const rfc_request_handler_fn handler = rfc_get_request_handler();
    int ok = 0;
    // A short reply may be written into the layer's room (sent before anything else can be served,
    // so one room serves every request, nested ones included); any other is a block of ctx.
    size_t room_size = 0;
    const char* room = nullptr;
    {
        // The caller's identity and the reply room are the request's while its handler runs, and
        // are put back however the handler ends.
        const bool lent = rfc_lend_reply_room(true);
        room = rfc_reply_room(&room_size);
        ++g_depth;
        at_exit back{[&] {
            --g_depth;
            rfc_lend_reply_room(lent);
            rfc_identity_restore(&saved);
        }};
        rfc_lend_caller_addr(to, std::strlen(to));
        if (handler == nullptr) {
            estack_push(2, kSrc, __LINE__, 0, RFC_E_REMOTE, "no request handler", nullptr);
        } else {
            try {
                ok = handler(ctx, body, body_length, &reply, &reply_length);
            } catch (const std::exception& e) {
                // A handler that throws fails its request, as one that returns 0 does.
                const std::string text = std::string("request handler failed: ") + e.what();
                estack_push(2, kSrc, __LINE__, 0, RFC_E_REMOTE, text.c_str(), nullptr);
                ok = 0;
            } catch (...) {
                estack_push(2, kSrc, __LINE__, 0, RFC_E_REMOTE, "request handler failed", nullptr);
                ok = 0;
            }
        }
        // What a failed call left open is ended before its answer goes: the caller, and the next
        // request, find the session clean.
        if (!ok && g_session.failed != nullptr) g_session.failed(session_mark);
    }
    if (reply == room) ctx_reply = false;
    if (!ok && reply != nullptr) {
        if (ctx_reply) mtx_free(ctx, reply);
        reply = nullptr;
    }
    if (reply == nullptr || reply_length < 0) reply_length = 0;
    int result = 1;
    if (id != 0 && !rfc_send_reply(to, reply, reply_length, id)) {
        // A reply too long for a datagram still answers, empty (as a failed call's): the caller
        // would otherwise wait for it in vain.
        if (estack_top_id(0) == RFC_E_UDP_TOO_LONG) rfc_send_reply(to, nullptr, 0, id);
        estack_push(2, kSrc, __LINE__, 0, RFC_E_SEND_MSG, nullptr);
        result = 0;
    }
    if (reply != nullptr && ctx_reply) mtx_free(ctx, reply);
    if (!ok) {
        estack_push(2, kSrc, __LINE__, 0, RFC_E_REMOTE_FAILED, nullptr);
        return 0;
    }
    return result;
}

void rfc_set_request_gate(rfc_request_gate_fn gate) { g_gate = gate; }

void rfc_set_session_hooks(const rfc_session_hooks& hooks) { g_session = hooks; }

int rfc_requests_held() {
    // A request that waits inside a transaction holds the others; between requests (a transaction a
    // client keeps open across its calls) they are served.
    if (g_depth > 0 && g_session.in_transaction != nullptr && g_session.in_transaction() != 0) return 1;
    return g_gate != nullptr && g_gate() != 0 ? 1 : 0;
}

int rfc_held_count() { return static_cast<int>(g_held.size()); }

int rfc_serve_held() {
    // A request served here may itself make an operation hold requests again: the gate is asked
    // before each.
    while (!g_held.empty() && !rfc_requests_held()) {
        held_request r = std::move(g_held.front());
        g_held.pop_front();
        rfc_detail::g_held_count = g_held.size();
        handled_input input;  // its budget goes back once it has been served
        input.bytes = r.reserved;
        rfc_msg m;
        const void* mark = estack_top();
        if (!rfc_parse_msg(r.message.data(), static_cast<int>(r.message.size()) - 1, &m)) {
            rfc_print_errors(rfc_global_limit(), mark);
            continue;
        }
        // Its connection, while it still joins the same peer.
        const rfc_conn* c = r.number != 0 ? rfc_conn_at(r.number) : nullptr;
        const int saved = g_serving;
        g_serving = c != nullptr && c->peer == r.sender ? r.number : 0;
        int ok;
        {
            at_exit back{[&] { g_serving = saved; }};
            ok = rfc_serve_request(m.id, r.sender.c_str(), m.body, m.body_length);
        }
        if (!ok) rfc_print_errors(rfc_global_limit(), mark);
    }
    return 1;
}

int rfc_serving_conn() { return g_serving; }

rfc_ratelimit& rfc_serving_limit() {
    rfc_conn* c = rfc_conn_at(g_serving);
    return c != nullptr && !c->peer.empty() ? c->lines : rfc_global_limit();
}

namespace rfc_io {

void reset_serve() {
    g_serving = 0;
    g_served = 0;
    g_gate = nullptr;
    g_held.clear();
    rfc_detail::g_held_count = 0;
}

}  // namespace rfc_io

namespace testhooks {
void rfcio_reset() {
    rfc_io::reset_input();
    rfc_io::reset_output();
    rfc_io::reset_serve();
    rfc_io::reset_handshake();
    rfc_io::reset_replies();
    testhooks::rfcpeer_reset();
}
}  // namespace testhooks
