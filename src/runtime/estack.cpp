/*
 * Keeps pending errors as a doubly linked list of heap entries, newest at g_top, with a second
 * list of tag nodes pointing into it. A push builds its entry in new_entry, which copies the file
 * name and the texts. Printing takes the top entry, lets format_top turn its number and arguments
 * into text through the emi functions, hands that to the severity's handler and pops the entry.
 * Keyed pops, reads and prints first ask out_of_reach, which compares g_top with the key's tag
 * entry. The state is plain globals without a lock, so two threads must not call in here at once.
 */
#include "runtime/estack.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

estack_entry* g_top = nullptr;

// Ties a key to the entry that was on top when etag_add ran. The node does not own that entry;
// estack_pop drops the node before the entry is freed.
struct etag_node {
    etag_key key;
    const estack_entry* tag;  // the top when the key was made; null on an empty stack
    etag_node* older;
    etag_node* newer;
};

etag_node* g_tags = nullptr;  // newest node
// The node found by the last list search, or null. It must be a node still linked in g_tags, so
// unlink_tag clears it when that node goes.
etag_node* g_tag_cache = nullptr;
// One node of a removed tag, kept for the next: a tag is added and removed around every request
// served.
etag_node* g_spare_tag = nullptr;
uint32_t g_key_counter = 0;

// Module buffer of estack_top_message: 512 characters, or 507 and " ...", and the NUL.
const size_t kTopMessageMax = 512;
const size_t kTopMessageCut = 507;
char g_top_message[516];

void report_missing(int msg_id) {
    char text[64];
    std::snprintf(text, sizeof text, "Couldn't find message #%d in DB", msg_id);
    emi_internal(text);
}

// Goes through emi_internal, as the other reports here do, because that path does not push: a
// failure while printing adds nothing to the stack being emptied.
void report_scan_error(int severity, int msg_id) {
    char text[80];
    std::snprintf(text, sizeof text, "scan error, sev = %d, mesg_id = %d", severity, msg_id);
    emi_internal(text);
}

// Returns an unlinked entry, or null after reporting that memory ran out; the callers then drop
// the error. The texts are read up to their null end, and a copy that fails partway leaves the
// entry with the texts copied so far.
estack_entry* new_entry(int severity, const char* file, int line, int code, int msg_id,
                        va_list texts) {
    estack_entry* e = static_cast<estack_entry*>(std::malloc(sizeof(estack_entry)));
    char* file_copy = nullptr;
    // A failed file copy releases the entry and sets e to null, so both failures share the one
    // report below.
    if (e != nullptr && file != nullptr) {
        file_copy = strdup(file);
        if (file_copy == nullptr) {
            std::free(e);
            e = nullptr;
        }
    }
    if (e == nullptr) {
        emi_internal("Ran out of memory");
        return nullptr;
    }
    e->severity = severity;
    e->file = file_copy;
    e->line = line;
    e->code = code;
    e->msg_id = msg_id;
    e->args = emi_varglist(texts);
    e->older = nullptr;
    e->newer = nullptr;
    return e;
}

// Detaches the node and keeps it as the spare if that place is free, else frees it. The caller
// must not read the node afterwards.
void unlink_tag(etag_node* n) {
    if (n->newer != nullptr) n->newer->older = n->older;
    if (n->older != nullptr) n->older->newer = n->newer;
    if (g_tags == n) g_tags = n->older;
    // A removed node keeps its old key, so a cache still pointing at it would go on finding a
    // forgotten key.
    if (g_tag_cache == n) g_tag_cache = nullptr;
    if (g_spare_tag == nullptr) {
        g_spare_tag = n;
    } else {
        std::free(n);
    }
}

etag_node* find_tag(etag_key key) {
    if (key == 0) return nullptr;
    if (g_tag_cache != nullptr && g_tag_cache->key == key) return g_tag_cache;
    for (etag_node* n = g_tags; n != nullptr; n = n->older) {
        if (n->key == key) {
            g_tag_cache = n;
            return n;
        }
    }
    return nullptr;
}

// True when nothing above the key's mark is left.
bool out_of_reach(etag_key key) { return g_top == nullptr || g_top == etag_lookup(key); }

// Formats the top entry's message after setting the FILELINE position from it. Reports and
// returns null when the message is missing or cannot be formatted.
char* format_top() {
    estack_entry* e = g_top;
    // An entry without a file leaves the previous file name in place; only the line is replaced.
    if (e->file != nullptr) emi_set_file(e->file);
    *emi_cur_line_ref() = e->line;
    char* text = emi_msg_text(static_cast<uint32_t>(e->msg_id));
    if (text == nullptr) {
        report_missing(e->msg_id);
        return nullptr;
    }
    char* formatted = emi_format(text, e->args);
    std::free(text);
    if (formatted == nullptr) report_scan_error(e->severity, e->msg_id);
    return formatted;
}

// Prints and pops the top entry. Sets *mark when the key's mark is reached (nothing printed).
int print_one(etag_key key, bool* mark) {
    *mark = false;
    if (g_top == nullptr) return 0;
    if (out_of_reach(key)) {
        *mark = true;
        return 4;
    }
    estack_entry* e = g_top;
    EMI_FUNCP handler = nullptr;
    // The handler is initialised before any text is built. On failure the entry is dropped
    // unprinted, so the loop in estack_print still moves on.
    if (emi_get_handler(&handler, e->severity) != 0) {
        estack_pop(key);
        return -1;
    }
    char* formatted = format_top();
    if (formatted == nullptr) {
        // Popped in both cases: an entry that stays would be printed again forever.
        estack_pop(key);
        return -1;
    }
    int result = handler(e->severity, e->code, formatted);
    // A refused text is not lost: it goes out through emi_internal, and the entry is popped all
    // the same.
    if (result == -1) {
        char text[80];
        std::snprintf(text, sizeof text, "Can't print to severity = %d, dumping to error",
                      e->severity);
        emi_internal(text);
        emi_internal(formatted);
    }
    std::free(formatted);
    // Popping frees e, so it has to follow the last use of its severity and code.
    estack_pop(key);
    return result;
}

}  // namespace

void estack_vpush(int severity, const char* file, int line, int code, int msg_id, va_list texts) {
    estack_entry* e = new_entry(severity, file, line, code, msg_id, texts);
    if (e == nullptr) return;
    e->older = g_top;
    if (g_top != nullptr) g_top->newer = e;
    g_top = e;
}

void estack_push(int severity, const char* file, int line, int code, int msg_id, ...) {
    va_list ap;
    va_start(ap, msg_id);
    estack_vpush(severity, file, line, code, msg_id, ap);
    va_end(ap);
}

void estack_push_list(int severity, const char* file, int line, int code, int msg_id,
                      std::initializer_list<const char*> texts) {
    const char* t[6] = {};
    size_t n = 0;
    for (const char* s : texts) {
        if (n == 6) break;
        t[n++] = s;
    }
    // Unused slots are null and end the list early: with two texts, t[2] stops the reading. The
    // final nullptr ends it when all six are filled.
    estack_push(severity, file, line, code, msg_id, t[0], t[1], t[2], t[3], t[4], t[5], nullptr);
}

// With A below B and a key made when A was top, the new entry E gives A, E, B; with a key made at
// B, E becomes the new top. Either way E lies above the mark, within the key's reach.
void estack_vpush_under(etag_key key, int severity, const char* file, int line, int code,
                        int msg_id, va_list texts) {
    estack_entry* e = new_entry(severity, file, line, code, msg_id, texts);
    if (e == nullptr) return;
    if (g_top == nullptr) {
        g_top = e;
        return;
    }
    // The lookup's const is only the callers' view: the entry is ours.
    estack_entry* tag = const_cast<estack_entry*>(etag_lookup(key));
    if (tag != nullptr) {
        e->older = tag;
        // tag->newer has to be read here, before it is overwritten with e below.
        e->newer = tag->newer;
        if (tag->newer != nullptr)
            tag->newer->older = e;
        else
            g_top = e;
        tag->newer = e;
        return;
    }
    // Without a tag entry the mark counts as lying under the whole stack, so directly above it
    // means the very bottom.
    estack_entry* bottom = g_top;
    while (bottom->older != nullptr) bottom = bottom->older;
    e->newer = bottom;
    bottom->older = e;
}

void estack_push_under(etag_key key, int severity, const char* file, int line, int code,
                       int msg_id, ...) {
    va_list ap;
    va_start(ap, msg_id);
    estack_vpush_under(key, severity, file, line, code, msg_id, ap);
    va_end(ap);
}

int estack_pop(etag_key key) {
    if (out_of_reach(key)) return 0;
    estack_entry* e = g_top;
    emi_arglist_free(e->args);
    std::free(e->file);
    // Must come before the entry is freed: a later entry could get the same address, and a stale
    // key would then take it for its mark.
    etag_remove_tag(e);
    g_top = e->older;
    if (g_top != nullptr) g_top->newer = nullptr;
    int id = e->msg_id;
    std::free(e);
    return id;
}

void estack_clear(etag_key key) {
    while (estack_pop(key) != 0) {
    }
}

const estack_entry* estack_top() { return g_top; }

int estack_top_id(etag_key key) { return out_of_reach(key) ? 0 : g_top->msg_id; }

// 5 is one past the highest severity; 0 could not mean "nothing" because it is a real severity.
int estack_top_severity(etag_key key) { return out_of_reach(key) ? 5 : g_top->severity; }

int estack_is_empty(etag_key key) { return out_of_reach(key) ? 1 : 0; }

// Each pass pops one entry or stops at the mark. A failure sticks: handler results 0, -1, 0 give
// -1, while 0, 0, 2 give 2.
int estack_print(etag_key key) {
    int result = 0;
    bool failed = false;
    while (g_top != nullptr) {
        bool mark = false;
        int r = print_one(key, &mark);
        if (mark) break;
        if (r == -1) failed = true;
        result = failed ? -1 : r;
    }
    return result;
}

const char* estack_top_message(etag_key key) {
    if (out_of_reach(key)) {
        g_top_message[0] = '\0';
        return g_top_message;
    }
    char* formatted = format_top();
    if (formatted == nullptr) {
        g_top_message[0] = '\0';
        return g_top_message;
    }
    size_t len = std::strlen(formatted);
    // A text of 512 characters is kept whole and takes 513 of the 516 bytes. One of 600 becomes
    // 507 characters plus " ...", 511 in all.
    if (len <= kTopMessageMax) {
        std::memcpy(g_top_message, formatted, len + 1);
    } else {
        std::memcpy(g_top_message, formatted, kTopMessageCut);
        std::memcpy(g_top_message + kTopMessageCut, " ...", 5);
    }
    std::free(formatted);
    return g_top_message;
}

char** estack_format_message(char** slot, size_t size, int msg_id, ...) {
    char* text = emi_msg_text(static_cast<uint32_t>(msg_id));
    if (text == nullptr) {
        report_missing(msg_id);
        return nullptr;
    }
    va_list ap;
    va_start(ap, msg_id);
    emi_arg* args = emi_varglist(ap);
    va_end(ap);
    char* formatted = emi_format(text, args);
    emi_arglist_free(args);
    std::free(text);
    if (formatted == nullptr) return nullptr;
    // Here the malloc'd text itself passes to the caller, so it is not freed.
    if (*slot == nullptr) {
        *slot = formatted;
        return slot;
    }
    size_t len = std::strlen(formatted);
    // With size 10, a text of 9 characters is copied with its NUL; one of 10 or more gives its
    // first 10 and a NUL at index 10.
    if (len < size) {
        std::memcpy(*slot, formatted, len + 1);
    } else {
        std::memcpy(*slot, formatted, size);
        (*slot)[size] = '\0';
    }
    std::free(formatted);
    return slot;
}

std::optional<std::string> estack_format_message(int msg_id,
                                                 std::initializer_list<const char*> texts) {
    char* text = emi_msg_text(static_cast<uint32_t>(msg_id));
    if (text == nullptr) {
        report_missing(msg_id);
        return std::nullopt;
    }
    emi_arg* head = nullptr;
    // Points at the link to fill next, so the first node needs no special case.
    emi_arg** tail = &head;
    for (const char* t : texts) {
        if (t == nullptr) break;
        emi_arg* node = static_cast<emi_arg*>(std::malloc(sizeof(emi_arg)));
        char* copy = node != nullptr ? strdup(t) : nullptr;
        // Out of memory only shortens the list; placeholders past its end come out as "<ARG
        // TOOBIG>".
        if (copy == nullptr) {
            std::free(node);
            break;
        }
        node->text = copy;
        node->next = nullptr;
        *tail = node;
        tail = &node->next;
    }
    char* formatted = emi_format(text, head);
    emi_arglist_free(head);
    std::free(text);
    if (formatted == nullptr) return std::nullopt;
    std::string out = formatted;
    std::free(formatted);
    return out;
}

etag_key etag_add() {
    etag_node* n = g_spare_tag;
    g_spare_tag = nullptr;
    if (n == nullptr) n = static_cast<etag_node*>(std::malloc(sizeof(etag_node)));
    // The 0 returned here is the key that marks nothing, so a caller that carries on with it has
    // the whole stack in reach.
    if (n == nullptr) {
        emi_print_fatal("Ran out of memory");
        return 0;
    }
    // Keys count up from 1; 0 marks nothing, so a wrapped counter skips it.
    g_key_counter += 1u;
    if (g_key_counter == 0) g_key_counter = 1;
    n->key = static_cast<etag_key>(g_key_counter);
    n->tag = g_top;
    n->older = g_tags;
    n->newer = nullptr;
    if (g_tags != nullptr) g_tags->newer = n;
    g_tags = n;
    return n->key;
}

int etag_is_current(etag_key key) {
    if (key == 0) return 0;
    return etag_lookup(key) == g_top ? 1 : 0;
}

// Null has several meanings here: key 0, a forgotten key, or a mark on an empty stack.
// out_of_reach treats them alike.
const estack_entry* etag_lookup(etag_key key) {
    etag_node* n = find_tag(key);
    return n != nullptr ? n->tag : nullptr;
}

void etag_remove_key(etag_key key) {
    etag_node* n = find_tag(key);
    if (n != nullptr) unlink_tag(n);
}

void etag_remove_tag(const estack_entry* entry) {
    etag_node* n = g_tags;
    while (n != nullptr) {
        // Saved first, because unlink_tag may free the node.
        etag_node* older = n->older;
        if (n->tag == entry) unlink_tag(n);
        n = older;
    }
}

namespace testhooks {

// Frees the entries directly, without estack_pop; the tag nodes left over are then unlinked
// without following their tag pointers.
void estack_reset() {
    while (g_top != nullptr) {
        estack_entry* e = g_top;
        g_top = e->older;
        emi_arglist_free(e->args);
        std::free(e->file);
        std::free(e);
    }
    while (g_tags != nullptr) unlink_tag(g_tags);
    // Has to follow the unlinking, which may itself have filled the spare.
    std::free(g_spare_tag);
    g_spare_tag = nullptr;
    g_tag_cache = nullptr;
    g_key_counter = 0;
    g_top_message[0] = '\0';
}

}  // namespace testhooks
