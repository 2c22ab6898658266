// Messages to and from the engine-startup daemon: an eight-character tag, the payload's length in
// eight digits, then the payload (no terminator).
#pragma once

// 1 when the whole message was sent, else 0 (a line on the standard error stream says why).
int esd_send(int sock, const char* tag, const char* payload, int length);
int esd_send_str(int sock, const char* tag, const char* text);
// Sends the whole buffer, waiting while the socket is full: 1, or 0 on a socket error.
int esd_send_all(int sock, const char* buffer, int length);
