// Administration records kept in the router's mailbox:
// - "admin_user_info": the repository administrator's account, scrambled (reversibly, with the
//   platform library's password scrambling; not encrypted). Unscrambled: the domain (possibly
//   empty), "\", the user name, one blank, the password.
// - "change_user_info2": a pending change of user, scrambled the same way: two texts joined by one
//   blank.
// - "user_domains_info": the users' domains, plain.
//
// The administrator's record as handed out is three terminated texts one after the other: domain,
// user name, password (its size is the three lengths plus 3). Failures set errno: 2 when a record
// is missing, 12 when memory runs out, 22 for a missing argument or a text that cannot be stored or
// read back; 0 after a successful read of a change-user or administrator record.
#pragma once

// "admin_user_info" into the buffer: 0 done; above 0 the size needed (nothing copied); -1 when the
// record could not be read (errno 2) or unscrambled.
int prodadm_FetchAdminUserInfo(char* buffer, int size);
// Fetches the record and checks the account: the check's result, or 0 with a message.
int prodadm_GetAdminUserInfo();
// The domain, user name and password of a record (out points into it): 1, or 0 with errno 22. A
// null record given to prodadm_ParseUserInfo means the process's cached record, fetched on first
// use and kept until prodadm_FreeAdminUserInfo.
int prodadm_StoreField(const char* record, const char** out);
int prodadm_ParseUserInfo(const char* record, const char** out);
int prodadm_GetThirdField(const char* record, const char** out);
// The cached record's user name, or null.
const char* prodadm_GetAdminUserName();
// "domain\user", or the user alone for an empty domain: 0 done; the size needed when larger than
// size; -1 when the record could not be had.
int prodadm_GetQualifiedAdminUserName(char* buffer, int size);
void prodadm_FreeAdminUserInfo();
// Posts the administrator's account (no user name: "vrk_root"): 1, or 0 (errno 12 when memory runs
// out, 22 for a domain holding "\", a user name holding a blank or "\", or a text too long to be
// read back).
int prodadm_FormatUserInfo(const char* domain, const char* user, const char* password);

// Posts a change of user (first and second text; the first may hold no blank): 1 or 0.
int prodadm_SaveChangeUserInfo(const char* first, const char* second);
// Deletes it: the router's answer.
int prodadm_ClearChangeUserInfo();
// Reads it into the two buffers: 1 when both parts fitted; the sizes become each part's length
// plus 1 either way. 0 otherwise (errno 2 when missing or empty, 22 without a blank).
int prodadm_GetChangeUserInfo(char* first, int* first_size, char* second, int* second_size);
// The first text of the change of user (a module buffer of 128 bytes), or null.
const char* prodadm_GetChangeUserName();

// "user_domains_info" into the buffer (*size in/out as posts_GetMessage): 0, or -1 with errno 2.
int prodadm_GetUserDomainsInfo(char* buffer, int* size);
