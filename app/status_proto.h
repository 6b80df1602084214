// The status socket as its clients see it (vok_module serves it, vok-ctl
// asks it): a Unix stream socket; the client sends one request line, the
// service answers and closes.
//   "status" (or an empty request)  the table (status_report.h)
//   "json"                          the same as one JSON object
//   anything else                   "error: unknown request\n"
// Plain C definitions, so that a client needs nothing else of the service.
#ifndef VOK_APP_STATUS_PROTO_H
#define VOK_APP_STATUS_PROTO_H

// Where the service listens unless the option "status-socket" says
// otherwise: in the service's runtime directory, which only root can
// write.  Gateways without /run keep it where it used to be,
// VOK_STATUS_SOCKET_TMP.
#define VOK_STATUS_SOCKET_DEFAULT "/run/vok_module/status"
#define VOK_STATUS_SOCKET_TMP "/tmp/.vok_status"
#define VOK_STATUS_REQUEST_TABLE "status"
#define VOK_STATUS_REQUEST_JSON "json"
#define VOK_STATUS_ERROR_PREFIX "error: "

enum {
  VOK_STATUS_REQUEST_MAX = 64,  // longest request line, its line feed included
};

#endif
