// Acceleration keys of object versions.
//
// Attributes read often in lists of object versions are mirrored into compver itself: acckeys
// numbers each distinct (attribute name, value) pair once, and the compver column acc_key_<n> of
// the attribute's key n (dbu_acckey_index) holds the number of the row's pair, or NULL. An empty
// value is stored as NULL and found whichever way it was stored.
#pragma once

#include <cstdint>

// The number of the pair (a null value is the empty text); 0 when acckeys does not hold it, -1 on a
// failure of the database (reported with the failing step as the operation's name).
int32_t dbcv_get_acc_key(const char* attr_name, const char* attr_value);
// Sets the object version's column of the attribute to the pair's number (inserting the pair when it
// is new), or clears it for a null value. An attribute without a column (no key, or a key of 10 or
// more) leaves compver alone. Needs a transaction. 1 or 0 (reported).
int dbcv_update_acc_keys(int32_t cvid, const char* attr_name, const char* attr_value);

namespace testhooks {
// Forgets the prepared lookups.
void dbcvacc_reset();
}
