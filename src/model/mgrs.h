// Transactions and events of the object model.
//
// Every mutating operation of the managers runs in a (nested) database transaction and tells the
// rest of the repository what it changed through events, handled by the Tavrin module repevent
// outside the engine. Events queued inside a transaction (repevent Queue_event) wait for the
// outcome of the outermost level: its commit delivers them (Dequeue_events), the cancel that closes
// it drops them (Delete_events). Events outside any transaction are reported at once
// (Report_event). Failures of the repevent calls never change a result.
//
// Every cancel that closes the outermost transaction also empties the model's caches, so that
// nothing cached names a row that was rolled back.
#pragma once

#include <cstdint>
#include <string>

#include "db/dbs.h"

// Event kinds. Subjects are object versions (base type 7) or binding sites (base type 4).
enum : int {
    MGRS_EV_ATTR_CREATED = 0,
    MGRS_EV_ATTR_DELETED = 1,
    MGRS_EV_ATTR_RENAMED = 2,      // name: old name, a newline, new name
    MGRS_EV_ATTR_SET = 3,          // also a built-in attribute, and the project flag of a type ("is_asm")
    MGRS_EV_SUCC_CREATED_TO = 4,   // successor relation created, sent to the target
    MGRS_EV_CV_CREATED = 5,
    MGRS_EV_CV_DELETED = 6,        // name: its full name
    MGRS_EV_SUCC_REMOVED_TO = 7,   // successor relation removed, sent to the target
    MGRS_EV_CV_DERIVED = 8,
    MGRS_EV_STATUS = 9,
    MGRS_EV_CV_UI_INFO = 10,
    MGRS_EV_BINDINGS = 11,         // name: ids joined by ":"
    MGRS_EV_BSITE_CREATED = 12,
    MGRS_EV_BSITE_DELETED = 13,
    MGRS_EV_BSITE_DESCRIPTOR = 14,
    MGRS_EV_BSITE_TAG = 15,
    MGRS_EV_BSITE_ORDER = 16,
    MGRS_EV_BSITE_UI_INFO = 17,
    MGRS_EV_ATTR_MTIME = 30,
    MGRS_EV_REL_CREATED_FROM = 32,  // name: the target's id, ":", the relation name
    MGRS_EV_REL_REMOVED_FROM = 33,
    MGRS_EV_REL_CREATED_TO = 34,    // name: the source's id, ":", the relation name
    MGRS_EV_REL_REMOVED_TO = 35,
    MGRS_EV_SUCC_CREATED_FROM = 36,
    MGRS_EV_SUCC_REMOVED_FROM = 37,
    MGRS_EV_PROJECT_SITE = 38,      // name: owner id, "+" or "-", site id
};

// Ends the transaction level given by dbt_start. The outermost commit delivers the queued events.
// A commit that fails cancels the transaction, drops the events and gives 0: when a nested level
// was cancelled, with 15400 pushed (14513 naming the database's reason instead, when the database
// had rolled the transaction back by itself); when the server refused the outermost commit, with
// the database layer's message of its cause on top. Otherwise non-zero.
int mgrs_commit(int level);
// Cancels the level (dbt_cancel's result); when no transaction stays open the events are dropped
// and the model's caches emptied.
int mgrs_cancel(int level);

// A transaction level for a scope: started on construction, cancelled unless committed.
struct mgrs_tran {
    int level;
    bool open;
    mgrs_tran() : level(dbt_start()), open(level != 0) {}
    ~mgrs_tran() {
        if (open) mgrs_cancel(level);
    }
    // mgrs_commit's result.
    int commit() {
        open = false;
        return mgrs_commit(level);
    }
    // Cancels the level if still open; 0, for a caller's failure result.
    int fail() {
        if (open) mgrs_cancel(level);
        open = false;
        return 0;
    }
    mgrs_tran(const mgrs_tran&) = delete;
    mgrs_tran& operator=(const mgrs_tran&) = delete;
};

// A unit of work that may have to be undone whole after its own operation was committed: a create
// or derive that its post-trigger refuses. It is a marked level (dbt_mark), so that the undo is one
// rollback to the mark that runs no check and no method (nothing can refuse half of it) and keeps
// the work the transaction around did before. The events queued inside wait in the engine until the
// unit ends, and so do requests that arrive meanwhile (mgrs_hold_requests). commit() keeps the
// work: its events go on to repevent (or to the unit around it) and the level is committed
// (mgrs_commit's result). undo() rolls the work back, drops its events and commits the level left
// empty, so that the transaction around goes on; 1, or 0 when the database refused the rollback
// (then the level is cancelled, and the transaction with it). A unit neither committed nor undone
// is cancelled as mgrs_tran is.
struct mgrs_unit {
    int level;
    bool open;
    size_t held;  // events held when the unit began
    mgrs_unit();
    ~mgrs_unit();
    int commit();
    int undo();
    mgrs_unit(const mgrs_unit&) = delete;
    mgrs_unit& operator=(const mgrs_unit&) = delete;
};

// Whether the name stands in the list as a whole word (between white space or the list's ends).
bool mgrs_listed(const std::string& list, const char* name);

// Sends one event: queued inside a transaction, reported outside. The value is an id of base type
// value_bt (7 object version, 4 binding site), or with value_bt 17 (void) the name is sent as a
// string when given. 0 when the event was filtered out, else non-zero (also when the call failed).
int mgrs_queue_event(int kind, int object_bt, int32_t object, int value_bt, int32_t value, const char* name);
// Whether the event is to be sent: attribute events (kinds 0, 1, 3 and 30) whose name stands as a
// whole word in the model's "no_or_event_attrs" list are not. The list is read once, from the model
// of the first object version whose event is asked about while the object-version cache holds
// permanent entries, and kept for the process.
int mgrs_event_wanted(int kind, int object_bt, int32_t object, int value_bt, int32_t value, const char* name);

// The request server's hook for a request whose call failed or aborted (installed by mseam_install;
// the mark is dbs_request_begins' as the request began): the levels opened during it and still open
// are cancelled (the caches emptied and the events dropped as by any cancel, a line logged), so that
// the next request starts clean and no lock is kept for a call that is over. A transaction open
// before the request began (one its client keeps open across its calls) stays open; when the request
// left levels open inside it, their cancel leaves it to be cancelled only (its commit answers 15400).
void mgrs_request_failed(uint64_t mark);

// Empties the database layer's caches, the object-version type cache, the binding-site trigger
// cache, the attribute lookup cache and the access checker's state cache.
void mgrs_uncache();

// An operation that is about to wait (turning the event loop) inside its transaction: requests
// that arrive are held by the remote-call layer until the transaction level open now has been
// closed (committed or cancelled), and served after it, never inside it. Nothing is held outside a
// transaction. mgrs_requests_held is the gate the remote-call layer asks (installed by
// mseam_install).
void mgrs_hold_requests();
int mgrs_requests_held();

namespace testhooks {
// Forgets the event filter list and the reentry guard.
void mgrs_reset();
}  // namespace testhooks
