// The router's mailbox: small named texts kept by the router for the installation. Each call
// starts the router client and, when no connection to the router exists, connects for the call and
// frees the connection again afterwards. The flag word is passed to the router as it is.
#pragma once

// Posts a text under a name: the router's answer, 0 when the call failed.
int posts_PostMessage(const char* name, const char* value, int flag);
// Fetches the text of a name. On a successful call *size becomes the text's length plus 1, and the
// text with its terminator is copied when the given size was larger than its length (1); a text
// that does not fit gives 0 (the size says what is needed). A failed call gives 0 and leaves the
// size alone.
int posts_GetMessage(const char* name, char* buffer, int* size, int flag);
// Deletes the text of a name: the router's answer, 0 when the call failed.
int posts_DelMessage(const char* name, int flag);
