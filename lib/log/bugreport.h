// Bug report by mail: the recent log history and the process environment,
// sent over plain SMTP (port 25) to the report mailbox.
//
// Settings, read from the environment at each call (a missing, empty or
// unusable value gives the default):
//   VOK_REPORT_DOMAIN   mail server's host name, also the HELO argument
//                       (default "localhost")
//   VOK_REPORT_ADDR     IPv4 address used when the domain does not resolve
//                       (default "127.0.0.1")
//   VOK_REPORT_MAILBOX  sender and recipient (default "bugreport@" followed
//                       by the domain)
// A value holding control characters, blanks or angle brackets is unusable
// (it would change the SMTP commands), as is one longer than 255 characters.
//
// The message and every line read from the server are also written to
// standard error; the log facility is not used.  Values of secret variables
// (VOK_KEY, and every variable whose name contains KEY, PASS, SECRET or
// TOKEN, in any case) are replaced by "***" in the mail and on standard
// error.  The message goes out with CR LF line ends and dot-stuffing, so
// that no log or environment text can end the mail early; a message longer
// than the 8192-byte work buffer is cut at a line boundary and the cut is
// marked with a line of its own.
#ifndef VOK_LOG_BUGREPORT_H
#define VOK_LOG_BUGREPORT_H

enum { BUGREPORT_BUF_SIZE = 8192, BUGREPORT_PORT = 25 };

// The line that replaces what did not fit into the work buffer.
#define BUGREPORT_CUT_MARK "[message cut: longer than 8192 bytes]"

// Sends the report.  Returns 0 when the server accepted the message, -1 on
// any failure, reported on standard error as "bugreport: E%.03d ..." with
// the code of the failing step.  A reply line that has not ended within
// 8191 bytes fails its step at once as a server error (the bytes read are
// shown).  Blocks without a time-out; not re-entrant (static work buffer).
int bugreport(void);

// The SMTP dialogue of bugreport() over a connected stream descriptor
// (which stays open): the greeting, the commands, the message and QUIT.
// Returns 0 when the server accepted the message, else -1 (reported as by
// bugreport()).  For tests and fuzzing; bugreport() connects and calls it.
int __bugreport_dialogue(int fd);

// Reads one line from the connected descriptor into buf, one byte at a time,
// after writing "tcp_gets(): <trace>\n" to standard error.  At the newline
// the newline is replaced by a zero byte, "tcp_gets(): <line>\n" is written
// to standard error and the length of the line (a carriage return before
// the newline stays in it) is returned.  After `size` bytes without a
// newline returns `size`, with nothing printed and no zero byte stored.
// Returns -1 at end of stream or on a read error.
int tcp_gets(int fd, char *buf, int size, int trace);

#endif
