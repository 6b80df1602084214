// Who --check reads the settings as: the identity and HOME of the start it
// stands for, taken before any file is read.
//
// A start by the unit or the init script runs as the service's user (the
// unit's User=, the init script's VOK_MODULE_USER, both _vok by default),
// with that user's HOME from its passwd entry; the unit's ProtectHome=yes
// hides /root, /home and /run/user from it.  A --check from a root shell
// would otherwise read root's ~/.vok_modulerc, which such a start never
// reads.
#ifndef VOK_APP_CHECK_IDENTITY_H
#define VOK_APP_CHECK_IDENTITY_H

#include <stdio.h>

#define VOK_SERVICE_USER "_vok"

// Takes the identity a start would run with, and writes the first line of
// the check's report to out ("checked as: ...").  The user is
// --check-user's, else VOK_MODULE_USER of the --defaults file, else _vok
// where that user exists.  Run by root, the process becomes that user
// (its groups, its group, its uid; root stays root); run by that user
// itself, only HOME is set.  HOME becomes the passwd entry's, or is unset
// where the unit hides it (when systemd runs the machine: under /root,
// /home or /run/user).  Without such a user, or not run by root for the
// default user, the check runs as its caller with the environment's HOME,
// and the line says so.  Returns 0, or -1 (one line on standard error)
// when the named user cannot be taken: unknown, another user and the
// caller not root, or a change that failed.
int check_identity_take(FILE *out);

#endif
