// Ownership of a repository's database files: they must belong to the product administrator (or
// to the administrators' account) and the tree must be secure, so that only the engine can change
// them. Here the administrator's account "domain\user" is the system user "user", the
// administrators' account is the superuser, and a tree is secure when every entry belongs to one
// of the two and none is writable by group or others (symbolic links are not followed).
//
// Messages go to the standard error stream, flushed before either operation returns.
#pragma once

// Nonzero when the directory belongs to the administrator or the administrators' account and its
// tree is secure; 0 otherwise (with a message when something could not be read).
int dbfperm_check_owner(const char* path);
// Makes the administrator owner of the tree and secures it; nonzero on success.
int dbfperm_set_vrk_owner(const char* path);
